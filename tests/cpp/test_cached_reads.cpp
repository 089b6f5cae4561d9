// Region reads through the process-wide cache of decoded tiles, on a tiled
// TIFF of JPEG 2000 tiles from the fixture step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/tile_cache.hpp"
#include "read/region_read.hpp"
#include "tiff/tiff_image.hpp"

namespace {

// The RGB pixels of `region`, read through the read path into a buffer.
std::vector<std::uint8_t> read(const qv::TiffImage& image, const qv::Region& region) {
  const qv::RegionPlan plan = qv::plan_region(image, region);
  const std::uint64_t cols = region.x1 - region.x0;
  std::vector<std::uint8_t> pixels((region.y1 - region.y0) * cols * 3);
  qv::Output<std::uint8_t> out{pixels.data(), cols * 3, 3};
  EXPECT_TRUE(qv::read_region(image, plan, out, {}));
  return pixels;
}

class CachedReads : public testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("QUORVANE_J2K_FIXTURES");
    if (!dir) GTEST_SKIP() << "QUORVANE_J2K_FIXTURES is not set";
    if (!qv::TileCache::instance().enabled()) GTEST_SKIP() << "the tile cache is off";
    path = std::string(dir) + "/tiles.tif";  // 128 x 128 RGB in 64 x 64 tiles
    std::ifstream raw(std::string(dir) + "/tiles.raw", std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(raw), {});
    ASSERT_EQ(source.size(), 128u * 128 * 3);
  }

  // Reads the 48 x 48 windows at a stride of 16 over the picture, checking
  // every pixel against the source.
  void slide(const qv::TiffImage& image) {
    for (std::uint64_t y = 0; y + 48 <= 128; y += 16)
      for (std::uint64_t x = 0; x + 48 <= 128; x += 16) {
        const auto got = read(image, qv::Region{y, x, y + 48, x + 48, 0});
        for (std::uint64_t r = 0; r < 48; ++r)
          for (std::uint64_t c = 0; c < 48; ++c)
            for (std::uint64_t k = 0; k < 3; ++k)
              ASSERT_EQ(got[(r * 48 + c) * 3 + k],
                        static_cast<unsigned char>(source[((y + r) * 128 + x + c) * 3 + k]))
                  << "window (" << y << ", " << x << ") pixel (" << r << ", " << c << ")";
      }
  }

  std::string path;
  std::vector<char> source;
};

TEST_F(CachedReads, OverlappingWindowsComeFromTheCacheAndLeaveWithTheImage) {
  qv::TileCache& cache = qv::TileCache::instance();
  const auto before = cache.stats();
  {
    auto image = std::make_unique<qv::TiffImage>(path);
    slide(*image);
    const auto first = cache.stats();
    // 36 windows over 4 tiles: each tile is touched 16 times (each window
    // touches 1 to 4 tiles); its second touch caches it, the rest are hits.
    EXPECT_EQ(first.entries - before.entries, 4u);
    EXPECT_GT(first.hits - before.hits, 0u);
    slide(*image);  // every tile cached: every touch a hit
    const auto second = cache.stats();
    EXPECT_EQ(second.misses, first.misses);
    EXPECT_GT(second.hits, first.hits);
  }
  const auto after = cache.stats();
  EXPECT_EQ(after.entries, before.entries);
  EXPECT_EQ(after.bytes, before.bytes);
}

TEST_F(CachedReads, TwoImagesOfOneFileNeverShareTiles) {
  qv::TileCache& cache = qv::TileCache::instance();
  const qv::TiffImage one(path);
  slide(one);
  const auto cached = cache.stats();
  const qv::TiffImage two(path);
  // The first read of the other image misses although the file is the same.
  read(two, qv::Region{0, 0, 64, 64, 0});
  const auto after = cache.stats();
  EXPECT_EQ(after.hits, cached.hits);
  EXPECT_EQ(after.misses, cached.misses + 1);
}

}  // namespace
