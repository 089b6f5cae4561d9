// Reading a region of one level: the tiles it meets, decoded or taken from
// the cache of decoded tiles on the calling thread and idle workers, each
// copied into its part of the result.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/image.hpp"
#include "core/worker_pool.hpp"
#include "read/tile_backend.hpp"

namespace qv {

// The tiles a region meets, rows outer; each covers at least one cell.
struct RegionPlan {
  Region region;
  const Level* level = nullptr;
  std::uint64_t tile_y0 = 0, tile_x0 = 0;  // top-left pixel of the first tile
  std::uint64_t tiles_down = 0, tiles_across = 0;
  std::uint64_t tiles = 0;  // 0 for an empty region
  // Whether the tiles cover every cell: cells past the level's tile grid
  // are never written, so a result that has some must start as zeros.
  bool covered = false;
  // Whether a tile the region meets only in part is decoded whole and
  // cached on its first touch: set by reads whose neighbours come next
  // (Deep Zoom tiles overlap the same slide tiles), left off for reads
  // that touch each tile once.
  bool share_edges = false;
};

// Plans `region` of `backend`; throws "invalid map<K, T> key" for a level
// it does not have.
RegionPlan plan_region(const TileBackend& backend, const Region& region);

// Where a read puts its pixels: the cell (row, col) of the region starts at
// data + row * row_stride + col * col_stride bytes, its channels adjacent:
// the level's first `channels` of each pixel (0: all of them).
template <class Sample>
struct Output {
  std::uint8_t* data = nullptr;
  std::uint64_t row_stride = 0;
  std::uint64_t col_stride = 0;
  std::uint64_t channels = 0;
};

// Reads the planned region into `out`, which must hold it; cells the plan
// does not cover are left alone. Returns false when `poll` stopped the read
// (the output is then partly written). Touches no Python object.
template <class Sample>
bool read_region(const TileBackend& backend, const RegionPlan& plan, const Output<Sample>& out,
                 const Poll& poll);

// Reads the planned regions, plans[i] into outs[i], in one job: a tile that
// several regions meet is fetched once and copied to each. A failure is
// that of the first region, in order, that a read of them one by one would
// have failed on, and of its first failing tile in row order.
template <class Sample>
bool read_regions(const TileBackend& backend, const std::vector<RegionPlan>& plans,
                  const std::vector<Output<Sample>>& outs, const Poll& poll);

// One tile of a read of many regions, and the regions it is copied to:
// users[first_user, first_user + user_count).
struct TileUnit {
  TileAt tile;
  TileWindow need;  // the bounding box of what its regions need
  std::size_t first_user = 0;
  std::size_t user_count = 0;
};

// The working state of one thread of a read: its reader on the file, its
// tile buffer, and the cached tile it is copying from, held so that an
// eviction meanwhile cannot free it.
template <class Sample>
struct TileSource {
  std::unique_ptr<TileReader> reader;
  TileBuffer<Sample> buffer;
  std::shared_ptr<const TileBuffer<Sample>> cached;
};

// A read of many regions planned into its tiles, each once, in the order
// they first appear (regions in order, each one's tiles in row order), for
// threads to run one unit at a time (read_regions; the patch stream runs
// the units of several such reads on one job).
template <class Sample>
class RegionsRead {
 public:
  RegionsRead(const TileBackend& backend, std::vector<RegionPlan> plans,
              std::vector<Output<Sample>> outs);
  std::size_t units() const noexcept { return units_.size(); }
  // Fetches unit `unit`'s tile with `source` and copies its part of each of
  // its regions; throws naming the tile (or the changed file).
  void run(std::size_t unit, TileSource<Sample>& source) const;
  const TileBackend& backend() const noexcept { return *backend_; }
  // The tiles of its units that the cache of decoded tiles does not hold now,
  // for a backend that fetches their bytes ahead.
  std::vector<TileAt> uncached() const;

 private:
  const TileBackend* backend_;
  std::vector<RegionPlan> plans_;
  std::vector<Output<Sample>> outs_;
  std::vector<TileUnit> units_;
  std::vector<std::uint32_t> users_;
};

}  // namespace qv
