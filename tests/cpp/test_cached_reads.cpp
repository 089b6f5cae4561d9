// Region reads through the process-wide cache of decoded tiles, on a tiled
// TIFF of JPEG 2000 tiles from the fixture step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/embed.h>

#include "core/tile_cache.hpp"
#include "tiff/tiff_image.hpp"

namespace py = pybind11;

namespace {

class CachedReads : public testing::Test {
 protected:
  static void SetUpTestSuite() { interpreter = new py::scoped_interpreter(); }
  static void TearDownTestSuite() { delete interpreter; }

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
        const auto got = image.read<std::uint8_t>(qv::Region{y, x, y + 48, x + 48, 0});
        const auto view = got.unchecked<3>();
        for (py::ssize_t r = 0; r < 48; ++r)
          for (py::ssize_t c = 0; c < 48; ++c)
            for (py::ssize_t k = 0; k < 3; ++k)
              ASSERT_EQ(view(r, c, k),
                        static_cast<unsigned char>(source[((y + r) * 128 + x + c) * 3 + k]))
                  << "window (" << y << ", " << x << ") pixel (" << r << ", " << c << ")";
      }
  }

  static py::scoped_interpreter* interpreter;
  std::string path;
  std::vector<char> source;
};
py::scoped_interpreter* CachedReads::interpreter = nullptr;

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
  two.read<std::uint8_t>(qv::Region{0, 0, 64, 64, 0});
  const auto after = cache.stats();
  EXPECT_EQ(after.hits, cached.hits);
  EXPECT_EQ(after.misses, cached.misses + 1);
}

}  // namespace
