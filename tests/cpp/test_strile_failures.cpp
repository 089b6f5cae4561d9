// A read of the source that fails while libtiff loads a tile's offset or
// byte count on demand: the read of that tile names the source's reason,
// and later reads on the same handle get the tile's own pixels, never zeros
// nor libtiff's complaint about the entry it left at 0.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/local_file.hpp"
#include "tiff/tiff_image.hpp"
#include "tiled_tiff.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t side = 256, tile_side = 64, per_row = side / tile_side;
constexpr const char* reason = "the test source failed";

// The byte of tile `t` at `i`: every tile differs from every other, and none is 0.
std::uint8_t sample(std::uint32_t t, std::uint32_t i) {
  return static_cast<std::uint8_t>(1 + (t * 37 + i * 11 + (i >> 8)) % 255);
}

// The test's file: 16 tiles, so that their offsets and byte counts lie
// outside the directory.
void write_tiled(const fs::path& path) { test::write_tiled(path, side, tile_side, sample); }

// Where the file stores the arrays of TileOffsets and TileByteCounts, and
// `with_directory` the directory itself: read from its first directory (a
// little-endian classic TIFF, as libtiff writes here).
std::vector<ByteRange> strile_ranges(const fs::path& path, bool with_directory) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(in), {});
  auto u16 = [&](std::size_t at) { return std::uint32_t(bytes.at(at) | bytes.at(at + 1) << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  EXPECT_EQ(bytes.at(0), 'I');
  const std::uint32_t ifd = u32(4);
  std::vector<ByteRange> arrays;
  for (std::uint32_t e = 0; e < u16(ifd); ++e) {
    const std::size_t entry = ifd + 2 + 12 * e;
    if (u16(entry) != TIFFTAG_TILEOFFSETS && u16(entry) != TIFFTAG_TILEBYTECOUNTS) continue;
    const std::uint32_t width = u16(entry + 2) == TIFF_SHORT ? 2 : 4;
    arrays.push_back({u32(entry + 8), u32(entry + 4) * width});
  }
  EXPECT_EQ(arrays.size(), 2u);
  if (with_directory) arrays.push_back({ifd, 2 + 12 * u16(ifd) + 4});
  return arrays;
}

// A file whose next `failures` reads that touch one of `ranges` throw, as a
// remote source's do when a transfer fails or the image is closed, or with
// `cut_short` come back empty, as from a file cut short since it was opened.
class FailingSource final : public ByteSource {
 public:
  FailingSource(const fs::path& path, std::vector<ByteRange> ranges, bool cut_short)
      : file_(path), ranges_(std::move(ranges)), cut_short_(cut_short) {}
  void fail(int failures) { failures_ = failures; }
  int failures_left() const { return failures_; }

  const std::string& name() const noexcept override { return file_.name(); }
  std::uint64_t size() const noexcept override { return file_.size(); }
  std::size_t read(std::uint64_t offset, std::size_t length, void* destination) const override {
    for (const ByteRange& range : ranges_)
      if (offset < range.offset + range.length && range.offset < offset + length && failures_ > 0) {
        --failures_;
        if (cut_short_) return 0;
        throw std::runtime_error(reason);
      }
    return file_.read(offset, length, destination);
  }
  SourceIdentity identity() const override { return file_.identity(); }
  bool replaced() const override { return file_.replaced(); }

 private:
  LocalFile file_;
  std::vector<ByteRange> ranges_;
  bool cut_short_;
  mutable std::atomic<int> failures_{0};
};

struct Failure {
  const char* name;
  int failures;         // reads of the arrays that fail
  bool with_directory;  // and reads of the directory
  bool cut_short;       // they come back empty instead of throwing
  bool prefetch;        // the first meets them while fetching ahead, whose failure is its own
  bool first_fails;
};
void PrintTo(const Failure& f, std::ostream* out) { *out << f.name; }

class StrileFailures : public ::testing::TestWithParam<Failure> {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("quorvane-strile-" + std::to_string(getpid()) + "-" + GetParam().name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = folder / "slide.tif";
    write_tiled(path);
  }
  void TearDown() override { fs::remove_all(folder); }

  // Whether tile `t` decodes on `reader` to its own bytes; a failure's
  // message in `failure`.
  static bool decodes(const TiffImage& image, TileReader& reader, std::uint32_t t,
                      std::string& failure) {
    TileBuffer<std::uint8_t> buffer;
    const TileAt tile{0, (t / per_row) * tile_side, (t % per_row) * tile_side};
    try {
      image.decoder<std::uint8_t>().decode_tile(reader, tile,
                                                TileWindow{0, 0, tile_side, tile_side}, buffer);
    } catch (const std::runtime_error& error) {
      failure = error.what();
      return false;
    }
    EXPECT_TRUE(buffer.held.contains(TileWindow{0, 0, tile_side, tile_side}));
    for (std::uint32_t i = 0; i < tile_side * tile_side; ++i)
      if (buffer.samples.at(i) != sample(t, i)) {
        failure = "tile " + std::to_string(t) + " byte " + std::to_string(i) + " is " +
                  std::to_string(buffer.samples[i]);
        return false;
      }
    return true;
  }

  fs::path folder, path;
};

TEST_P(StrileFailures, FailTheReadWithTheSourcesReasonThenReadOn) {
  const Failure& param = GetParam();
  auto source = std::make_shared<FailingSource>(path, strile_ranges(path, param.with_directory),
                                                param.cut_short);
  const TiffImage image(source);
  const auto reader = image.reader(true);  // one handle throughout
  source->fail(param.failures);
  constexpr std::uint32_t t = 1;  // the tile at (y=0, x=64)
  if (param.prefetch) image.prefetch(*reader, {TileAt{0, 0, tile_side}});
  std::string failure;
  if (param.first_fails) {
    ASSERT_FALSE(decodes(image, *reader, t, failure));
    // libtiff's own reason when the source gave none
    EXPECT_NE(
        failure.find(param.cut_short ? "Failed to read tile (y=0, x=64) of level 0: " : reason),
        std::string::npos)
        << failure;
    EXPECT_EQ(failure.find("byte count"), std::string::npos) << failure;
  } else {
    EXPECT_TRUE(decodes(image, *reader, t, failure)) << failure;
  }
  EXPECT_EQ(source->failures_left(), 0);
  // The tile again, then its neighbours, whose entries the failed loads
  // may have covered too.
  for (std::uint32_t n = 0; n < per_row * per_row; ++n) {
    failure.clear();
    EXPECT_TRUE(decodes(image, *reader, (t + n) % (per_row * per_row), failure)) << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, StrileFailures,
    ::testing::Values(Failure{"offsets", 1, false, false, false, true},
                      Failure{"offsets_and_byte_counts", 2, false, false, false, true},
                      Failure{"prefetch_byte_counts", 1, false, false, true, false},
                      Failure{"prefetch_then_offsets", 2, false, false, true, true},
                      // the directory read afresh after the prefetch fails too
                      Failure{"prefetch_then_directory", 2, true, false, true, true},
                      Failure{"cut_short_offsets_and_byte_counts", 2, false, true, false, true},
                      Failure{"cut_short_in_prefetch", 1, false, true, true, false}),
    [](const testing::TestParamInfo<Failure>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv
