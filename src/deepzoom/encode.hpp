// Encoding 8-bit RGB tiles: baseline JPEG with libjpeg, PNG with libdeflate.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::deepzoom {

// The `width` x `height` RGB picture `rgb` (rows packed, sizes positive) as
// a baseline JPEG of `quality` (1 to 100) with 4:2:0 chroma, as Pillow
// saves one by default. Throws std::runtime_error with libjpeg's message
// should it fail.
std::vector<std::uint8_t> encode_jpeg(const std::uint8_t* rgb, std::int64_t width,
                                      std::int64_t height, int quality);

// The same picture as a PNG: 8-bit RGB, each row filtered with the filter
// that makes it smallest by the usual estimate, zlib-compressed.
std::vector<std::uint8_t> encode_png(const std::uint8_t* rgb, std::int64_t width,
                                     std::int64_t height);

}  // namespace qv::deepzoom
