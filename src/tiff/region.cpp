// Assembling a region of one level from its tiles.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tiff/tiff_image.hpp"

namespace qv {
namespace py = pybind11;
namespace {

// The extents of a region's result, refused with NumPy's own messages where
// NumPy could not see the fault. They are unsigned differences: a stop more
// than 2^63 before its start would wrap around to a small, plausible extent.
// pybind11 computes the row stride as a signed product, which must not
// overflow, and an extent past 2^63 would reach NumPy negative.
template <class Sample>
std::vector<py::ssize_t> result_shape(const Region& region, std::uint64_t channels) {
  if (region.y1 < region.y0 || region.x1 < region.x0)
    throw std::domain_error("negative dimensions are not allowed");
  const std::uint64_t rows = region.y1 - region.y0, cols = region.x1 - region.x0;
  constexpr auto limit = static_cast<std::uint64_t>(PTRDIFF_MAX);
  if (rows > limit || cols > limit / (channels * sizeof(Sample)))
    throw std::domain_error(
        "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
        "possible size.");
  return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols),
          static_cast<py::ssize_t>(channels)};
}

}  // namespace

template <class Sample>
py::array_t<Sample> TiffImage::read(const Region& region) const {
  const Level& level = level_at(levels, region.level);
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  const auto round_up = [](std::uint64_t m, std::uint64_t step) {
    return (m + step - 1) - ((m + step - 1) % step);
  };
  const std::uint64_t ty_first = region.y0 - region.y0 % tr;
  const std::uint64_t tx_first = region.x0 - region.x0 % tc;
  const std::uint64_t ty_end = round_up(std::min(level.rows, region.y1), tr);
  const std::uint64_t tx_end = round_up(std::min(level.cols, region.x1), tc);

  py::array_t<Sample> result(result_shape<Sample>(region, channels));
  const auto row_stride = static_cast<std::uint64_t>(result.strides(0));
  const auto col_stride = static_cast<std::uint64_t>(result.strides(1));
  auto* out = reinterpret_cast<std::uint8_t*>(result.mutable_data());
  const auto result_bytes = static_cast<std::size_t>(result.nbytes());

  // The handle, the decoding into one tile buffer reused for every tile (or
  // the lookups of cached tiles) and the copies all run without the
  // interpreter lock, released once per read.
  {
    py::gil_scoped_release unlocked;
    // Cells past the level's tile grid are never written by a tile.
    const bool covered = ty_first < ty_end && tx_first < tx_end && region.y1 <= ty_end &&
                         region.x1 <= tx_end;
    if (!covered) std::memset(out, 0, result_bytes);
    HandlePool::Lease lease = tiff.acquire();
    TileSource<Sample> source;

    const std::uint64_t ch = level.tile_channels;
    for (std::uint64_t ty = ty_first; ty < ty_end; ty += tr) {
      for (std::uint64_t tx = tx_first; tx < tx_end; tx += tc) {
        const std::uint64_t r0 = std::max(region.y0, ty), r1 = std::min(ty + tr, region.y1);
        const std::uint64_t c0 = std::max(region.x0, tx), c1 = std::min(tx + tc, region.x1);
        const TileWindow need{r0 - ty, c0 - tx, r1 > r0 ? r1 - r0 : 0, c1 > c0 ? c1 - c0 : 0};
        const TileBuffer<Sample>& buffer =
            fetch_tile<Sample>(*lease, region.level, ty, tx, need, source);
        if (r0 >= r1 || c0 >= c1) continue;
        for (std::uint64_t r = r0; r < r1; ++r)
          buffer.copy_row(r - ty, c0 - tx, c1 - c0, ch,
                          reinterpret_cast<Sample*>(out + (r - region.y0) * row_stride +
                                                    (c0 - region.x0) * col_stride));
      }
    }
  }
  return result;
}

template py::array_t<std::uint8_t> TiffImage::read<std::uint8_t>(const Region&) const;
template py::array_t<std::uint16_t> TiffImage::read<std::uint16_t>(const Region&) const;
template py::array_t<std::uint32_t> TiffImage::read<std::uint32_t>(const Region&) const;
template py::array_t<float> TiffImage::read<float>(const Region&) const;

}  // namespace qv
