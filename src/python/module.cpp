// The Python module: its entry point, the enumerations and the type Image.
#include <cstdio>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/byte_source.hpp"
#include "core/image.hpp"
#include "python/arrays.hpp"
#include "python/slide.hpp"
#include "remote/url.hpp"
#include "python/version.hpp"

namespace py = pybind11;

namespace qv {

// Python sees these numbers through py::enum_, where int(Bitstream.JPEG) is 2, so renumbering
// would change what callers get.
enum class Bitstream : std::int32_t { RAW = 0, LZW = 1, JPEG = 2, JPEG2000 = 3 };
enum class Interpolation : std::int32_t { Nearest = 0, Linear = 1 };

// A path as Python hands it over: the UTF-8 bytes of a str, or the bytes of
// a bytes object, and the object itself. Nothing else converts.
struct PathArgument {
  std::string value;
  // Holds its own reference, so the str or bytes the caller passed can be kept in the Slide and
  // given back with its type unchanged.
  py::object original;
};

py::buffer getitem(const _Image& image, const std::tuple<py::slice, py::slice>& slices);

}  // namespace qv

namespace pybind11::detail {
// pybind11 picks this specialisation for a bound function that takes a PathArgument, so it has to
// be declared before define_image binds the constructor. A false from load means "no match", which
// the caller sees as a TypeError.
template <>
struct type_caster<qv::PathArgument> {
  // Declares the member `value` that load fills. "str" is only the type name shown in signatures
  // and error texts; bytes are accepted as well.
  PYBIND11_TYPE_CASTER(qv::PathArgument, const_name("str"));

  // The unnamed bool is pybind11's permission to convert implicitly. It is ignored, so a
  // pathlib.Path is refused whether or not conversion is allowed.
  bool load(handle source, bool) {
    if (PyUnicode_Check(source.ptr())) {
      Py_ssize_t size = 0;
      // The buffer belongs to the str object and must not be freed; assign copies it below. Taking
      // the size along keeps a NUL inside the text from cutting the path short.
      const char* text = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
      if (!text) {
        // A mismatch is reported by the return value alone, so the UnicodeEncodeError must not
        // stay pending while pybind11 raises its own error.
        PyErr_Clear();  // lone surrogates: not a match
        return false;
      }
      value.value.assign(text, static_cast<std::size_t>(size));
    } else if (PyBytes_Check(source.ptr())) {
      value.value.assign(PyBytes_AS_STRING(source.ptr()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(source.ptr())));
    } else {
      return false;
    }
    // The source is only borrowed for the call; this takes a reference of its own.
    value.original = reinterpret_borrow<object>(source);
    return true;
  }
};
}  // namespace pybind11::detail

namespace qv {

namespace {
// Null until define_closed_error has run; throw_closed falls back to ValueError until then. A raw
// pointer, so no destructor touches Python after the interpreter is gone.
PyObject* closed_error = nullptr;  // Image.ClosedError, made at import
}  // namespace

// Looks into the instance's slot instead of casting, so an object whose __init__ never ran gives
// null. The cast of the pointer is unchecked: pass only an Image or an instance of a subclass. The
// result is borrowed and lives as long as the Python object.
Slide* slide_of(py::handle image) {
  auto* instance = reinterpret_cast<py::detail::instance*>(image.ptr());
  auto slot = instance->get_value_and_holder(py::detail::get_type_info(typeid(Slide)));
  return slot.holder_constructed() ? slot.value_ptr<Slide>() : nullptr;
}

Self self_of(py::handle image) {
  Slide* slide = slide_of(image);
  // An instance whose __init__ never ran holds no backend: using it raises
  // RuntimeError with an empty message instead of reaching empty storage.
  if (!slide) throw std::runtime_error("");
  // An empty backend is the one mark of a closed image; close() sets it by moving the pointer out.
  if (!slide->backend) throw_closed(*slide);
  return {slide->backend, slide};
}

// Does not return. error_already_set picks up the pending Python error, so the error has to be set
// before the throw. The text uses path_text, which for a URL is the masked form.
void throw_closed(const Slide& slide) {
  const std::string text = "I/O operation on a closed image: " + path_repr(slide.path_text);
  PyErr_SetString(closed_error ? closed_error : PyExc_ValueError, text.c_str());
  throw py::error_already_set();
}

// With both bases, `except ValueError` and `except RuntimeError` each catch a closed image. Needs
// the finished class object, since the error becomes its attribute.
void define_closed_error(py::object image_class) {
  py::tuple bases = py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_RuntimeError));
  py::dict namespace_;
  namespace_["__doc__"] =
      "Raised by every use of a closed Image (after close() or the end of its with "
      "block): a ValueError, as for a closed file, and a RuntimeError.";
  // The part before the dot becomes __module__ and the rest the name. The result is a new
  // reference, which `error` takes over so that a failure in the attribute calls below releases
  // it.
  PyObject* type = PyErr_NewException("quorvane.ClosedError", bases.ptr(), namespace_.ptr());
  if (!type) throw py::error_already_set();
  auto error = py::reinterpret_steal<py::object>(type);
  // Reached as quorvane.Image.ClosedError, which is where pickle looks.
  error.attr("__qualname__") = "Image.ClosedError";
  image_class.attr("ClosedError") = error;
  closed_error = error.release().ptr();  // kept for the life of the process
}

std::string path_repr(const std::string& path) {
  PyObject* text =
      PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "surrogateescape");
  if (!text) throw py::error_already_set();
  return py::repr(py::reinterpret_steal<py::str>(text)).cast<std::string>();
}

// The visitor receives a value of the sample type, of which only the type matters.
py::dtype dtype_of(const _Image& image) {
  return visit_dtype([](auto sample) { return py::dtype::of<decltype(sample)>(); }, image.dtype);
}

// Turns a position in file order into the level's key and its data. The two numbers can differ:
// Region::level wants the key, Python callers count positions. The pointer leads into
// image.levels, so the image must outlive it. A negative index must be refused before the
// conversion to size_t, which would make it huge.
std::pair<std::uint16_t, const Level*> level_by_index(const _Image& image, std::size_t index) {
  if (index >= image.levels.size())
    throw py::index_error(messages::level_out_of_range(index, image.levels.size()));
  const auto found = std::next(image.levels.begin(), static_cast<std::ptrdiff_t>(index));
  return {found->first, &found->second};
}

// File texts need not be UTF-8: undecodable bytes become U+FFFD.
py::str text(const std::string& value) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

namespace {

// Loads NumPy's C API, where NumPy can be imported, while this thread holds
// the interpreter lock and no read of the image can run yet. Loading it
// releases the lock while other threads wait for the load, and a thread
// that takes the lock back while the interpreter exits is ended by CPython
// there, in pybind11's lock guard, which cannot let it go: the first reads
// of an image's threads at exit would stop the process. A failed import is
// left for the first use of NumPy to raise, as it always has.
void prepare_numpy() {
  try {
    // Only a Python exception is swallowed; catching it leaves no error pending, so the
    // constructor can go on.
    py::detail::npy_api::get();
  } catch (py::error_already_set&) {
  }
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> shape_of(const _Image& image) {
  const Level& level = level_at(image.levels, 0);
  return {level.rows, level.cols, level.channels};
}

std::vector<std::tuple<std::uint64_t, std::uint64_t>> level_shapes_of(const _Image& image) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t>> shapes;
  for (const auto& entry : image.levels) shapes.emplace_back(entry.second.rows, entry.second.cols);
  return shapes;
}

py::dict associated_of(const _Image& image) {
  std::vector<AssociatedImage> images;
  // The pictures are decoded into plain C++ memory without the lock; the dict and arrays, being
  // Python objects, are made only once it is held again.
  without_interpreter_lock([&](const Poll&) { images = image.associated(); });
  py::dict result;
  // The pixels are moved out, so `images` is spent afterwards. Of two pictures with the same name
  // the later one stays in the dict.
  for (AssociatedImage& picture : images)
    result[text(picture.name)] = as_array(std::move(picture.rgb), {picture.rows, picture.cols, 3});
  return result;
}

// `if constexpr` keeps a single branch per sample type, from which the lambda's return type is
// deduced; a new sample type needs a branch here. The names are literals, so the pointer stays
// valid.
const char* dtype_name(const DType& dtype) {
  return visit_dtype(
      [](auto sample) {
        using Sample = decltype(sample);
        if constexpr (std::is_same_v<Sample, std::uint8_t>) return "uint8";
        if constexpr (std::is_same_v<Sample, std::uint16_t>) return "uint16";
        if constexpr (std::is_same_v<Sample, std::uint32_t>) return "uint32";
        if constexpr (std::is_same_v<Sample, float>) return "float32";
      },
      dtype);
}

// Asks the object's actual type, so an instance of a subclass Scan in module lab is shown as
// lab.Scan.
std::string type_name(const py::object& self) {
  const py::handle type = py::type::handle_of(self);
  return py::str(type.attr("__module__")).cast<std::string>() + "." +
         py::str(type.attr("__qualname__")).cast<std::string>();
}

// <quorvane.Image 'slide.svs' shape=(30000, 40000, 3) dtype=uint8 scales=[1, 4, 16]>
py::str repr_of(const py::object& self) {
  // Goes through slide_of, not self_of, because a repr should not raise: an uninitialised or
  // closed image gets its own short text, and only an open one is asked for shape and scales.
  const std::string name = type_name(self);
  const Slide* slide = slide_of(self);
  if (!slide) return py::str("<" + name + " (not initialised)>");
  const std::string path = path_repr(slide->path_text);
  if (!slide->backend) return py::str("<" + name + " " + path + " (closed)>");
  const _Image& image = *slide->backend;
  const auto [rows, cols, channels] = shape_of(image);
  std::string scales;
  // The separator depends on what has been written so far: "1", then "1, 4", then "1, 4, 16".
  for (const std::uint64_t scale : image.scales())
    scales += (scales.empty() ? "" : ", ") + std::to_string(scale);
  return py::str("<" + name + " " + path + " shape=(" + std::to_string(rows) + ", " +
                 std::to_string(cols) + ", " + std::to_string(channels) +
                 ") dtype=" + dtype_name(image.dtype) + " scales=[" + scales + "]>");
}

void close(py::handle self) {
  Slide* slide = slide_of(self);
  // Closing twice is allowed, but closing an instance that never had a Slide raises as self_of
  // does.
  if (!slide) throw std::runtime_error("");
  // Readers still running hold copies: the file closes when the last ends.
  std::shared_ptr<const _Image> backend = std::move(slide->backend);
  // The move above already emptied slide->backend, so from here on self_of reports the image as
  // closed.
  stop_streams(*slide);
  // Null on a second close, when there is nothing left to stop.
  if (backend) backend->stop_reads();
  slide->icc = py::object();
  // Gives up this function's share; without other holders the backend is destroyed here.
  backend.reset();
}

// Shown by help(quorvane.Image). On scales [1, 4, 16] a step of 5 picks the level of scale 16, the
// first that is at least 5, and a step of 20 picks it too, as the last. In the example, rows 0 to
// 4000 and columns 0 to 3000 divided by scale 4 give 1000 x 750.
const char* const image_doc = R"(A pyramidal tiled TIFF slide (.svs, .tif, .tiff), opened read-only.

Image(path) opens the file named by a str or bytes path and reads its
directories; close(), or the end of a with block, closes it. No level is
ever loaded whole: a read decodes only the tiles the rectangle touches, into
a new NumPy array. shape, dtype and scales describe the pyramid.

image[y0:y1:step, x0:x1:step] reads a region, rows first. The step is not
NumPy's: it never skips pixels but picks a level, the first (in file order)
whose scale is at least the step, else the last; None, 0 and 1 pick level 0,
and both steps must be equal. The bounds are full-resolution pixels, divided
(rounding down) by the chosen level's scale; None bounds mean the start or
the end of that level. The result is a new (rows, columns, channels) array
of the image's dtype at that level's resolution.

image.levels[k] reads level k with NumPy's own indexing; read_patches reads
many patches in one call; read_region, get_thumbnail, properties and the
level_* properties are OpenSlide's.

Example, on a slide of scales [1, 4, 16]:

    >>> image = quorvane.Image("slide.svs")
    >>> image.shape, image.scales
    ((30000, 40000, 3), [1, 4, 16])
    >>> image[1000:1256, 2000:2256].shape    # level 0
    (256, 256, 3)
    >>> image[0:4000:4, 0:3000:4].shape      # the level of scale 4
    (1000, 750, 3)
    >>> image.close()
)";

// Members that need an open file take Self or call self_of. Those that must work on a closed
// image, namely repr, close, closed and __exit__, take the Python object and use slide_of.
void define_image(py::class_<Slide>& image) {
  image
      .def(py::init([](const PathArgument& path) {
             // Opening reads the file's directories: other threads run meanwhile.
             // A URL is pickled as it is; a path made absolute before threads can chdir.
             const bool url = is_url(path.value);
             py::object absolute = url ? path.original : absolute_path(path.original);
             std::unique_ptr<_Image> backend;
             // Ctrl-C ends the wait for a remote slide's first bytes.
             bool stopped = false;
             without_interpreter_lock([&](const Poll& interrupted) {
               // Remembers the first yes: later polls answer true without calling interrupted()
               // again, and the flag tells the code below that a failure came from the
               // interruption.
               const Poll checked = [&] { return stopped || (stopped = interrupted()); };
               // Must be a named object, so that it lasts until _Image::make has returned.
               const StopWaiting waits(checked);
               try {
                 backend = _Image::make(path.value);
               } catch (const std::runtime_error&) {
                 // After an interruption the runtime_error is only its consequence and gives way
                 // to the pending Python exception. Otherwise it is passed on and reaches Python
                 // as RuntimeError.
                 if (!stopped) throw;
               }
             });
             // Has to come before `backend` is used, which is null when make was interrupted. It
             // needs the interpreter lock, so it stands outside the lambda.
             if (stopped) throw py::error_already_set();  // the KeyboardInterrupt
             // Set while this function is still the sole owner; the Slide then shares the backend
             // as const.
             backend->path = path.value;
             prepare_numpy();
             auto slide = std::make_unique<Slide>();
             slide->backend = std::move(backend);
             slide->path = path.original;
             slide->absolute_path = std::move(absolute);
             // The text for repr and error messages, kept apart from the path that opens the file
             // so that a URL appears there only masked.
             slide->path_text = url ? remote::masked(path.value) : path.value;
             return slide;
           }),
           py::arg("path"),
           "Opens the slide at `path`, a str or bytes path ending in .svs, .tif or .tiff "
           "(or an http://, https:// or s3:// URL whose path ends so), read-only; only its "
           "directories are read. A file that cannot be read raises "
           "RuntimeError with the reason (e.g. 'Failed to open: <path>', 'Tiff is not tiled').")
      .def_property_readonly(
          "dtype", [](Self self) { return dtype_of(*self); },
          "Data type of the samples (a numpy.dtype: uint8, uint16, uint32 or float32), that of "
          "every array a read returns")
      .def_property_readonly(
          "shape", [](Self self) { return shape_of(*self); },
          "Shape (rows, columns, channels) of level 0, the full resolution: 1 channel for grey, "
          "3 for RGB, 4 for RGBA and for YCbCr (read as RGBA)")
      .def_property_readonly(
          "scales", [](Self self) { return self->scales(); },
          "Scales of the levels, in file order: each level's down-sampling factor against "
          "level 0 (the ratio of rows, rounded), e.g. [1, 4, 16]. The step of a slice picks the "
          "first level whose scale is at least the step.")
      .def_property_readonly(
          "level_shapes", [](Self self) { return level_shapes_of(*self); },
          "(rows, columns) of every level, in the order of scales")
      .def_property_readonly(
          "associated", [](Self self) { return associated_of(*self); },
          "The slide's associated images (Aperio's thumbnail, label, macro), decoded on each "
          "access into a new dict of (rows, columns, 3) uint8 RGB arrays")
      .def("__repr__", &repr_of, "The file, shape, dtype and scales")
      .def(
          "__getitem__",
          [](Self self, const std::tuple<py::slice, py::slice>& slices) {
            return getitem(*self, slices);
          },
          py::arg("slices"),
          "image[y0:y1:step, x0:x1:step]: the region of rows y0..y1 and columns x0..x1 "
          "(full-resolution pixels) from the level the step picks (the first whose scale is at "
          "least the step, else the last; both steps equal; None, 0 and 1 read level 0), as a "
          "new (rows, columns, channels) array at that level's resolution. The bounds are "
          "divided by the level's scale, rounding down; None bounds are the level's start and "
          "end. The step never skips pixels: use image.levels[k] for NumPy's slicing.")
      .def("close", &close,
           "Closes the file and drops the image's cached tiles; reads running in other "
           "threads finish first. Every later use raises Image.ClosedError; closing again "
           "does nothing.")
      .def_property_readonly(
          "closed", [](py::handle self) { return slide_of(self) && !slide_of(self)->backend; },
          "True once close() ran (or the with block ended); every use but close() then "
          "raises Image.ClosedError")
      .def(
          "__enter__",
          [](py::object self) {
            // Called only for its check: entering a closed or uninitialised image raises here.
            self_of(self);
            return self;
          },
          "Returns the image; leaving the with block closes it")
      .def(
          "__exit__", [](py::handle self, const py::args&) { close(self); },
          "Closes the image, also on an exception")
      .def("__reduce__", &reduce_of,
           "Pickles as the path: unpickling (and copy.copy) opens the file afresh, in whichever "
           "process does it");
}

// Fills the freshly created module. The class must exist before the define_ functions add members
// to it. An exception on the way fails the import, as PyInit_quorvane turns it into an
// ImportError.
void define(py::module_& m) {
  m.attr("__version__") = QUORVANE_VERSION;  // from pyproject.toml, through CMake
  m.attr("__all__") = py::make_tuple("Bitstream", "Interpolation", "Image");

  py::enum_<Bitstream>(m, "Bitstream")
      .value("RAW", Bitstream::RAW)
      .value("LZW", Bitstream::LZW)
      .value("JPEG", Bitstream::JPEG)
      .value("JPEG2000", Bitstream::JPEG2000);
  py::enum_<Interpolation>(m, "Interpolation")
      .value("Nearest", Interpolation::Nearest)
      .value("Linear", Interpolation::Linear);

  m.doc() = "Random access to pyramidal tiled TIFF slides as NumPy arrays.";
  py::class_<Slide> image(m, "Image", image_doc);
  define_image(image);
  define_closed_error(image);
  define_levels(image);
  define_openslide(image);
  define_patches(image);
  define_pickling(image);
  define_deepzoom(image);
}

// Static because Python keeps a pointer to it. The size -1 says that the module keeps its state in
// globals, such as closed_error. The method table is null, as define adds the contents afterwards.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "quorvane", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qv

// Python finds this function by name, so the suffix must equal the module's name. It returns a new
// reference, or null with a Python error set.
extern "C" PYBIND11_EXPORT PyObject* PyInit_quorvane() {
  // Compares the running interpreter with the headers this module was built against, before
  // pybind11 touches any interpreter structures.
  const std::string refusal =
      qv::version_refusal(Py_GetVersion(), PY_MAJOR_VERSION, PY_MINOR_VERSION);
  if (!refusal.empty()) {
    PyErr_SetString(PyExc_ImportError, refusal.c_str());
    return nullptr;
  }
  py::detail::get_internals();
  // This function owns the new reference: it is either returned to the importer or released in a
  // handler below.
  PyObject* module = PyModule_Create2(&qv::definition, 1013);
  if (!module) {
    // Returning null without an error set would surface as an unrelated SystemError.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "Internal error in module::module()");
    return nullptr;
  }
  try {
    // `m` takes a second reference and drops it at the end of the block, so the one held by
    // `module` is still there to return.
    auto m = py::reinterpret_borrow<py::module_>(module);
    qv::define(m);
    return module;
  } catch (py::error_already_set& e) {
    // Copied first, because the exception is then put back into the interpreter and cleared. The
    // importer sees an ImportError whatever the original type was; that type survives only in the
    // text.
    const std::string text = e.what();
    e.restore();
    PyErr_Clear();
    Py_DECREF(module);
    PyErr_SetString(PyExc_ImportError, text.c_str());
  } catch (const std::exception& e) {
    // Releases the partly filled module before reporting the failure.
    Py_DECREF(module);
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  // Reached only from the handlers above, with the ImportError already set.
  return nullptr;
}
