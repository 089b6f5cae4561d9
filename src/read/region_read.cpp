#include "read/region_read.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/check.hpp"
#include "core/tile_cache.hpp"

namespace qv {
namespace {

// The tile `tile`, holding at least `need`: a whole tile from the cache of
// decoded tiles when it is there, else decoded into `source.buffer`. A tile
// that reads come back to is decoded whole and cached. With `into` (the
// tile's cells in the result, its rows `stride` bytes apart, the first
// `channels` of each pixel), a tile this read alone decodes goes straight
// there where its level's tiles decode so: then the result is null. Else it
// stays valid until the next call with `source`. With `keep_now`, a tile not
// in the cache is decoded whole and cached on this first touch already.
template <class Sample>
const TileBuffer<Sample>* fetch_tile(const TileBackend& backend, const Level& level,
                                     const TileAt& tile, const TileWindow& need,
                                     TileSource<Sample>& source, Sample* into, std::uint64_t stride,
                                     std::uint64_t channels, bool keep_now) {
  const TileDecoder<Sample>& decoder = backend.decoder<Sample>();
  source.cached.reset();
  const auto decode = [&]() -> const TileBuffer<Sample>* {
    if (into && decoder.decode_tile_into(*source.reader, tile, into, stride, channels))
      return nullptr;
    decoder.decode_tile(*source.reader, tile, need, source.buffer);
    QV_ASSERT(source.buffer.held.contains(need));  // the decoder's contract
    return &source.buffer;
  };
  TileCache& cache = TileCache::instance();
  if (!cache.enabled()) return decode();
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  const std::uint64_t across = (level.cols + tc - 1) / tc;
  const TileKey key{backend.cache_id(), (tile.y / tr) * across + tile.x / tc, tile.level};
  const std::uint64_t whole_bytes = tr * tc * level.tile_channels * sizeof(Sample);
  auto found = cache.lookup<TileBuffer<Sample>>(key, static_cast<std::size_t>(whole_bytes));
  if (found.tile) {
    source.cached = std::move(found.tile);
    return source.cached.get();
  }
  if (!found.keep && !keep_now) return decode();
  // Touched again: decode the whole tile into a buffer of its own, which the
  // cache then shares with every later read of it. Reads that want it at
  // the same moment (neighbouring Deep Zoom tiles on other threads) decode
  // it once: the others wait for it and take it from the cache.
  TileCache::Claim claim(cache, key);
  if (!claim.held()) {
    found = cache.lookup<TileBuffer<Sample>>(key, static_cast<std::size_t>(whole_bytes));
    if (found.tile) {
      source.cached = std::move(found.tile);
      return source.cached.get();
    }
  }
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
  return source.cached.get();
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

namespace {

// The tile at `unit` of `plan`'s tiles, in row order.
TileAt tile_of(const RegionPlan& plan, std::uint64_t unit) {
  const Level& level = *plan.level;
  return {plan.region.level, plan.tile_y0 + (unit / plan.tiles_across) * level.tile_rows,
          plan.tile_x0 + (unit % plan.tiles_across) * level.tile_cols};
}

// The window of `tile` inside `plan`'s region.
TileWindow window_of(const RegionPlan& plan, const TileAt& tile) {
  const Region& region = plan.region;
  const Level& level = *plan.level;
  const std::uint64_t r0 = std::max(region.y0, tile.y),
                      r1 = std::min(tile.y + level.tile_rows, region.y1);
  const std::uint64_t c0 = std::max(region.x0, tile.x),
                      c1 = std::min(tile.x + level.tile_cols, region.x1);
  // Every planned tile covers at least one cell of the region.
  QV_ASSERT(r0 < r1 && c0 < c1);
  return {r0 - tile.y, c0 - tile.x, r1 - r0, c1 - c0};
}

TileWindow bounding(const TileWindow& a, const TileWindow& b) {
  const std::uint64_t r0 = std::min(a.row0, b.row0), c0 = std::min(a.col0, b.col0);
  const std::uint64_t r1 = std::max(a.row0 + a.rows, b.row0 + b.rows);
  const std::uint64_t c1 = std::max(a.col0 + a.cols, b.col0 + b.cols);
  return {r0, c0, r1 - r0, c1 - c0};
}

struct TileHash {
  std::size_t operator()(const TileAt& t) const noexcept {
    return std::hash<std::uint64_t>()(t.y * 0x9E3779B97F4A7C15ull ^ t.x ^
                                      (std::uint64_t{t.level} << 48));
  }
};
struct TileEqual {
  bool operator()(const TileAt& a, const TileAt& b) const noexcept {
    return a.level == b.level && a.y == b.y && a.x == b.x;
  }
};

// The tiles of all `plans`, each once, in the order they first appear
// (regions in order, each one's tiles in row order): the earliest failing
// unit is then the one a read of the regions one by one would meet first.
void plan_units(const std::vector<RegionPlan>& plans, std::vector<TileUnit>& units,
                std::vector<std::uint32_t>& users) {
  std::size_t total = 0;
  for (const RegionPlan& plan : plans) total += plan.tiles;
  units.reserve(total);
  users.reserve(total);
  if (plans.size() == 1) {  // no tile twice: no need to look any up
    for (std::uint64_t k = 0; k < plans[0].tiles; ++k) {
      const TileAt tile = tile_of(plans[0], k);
      units.push_back({tile, window_of(plans[0], tile), k, 1});
      users.push_back(0);
    }
    return;
  }
  std::unordered_map<TileAt, std::size_t, TileHash, TileEqual> seen;
  std::vector<std::pair<std::size_t, std::uint32_t>> uses;  // (unit, plan)
  uses.reserve(total);
  for (std::size_t p = 0; p < plans.size(); ++p)
    for (std::uint64_t k = 0; k < plans[p].tiles; ++k) {
      const TileAt tile = tile_of(plans[p], k);
      const TileWindow need = window_of(plans[p], tile);
      const auto [place, fresh] = seen.emplace(tile, units.size());
      if (fresh)
        units.push_back({tile, need, 0, 0});
      else
        units[place->second].need = bounding(units[place->second].need, need);
      ++units[place->second].user_count;
      uses.emplace_back(place->second, static_cast<std::uint32_t>(p));
    }
  // The regions of each unit, together and in order.
  std::size_t next = 0;
  for (TileUnit& unit : units) {
    unit.first_user = next;
    next += unit.user_count;
    unit.user_count = 0;
  }
  users.resize(next);
  for (const auto& [unit, plan] : uses)
    users[units[unit].first_user + units[unit].user_count++] = plan;
}

// The tiles of `units` that the cache of decoded tiles does not hold now.
std::vector<TileAt> uncached_tiles(const TileBackend& backend, const std::vector<RegionPlan>& plans,
                                   const std::vector<TileUnit>& units,
                                   const std::vector<std::uint32_t>& users) {
  std::vector<TileAt> tiles;
  tiles.reserve(units.size());
  TileCache& cache = TileCache::instance();
  for (const TileUnit& unit : units) {
    const Level& level = *plans[users[unit.first_user]].level;
    const std::uint64_t across = (level.cols + level.tile_cols - 1) / level.tile_cols;
    const TileKey key{backend.cache_id(),
                      (unit.tile.y / level.tile_rows) * across + unit.tile.x / level.tile_cols,
                      unit.tile.level};
    if (!cache.enabled() || !cache.holds(key)) tiles.push_back(unit.tile);
  }
  return tiles;
}

}  // namespace

// The job of a read whose tiles' bytes are on their way: the poll also ends
// the caller's waits for bytes and the transfers, and once it has answered
// "stop" it goes on answering so, whatever a cut-short wait then throws.
template <class Sample, class CopyTile>
bool read_ahead(const TileBackend& backend, std::size_t units, const CopyTile& copy_tile,
                std::unique_ptr<TileReader> own, const std::shared_ptr<Prefetch>& ahead,
                const Poll& poll) {
  bool stopped = false;
  const Poll checked = [&] {
    if (!stopped && poll && poll()) {
      stopped = true;
      if (ahead) ahead->cancel();
    }
    return stopped;
  };
  const StopWaiting waits(checked);
  bool finished = false;
  try {
    finished = run_job(
        units,
        [&](JobUnits& job, bool caller) {
          TileSource<Sample> source;
          source.reader = caller ? std::move(own) : backend.reader(false);
          if (!source.reader) return;
          std::size_t unit = 0;
          while (job.next(unit)) copy_tile(unit, source);
        },
        poll ? checked : Poll{});
  } catch (const std::exception&) {
    // What a cut-short wait throws. Anything else (the forced unwind of a
    // thread being ended, whichever C++ runtime names it) goes on.
    if (stopped) return false;
    throw;
  }
  if (stopped) return false;
  if (finished) backend.check_unchanged();  // no result mixes two states of the file
  return finished;
}

template <class Sample>
RegionsRead<Sample>::RegionsRead(const TileBackend& backend, std::vector<RegionPlan> plans,
                                 std::vector<Output<Sample>> outs)
    : backend_(&backend), plans_(std::move(plans)), outs_(std::move(outs)) {
  plan_units(plans_, units_, users_);
}

// Takes a unit's tile from the cache of decoded tiles or decodes it into
// `source`, and copies its part of each of its regions, cells no other
// tile writes.
template <class Sample>
void RegionsRead<Sample>::run(std::size_t index, TileSource<Sample>& source) const {
  const TileUnit& unit = units_[index];
  const Level& level = *plans_[users_[unit.first_user]].level;
  const std::uint64_t ch = level.tile_channels;
  // A whole tile inside the level that one region holds, pixels adjacent,
  // may go straight into the region's result.
  Sample* into = nullptr;
  std::uint64_t stride = 0;
  if (unit.user_count == 1) {
    const RegionPlan& plan = plans_[users_[unit.first_user]];
    const Output<Sample>& out = outs_[users_[unit.first_user]];
    const TileWindow part = window_of(plan, unit.tile);
    if (part.rows == level.tile_rows && part.cols == level.tile_cols &&
        unit.tile.y + part.rows <= level.rows && unit.tile.x + part.cols <= level.cols &&
        out.col_stride == (out.channels ? out.channels : ch) * sizeof(Sample)) {
      into = reinterpret_cast<Sample*>(out.data + (unit.tile.y - plan.region.y0) * out.row_stride +
                                       (unit.tile.x - plan.region.x0) * out.col_stride);
      stride = out.row_stride;
    }
  }
  // A tile this read needs only part of is, for a read that shares its
  // edges, the part a neighbouring read needs the rest of.
  const bool keep_now = !into && plans_[users_[unit.first_user]].share_edges &&
                        !(unit.need.rows == level.tile_rows && unit.need.cols == level.tile_cols);
  const TileBuffer<Sample>* buffer = nullptr;
  try {
    const std::uint64_t kept = outs_[users_[unit.first_user]].channels;
    buffer = fetch_tile<Sample>(*backend_, level, unit.tile, unit.need, source, into, stride,
                                kept ? kept : ch, keep_now);
  } catch (const std::runtime_error&) {
    backend_->check_unchanged();  // a file changed under the read is the reason
    throw;
  }
  if (!buffer) return;  // decoded straight into the result
  for (std::size_t u = unit.first_user; u < unit.first_user + unit.user_count; ++u) {
    const RegionPlan& plan = plans_[users_[u]];
    const Output<Sample>& out = outs_[users_[u]];
    const std::uint64_t kept = out.channels ? out.channels : ch;
    const TileWindow part = window_of(plan, unit.tile);
    const std::uint64_t y0 = unit.tile.y + part.row0 - plan.region.y0;
    const std::uint64_t x0 = unit.tile.x + part.col0 - plan.region.x0;
    for (std::uint64_t r = 0; r < part.rows; ++r)
      buffer->copy_row(
          part.row0 + r, part.col0, part.cols, ch, kept,
          reinterpret_cast<Sample*>(out.data + (y0 + r) * out.row_stride + x0 * out.col_stride));
  }
}

template <class Sample>
std::vector<TileAt> RegionsRead<Sample>::uncached() const {
  return uncached_tiles(*backend_, plans_, units_, users_);
}

template <class Sample>
bool read_regions(const TileBackend& backend, const std::vector<RegionPlan>& plans,
                  const std::vector<Output<Sample>>& outs, const Poll& poll) {
  const RegionsRead<Sample> read(backend, plans, outs);
  if (read.units() == 0) return true;
  // The tiles decode on the calling thread and on idle workers, each with a
  // reader and one tile buffer of its own (or a cached tile it copies from).
  // The caller takes its reader first, so that it can read with the one
  // handle the image has; a worker that finds no reader to spare leaves the
  // tiles to the others.
  std::unique_ptr<TileReader> own = backend.reader(true);
  if (backend.fetches_ahead()) {
    const std::shared_ptr<Prefetch> ahead = backend.prefetch(*own, read.uncached());
    const auto run = [&](std::size_t unit, TileSource<Sample>& source) { read.run(unit, source); };
    return read_ahead<Sample>(backend, read.units(), run, std::move(own), ahead, poll);
  }
  const bool finished = run_job(
      read.units(),
      [&](JobUnits& job, bool caller) {
        TileSource<Sample> source;
        source.reader = caller ? std::move(own) : backend.reader(false);
        if (!source.reader) return;
        std::size_t unit = 0;
        while (job.next(unit)) read.run(unit, source);
      },
      poll);
  if (finished) backend.check_unchanged();  // no result mixes two states of the file
  return finished;
}

template <class Sample>
bool read_region(const TileBackend& backend, const RegionPlan& plan, const Output<Sample>& out,
                 const Poll& poll) {
  return read_regions<Sample>(backend, {plan}, {out}, poll);
}

#define QUORVANE_READ_REGION(Sample)                                                              \
  template bool read_region<Sample>(const TileBackend&, const RegionPlan&, const Output<Sample>&, \
                                    const Poll&);                                                 \
  template bool read_regions<Sample>(const TileBackend&, const std::vector<RegionPlan>&,          \
                                     const std::vector<Output<Sample>>&, const Poll&);            \
  template class RegionsRead<Sample>;
QUORVANE_READ_REGION(std::uint8_t)
QUORVANE_READ_REGION(std::uint16_t)
QUORVANE_READ_REGION(std::uint32_t)
QUORVANE_READ_REGION(float)
#undef QUORVANE_READ_REGION

}  // namespace qv
