// Tiles that a writer left out: GDAL's SPARSE_OK=TRUE writes no all-zero
// tile (and gdaladdo leaves some overview tiles so), giving it offset 0
// and byte count 0. GDAL and tifffile read such a tile as zeros.
#pragma once

#include <algorithm>
#include <cstdint>

#include <tiffio.h>

#include "core/image.hpp"
#include "read/tile_buffer.hpp"

namespace qv {

// Whether the tile whose top-left pixel is (y, x) in the current directory
// of `tiff` has offset 0 and byte count 0 together. Any other offset or
// byte count, zero or impossible, is left to the tile's read to refuse.
bool is_sparse_tile(TIFF* tiff, std::uint64_t y, std::uint64_t x);

// Fills `buffer` with the whole tile at (y, x) of `level` as zeros. With
// `rgba` (YCbCr read as RGBA) the colour is zero and the alpha that every
// decoded pixel of the level gets is kept: 255 inside the level.
template <class Sample>
void zero_tile(const Level& level, std::uint64_t y, std::uint64_t x, bool rgba,
               TileBuffer<Sample>& buffer) {
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  buffer.held = {0, 0, tr, tc};
  buffer.rgb_only = rgba;
  if (rgba) {
    buffer.rgb.assign(tr * tc * 3, 0);
    buffer.rows_inside = std::min(tr, level.rows - y);
    buffer.cols_inside = std::min(tc, level.cols - x);
  } else {
    buffer.samples.assign(tr * tc * level.tile_channels, Sample{0});
  }
}

}  // namespace qv
