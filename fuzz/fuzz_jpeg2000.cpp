// Feeds arbitrary bytes to the JPEG 2000 tile decoder, as the tile of an
// image whose tiles are the size the code-stream declares when that is a
// plausible slide tile (up to 1024 x 1024), else 256 x 256, so that larger
// declarations are refused from the header as a read refuses them. Every
// input is decoded whole and, through a part chosen from its length, in
// part; and with the YCbCr conversion.
#include <cstdint>
#include <exception>
#include <vector>

#include "jpeg2000/jpeg2000.hpp"

namespace {

// The image size in the SIZ marker segment, which follows the SOC: Xsiz at
// byte 8, Ysiz at 12, XOsiz at 16, YOsiz at 20, all big-endian.
std::uint32_t field(const std::uint8_t* data, std::size_t size, std::size_t at) {
  if (size < at + 4) return 0;
  return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 |
         std::uint32_t{data[at + 2]} << 8 | data[at + 3];
}

void decode(const std::uint8_t* data, std::size_t size, const qv::Jpeg2000Request& request) {
  try {
    qv::decode_jpeg2000(data, size, request);
  } catch (const std::exception&) {
    // Refusing a code-stream is the expected outcome of most inputs.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t x1 = field(data, size, 8), y1 = field(data, size, 12);
  const std::uint32_t x0 = field(data, size, 16), y0 = field(data, size, 20);
  qv::Jpeg2000Request request;
  request.width = request.height = 256;
  if (x1 > x0 && y1 > y0 && x1 - x0 <= 1024 && y1 - y0 <= 1024) {
    request.width = x1 - x0;
    request.height = y1 - y0;
  }
  decode(data, size, request);
  const std::uint32_t w = request.width, h = request.height;
  request.area = {static_cast<std::uint32_t>(size % w), static_cast<std::uint32_t>(size / 7 % h), w,
                  h};
  request.area.x1 =
      request.area.x0 + 1 + static_cast<std::uint32_t>(size / 3 % (w - request.area.x0));
  request.area.y1 =
      request.area.y0 + 1 + static_cast<std::uint32_t>(size / 5 % (h - request.area.y0));
  decode(data, size, request);
  request.components = 3;
  request.sample_bytes = 1;
  request.colour = qv::Jpeg2000Colour::YCbCrToRgb;
  decode(data, size, request);
  return 0;
}
