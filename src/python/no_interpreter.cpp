// _Image::read for programs without an interpreter (the C++ tests, the
// fuzz targets): their backends need it in their virtual tables, and they
// read through the read path instead. Needs pybind11's headers for the
// result's type, not libpython: nothing here calls the interpreter.
#include <pybind11/pytypes.h>

#include <stdexcept>

#include "core/image.hpp"
#include "tiff/tiff_image.hpp"

namespace qv {

template <class T>
pybind11::buffer Image<T>::read(const Region&) const {
  throw std::logic_error("no interpreter in this program: read through read/region_read.hpp");
}

template pybind11::buffer Image<TiffImage>::read(const Region&) const;

}  // namespace qv
