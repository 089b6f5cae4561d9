// Planning regions into tiles, and reading them, through a backend whose
// tiles are made up: each pixel holds its own coordinates, so that a cell
// copied from the wrong tile, or to the wrong place, shows. No file, no
// codec, no interpreter.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/tile_cache.hpp"
#include "read/region_read.hpp"

namespace {

using qv::Level;
using qv::Region;
using qv::TileAt;
using qv::TileBuffer;
using qv::TileWindow;

// What the made-up pixel at (y, x) of `level` holds; never 0.
std::uint32_t code(std::uint16_t level, std::uint64_t y, std::uint64_t x) {
  return static_cast<std::uint32_t>((level + 1) << 24 | y << 12 | x);
}
constexpr std::uint32_t untouched = 0;

// Level 0: 100 x 130 in tiles of 32 x 64, its last row and column of tiles
// partial (the grid is 128 x 192). Level 1: 64 x 128, two whole tiles each
// way. Level 2: 97 x 129, its last tiles holding one row or one column.
const std::map<std::uint16_t, Level> levels = {{0, Level{100, 130, 1, 32, 64, 1}},
                                               {1, Level{64, 128, 1, 32, 64, 1}},
                                               {2, Level{97, 129, 1, 32, 64, 1}}};

// Tiles of 32-bit samples whose pixels are their coordinates, the padding
// of a partial tile included. Records every tile it is asked for.
class FakeBackend : public qv::TileBackend {
 public:
  explicit FakeBackend(bool direct) : direct_(direct) {}

  const Level& grid(std::uint16_t level) const override {
    const auto found = levels.find(level);
    if (found == levels.end()) throw std::out_of_range("invalid map<K, T> key");
    return found->second;
  }
  std::unique_ptr<qv::TileReader> reader(bool) const override {
    return std::make_unique<qv::TileReader>();
  }
  void check_unchanged() const override {}
  std::uint64_t cache_id() const override { return id_; }

  void decode_tile(qv::TileReader&, const TileAt& tile, const TileWindow& need,
                   TileBuffer<std::uint32_t>& buffer) const override {
    note(tile, false);
    buffer.rgb_only = false;
    buffer.held = need;
    buffer.samples.resize(need.rows * need.cols);
    for (std::uint64_t r = 0; r < need.rows; ++r)
      for (std::uint64_t c = 0; c < need.cols; ++c)
        buffer.samples[r * need.cols + c] =
            code(tile.level, tile.y + need.row0 + r, tile.x + need.col0 + c);
  }
  bool decode_tile_into(qv::TileReader&, const TileAt& tile, std::uint32_t* first,
                        std::uint64_t stride, std::uint64_t channels) const override {
    if (!direct_ || channels != 1) return false;
    const Level& level = grid(tile.level);
    note(tile, tile.y + level.tile_rows > level.rows || tile.x + level.tile_cols > level.cols);
    for (std::uint64_t r = 0; r < level.tile_rows; ++r) {
      auto* row =
          reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(first) + r * stride);
      for (std::uint64_t c = 0; c < level.tile_cols; ++c)
        row[c] = code(tile.level, tile.y + r, tile.x + c);
    }
    return true;
  }

  // No other sample type is read here.
#define QUORVANE_NO_DECODE(Sample)                                                             \
  void decode_tile(qv::TileReader&, const TileAt&, const TileWindow&, TileBuffer<Sample>&)     \
      const override {                                                                         \
    throw std::logic_error("not this sample type");                                            \
  }                                                                                            \
  bool decode_tile_into(qv::TileReader&, const TileAt&, Sample*, std::uint64_t, std::uint64_t) \
      const override {                                                                         \
    throw std::logic_error("not this sample type");                                            \
  }
  QUORVANE_NO_DECODE(std::uint8_t)
  QUORVANE_NO_DECODE(std::uint16_t)
  QUORVANE_NO_DECODE(float)
#undef QUORVANE_NO_DECODE

  std::set<std::tuple<std::uint64_t, std::uint64_t>> decoded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decoded_;
  }
  bool whole_tile_past_the_level() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return past_;
  }

 private:
  void note(const TileAt& tile, bool past) const {
    std::lock_guard<std::mutex> lock(mutex_);
    decoded_.emplace(tile.y, tile.x);
    past_ = past_ || past;
  }

  const bool direct_;
  // Its own tiles in the process-wide cache: no case sees another's.
  const std::uint64_t id_ = qv::TileCache::new_image_id();
  mutable std::mutex mutex_;
  mutable std::set<std::tuple<std::uint64_t, std::uint64_t>> decoded_;
  mutable bool past_ = false;
};

struct PlanCase {
  const char* name;
  Region region;
  // The tiles expected, as tile rows [row0, row1) and columns [col0, col1)
  // of the level's grid; none when row0 == row1.
  std::uint64_t row0, row1, col0, col1;
  bool covered;
};

void PrintTo(const PlanCase& c, std::ostream* os) {
  const Region& r = c.region;
  *os << c.name << ": level " << r.level << " rows [" << r.y0 << ", " << r.y1 << ") cols [" << r.x0
      << ", " << r.x1 << ")";
}

class RegionPlanning : public testing::TestWithParam<PlanCase> {};

TEST_P(RegionPlanning, MeetsTheExpectedTiles) {
  const PlanCase& c = GetParam();
  const FakeBackend backend(false);
  const Level& level = backend.grid(c.region.level);
  const qv::RegionPlan plan = qv::plan_region(backend, c.region);
  const std::uint64_t tiles = (c.row1 - c.row0) * (c.col1 - c.col0);
  EXPECT_EQ(plan.tiles, tiles);
  EXPECT_EQ(plan.covered, c.covered);
  EXPECT_EQ(plan.level, &level);
  if (tiles == 0) return;
  EXPECT_EQ(plan.tile_y0, c.row0 * level.tile_rows);
  EXPECT_EQ(plan.tile_x0, c.col0 * level.tile_cols);
  EXPECT_EQ(plan.tiles_down, c.row1 - c.row0);
  EXPECT_EQ(plan.tiles_across, c.col1 - c.col0);
}

// Reads the region into the middle of a larger buffer, with and without
// whole tiles decoded straight into it: every cell the tile grid holds has
// its own pixel, every other cell and the margin around the region stay
// untouched, and the tiles decoded are the planned ones.
TEST_P(RegionPlanning, ReadsEveryCellFromItsTile) {
  const PlanCase& c = GetParam();
  const Region& region = c.region;
  const std::uint64_t rows = region.y1 > region.y0 ? region.y1 - region.y0 : 0;
  const std::uint64_t cols = region.x1 > region.x0 ? region.x1 - region.x0 : 0;
  const std::uint64_t margin = 2, stride_cols = cols + 2 * margin;
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "whole tiles straight into the result" : "through tile buffers");
    const FakeBackend backend(direct);
    const Level& level = backend.grid(region.level);
    const qv::RegionPlan plan = qv::plan_region(backend, region);
    std::vector<std::uint32_t> buffer((rows + 2 * margin) * stride_cols, untouched);
    const qv::Output<std::uint32_t> out{
        reinterpret_cast<std::uint8_t*>(buffer.data() + margin * stride_cols + margin),
        stride_cols * sizeof(std::uint32_t), sizeof(std::uint32_t)};
    ASSERT_TRUE(qv::read_region(backend, plan, out, {}));
    EXPECT_FALSE(backend.whole_tile_past_the_level());

    std::set<std::tuple<std::uint64_t, std::uint64_t>> expected;
    for (std::uint64_t r = c.row0; r < c.row1; ++r)
      for (std::uint64_t k = c.col0; k < c.col1; ++k)
        expected.emplace(r * level.tile_rows, k * level.tile_cols);
    EXPECT_EQ(backend.decoded(), expected);

    const std::uint64_t grid_rows = c.row1 * level.tile_rows, grid_cols = c.col1 * level.tile_cols;
    bool all_written = rows > 0 && cols > 0;
    for (std::uint64_t i = 0; i < rows + 2 * margin; ++i)
      for (std::uint64_t j = 0; j < stride_cols; ++j) {
        const bool inside = i >= margin && i < margin + rows && j >= margin && j < margin + cols;
        const std::uint64_t y = region.y0 + i - margin, x = region.x0 + j - margin;
        const bool tiled = inside && !expected.empty() && y < grid_rows && x < grid_cols;
        all_written = all_written && (!inside || tiled);
        ASSERT_EQ(buffer[i * stride_cols + j], tiled ? code(region.level, y, x) : untouched)
            << "buffer cell (" << i << ", " << j << ")";
      }
    EXPECT_EQ(all_written, c.covered);
  }
}

// Level 0 is 100 x 130 in 32 x 64 tiles (grid 128 x 192); level 1 is
// 64 x 128 in the same tiles, none partial; level 2 is 97 x 129 (grid
// 128 x 192), its last tiles one row or one column inside.
const PlanCase cases[] = {
    {"inside one tile", {5, 10, 20, 50, 0}, 0, 1, 0, 1, true},
    {"one pixel", {33, 65, 34, 66, 0}, 1, 2, 1, 2, true},
    {"the first pixel", {0, 0, 1, 1, 0}, 0, 1, 0, 1, true},
    {"the last pixel of the level", {99, 129, 100, 130, 0}, 3, 4, 2, 3, true},
    {"one whole tile", {32, 64, 64, 128, 0}, 1, 2, 1, 2, true},
    {"one pixel short of a tile's end", {32, 64, 63, 127, 0}, 1, 2, 1, 2, true},
    {"one pixel past a tile's end", {32, 64, 65, 129, 0}, 1, 3, 1, 3, true},
    {"across tile boundaries", {30, 60, 40, 70, 0}, 0, 2, 0, 2, true},
    {"the whole level", {0, 0, 100, 130, 0}, 0, 4, 0, 3, true},
    {"touching the right and bottom edges", {90, 120, 100, 130, 0}, 2, 4, 1, 3, true},
    {"into the last tiles' padding", {90, 120, 128, 192, 0}, 2, 4, 1, 3, true},
    {"a whole tile of the bottom row, padding included", {96, 0, 128, 64, 0}, 3, 4, 0, 1, true},
    {"a whole tile of the right column, padding included", {0, 128, 32, 192, 0}, 0, 1, 2, 3, true},
    {"past the tile grid", {90, 120, 140, 200, 0}, 2, 4, 1, 3, false},
    {"past the grid downwards only", {90, 0, 129, 10, 0}, 2, 4, 0, 1, false},
    {"past the grid rightwards only", {0, 100, 10, 193, 0}, 0, 1, 1, 3, false},
    {"wholly in the padding of the last tile", {100, 130, 110, 140, 0}, 3, 4, 2, 3, true},
    {"wholly past the grid", {200, 300, 210, 310, 0}, 0, 0, 0, 0, false},
    {"starting at the grid's end", {128, 0, 140, 10, 0}, 0, 0, 0, 0, false},
    {"empty: no rows", {10, 10, 10, 20, 0}, 0, 0, 0, 0, false},
    {"empty: no columns", {10, 10, 20, 10, 0}, 0, 0, 0, 0, false},
    {"empty: ends before it starts", {20, 20, 10, 10, 0}, 0, 0, 0, 0, false},
    {"a level of whole tiles, all of it", {0, 0, 64, 128, 1}, 0, 2, 0, 2, true},
    {"a level of whole tiles, its last corner", {60, 120, 64, 128, 1}, 1, 2, 1, 2, true},
    {"a level of whole tiles, past its edge", {60, 120, 70, 130, 1}, 1, 2, 1, 2, false},
    {"a last tile of one pixel, that pixel", {96, 128, 97, 129, 2}, 3, 4, 2, 3, true},
    {"a level of one-pixel edges, all of it", {0, 0, 97, 129, 2}, 0, 4, 0, 3, true},
    {"a level of one-pixel edges, past it", {90, 120, 97, 200, 2}, 2, 4, 1, 3, false},
};

std::string case_name(const testing::TestParamInfo<PlanCase>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c)
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Regions, RegionPlanning, testing::ValuesIn(cases), case_name);

TEST(RegionPlanningLevels, ALevelTheImageLacksThrowsTheMapsMessage) {
  const FakeBackend backend(false);
  try {
    qv::plan_region(backend, Region{0, 0, 1, 1, 3});
    ADD_FAILURE() << "planned a region of a level that does not exist";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
}

}  // namespace
