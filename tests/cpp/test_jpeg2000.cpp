// JPEG 2000 tile decoder: the memory stream callbacks, decoding of
// code-streams written by independent encoders, and refusal of damaged input.
//
// The code-streams come from make_j2k_fixtures.py, which ctest runs first and
// whose output directory it passes in QUORVANE_J2K_FIXTURES. Run by hand
// without that variable, the fixture tests are skipped.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jpeg2000/jpeg2000.hpp"
#include "jpeg2000/memory_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Names each parametrised test after its row.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& row) const {
    return row.param.name;
  }
};

// --- stream callbacks ----------------------------------------------------------

enum class Call { Read, Skip, Seek };

struct StreamCase {
  const char* name;
  std::uint64_t size;
  std::uint64_t start;     // offset before the call
  Call call;
  std::int64_t argument;   // bytes to read or skip, or the seek position
  std::int64_t result;     // read: count, -1 meaning (OPJ_SIZE_T)-1; seek: 1 or 0
  std::uint64_t end;       // offset after the call
};

class StreamCallback : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamCallback, MovesOffsetAndReturns) {
  const StreamCase& c = GetParam();
  Bytes data(c.size);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  qv::MemoryStream stream{data.data(), c.size, c.start};
  switch (c.call) {
    case Call::Read: {
      Bytes destination(64, 0xEE);  // sentinel shows bytes written past the count
      const OPJ_SIZE_T got = qv::memory_stream_read(
          destination.data(), static_cast<OPJ_SIZE_T>(c.argument), &stream);
      ASSERT_EQ(got, static_cast<OPJ_SIZE_T>(c.result));
      const std::size_t copied = c.result < 0 ? 0 : static_cast<std::size_t>(c.result);
      EXPECT_TRUE(std::equal(destination.begin(), destination.begin() + copied,
                             data.begin() + static_cast<std::ptrdiff_t>(c.start)));
      EXPECT_TRUE(std::all_of(destination.begin() + copied, destination.end(),
                              [](std::uint8_t b) { return b == 0xEE; }));
      break;
    }
    case Call::Skip:
      EXPECT_EQ(qv::memory_stream_skip(c.argument, &stream), c.result);
      break;
    case Call::Seek:
      EXPECT_EQ(qv::memory_stream_seek(c.argument, &stream), c.result);
      break;
  }
  EXPECT_EQ(stream.offset, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamCallback,
    testing::Values(
        StreamCase{"ReadAllBytes", 40, 0, Call::Read, 40, 40, 40},
        StreamCase{"ReadPastEndGivesRemainder", 40, 30, Call::Read, 64, 10, 40},
        StreamCase{"ReadAtEndIsEndOfStream", 40, 40, Call::Read, 1, -1, 40},
        StreamCase{"ReadEmptyIsEndOfStream", 0, 0, Call::Read, 8, -1, 0},
        StreamCase{"SkipForward", 40, 10, Call::Skip, 5, 5, 15},
        StreamCase{"SkipNegativeRefused", 40, 10, Call::Skip, -1, -1, 10},
        StreamCase{"SkipTooLongStopsAtEnd", 40, 10, Call::Skip, 1000, 30, 40},
        StreamCase{"SeekNegativeRefused", 40, 10, Call::Seek, -1, OPJ_FALSE, 10},
        StreamCase{"SeekLastByte", 40, 10, Call::Seek, 39, OPJ_TRUE, 39},
        StreamCase{"SeekToSizeRefused", 40, 10, Call::Seek, 40, OPJ_FALSE, 10},
        StreamCase{"SeekEmptyRefused", 0, 0, Call::Seek, 0, OPJ_FALSE, 0}),
    CaseName());

// --- fixtures --------------------------------------------------------------------

std::filesystem::path fixture_dir() {
  const char* dir = std::getenv("QUORVANE_J2K_FIXTURES");
  return dir ? dir : "";
}

Bytes load(const std::string& name) {
  std::ifstream file(fixture_dir() / name, std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + name);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

#define SKIP_WITHOUT_FIXTURES() \
  if (fixture_dir().empty()) GTEST_SKIP() << "QUORVANE_J2K_FIXTURES is not set; run through ctest"

// --- decoding lossless code-streams ----------------------------------------------

struct LosslessCase {
  const char* name;
  Bytes first;  // leading output bytes, spelled out for the sample layout
};

class Lossless : public testing::TestWithParam<LosslessCase> {};

// The source samples, interleaved little-endian, are what must come back.
TEST_P(Lossless, GivesSourceSamples) {
  SKIP_WITHOUT_FIXTURES();
  const std::string name = GetParam().name;
  const Bytes decoded = qv::decode_jpeg2000(load(name + ".j2k"));
  EXPECT_EQ(decoded, load(name + ".raw"));
  const Bytes& first = GetParam().first;
  ASSERT_GE(decoded.size(), first.size());
  EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(first.size())),
            first);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lossless,
    testing::Values(LosslessCase{"gray8", {}},
                    LosslessCase{"rgb8", {}},  // 256 x 256 x 3
                    LosslessCase{"rgba8", {}},
                    LosslessCase{"gray12", {0xBC, 0x0A}},  // 0x0ABC, low byte first
                    LosslessCase{"int8", {0xFF}},          // -1 as two's complement
                    LosslessCase{"rgb16", {}}),
    CaseName());

// --- damaged input ---------------------------------------------------------------

Bytes cut(Bytes bytes, std::size_t length) {
  bytes.resize(std::min(length, bytes.size()));
  return bytes;
}

std::size_t first_tile_part(const Bytes& bytes) {
  const std::uint8_t sot[] = {0xFF, 0x90};
  return static_cast<std::size_t>(
      std::search(bytes.begin(), bytes.end(), std::begin(sot), std::end(sot)) - bytes.begin());
}

// Big-endian 32-bit field of the SIZ marker segment, which follows the SOC.
Bytes with_siz_field(Bytes bytes, std::size_t offset, std::uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[offset + k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
  return bytes;
}

Bytes random_bytes() {
  std::mt19937 generator(7);
  Bytes bytes(4096);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
  return bytes;
}

// The 8-bit grey stream with a header claiming one tile of width x height.
// SIZ offsets: Xsiz 8, Ysiz 12, XTsiz 24, YTsiz 28, first Ssiz 42.
Bytes claiming(std::uint32_t width, std::uint32_t height) {
  Bytes bytes = load("gray8.j2k");
  for (std::size_t offset : {8, 24}) bytes = with_siz_field(bytes, offset, width);
  for (std::size_t offset : {12, 28}) bytes = with_siz_field(bytes, offset, height);
  return bytes;
}

Bytes with_40_bit_precision() {
  Bytes bytes = load("gray8.j2k");
  bytes[42] = 39;  // Ssiz holds precision - 1
  return bytes;
}

struct DamagedCase {
  const char* name;
  bool needs_fixtures;
  Bytes (*make)();
  const char* message;  // part of the expected message
};

class Damaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(Damaged, IsRefused) {
  const DamagedCase& c = GetParam();
  if (c.needs_fixtures) SKIP_WITHOUT_FIXTURES();
  const Bytes input = c.make();
  try {
    qv::decode_jpeg2000(input);
    FAIL() << "decoded without error";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Damaged,
    testing::Values(
        DamagedCase{"Empty", false, [] { return Bytes{}; }, "header could not be read"},
        DamagedCase{"RandomBytes", false, random_bytes, "header could not be read"},
        DamagedCase{"OnlySoc", false, [] { return Bytes{0xFF, 0x4F}; },
                    "header could not be read"},
        DamagedCase{"CutInSiz", true, [] { return cut(load("rgb8.j2k"), 30); },
                    "header could not be read"},
        DamagedCase{"CutBeforeTile", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      return cut(all, first_tile_part(all));
                    },
                    "header could not be read"},  // the header ends at the first SOT
        DamagedCase{"CutInTileHeader", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      return cut(all, first_tile_part(all) + 6);
                    },
                    "decoding failed"},
        DamagedCase{"CutInHalf", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      return cut(all, all.size() / 2);
                    },
                    "decoding failed"},
        DamagedCase{"CutBeforeEoc", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      return cut(all, all.size() - 2);
                    },
                    "decoding failed"},
        DamagedCase{"Jp2File", true, [] { return load("rgb8.jp2"); }, "header could not be read"},
        DamagedCase{"Subsampled", true, [] { return load("sub420.j2k"); },
                    "component 1 is 32x32, component 0 is 64x64"},
        DamagedCase{"TooLarge", true, [] { return claiming(65536, 65536); },
                    "does not fit in 2^32 bits"},
        DamagedCase{"ExactlyTwoTo32Bits", true, [] { return claiming(32768, 16384); },
                    "does not fit in 2^32 bits"},
        DamagedCase{"Precision40Bits", true, with_40_bit_precision, "header could not be read"}),
    CaseName());

}  // namespace
