// Feeds arbitrary bytes to the JPEG 2000 tile decoder.
#include <cstdint>
#include <exception>
#include <vector>

#include "jpeg2000/jpeg2000.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const std::vector<std::uint8_t> codestream(data, data + size);
    qv::decode_jpeg2000(codestream);
  } catch (const std::exception&) {
    // Refusing a code-stream is the expected outcome of most inputs.
  }
  return 0;
}
