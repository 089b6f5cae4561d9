// Resampling 8-bit RGB pictures with a Lanczos filter of three lobes,
// widened by the scale when shrinking so that every source pixel counts.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::deepzoom {

// The `width` x `height` RGB picture `rgb` (rows packed) resampled to
// `to_width` x `to_height`, rows packed. Sizes must be positive. A shrink
// by 4 or more first averages blocks (as Pillow's thumbnail() does).
std::vector<std::uint8_t> resize_lanczos(const std::uint8_t* rgb, std::int64_t width,
                                         std::int64_t height, std::int64_t to_width,
                                         std::int64_t to_height);

}  // namespace qv::deepzoom
