// Single tiles as arrays: what region reads never hand to Python directly.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <pybind11/embed.h>

#include "tiff/tiff_image.hpp"

namespace py = pybind11;

namespace {

class Tiles : public testing::Test {
 protected:
  static void SetUpTestSuite() { interpreter = new py::scoped_interpreter(); }
  static void TearDownTestSuite() { delete interpreter; }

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

  static py::scoped_interpreter* interpreter;
  std::string path;
  std::vector<char> source;
};
py::scoped_interpreter* Tiles::interpreter = nullptr;

TEST_F(Tiles, Uint8TilesAreTheDecodedBufferItself) {
  const qv::TiffImage image(path);
  qv::Handle handle{qv::open_tiff(path, "rm")};
  // Column tile_cols, row 0: the second tile of the top tile row.
  const auto tile = image.tile<std::uint8_t>(handle, 0, 0, 64);
  ASSERT_EQ(tile.ndim(), 3);
  EXPECT_EQ(tile.shape(0), 64);
  EXPECT_EQ(tile.shape(1), 64);
  EXPECT_EQ(tile.shape(2), 3);
  EXPECT_TRUE(tile.writeable());
  EXPECT_TRUE(PyCapsule_CheckExact(tile.base().ptr()));
  const auto view = tile.unchecked<3>();
  for (py::ssize_t y = 0; y < 64; ++y)
    for (py::ssize_t x = 0; x < 64; ++x)
      for (py::ssize_t c = 0; c < 3; ++c)
        ASSERT_EQ(view(y, x, c), at(y, 64 + x, c)) << y << "," << x << "," << c;
}

TEST_F(Tiles, WiderSamplesAreConvertedCopies) {
  const qv::TiffImage image(path);
  qv::Handle handle{qv::open_tiff(path, "rm")};
  const auto tile = image.tile<float>(handle, 0, 64, 64);
  EXPECT_FALSE(tile.base());
  EXPECT_EQ(tile.unchecked<3>()(5, 7, 2), static_cast<float>(at(64 + 5, 64 + 7, 2)));
}

TEST_F(Tiles, AMissingLevelFailsWithTheMapMessage) {
  const qv::TiffImage image(path);
  qv::Handle handle{qv::open_tiff(path, "rm")};
  try {
    image.tile<std::uint8_t>(handle, 1, 0, 0);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "invalid map<K, T> key");
  }
}

TEST(AsArray, RefusesBytesThatDoNotFillTheShape) {
  py::scoped_interpreter interpreter;
  try {
    qv::as_array(std::vector<std::uint8_t>(11), {2, 2, 3});
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Size of container doesn't match shape");
  }
}

}  // namespace
