// Inputs kept from fuzzing the JPEG 2000 decoder (fuzz/regressions/jpeg2000),
// replayed through the fuzz target itself, which decodes each whole, in
// part and as YCbCr; and the code-stream bombs among them refused from the
// header with the message that names their sizes.
//
// ctest passes the folder in QUORVANE_FUZZ_REGRESSIONS; run by hand without
// it, the tests are skipped.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg2000/jpeg2000.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

using Bytes = std::vector<std::uint8_t>;

std::filesystem::path folder() {
  const char* dir = std::getenv("QUORVANE_FUZZ_REGRESSIONS");
  return dir ? std::filesystem::path(dir) / "jpeg2000" : std::filesystem::path();
}

Bytes load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#define SKIP_WITHOUT_FOLDER()                              \
  if (folder().empty())                                    \
  GTEST_SKIP() << "QUORVANE_FUZZ_REGRESSIONS is not set; " \
                  "run through ctest"

TEST(FuzzRegressions, EveryInputReplays) {
  SKIP_WITHOUT_FOLDER();
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    const Bytes input = load(entry.path());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
    ++count;
  }
  EXPECT_GT(count, 0);
}

struct BombCase {
  const char* name;
  const char* file;
  std::uint32_t width, height;  // the tile size asked for
  const char* message;
};

// gtest prints a failing row with this, so that it names its case.
void PrintTo(const BombCase& c, std::ostream* os) {
  *os << c.name << " (" << c.file << " as a " << c.width << " x " << c.height << " tile)";
}

class Bomb : public testing::TestWithParam<BombCase> {};

TEST_P(Bomb, IsRefusedFromTheHeader) {
  SKIP_WITHOUT_FOLDER();
  const BombCase& c = GetParam();
  const Bytes input = load(folder() / c.file);
  ASSERT_FALSE(input.empty()) << c.file;
  qv::Jpeg2000Request request;
  request.width = c.width;
  request.height = c.height;
  try {
    qv::decode_jpeg2000(input.data(), input.size(), request);
    FAIL() << "decoded without error";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bomb,
    testing::Values(
        BombCase{"TileGrid", "tiles-63899-of-40x32.j2k", 2555944, 32,
                 "JPEG 2000 tile of 2555944 x 32 pixels is divided into 63899 tiles of 40 x 32 "
                 "pixels, more than its 2945 bytes can hold"},
        BombCase{"TileGridInSmallerTile", "tiles-63899-of-40x32.j2k", 256, 256,
                 "Size of container doesn't match shape"},
        BombCase{"TallImage", "image-40x63520-tile-height-50337792.j2k", 256, 256,
                 "Size of container doesn't match shape"},
        BombCase{"WideImage", "image-262160x16.j2k", 256, 256,
                 "Size of container doesn't match shape"},
        BombCase{"Layers", "layers-64768.j2k", 32, 32,
                 "JPEG 2000 tile of 32 x 32 pixels declares 64768 layers x 3 resolutions x 3 "
                 "components x 1 tiles = 582912 packets, more than its 667 bytes can hold"}),
    [](const testing::TestParamInfo<BombCase>& row) { return std::string(row.param.name); });

}  // namespace
