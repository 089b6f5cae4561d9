// Single-valued TIFF tags of the current directory, read into a value set
// to 0 first, so that an absent tag reads as 0.
#pragma once

#include <tiffio.h>

namespace qv {

// The tag as the directory stores it; 0 when absent.
template <class T>
T tag(TIFF* tiff, ttag_t id) {
  T value = 0;
  TIFFGetField(tiff, id, &value);
  return value;
}

// The tag, or libtiff's default for it when absent.
template <class T>
T defaulted(TIFF* tiff, ttag_t id) {
  T value = 0;
  TIFFGetFieldDefaulted(tiff, id, &value);
  return value;
}

}  // namespace qv
