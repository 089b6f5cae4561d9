// Assembling a region of one level from its tiles.
#include <cstring>
#include <optional>
#include <stdexcept>

#include "tiff/tiff_image.hpp"

namespace qv {
namespace py = pybind11;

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

  // The extents are unsigned differences: a stop more than 2^63 before its
  // start would wrap around to a small, plausible extent. NumPy refuses the
  // other stops before their starts with this message.
  if (region.y1 < region.y0 || region.x1 < region.x0)
    throw std::domain_error("negative dimensions are not allowed");
  py::array_t<Sample> result({static_cast<py::ssize_t>(region.y1 - region.y0),
                              static_cast<py::ssize_t>(region.x1 - region.x0),
                              static_cast<py::ssize_t>(channels)});
  const auto row_stride = static_cast<std::uint64_t>(result.strides(0));
  const auto col_stride = static_cast<std::uint64_t>(result.strides(1));
  auto* out = reinterpret_cast<std::uint8_t*>(result.mutable_data());

  std::optional<HandlePool::Lease> lease;
  {
    py::gil_scoped_release unlocked;
    // Cells past the level's tile grid are never written by a tile.
    const bool covered = ty_first < ty_end && tx_first < tx_end && region.y1 <= ty_end &&
                         region.x1 <= tx_end;
    if (!covered) std::memset(out, 0, static_cast<std::size_t>(result.nbytes()));
    lease.emplace(tiff.acquire());
  }

  for (std::uint64_t ty = ty_first; ty < ty_end; ty += tr) {
    for (std::uint64_t tx = tx_first; tx < tx_end; tx += tc) {
      const py::array_t<Sample> tile = this->tile<Sample>(**lease, region.level, ty, tx);
      const auto tile_row_stride = static_cast<std::uint64_t>(tile.strides(0));
      const auto tile_col_stride = static_cast<std::uint64_t>(tile.strides(1));
      const auto* in = reinterpret_cast<const std::uint8_t*>(tile.data());
      const std::uint64_t r0 = std::max(region.y0, ty), r1 = std::min(ty + tr, region.y1);
      const std::uint64_t c0 = std::max(region.x0, tx), c1 = std::min(tx + tc, region.x1);
      if (r0 >= r1 || c0 >= c1) continue;
      py::gil_scoped_release unlocked;
      for (std::uint64_t r = r0; r < r1; ++r)
        std::memmove(out + (r - region.y0) * row_stride + (c0 - region.x0) * col_stride,
                     in + (r - ty) * tile_row_stride + (c0 - tx) * tile_col_stride,
                     (c1 - c0) * tile_col_stride);
    }
  }
  return result;
}

template py::array_t<std::uint8_t> TiffImage::read<std::uint8_t>(const Region&) const;
template py::array_t<std::uint16_t> TiffImage::read<std::uint16_t>(const Region&) const;
template py::array_t<std::uint32_t> TiffImage::read<std::uint32_t>(const Region&) const;
template py::array_t<float> TiffImage::read<float>(const Region&) const;

}  // namespace qv
