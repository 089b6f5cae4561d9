// The tiles of a read through the process-wide cache of decoded tiles.
#include <memory>
#include <utility>

#include "tiff/tiff_image.hpp"

namespace qv {

TiffImage::~TiffImage() {
  try {
    TileCache::instance().erase_image(cache_id);
  } catch (...) {
    // No cache (a malformed bound): nothing of this image is in it.
  }
}

template <class Sample>
const TileBuffer<Sample>& TiffImage::fetch_tile(Handle& handle, std::uint16_t key, std::uint64_t y,
                                                std::uint64_t x, const TileWindow& need,
                                                TileSource<Sample>& source) const {
  source.cached.reset();
  TileCache& cache = TileCache::instance();
  if (!cache.enabled()) {
    decode_tile(handle, key, y, x, need, source.buffer);
    return source.buffer;
  }
  const Level& level = level_at(levels, key);
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  const std::uint64_t across = (level.cols + tc - 1) / tc;
  const TileKey tile_key{cache_id, (y / tr) * across + x / tc, key};
  const std::uint64_t whole_bytes = tr * tc * level.tile_channels * sizeof(Sample);
  auto found = cache.lookup<TileBuffer<Sample>>(tile_key, static_cast<std::size_t>(whole_bytes));
  if (found.tile) {
    source.cached = std::move(found.tile);
    return *source.cached;
  }
  if (!found.keep) {
    decode_tile(handle, key, y, x, need, source.buffer);
    return source.buffer;
  }
  // Touched again: decode the whole tile into a buffer of its own, which the
  // cache then shares with every later read of it.
  auto whole = std::make_shared<TileBuffer<Sample>>();
  decode_tile(handle, key, y, x, TileWindow{0, 0, tr, tc}, *whole);
  whole->raster = {};
  const TileWindow all{0, 0, tr, tc};
  if (whole->held.contains(all)) {
    const std::size_t bytes = whole->samples.capacity() * sizeof(Sample) + whole->rgb.capacity() +
                              sizeof(TileBuffer<Sample>);
    cache.insert(tile_key, std::shared_ptr<const TileBuffer<Sample>>(whole), bytes);
  }
  source.cached = std::move(whole);
  return *source.cached;
}

#define QUORVANE_FETCH_TILE(Sample)                                            \
  template const TileBuffer<Sample>& TiffImage::fetch_tile<Sample>(            \
      Handle&, std::uint16_t, std::uint64_t, std::uint64_t, const TileWindow&, \
      TileSource<Sample>&) const;
QUORVANE_FETCH_TILE(std::uint8_t)
QUORVANE_FETCH_TILE(std::uint16_t)
QUORVANE_FETCH_TILE(std::uint32_t)
QUORVANE_FETCH_TILE(float)
#undef QUORVANE_FETCH_TILE

}  // namespace qv
