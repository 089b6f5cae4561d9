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
#include <ostream>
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
  // gtest calls this with each row's TestParamInfo. Any case type with a `name` member fits; the
  // name must be unique within its suite and hold only letters, digits and underscores, since
  // gtest rejects other characters.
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
  std::uint64_t start;  // offset before the call
  Call call;
  std::int64_t argument;  // bytes to read or skip, or the seek position
  // For a skip it is the distance really moved: 30 when 1000 is asked for at offset 10 of 40
  // bytes, or -1 when the skip is refused.
  std::int64_t result;    // read: count, -1 meaning (OPJ_SIZE_T)-1; seek: 1 or 0
  std::uint64_t end;      // offset after the call
};

// gtest prints a failing row with this, so that it names its case.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class StreamCallback : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamCallback, MovesOffsetAndReturns) {
  const StreamCase& c = GetParam();
  Bytes data(c.size);
  // Values count up from 1, so within the table's sizes of at most 40 no two bytes are equal and
  // none equals the 0xEE sentinel. A copy from a wrong offset therefore shows.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  qv::MemoryStream stream{data.data(), c.size, c.start};
  switch (c.call) {
    case Call::Read: {
      // The buffer must be at least as long as the largest read in the table, which is 64, because
      // that argument is passed on as the number of bytes wanted.
      Bytes destination(64, 0xEE);  // sentinel shows bytes written past the count
      const OPJ_SIZE_T got =
          qv::memory_stream_read(destination.data(), static_cast<OPJ_SIZE_T>(c.argument), &stream);
      // The cast turns a result of -1 into the largest OPJ_SIZE_T, the end-of-stream value. A
      // wrong count ends the test here, because the comparisons below rely on it.
      ASSERT_EQ(got, static_cast<OPJ_SIZE_T>(c.result));
      // At end of stream nothing may be copied, so the count becomes 0 and the sentinel check
      // below covers the whole destination.
      const std::size_t copied = c.result < 0 ? 0 : static_cast<std::size_t>(c.result);
      // For a read of 64 at offset 30 of 40 bytes, the first 10 destination bytes must equal
      // data[30] to data[39], and the other 54 must still be 0xEE.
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
  // Checked after refused calls too: a refusal must leave the offset where it was.
  EXPECT_EQ(stream.offset, c.end);
}

// The end of the data is treated differently by each callback: a skip may land on it and a read
// there reports end of stream, but a seek to it is refused. With 40 bytes, 39 is the last position
// a seek accepts, and an empty stream accepts none.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamCallback,
    testing::Values(StreamCase{"ReadAllBytes", 40, 0, Call::Read, 40, 40, 40},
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
  // An unset variable gives an empty path, which is what SKIP_WITHOUT_FIXTURES tests for. A
  // variable set to nothing counts as unset too.
  return dir ? dir : "";
}

Bytes load(const std::string& name) {
  std::ifstream file(fixture_dir() / name, std::ios::binary);
  if (!file) throw std::runtime_error("missing fixture " + name);
  // Stream buffer iterators hand over raw bytes; formatted extraction would drop those that look
  // like white space.
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would run on. It expands to a bare `if`, so an `else`
// written after it would bind to that `if`.
#define SKIP_WITHOUT_FIXTURES() \
  if (fixture_dir().empty()) GTEST_SKIP() << "QUORVANE_J2K_FIXTURES is not set; run through ctest"

// The whole code-stream, expected to declare width x height pixels.
qv::Jpeg2000Pixels decode(const Bytes& codestream, std::uint32_t width, std::uint32_t height,
                          qv::Jpeg2000Request request = {}) {
  // The size arguments replace whatever the request held, while its other fields pass through. The
  // request is a copy, so a caller can reuse its own for further decodes.
  request.width = width;
  request.height = height;
  return qv::decode_jpeg2000(codestream.data(), codestream.size(), request);
}

// --- decoding lossless code-streams ----------------------------------------------

struct LosslessCase {
  // Also the stem of two fixture files: name.j2k is decoded and name.raw holds the expected
  // samples.
  const char* name;
  std::uint32_t width, height;
  Bytes first;  // leading output bytes, spelled out for the sample layout
};

void PrintTo(const LosslessCase& c, std::ostream* os) { *os << c.name; }

class Lossless : public testing::TestWithParam<LosslessCase> {};

// The source samples, interleaved little-endian, are what must come back.
TEST_P(Lossless, GivesSourceSamples) {
  SKIP_WITHOUT_FIXTURES();
  const LosslessCase& c = GetParam();
  const std::string name = c.name;
  const qv::Jpeg2000Pixels pixels = decode(load(name + ".j2k"), c.width, c.height);
  const Bytes& decoded = pixels.samples;
  EXPECT_EQ(decoded, load(name + ".raw"));
  EXPECT_EQ(pixels.area.x0, 0u);
  EXPECT_EQ(pixels.area.y0, 0u);
  EXPECT_EQ(pixels.area.x1, c.width);
  EXPECT_EQ(pixels.area.y1, c.height);
  const Bytes& first = GetParam().first;
  // Must stop the test when it fails, since the range built below would otherwise run past the end
  // of the decoded bytes. Rows with an empty `first` pass both checks trivially and rely on the
  // .raw comparison.
  ASSERT_GE(decoded.size(), first.size());
  EXPECT_EQ(Bytes(decoded.begin(), decoded.begin() + static_cast<std::ptrdiff_t>(first.size())),
            first);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lossless,
    testing::Values(LosslessCase{"gray8", 80, 64, {}},
                    LosslessCase{"rgb8", 256, 256, {}},  // 256 x 256 x 3
                    LosslessCase{"rgba8", 64, 48, {}},
                    LosslessCase{"gray12", 48, 64, {0xBC, 0x0A}},  // 0x0ABC, low byte first
                    LosslessCase{"int8", 40, 32, {0xFF}},          // -1 as two's complement
                    LosslessCase{"rgb16", 32, 32, {}}),
    CaseName());

// --- damaged input ---------------------------------------------------------------

Bytes cut(Bytes bytes, std::size_t length) {
  // The minimum keeps this from ever lengthening the input; a plain resize to a larger length
  // would append zero bytes.
  bytes.resize(std::min(length, bytes.size()));
  return bytes;
}

// Offset of the first SOT marker, found by a plain byte search. Without a match the result is the
// size of the input, so a cut at that offset would remove nothing.
std::size_t first_tile_part(const Bytes& bytes) {
  const std::uint8_t sot[] = {0xFF, 0x90};
  return static_cast<std::size_t>(
      std::search(bytes.begin(), bytes.end(), std::begin(sot), std::end(sot)) - bytes.begin());
}

// Big-endian 32-bit field of the SIZ marker segment, which follows the SOC.
Bytes with_siz_field(Bytes bytes, std::size_t offset, std::uint32_t value) {
  // The highest byte goes first: 65536 is written as 00 01 00 00. The offset is not checked, so
  // the four bytes must lie inside the stream.
  for (int k = 0; k < 4; ++k) bytes[offset + k] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
  return bytes;
}

// The fixed seed makes the same 4096 bytes on each run, so a failure can be repeated.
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
  // Image and tile width are changed together, and the heights likewise below, so that the header
  // still describes a single tile. The coded data stays that of the 80 x 64 image.
  for (std::size_t offset : {8, 24}) bytes = with_siz_field(bytes, offset, width);
  for (std::size_t offset : {12, 28}) bytes = with_siz_field(bytes, offset, height);
  return bytes;
}

Bytes with_40_bit_precision() {
  Bytes bytes = load("gray8.j2k");
  // 39 declares 40 bits, above the 38 that JPEG 2000 permits. The top bit of Ssiz marks signed
  // samples and stays clear here.
  bytes[42] = 39;  // Ssiz holds precision - 1
  return bytes;
}

struct DamagedCase {
  const char* name;
  bool needs_fixtures;
  // A function rather than the bytes themselves, because the table is built before any test runs.
  // Loading there would throw when the fixtures are absent, before a test had the chance to be
  // skipped.
  Bytes (*make)();
  const char* message;                      // part of the expected message
  std::uint32_t width = 256, height = 256;  // the tile size expected
  // Zero does not constrain the stream: MoreThanTheTileLimit leaves both at 0 and still gets as
  // far as the size limit, whose message reports 1 component of 1 byte.
  std::uint32_t components = 0, sample_bytes = 0;
  qv::Jpeg2000Colour colour = qv::Jpeg2000Colour::AsStored;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class Damaged : public testing::TestWithParam<DamagedCase> {};

TEST_P(Damaged, IsRefused) {
  const DamagedCase& c = GetParam();
  if (c.needs_fixtures) SKIP_WITHOUT_FIXTURES();
  // Made outside the try block, so that the runtime_error of a missing fixture fails the test
  // instead of passing for a refusal by the decoder.
  const Bytes input = c.make();
  qv::Jpeg2000Request request;
  request.components = c.components;
  request.sample_bytes = c.sample_bytes;
  request.colour = c.colour;
  try {
    decode(input, c.width, c.height, request);
    FAIL() << "decoded without error";
  } catch (const std::runtime_error& error) {
    // Only a part of the message has to match; the whole text is printed when it does not. An
    // exception of another type is not caught here and fails the test.
    EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
  }
}

// Rows about the byte limit must expect the same size as the header claims, or the shape check
// would refuse them first, as it does for Huge. 65536 x 16384 one-byte pixels are exactly
// 1073741824 bytes, so 16385 rows is the first height over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, Damaged,
    testing::Values(
        DamagedCase{"Empty", false, [] { return Bytes{}; }, "header could not be read: "},
        DamagedCase{"RandomBytes", false, random_bytes, "header could not be read: "},
        DamagedCase{"OnlySoc", false, [] { return Bytes{0xFF, 0x4F}; },
                    "header could not be read: "},
        DamagedCase{"CutInSiz", true, [] { return cut(load("rgb8.j2k"), 30); },
                    "header could not be read: "},
        DamagedCase{"CutBeforeTile", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      return cut(all, first_tile_part(all));
                    },
                    "header could not be read: "},  // the header ends at the first SOT
        DamagedCase{"CutInTileHeader", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      // Six bytes keep the SOT marker, its length and the tile index, but not the
                      // rest of the segment. The main header is complete, so the error comes from
                      // decoding.
                      return cut(all, first_tile_part(all) + 6);
                    },
                    "decoding failed: "},
        DamagedCase{"CutInHalf", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      return cut(all, all.size() / 2);
                    },
                    "decoding failed: "},
        DamagedCase{"CutBeforeEoc", true,
                    [] {
                      const Bytes all = load("rgb8.j2k");
                      // Removes just the two-byte EOC marker at the end. All tile data is still
                      // there, yet the stream must be refused as incomplete.
                      return cut(all, all.size() - 2);
                    },
                    "decoding failed: "},
        DamagedCase{"Jp2File", true, [] { return load("rgb8.jp2"); }, "header could not be read: "},
        DamagedCase{"Subsampled", true, [] { return load("sub420.j2k"); },
                    "component 1 is 32x32, component 0 is 64x64", 64, 64},
        // The header is checked against the tile before anything is decoded.
        DamagedCase{"SmallerThanTile", true, [] { return load("rgb8.j2k"); },
                    "Size of container doesn't match shape", 512, 256},
        DamagedCase{"WiderThanTile", true, [] { return load("gray8.j2k"); },
                    "Size of container doesn't match shape", 64, 64},
        DamagedCase{"Huge", true, [] { return claiming(1048620, 15120); },
                    "Size of container doesn't match shape"},
        DamagedCase{"TooLarge", true, [] { return claiming(65536, 65536); },
                    "takes more than the 1073741824 bytes a decoded tile may take", 65536, 65536},
        DamagedCase{"MoreThanTheTileLimit", true, [] { return claiming(65536, 16385); },
                    "JPEG 2000 tile of 65536 x 16385 pixels in 1 components of 1 bytes takes "
                    "more than the 1073741824 bytes a decoded tile may take",
                    65536, 16385},
        DamagedCase{"OtherComponentCount", true, [] { return load("rgba8.j2k"); },
                    "Size of container doesn't match shape", 64, 48, 3, 1},
        DamagedCase{"WiderSamples", true, [] { return load("rgb16.j2k"); },
                    "Size of container doesn't match shape", 32, 32, 3, 1},
        DamagedCase{"YCbCrOfOneComponent", true, [] { return load("gray8.j2k"); },
                    "Size of container doesn't match shape", 80, 64, 3, 1,
                    qv::Jpeg2000Colour::YCbCrToRgb},
        DamagedCase{"Precision40Bits", true, with_40_bit_precision,
                    "header could not be read: ", 80, 64}),
    CaseName());

// --- partial decoding ---------------------------------------------------------------

// The samples of `area` cut out of a decode of the whole image.
Bytes crop(const qv::Jpeg2000Pixels& whole, const qv::Jpeg2000Area& area) {
  // Bytes per pixel, widened to size_t so that the offsets computed from it are not limited to 32
  // bits.
  const std::size_t pixel = std::size_t{whole.components} * whole.sample_bytes;
  Bytes out;
  for (std::uint32_t y = area.y0; y < area.y1; ++y) {
    // Area coordinates are used directly as offsets, so `whole` must start at 0,0. For the area
    // 3,5 - 4,6 of a 256-pixel-wide image with 3 bytes per pixel, the row starts at (5 * 256 + 3)
    // * 3 = 3849 and 3 bytes are taken.
    const auto row =
        whole.samples.begin() +
        static_cast<std::ptrdiff_t>((std::size_t{y} * whole.area.width() + area.x0) * pixel);
    out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>(area.width() * pixel));
  }
  return out;
}

struct PartialCase {
  const char* name;
  // Kept apart from the name because file names such as rgb8-lossy.j2k contain characters a gtest
  // name may not.
  const char* fixture;
  std::uint32_t width, height;
  qv::Jpeg2000Colour colour;
};

void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class Partial : public testing::TestWithParam<PartialCase> {};

// Every area decodes to exactly the samples of the whole decode there.
TEST_P(Partial, EqualsTheWholeDecode) {
  SKIP_WITHOUT_FIXTURES();
  const PartialCase& c = GetParam();
  const Bytes codestream = load(c.fixture);
  qv::Jpeg2000Request request;
  request.colour = c.colour;
  if (c.colour == qv::Jpeg2000Colour::YCbCrToRgb) request.components = 3;
  // The reference is made with the same colour setting and before an area is set. Comparing the
  // decoder with itself allows exact equality for the lossy streams too.
  const qv::Jpeg2000Pixels whole = decode(codestream, c.width, c.height, request);
  const std::uint32_t w = c.width, h = c.height;
  // Fixed areas for the edges: the whole image, its first and last pixel, all but a one-pixel
  // border, two opposite quarters, a single column, a single row and one pixel at odd coordinates.
  std::vector<qv::Jpeg2000Area> areas = {{0, 0, w, h},
                                         {0, 0, 1, 1},
                                         {w - 1, h - 1, w, h},
                                         {1, 1, w - 1, h - 1},
                                         {0, 0, w / 2, h / 2},
                                         {w / 2, h / 2, w, h},
                                         {w / 3, 0, w / 3 + 1, h},
                                         {0, h / 3, w, h / 3 + 1},
                                         {3, 5, 4, 6}};
  std::mt19937 generator(11);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(generator() % n); };
  for (int i = 0; i < 40; ++i) {
    const std::uint32_t x0 = below(w), y0 = below(h);
    // The end is at least one past the start and at most the image edge, so no area is empty or
    // reaches outside. With w = 64 and x0 = 63, below(1) gives 0 and x1 is 64.
    areas.push_back({x0, y0, x0 + 1 + below(w - x0), y0 + 1 + below(h - y0)});
  }
  for (const qv::Jpeg2000Area& area : areas) {
    request.area = area;
    const qv::Jpeg2000Pixels part = decode(codestream, w, h, request);
    const std::string where = std::to_string(area.x0) + "," + std::to_string(area.y0) + " - " +
                              std::to_string(area.x1) + "," + std::to_string(area.y1);
    // The decoder may return more than was asked for, but never less. That is why the samples are
    // compared over part.area and not over the requested area.
    ASSERT_LE(part.area.x0, area.x0) << where;
    ASSERT_LE(part.area.y0, area.y0) << where;
    ASSERT_GE(part.area.x1, area.x1) << where;
    ASSERT_GE(part.area.y1, area.y1) << where;
    ASSERT_EQ(part.components, whole.components);
    ASSERT_EQ(part.sample_bytes, whole.sample_bytes);
    EXPECT_EQ(part.samples, crop(whole, part.area)) << where;
  }
}

// The 4:2:0 streams are decoded with YCbCrToRgb here; as stored, sub420.j2k is refused for its
// unequal component sizes. The 63 x 61 image ends in chroma blocks that are only partly covered by
// pixels.
INSTANTIATE_TEST_SUITE_P(
    Table, Partial,
    testing::Values(
        PartialCase{"Rgb8Lossless", "rgb8.j2k", 256, 256, qv::Jpeg2000Colour::AsStored},
        PartialCase{"Rgb8Lossy", "rgb8-lossy.j2k", 256, 256, qv::Jpeg2000Colour::AsStored},
        PartialCase{"Rgb8LossyTiled", "rgb8-lossy-tiled.j2k", 200, 152,
                    qv::Jpeg2000Colour::AsStored},
        PartialCase{"Gray12", "gray12.j2k", 48, 64, qv::Jpeg2000Colour::AsStored},
        PartialCase{"YCbCr420", "sub420.j2k", 64, 64, qv::Jpeg2000Colour::YCbCrToRgb},
        PartialCase{"YCbCr420Odd", "sub420-odd.j2k", 63, 61, qv::Jpeg2000Colour::YCbCrToRgb}),
    CaseName());

// The area is widened to whole chroma blocks, so that the pixels at its
// edges keep their chroma sample.
TEST(Partial, WidensToChromaBlocks) {
  SKIP_WITHOUT_FIXTURES();
  qv::Jpeg2000Request request;
  request.colour = qv::Jpeg2000Colour::YCbCrToRgb;
  // With 2 x 2 chroma blocks the start 3,5 moves back to 2,4, while the end 6,8 already lies on a
  // block boundary and stays.
  request.area = {3, 5, 6, 8};
  const qv::Jpeg2000Pixels part = decode(load("sub420.j2k"), 64, 64, request);
  EXPECT_EQ(part.area.x0, 2u);
  EXPECT_EQ(part.area.y0, 4u);
  EXPECT_EQ(part.area.x1, 6u);
  EXPECT_EQ(part.area.y1, 8u);
}

}  // namespace
