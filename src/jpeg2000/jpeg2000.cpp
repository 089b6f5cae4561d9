#include "jpeg2000/jpeg2000.hpp"

#include <stdexcept>

namespace qv {

std::vector<std::uint8_t> decode_jpeg2000(const std::vector<std::uint8_t>&) {
  throw std::runtime_error("JPEG 2000 decoding is not built yet");
}

}  // namespace qv
