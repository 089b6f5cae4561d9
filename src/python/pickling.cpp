// Pickling an Image: the path made absolute when the image opened, and the
// state of the file then, so that the receiving side opens the same file,
// whatever its working directory, and refuses one put in its place since.
#include <pybind11/pybind11.h>

#include "core/messages.hpp"
#include "python/slide.hpp"

namespace py = pybind11;

namespace qv {

py::object absolute_path(const py::object& path) {
  const py::module_ os = py::module_::import("os");
  const py::object os_path = os.attr("path");
  if (py::bool_(os_path.attr("isabs")(path))) return path;
  try {
    // Joined, not normalised: "a/../b" through a symbolic link is not "b".
    const py::object cwd = os.attr(py::isinstance<py::bytes>(path) ? "getcwdb" : "getcwd")();
    return os_path.attr("join")(cwd, path);
  } catch (py::error_already_set&) {
    return path;  // no working directory (removed): the open of a relative path fails too
  }
}

// (type, (absolute path,), (instance dict or None, (size, mtime in ns))).
py::tuple reduce_of(const py::object& self) {
  const Self image = self_of(self);
  py::object attributes = py::none();
  if (py::hasattr(self, "__dict__") && py::len(self.attr("__dict__")) > 0)
    attributes = self.attr("__dict__");
  py::object state = attributes;
  FileStamp stamp;
  if (image->stamp(stamp))
    state = py::make_tuple(attributes, py::make_tuple(stamp.size, stamp.mtime_nanoseconds));
  return py::make_tuple(py::type::handle_of(self), py::make_tuple(image.slide->absolute_path),
                        state);
}

namespace {

// After __init__ opened the path: the file must be in the state it was in
// when the pickled image opened it. Pickles made before the state was kept
// hand over the instance dict alone.
void setstate_of(const py::object& self, const py::object& state) {
  py::object attributes = state;
  if (py::isinstance<py::tuple>(state) && py::len(state) == 2) {
    const py::tuple pair = state;
    attributes = pair[0];
    const py::tuple pickled = pair[1];
    const Self image = self_of(self);
    FileStamp now;
    if (!image->stamp(now) || py::len(pickled) != 2 ||
        now.size != pickled[0].cast<std::uint64_t>() ||
        now.mtime_nanoseconds != pickled[1].cast<std::int64_t>())
      throw std::runtime_error(messages::file_changed + image.slide->path_text);
  }
  if (!attributes.is_none()) self.attr("__dict__").attr("update")(attributes);
}

}  // namespace

void define_pickling(py::class_<Slide>& image) {
  // pybind11 takes a function named __setstate__ for a constructor, which
  // does nothing on an instance already made: it is made under another name.
  image.attr("__setstate__") = py::cpp_function(&setstate_of, py::name("restore_state"),
                                                py::is_method(image), py::arg("state"));
}

}  // namespace qv
