// The Python module: its entry point, the enumerations and the type Image.
#include <cstdio>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/image.hpp"
#include "tiff/tiff_image.hpp"  // as_array
#include "python/version.hpp"

namespace py = pybind11;

namespace qv {

enum class Bitstream : std::int32_t { RAW = 0, LZW = 1, JPEG = 2, JPEG2000 = 3 };
enum class Interpolation : std::int32_t { Nearest = 0, Linear = 1 };

// A path as Python hands it over: the UTF-8 bytes of a str, or the bytes of
// a bytes object. Nothing else converts.
struct PathArgument {
  std::string value;
};

// The backend of an Image instance, as the bound methods receive it.
struct Self {
  const _Image* image = nullptr;
  const _Image& operator*() const noexcept { return *image; }
};

py::buffer getitem(const _Image& image, const std::tuple<py::slice, py::slice>& slices);

}  // namespace qv

namespace pybind11::detail {
template <>
struct type_caster<qv::PathArgument> {
  PYBIND11_TYPE_CASTER(qv::PathArgument, const_name("str"));

  bool load(handle source, bool) {
    if (PyUnicode_Check(source.ptr())) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
      if (!text) {
        PyErr_Clear();  // lone surrogates: not a match
        return false;
      }
      value.value.assign(text, static_cast<std::size_t>(size));
      return true;
    }
    if (PyBytes_Check(source.ptr())) {
      value.value.assign(PyBytes_AS_STRING(source.ptr()),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(source.ptr())));
      return true;
    }
    return false;
  }
};

// An instance whose __init__ never ran holds no backend: using it raises
// RuntimeError with an empty message instead of reaching empty storage.
template <>
struct type_caster<qv::Self> {
  PYBIND11_TYPE_CASTER(qv::Self, const_name("quorvane.Image"));

  bool load(handle source, bool) {
    if (!isinstance<qv::_Image>(source)) return false;
    value.image = backend(source);
    if (!value.image) throw std::runtime_error("");
    return true;
  }

  // The backend held by an Image instance, null while its slot is empty.
  static const qv::_Image* backend(handle source) {
    auto* instance = reinterpret_cast<detail::instance*>(source.ptr());
    auto slot = instance->get_value_and_holder(get_type_info(typeid(qv::_Image)));
    return slot.holder_constructed() ? slot.value_ptr<qv::_Image>() : nullptr;
  }
};
}  // namespace pybind11::detail

namespace qv {
namespace {

py::dtype dtype_of(const _Image& image) {
  return visit_dtype([](auto sample) { return py::dtype::of<decltype(sample)>(); }, image.dtype);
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

// File texts need not be UTF-8: undecodable bytes become U+FFFD.
py::str text(const std::string& value) {
  PyObject* decoded =
      PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
  if (!decoded) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

py::dict properties_of(const _Image& image) {
  Properties properties;
  {
    py::gil_scoped_release unlocked;
    properties = image.properties();
  }
  py::dict result;
  for (const auto& [key, value] : properties) result[text(key)] = text(value);
  return result;
}

py::dict associated_of(const _Image& image) {
  std::vector<AssociatedImage> images;
  {
    py::gil_scoped_release unlocked;
    images = image.associated();
  }
  py::dict result;
  for (AssociatedImage& picture : images)
    result[text(picture.name)] = as_array(std::move(picture.rgb), {picture.rows, picture.cols, 3});
  return result;
}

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

// <quorvane.Image 'slide.svs' shape=(30000, 40000, 3) dtype=uint8 scales=[1, 4, 16]>
py::str repr_of(const py::object& self) {
  const py::handle type = py::type::handle_of(self);
  const std::string name = py::str(type.attr("__module__")).cast<std::string>() + "." +
                           py::str(type.attr("__qualname__")).cast<std::string>();
  const _Image* image = py::detail::type_caster<Self>::backend(self);
  if (!image) return py::str("<" + name + " (not initialised)>");
  PyObject* path = PyUnicode_DecodeUTF8(
      image->path.data(), static_cast<Py_ssize_t>(image->path.size()), "surrogateescape");
  if (!path) throw py::error_already_set();
  const auto [rows, cols, channels] = shape_of(*image);
  std::string scales;
  for (const std::uint64_t scale : image->scales())
    scales += (scales.empty() ? "" : ", ") + std::to_string(scale);
  return py::str("<" + name + " " +
                 py::repr(py::reinterpret_steal<py::str>(path)).cast<std::string>() + " shape=(" +
                 std::to_string(rows) + ", " + std::to_string(cols) + ", " +
                 std::to_string(channels) + ") dtype=" + dtype_name(image->dtype) + " scales=[" +
                 scales + "]>");
}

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

  py::class_<_Image>(m, "Image")
      .def(py::init([](const PathArgument& path) {
             std::unique_ptr<_Image> image = _Image::make(path.value);
             image->path = path.value;
             return image;
           }),
           py::arg("path"))
      .def_property_readonly(
          "dtype", [](Self self) { return dtype_of(*self); }, "Data type")
      .def_property_readonly(
          "shape", [](Self self) { return shape_of(*self); }, "Shape")
      .def_property_readonly(
          "scales", [](Self self) { return (*self).scales(); }, "Scales")
      .def_property_readonly(
          "level_shapes", [](Self self) { return level_shapes_of(*self); },
          "(rows, columns) of every level, in the order of scales")
      .def_property_readonly(
          "properties", [](Self self) { return properties_of(*self); },
          "The slide's metadata as a new dict of str: TIFF tags of directory 0 (tiff.*), "
          "Aperio's description fields (aperio.*), and microns per pixel and objective "
          "power where the file gives them (quorvane.mpp-x, quorvane.mpp-y, "
          "quorvane.objective-power)")
      .def_property_readonly(
          "associated", [](Self self) { return associated_of(*self); },
          "The slide's associated images (Aperio's thumbnail, label, macro), decoded on each "
          "access into a new dict of (rows, columns, 3) uint8 RGB arrays")
      .def("__repr__", &repr_of)
      .def(
          "__getitem__",
          [](Self self, const std::tuple<py::slice, py::slice>& slices) {
            return getitem(*self, slices);
          },
          py::arg("slices"));
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT, "quorvane", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace qv

extern "C" PYBIND11_EXPORT PyObject* PyInit_quorvane() {
  const std::string refusal =
      qv::version_refusal(Py_GetVersion(), PY_MAJOR_VERSION, PY_MINOR_VERSION);
  if (!refusal.empty()) {
    PyErr_SetString(PyExc_ImportError, refusal.c_str());
    return nullptr;
  }
  py::detail::get_internals();
  PyObject* module = PyModule_Create2(&qv::definition, 1013);
  if (!module) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "Internal error in module::module()");
    return nullptr;
  }
  try {
    auto m = py::reinterpret_borrow<py::module_>(module);
    qv::define(m);
    return module;
  } catch (py::error_already_set& e) {
    const std::string text = e.what();
    e.restore();
    PyErr_Clear();
    Py_DECREF(module);
    PyErr_SetString(PyExc_ImportError, text.c_str());
  } catch (const std::exception& e) {
    Py_DECREF(module);
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
