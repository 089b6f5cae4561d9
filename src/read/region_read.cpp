#include "read/region_read.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/tile_cache.hpp"

namespace qv {
namespace {

// The working state of one thread of a read: its reader on the file, its
// tile buffer, and the cached tile it is copying from, held so that an
// eviction meanwhile cannot free it.
template <class Sample>
struct TileSource {
  std::unique_ptr<TileReader> reader;
  TileBuffer<Sample> buffer;
  std::shared_ptr<const TileBuffer<Sample>> cached;
};

// The tile `tile`, holding at least `need`: a whole tile from the cache of
// decoded tiles when it is there, else decoded into `source.buffer`. A tile
// that reads come back to is decoded whole and cached. The result stays
// valid until the next call with `source`.
template <class Sample>
const TileBuffer<Sample>& fetch_tile(const TileBackend& backend, const Level& level,
                                     const TileAt& tile, const TileWindow& need,
                                     TileSource<Sample>& source) {
  const TileDecoder<Sample>& decoder = backend.decoder<Sample>();
  source.cached.reset();
  TileCache& cache = TileCache::instance();
  if (!cache.enabled()) {
    decoder.decode_tile(*source.reader, tile, need, source.buffer);
    return source.buffer;
  }
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  const std::uint64_t across = (level.cols + tc - 1) / tc;
  const TileKey key{backend.cache_id(), (tile.y / tr) * across + tile.x / tc, tile.level};
  const std::uint64_t whole_bytes = tr * tc * level.tile_channels * sizeof(Sample);
  auto found = cache.lookup<TileBuffer<Sample>>(key, static_cast<std::size_t>(whole_bytes));
  if (found.tile) {
    source.cached = std::move(found.tile);
    return *source.cached;
  }
  if (!found.keep) {
    decoder.decode_tile(*source.reader, tile, need, source.buffer);
    return source.buffer;
  }
  // Touched again: decode the whole tile into a buffer of its own, which the
  // cache then shares with every later read of it.
  auto whole = std::make_shared<TileBuffer<Sample>>();
  const TileWindow all{0, 0, tr, tc};
  decoder.decode_tile(*source.reader, tile, all, *whole);
  whole->raster = {};
  if (whole->held.contains(all)) {
    const std::size_t bytes = whole->samples.capacity() * sizeof(Sample) + whole->rgb.capacity() +
                              sizeof(TileBuffer<Sample>);
    cache.insert(key, std::shared_ptr<const TileBuffer<Sample>>(whole), bytes);
  }
  source.cached = std::move(whole);
  return *source.cached;
}

}  // namespace

RegionPlan plan_region(const TileBackend& backend, const Region& region) {
  RegionPlan plan;
  plan.region = region;
  plan.level = &backend.grid(region.level);
  const Level& level = *plan.level;
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  const auto round_up = [](std::uint64_t m, std::uint64_t step) {
    return (m + step - 1) - ((m + step - 1) % step);
  };
  plan.tile_y0 = region.y0 - region.y0 % tr;
  plan.tile_x0 = region.x0 - region.x0 % tc;
  const std::uint64_t ty_end = round_up(std::min(level.rows, region.y1), tr);
  const std::uint64_t tx_end = round_up(std::min(level.cols, region.x1), tc);
  plan.tiles_down = plan.tile_y0 < ty_end ? (ty_end - plan.tile_y0) / tr : 0;
  plan.tiles_across = plan.tile_x0 < tx_end ? (tx_end - plan.tile_x0) / tc : 0;
  const bool empty = region.y1 <= region.y0 || region.x1 <= region.x0;
  plan.tiles = empty ? 0 : plan.tiles_down * plan.tiles_across;
  plan.covered = plan.tiles && region.y1 <= ty_end && region.x1 <= tx_end;
  return plan;
}

template <class Sample>
bool read_region(const TileBackend& backend, const RegionPlan& plan, const Output<Sample>& out,
                 const Poll& poll) {
  if (!plan.tiles) return true;
  const Region& region = plan.region;
  const Level& level = *plan.level;
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols, ch = level.tile_channels;

  // Takes tile `unit` from the cache of decoded tiles or decodes it into
  // `source`, and copies its part of the region, cells no other tile writes.
  const auto copy_tile = [&](std::size_t unit, TileSource<Sample>& source) {
    const std::uint64_t ty = plan.tile_y0 + (unit / plan.tiles_across) * tr;
    const std::uint64_t tx = plan.tile_x0 + (unit % plan.tiles_across) * tc;
    const std::uint64_t r0 = std::max(region.y0, ty), r1 = std::min(ty + tr, region.y1);
    const std::uint64_t c0 = std::max(region.x0, tx), c1 = std::min(tx + tc, region.x1);
    const TileWindow need{r0 - ty, c0 - tx, r1 - r0, c1 - c0};
    const TileBuffer<Sample>* buffer = nullptr;
    try {
      buffer = &fetch_tile<Sample>(backend, level, TileAt{region.level, ty, tx}, need, source);
    } catch (const std::runtime_error&) {
      backend.check_unchanged();  // a file changed under the read is the reason
      throw;
    }
    for (std::uint64_t r = r0; r < r1; ++r)
      buffer->copy_row(r - ty, c0 - tx, c1 - c0, ch,
                       reinterpret_cast<Sample*>(out.data + (r - region.y0) * out.row_stride +
                                                 (c0 - region.x0) * out.col_stride));
  };

  // The tiles decode on the calling thread and on idle workers, each with a
  // reader and one tile buffer of its own (or a cached tile it copies from).
  // The caller takes its reader first, so that it can read with the one
  // handle the image has; a worker that finds no reader to spare leaves the
  // tiles to the others.
  std::unique_ptr<TileReader> own = backend.reader(true);
  const bool finished = run_job(
      plan.tiles,
      [&](JobUnits& units, bool caller) {
        TileSource<Sample> source;
        source.reader = caller ? std::move(own) : backend.reader(false);
        if (!source.reader) return;
        std::size_t unit = 0;
        while (units.next(unit)) copy_tile(unit, source);
      },
      poll);
  if (finished) backend.check_unchanged();  // no result mixes two states of the file
  return finished;
}

#define QUORVANE_READ_REGION(Sample)                                                              \
  template bool read_region<Sample>(const TileBackend&, const RegionPlan&, const Output<Sample>&, \
                                    const Poll&);
QUORVANE_READ_REGION(std::uint8_t)
QUORVANE_READ_REGION(std::uint16_t)
QUORVANE_READ_REGION(std::uint32_t)
QUORVANE_READ_REGION(float)
#undef QUORVANE_READ_REGION

}  // namespace qv
