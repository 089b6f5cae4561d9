// Tiles stored as bare JPEG 2000 code-streams.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image.hpp"
#include "read/tile_buffer.hpp"

namespace qv {

// Compression codes of tiles that are bare JPEG 2000 code-streams.
constexpr std::uint16_t compression_jpeg2000_ycbcr = 33003;  // Y, Cb, Cr; read as RGB
constexpr std::uint16_t compression_jpeg2000_rgb = 33004;    // as stored, like 33005
constexpr std::uint16_t compression_jpeg2000 = 33005;        // as stored

constexpr bool is_jpeg2000(std::uint16_t compression) noexcept {
  return compression == compression_jpeg2000_ycbcr || compression == compression_jpeg2000_rgb ||
         compression == compression_jpeg2000;
}

// Decodes the part `need` of a tile of `level` from its stored code-stream
// `stored` into `buffer` (at least `need`, as `buffer.held` then says).
// The code-stream must declare the level's tile size and, but for 33003,
// have one 8-bit component per channel; no tile may decode to more than
// `max_bytes`.
template <class Sample>
void decode_jpeg2000_tile(const std::vector<std::uint8_t>& stored, std::uint16_t compression,
                          const Level& level, const TileWindow& need, std::uint64_t max_bytes,
                          TileBuffer<Sample>& buffer);

}  // namespace qv
