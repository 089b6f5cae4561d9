// Single tiles decoded through the read path's contract with the TIFF backend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tiff/tiff_image.hpp"

namespace {

class Tiles : public testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("QUORVANE_J2K_FIXTURES");
    if (!dir) GTEST_SKIP() << "QUORVANE_J2K_FIXTURES is not set";
    path = std::string(dir) + "/tiles.tif";
    std::ifstream raw(std::string(dir) + "/tiles.raw", std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(raw), {});
    ASSERT_EQ(source.size(), 128u * 128 * 3);
  }

  // Pixel (y, x), channel c of the source picture.
  unsigned char at(std::size_t y, std::size_t x, std::size_t c) const {
    return static_cast<unsigned char>(source[(y * 128 + x) * 3 + c]);
  }

  // The whole tile of `level` at (y, x), decoded on a reader of its own.
  template <class Sample>
  static qv::TileBuffer<Sample> whole_tile(const qv::TiffImage& image, std::uint16_t level,
                                           std::uint64_t y, std::uint64_t x) {
    qv::TileBuffer<Sample> buffer;
    const auto reader = image.reader(true);
    image.decoder<Sample>().decode_tile(*reader, qv::TileAt{level, y, x},
                                        qv::TileWindow{0, 0, 64, 64}, buffer);
    return buffer;
  }

  std::string path;
  std::vector<char> source;
};

TEST_F(Tiles, Uint8TilesHoldTheSourcePixels) {
  const qv::TiffImage image(path);
  // Column tile_cols, row 0: the second tile of the top tile row.
  const auto tile = whole_tile<std::uint8_t>(image, 0, 0, 64);
  ASSERT_FALSE(tile.rgb_only);
  ASSERT_TRUE(tile.held.contains(qv::TileWindow{0, 0, 64, 64}));
  std::vector<std::uint8_t> row(64 * 3);
  for (std::uint64_t y = 0; y < 64; ++y) {
    tile.copy_row(y, 0, 64, 3, 3, row.data());
    for (std::uint64_t x = 0; x < 64; ++x)
      for (std::uint64_t c = 0; c < 3; ++c)
        ASSERT_EQ(row[x * 3 + c], at(y, 64 + x, c)) << y << "," << x << "," << c;
  }
}

TEST_F(Tiles, WiderSamplesAreConvertedCopies) {
  const qv::TiffImage image(path);
  const auto tile = whole_tile<float>(image, 0, 64, 64);
  std::vector<float> row(64 * 3);
  tile.copy_row(5, 0, 64, 3, 3, row.data());
  EXPECT_EQ(row[7 * 3 + 2], static_cast<float>(at(64 + 5, 64 + 7, 2)));
}

TEST_F(Tiles, AMissingLevelFailsWithTheMapMessage) {
  const qv::TiffImage image(path);
  try {
    whole_tile<std::uint8_t>(image, 1, 0, 0);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

}  // namespace
