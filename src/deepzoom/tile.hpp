// A Deep Zoom tile's pixels: its rectangle of the slide level read through
// the read path, laid on the background where the level has no pixels or
// is transparent, and resampled to the tile's size.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/image.hpp"
#include "core/worker_pool.hpp"
#include "deepzoom/geometry.hpp"
#include "read/tile_backend.hpp"

namespace qv::deepzoom {

struct RenderedTile {
  Size size;                      // final size; either side may be 0
  std::vector<std::uint8_t> rgb;  // size.height rows of size.width RGB pixels
};

// The tile `request` of an 8-bit image, whose slide levels are `key` (the
// LevelMap keys, in the order of SlideLevels) with `downsamples`. Returns
// false when `poll` stopped the read. Touches no Python object.
bool render_tile(const TileBackend& backend, const LevelMap& levels,
                 const std::vector<std::uint16_t>& keys, const std::vector<double>& downsamples,
                 const TileRequest& request, const std::array<std::uint8_t, 3>& background,
                 const Poll& poll, RenderedTile& tile);

}  // namespace qv::deepzoom
