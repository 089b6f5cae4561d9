// Tiles stored as bare JPEG 2000 code-streams: the request to the decoder
// and the hand-over of its samples to the tile buffer.
#include "tiff/jpeg2000_tile.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "jpeg2000/jpeg2000.hpp"
#include "core/messages.hpp"

namespace qv {
namespace {

// Threads of one decode, the calling one included. Measured on 256 x 256
// and 512 x 512 slide tiles, OpenJPEG's worker threads do not pay for
// themselves even for a lone reader, and a read's tiles may decode
// concurrently on workers of their own.
// Overridable at build time only, so that benchmarks can compare.
#ifndef QUORVANE_JPEG2000_THREADS
#define QUORVANE_JPEG2000_THREADS 1
#endif
constexpr std::uint32_t decode_threads = QUORVANE_JPEG2000_THREADS;

// The part of the tile to decode: `need`, or one pixel for a read that
// needs none of the tile, so that a damaged tile still fails.
Jpeg2000Area area_of(const TileWindow& need, const Level& level) {
  if (need.rows == 0 || need.cols == 0) {
    const auto row = static_cast<std::uint32_t>(std::min(need.row0, level.tile_rows - 1));
    const auto col = static_cast<std::uint32_t>(std::min(need.col0, level.tile_cols - 1));
    return {col, row, col + 1, row + 1};
  }
  return {static_cast<std::uint32_t>(need.col0), static_cast<std::uint32_t>(need.row0),
          static_cast<std::uint32_t>(need.col0 + need.cols),
          static_cast<std::uint32_t>(need.row0 + need.rows)};
}

}  // namespace

template <class Sample>
void decode_jpeg2000_tile(const std::vector<std::uint8_t>& stored, std::uint16_t compression,
                          const Level& level, const TileWindow& need, std::uint64_t max_bytes,
                          TileBuffer<Sample>& buffer) {
  Jpeg2000Request request;
  request.width = static_cast<std::uint32_t>(level.tile_cols);
  request.height = static_cast<std::uint32_t>(level.tile_rows);
  request.sample_bytes = 1;
  request.unsigned_samples = true;  // the image's samples are unsigned bytes
  request.max_bytes = max_bytes;
  request.area = area_of(need, level);
  request.threads = decode_threads;
  if (compression == compression_jpeg2000_ycbcr) {
    request.components = 3;
    request.colour = Jpeg2000Colour::YCbCrToRgb;
  } else {
    request.components = static_cast<std::uint32_t>(level.tile_channels);
  }
  Jpeg2000Pixels decoded = decode_jpeg2000(stored.data(), stored.size(), request);
  const Jpeg2000Area& area = decoded.area;
  buffer.held = {area.y0, area.x0, area.height(), area.width()};
  // Checked by the decoder against the request; a mismatch here would make
  // the buffer disagree with the window it claims to hold.
  if (decoded.components != level.tile_channels || decoded.sample_bytes != 1 ||
      decoded.samples.size() != buffer.held.rows * buffer.held.cols * level.tile_channels)
    throw std::runtime_error(messages::container_mismatch);
  if constexpr (std::is_same_v<Sample, std::uint8_t>) {
    buffer.samples = std::move(decoded.samples);
  } else {
    buffer.samples.assign(decoded.samples.begin(), decoded.samples.end());
  }
}

#define QUORVANE_JPEG2000_TILE(Sample)                                                        \
  template void decode_jpeg2000_tile<Sample>(const std::vector<std::uint8_t>&, std::uint16_t, \
                                             const Level&, const TileWindow&, std::uint64_t,  \
                                             TileBuffer<Sample>&);
QUORVANE_JPEG2000_TILE(std::uint8_t)
QUORVANE_JPEG2000_TILE(std::uint16_t)
QUORVANE_JPEG2000_TILE(std::uint32_t)
QUORVANE_JPEG2000_TILE(float)
#undef QUORVANE_JPEG2000_TILE

}  // namespace qv
