#include "tiff/directory_chain.hpp"

#include <stdexcept>
#include <string>

#include "tiff/handle.hpp"

namespace qv {

std::uint64_t count_directories(TIFF* tiff) {
  // libtiff reports a link it cannot follow as an error, and a loop only as
  // a warning.
  TiffErrors::clear();
  const std::uint64_t count = TIFFNumberOfDirectories(tiff);
  if (TiffErrors::any())
    throw std::runtime_error("Failed to read directory " + std::to_string(count) + ": " +
                             TiffErrors::first());
  return count;
}

}  // namespace qv
