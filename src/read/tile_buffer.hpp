// The working memory of a read: one decoded tile, reused from tile to tile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace qv {

// RGB pixels to RGBA with opaque alpha.
template <class Sample>
void add_alpha(const std::uint8_t* in, std::uint64_t pixels, Sample* out) {
  std::uint64_t j = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if constexpr (std::is_same_v<Sample, std::uint8_t>) {
    // Four pixels at a time: three words in, four words out, no byte stores.
    constexpr std::uint32_t alpha = 0xff000000u;
    for (; j + 4 <= pixels; j += 4, in += 12, out += 16) {
      std::uint32_t w[3];
      std::memcpy(w, in, sizeof w);
      const std::uint32_t o[4] = {w[0] | alpha, (w[0] >> 24) | (w[1] << 8) | alpha,
                                  (w[1] >> 16) | (w[2] << 16) | alpha, (w[2] >> 8) | alpha};
      std::memcpy(out, o, sizeof o);
    }
  }
#endif
  for (; j < pixels; ++j, in += 3, out += 4) {
    out[0] = in[0];
    out[1] = in[1];
    out[2] = in[2];
    out[3] = 255;
  }
}

// A rectangle of one tile, in pixels of the tile: rows [row0, row0 + rows),
// columns [col0, col0 + cols).
struct TileWindow {
  std::uint64_t row0 = 0;
  std::uint64_t col0 = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  bool contains(const TileWindow& other) const noexcept {
    return other.row0 >= row0 && other.col0 >= col0 && other.row0 + other.rows <= row0 + rows &&
           other.col0 + other.cols <= col0 + cols;
  }
};

// A decoded part of a tile of tile_rows x tile_cols pixels: the window
// `held`, which covers at least the part a read asked for (a decoder may
// decode more, up to the whole tile). It holds either its samples as the
// result holds them, or, for JPEG tiles read as RGBA, its RGB bytes, which
// gain their alpha only where they are copied.
template <class Sample>
struct TileBuffer {
  std::vector<Sample> samples;        // held.rows x held.cols x channels
  std::vector<std::uint32_t> raster;  // the RGBA path's packed raster
  std::vector<std::uint8_t> rgb;      // held.rows x held.cols x 3, when rgb_only
  TileWindow held;
  bool rgb_only = false;
  std::uint64_t rows_inside = 0;  // with rgb_only: the tile's rows and columns
  std::uint64_t cols_inside = 0;  // inside the level; the rest reads as zero

  // Copies `count` pixels of tile row `row`, from column `col` on (tile
  // pixels, inside `held`), to `out`: the first `kept` of each pixel's
  // `channels`, adjacent.
  void copy_row(std::uint64_t row, std::uint64_t col, std::uint64_t count, std::uint64_t channels,
                std::uint64_t kept, Sample* out) const {
    const std::uint64_t at = (row - held.row0) * held.cols + (col - held.col0);
    if (!rgb_only) {
      const Sample* in = samples.data() + at * channels;
      if (kept == channels) {
        std::memmove(out, in, count * channels * sizeof(Sample));
        return;
      }
      for (std::uint64_t j = 0; j < count; ++j, in += channels, out += kept)
        for (std::uint64_t c = 0; c < kept; ++c) out[c] = in[c];
      return;
    }
    const std::uint64_t inside =
        row < rows_inside && col < cols_inside ? std::min(count, cols_inside - col) : 0;
    const std::uint8_t* in = rgb.data() + at * 3;
    if (kept == 4) {
      add_alpha(in, inside, out);
    } else if constexpr (std::is_same_v<Sample, std::uint8_t>) {
      if (kept == 3) {
        std::memcpy(out, in, inside * 3);
      } else {
        for (std::uint64_t j = 0; j < inside; ++j, in += 3)
          for (std::uint64_t c = 0; c < kept; ++c) out[j * kept + c] = in[c];
      }
    } else {
      for (std::uint64_t j = 0; j < inside; ++j, in += 3)
        for (std::uint64_t c = 0; c < kept; ++c) out[j * kept + c] = c < 3 ? in[c] : Sample{255};
    }
    std::fill(out + kept * inside, out + kept * count, Sample{0});
  }
};

}  // namespace qv
