// _Image::read of every backend: the untyped read dispatched on the sample
// type to the typed NumPy read of the read path (python/arrays.cpp). A new
// backend adds its instantiation here.
#include <pybind11/pybind11.h>

#include "core/image.hpp"
#include "python/arrays.hpp"
#include "tiff/tiff_image.hpp"

namespace qv {

template <class T>
pybind11::buffer Image<T>::read(const Region& region) const {
  const T& backend = static_cast<const T&>(*this);
  return visit_dtype(
      [&](auto sample) -> pybind11::buffer {
        return read_array<decltype(sample)>(backend, region);
      },
      this->dtype);
}

template pybind11::buffer Image<TiffImage>::read(const Region&) const;

}  // namespace qv
