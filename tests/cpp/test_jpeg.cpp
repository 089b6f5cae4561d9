// The partial JPEG decoder against libjpeg's plain whole-image decode:
// windows of every layout, as RGB and as RGBA, abbreviated streams with
// separate tables, tables that change between images, streams it refuses
// and damaged ones.
//
// The streams are written here by libjpeg's compressor; the reference decode
// reads every row of the whole image, with no skipping and no cropping.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include "jpeg/jpeg.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::jpeg::Coding;
using qv::jpeg::Decoder;
using qv::jpeg::Layout;
using qv::jpeg::Pixels;
using qv::jpeg::Window;

// Both are multiples of 16, so a 4:2:0 image is exactly 5 x 3 MCUs of 16 x 16 pixels with no
// padding at the edges. The windows below spell out positions such as 47 and 79, so they must
// change along with these.
constexpr int width = 80, height = 48;

// A slanted gradient of 0 to 199 plus noise of 0 to 55: the sum is at most 254, so the cast never
// wraps. The noise gives every block detail to code, and std::mt19937 yields the same sequence for
// a seed on every platform.
Bytes pixels(int seed) {
  std::mt19937 rng(seed);
  Bytes out(std::size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        out[(std::size_t(y) * width + x) * 3 + c] =
            static_cast<std::uint8_t>((x * (3 + c) + y * (5 - c)) % 200 + rng() % 56);
  return out;
}

// One value drives both the compressor and the layout given to the decoder, so the two agree
// unless a test alters the layout on purpose. The other components are always sampled 1 x 1, so h
// and v of 2 and 2 mean 4:2:0, and 2 and 1 mean 4:2:2.
struct Encoding {
  Coding coding;
  int h, v;  // sampling of component 0
  int quality;
  int restart = 0;  // MCUs between restart markers
};

// kind: 0 complete stream, 1 abbreviated (no tables), 2 tables only.
Bytes encode(const Bytes& rgb, const Encoding& e, int kind) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // Set before jpeg_create_compress, which already reports its own errors through it. The standard
  // handler ends the process on a fatal error, so nothing here has to check for failure.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the output itself and grows it as needed. It
  // keeps the addresses of both variables and fills them in when the stream ends, so they are read
  // only after that.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // The defaults turn RGB input into YCbCr. This call resets the sampling of the components too,
  // so it has to come before the factors are set below.
  if (e.coding == Coding::rgb) jpeg_set_colorspace(&c, JCS_RGB);
  jpeg_set_quality(&c, e.quality, TRUE);
  c.comp_info[0].h_samp_factor = e.h;
  c.comp_info[0].v_samp_factor = e.v;
  for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.restart_interval = static_cast<unsigned>(e.restart);
  if (kind == 2) {
    // Writes a complete tables-only stream, ending included, so it needs no start or finish call.
    jpeg_write_tables(&c);
  } else {
    // Marks the tables as already sent. The FALSE passed to jpeg_start_compress keeps that mark,
    // where TRUE would clear it and write all tables again. The tables-only stream of the same
    // encoding then holds just what this one lacks.
    if (kind == 1) jpeg_suppress_tables(&c, TRUE);
    jpeg_start_compress(&c, kind == 0 ? TRUE : FALSE);
    while (c.next_scanline < c.image_height) {
      // The API takes rows as non-const pointers, but the compressor only reads them.
      JSAMPROW row = const_cast<JSAMPROW>(rgb.data() + std::size_t(c.next_scanline) * width * 3);
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
  }
  // Copied before the free, since the buffer came from malloc inside libjpeg and
  // jpeg_destroy_compress does not release it.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  jpeg_destroy_compress(&c);
  return out;
}

// Every pixel of a complete stream, as libjpeg gives them by default (with
// no colour transform for RGB-coded streams).
Bytes whole(const Bytes& stream, Coding coding) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, stream.data(), stream.size());
  jpeg_read_header(&d, TRUE);
  // After the header is read, which sets both fields to defaults, and before decompression starts,
  // which fixes the conversion. Equal colour spaces on both sides mean that samples are passed
  // through unchanged.
  if (coding == Coding::rgb) d.jpeg_color_space = d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  Bytes out(std::size_t(width) * height * 3);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + std::size_t(d.output_scanline) * width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

Layout layout_of(const Encoding& e) {
  Layout layout;
  layout.coding = e.coding;
  layout.width = width;
  layout.height = height;
  layout.h_sampling = e.h;
  layout.v_sampling = e.v;
  return layout;
}

// The window `need` of `want` (RGB), against what the decoder held as
// `pixels` (RGBA: the same colours, alpha 255).
void expect_window(const Bytes& want, const Bytes& got, const Window& held, const Window& need,
                   Pixels pixels = Pixels::rgb) {
  // The decoder may hold more than was asked for, so the window held only has to contain the one
  // needed. The indices below are therefore relative to the window held: pixel (r, c) is at (r -
  // held.row0) * held.cols + (c - held.col0).
  ASSERT_LE(held.row0, need.row0);
  ASSERT_LE(held.col0, need.col0);
  ASSERT_GE(held.row0 + held.rows, need.row0 + need.rows);
  ASSERT_GE(held.col0 + held.cols, need.col0 + need.cols);
  const std::size_t channels = pixels == Pixels::rgba ? 4 : 3;
  ASSERT_EQ(got.size(), std::size_t(held.rows) * held.cols * channels);
  for (std::uint32_t r = need.row0; r < need.row0 + need.rows; ++r)
    for (std::uint32_t c = need.col0; c < need.col0 + need.cols; ++c)
      for (std::size_t k = 0; k < channels; ++k)
        ASSERT_EQ(got[(std::size_t(r - held.row0) * held.cols + (c - held.col0)) * channels + k],
                  k < 3 ? want[(std::size_t(r) * width + c) * 3 + k] : 255)
            << "row " << r << " column " << c << " component " << k;
}

std::vector<Window> windows() {
  // Includes the whole image, its first and last pixel, one exact 16 x 16 MCU, windows straddling
  // MCU borders, and full-width and full-height strips.
  std::vector<Window> out = {
      {0, 0, height, width}, {0, 0, 1, 1},       {47, 79, 1, 1}, {16, 16, 16, 16}, {7, 13, 30, 41},
      {5, 0, 3, width},      {0, 31, height, 1}, {17, 15, 2, 2}, {33, 62, 15, 18}, {1, 1, 46, 78},
  };
  // Moves the left edge through every offset within a 16-pixel MCU and on into the next, with
  // widths of 1, 2 and 3. For x = 19 the window is rows 22 to 26 and columns 19 to 20.
  for (std::uint32_t x = 0; x < 20; ++x) out.push_back({x + 3, x, 5, 1 + x % 3});
  return out;
}

// The name also becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct LayoutCase {
  std::string name;
  Encoding encoding;
};

// gtest prints a failing row with this, so that it names its case.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class Layouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, WindowsEqualTheWholeDecode) {
  const Encoding& e = GetParam().encoding;
  const Bytes rgb = pixels(1);
  const Bytes complete = encode(rgb, e, 0);
  const Bytes want = whole(complete, e.coding);
  const Bytes abbreviated = encode(rgb, e, 1), tables = encode(rgb, e, 2);
  // One decoder serves all windows and both pixel formats, so anything left over from one read
  // would show up in the next.
  Decoder decoder;
  std::vector<Pixels> kinds = {Pixels::rgb};
  // RGBA is tried only where the decoder says it can write it; elsewhere the test covers RGB
  // alone.
  if (Decoder::writes_rgba()) kinds.push_back(Pixels::rgba);
  for (const Pixels pixels : kinds)
    for (const Window& need : windows()) {
      SCOPED_TRACE(std::string(pixels == Pixels::rgba ? "RGBA" : "RGB") + " window " +
                   std::to_string(need.row0) + "," + std::to_string(need.col0) + " " +
                   std::to_string(need.rows) + "x" + std::to_string(need.cols));
      Bytes got;
      Window held;
      ASSERT_TRUE(decoder.decode(complete.data(), complete.size(), nullptr, 0, layout_of(e), need,
                                 pixels, got, held));
      expect_window(want, got, held, need, pixels);
      // The same window from the stream without tables. Both streams come from the same pixels and
      // settings, so one reference decode serves for both.
      ASSERT_TRUE(decoder.decode(abbreviated.data(), abbreviated.size(), tables.data(),
                                 tables.size(), layout_of(e), need, pixels, got, held));
      expect_window(want, got, held, need, pixels);
    }
}

// The whole image straight into rows of a larger buffer: the pixels of the
// whole decode, and nothing written between the rows.
TEST_P(Layouts, WholeImageIntoRowsOfAnotherBuffer) {
  const Encoding& e = GetParam().encoding;
  const Bytes rgb = pixels(5);
  const Bytes abbreviated = encode(rgb, e, 1), tables = encode(rgb, e, 2);
  const Bytes want = whole(encode(rgb, e, 0), e.coding);
  Decoder decoder;
  std::vector<Pixels> kinds = {Pixels::rgb};
  if (Decoder::writes_rgba()) kinds.push_back(Pixels::rgba);
  for (const Pixels pixels : kinds) {
    SCOPED_TRACE(pixels == Pixels::rgba ? "RGBA" : "RGB");
    const std::size_t channels = pixels == Pixels::rgba ? 4 : 3;
    // The 13 extra bytes make the stride differ from the row length: 253 against 240 for RGB, 333
    // against 320 for RGBA. A decoder that packed its rows would put the second one in the wrong
    // place.
    const std::size_t row = width * channels, stride = row + 13;
    // The rows start 7 bytes in, so they are not aligned, and bytes written before the first row
    // are noticed. Untouched bytes keep the fill value.
    Bytes rows(stride * height + 7, 0xA5);
    ASSERT_TRUE(decoder.decode_whole(abbreviated.data(), abbreviated.size(), tables.data(),
                                     tables.size(), layout_of(e), pixels, rows.data() + 7, stride));
    for (std::size_t at = 0; at < 7; ++at) ASSERT_EQ(rows[at], 0xA5);
    Bytes got;
    for (int y = 0; y < height; ++y) {
      const auto start = rows.begin() + 7 + static_cast<long>(y * stride);
      // Gathers the rows without their gaps, so that the result can be compared as a window
      // covering the whole image.
      got.insert(got.end(), start, start + static_cast<long>(row));
      for (std::size_t at = row; at < stride && y + 1 < height; ++at)
        ASSERT_EQ(start[static_cast<long>(at)], 0xA5) << "between rows " << y << " and " << y + 1;
    }
    expect_window(want, got, {0, 0, height, width}, {0, 0, height, width}, pixels);
  }
}

// The numbers are the horizontal and vertical sampling, the quality and the restart interval. With
// 1 x 1 sampling a row has 10 MCUs of 8 x 8, so an interval of 3 puts restart markers at different
// places in successive rows. An interval of 1 at 4:2:0 puts one between all neighbouring MCUs.
INSTANTIATE_TEST_SUITE_P(
    Table, Layouts,
    testing::Values(LayoutCase{"Rgb", {Coding::rgb, 1, 1, 85}},
                    LayoutCase{"RgbRestarts", {Coding::rgb, 1, 1, 85, 3}},
                    LayoutCase{"YCbCr444", {Coding::ycbcr, 1, 1, 80}},
                    LayoutCase{"YCbCr422", {Coding::ycbcr, 2, 1, 80}},
                    LayoutCase{"YCbCr420", {Coding::ycbcr, 2, 2, 80}},
                    LayoutCase{"YCbCr420Restarts", {Coding::ycbcr, 2, 2, 80, 1}}),
    [](const testing::TestParamInfo<LayoutCase>& row) { return row.param.name; });

TEST(Decoder, TablesOfOneImageNeverServeAnother) {
  const Bytes rgb = pixels(2);
  // The two share size, sampling and coding and differ only in quality, so their layouts are equal
  // and only the tables tell them apart.
  const Encoding coarse{Coding::ycbcr, 2, 2, 20}, fine{Coding::ycbcr, 2, 2, 95};
  const Bytes a = encode(rgb, coarse, 1), a_tables = encode(rgb, coarse, 2);
  const Bytes b = encode(rgb, fine, 1), b_tables = encode(rgb, fine, 2);
  const Bytes want_a = whole(encode(rgb, coarse, 0), Coding::ycbcr);
  const Bytes want_b = whole(encode(rgb, fine, 0), Coding::ycbcr);
  // Without this difference the comparisons below would pass even if the wrong tables were used.
  ASSERT_NE(want_a, want_b);
  Decoder decoder;
  const Window need{3, 5, 20, 30};
  // Repeating the pair also covers the switch back from the second image to the first, when the
  // decoder has seen both sets of tables before.
  for (int round = 0; round < 3; ++round) {
    Bytes got;
    Window held;
    ASSERT_TRUE(decoder.decode(a.data(), a.size(), a_tables.data(), a_tables.size(),
                               layout_of(coarse), need, Pixels::rgb, got, held));
    expect_window(want_a, got, held, need);
    ASSERT_TRUE(decoder.decode(b.data(), b.size(), b_tables.data(), b_tables.size(),
                               layout_of(fine), need, Pixels::rgb, got, held));
    expect_window(want_b, got, held, need);
  }
  // An abbreviated stream with no tables at all is not decoded with the
  // last image's tables.
  Bytes got;
  Window held;
  // The missing tables are reported by an exception. A false return is the answer to a stream that
  // does not fit the layout, as the next test shows.
  EXPECT_THROW(decoder.decode(a.data(), a.size(), nullptr, 0, layout_of(coarse), need, Pixels::rgb,
                              got, held),
               qv::jpeg::Error);
}

TEST(Decoder, RefusesStreamsUnlikeTheLayout) {
  const Bytes rgb = pixels(3);
  const Encoding e{Coding::ycbcr, 2, 2, 80};
  const Bytes stream = encode(rgb, e, 0);
  Decoder decoder;
  Bytes got;
  Window held;
  const Window need{0, 0, 8, 8};
  Layout other = layout_of(e);
  // The stream has horizontal sampling 2, so the layout now contradicts its header.
  other.h_sampling = 1;
  EXPECT_FALSE(decoder.decode(stream.data(), stream.size(), nullptr, 0, other, need, Pixels::rgb,
                              got, held));
  other = layout_of(e);
  // One whole 4:2:0 MCU wider than the stream, 96 against 80 pixels.
  other.width = width + 16;
  EXPECT_FALSE(decoder.decode(stream.data(), stream.size(), nullptr, 0, other, need, Pixels::rgb,
                              got, held));
  // Does not begin with the FF D8 marker that opens a JPEG stream. This too is refused by
  // returning false, not by throwing.
  const Bytes garbage(200, 0x5A);
  EXPECT_FALSE(decoder.decode(garbage.data(), garbage.size(), nullptr, 0, layout_of(e), need,
                              Pixels::rgb, got, held));
  // ... and still decodes the right ones afterwards.
  ASSERT_TRUE(decoder.decode(stream.data(), stream.size(), nullptr, 0, layout_of(e), need,
                             Pixels::rgb, got, held));
  expect_window(whole(stream, Coding::ycbcr), got, held, need);
}

TEST(Decoder, TruncatedDataFailsWithLibjpegsReason) {
  const Bytes rgb = pixels(4);
  const Encoding e{Coding::rgb, 1, 1, 90};
  const Bytes stream = encode(rgb, e, 0);
  // Half of the bytes keep the header and the tables but not enough data for all 48 rows.
  const Bytes cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2));
  Decoder decoder;
  Bytes got;
  Window held;
  try {
    decoder.decode(cut.data(), cut.size(), nullptr, 0, layout_of(e), {0, 0, height, width},
                   Pixels::rgb, got, held);
    FAIL() << "no error";
  } catch (const qv::jpeg::Error& error) {
    // libjpeg itself only warns here and carries on with made-up data. The decoder has to turn the
    // warning into an error, or grey pixels would pass for image content.
    EXPECT_STREQ(error.what(), "Premature end of JPEG file");
  }
  // The rows before the cut are whole: a read of them succeeds.
  ASSERT_TRUE(decoder.decode(cut.data(), cut.size(), nullptr, 0, layout_of(e), {0, 0, 8, width},
                             Pixels::rgb, got, held));
  // At 1 x 1 sampling these 8 rows are the first of six MCU rows, well before the cut. The same
  // decoder reads them after having thrown, and they must equal those of the uncut stream.
  expect_window(whole(stream, Coding::rgb), got, held, {0, 0, 8, width});
}

TEST(Warnings, CorruptDataIsToldFromHarmlessWarnings) {
  struct Row {
    const char* text;
    bool corrupt;
  };
  // The texts need telling apart beyond their opening words: "Corrupt JPEG data:" also introduces
  // the harmless ICC warning, and the premature end counts only as the complete message, not with
  // more text after it. Counts and marker codes inside a message vary, so they cannot be compared
  // literally.
  const Row rows[] = {
      {"Premature end of JPEG file", true},
      {"Corrupt JPEG data: premature end of data segment", true},
      {"Corrupt JPEG data: bad Huffman code", true},
      {"Corrupt JPEG data: 12 extraneous bytes before marker 0xd9", true},
      {"Corrupt JPEG data: found marker 0xd9 instead of RST3", true},
      {"Invalid SOS parameters for sequential JPEG", true},
      {"Corrupt JPEG data: bad ICC marker", false},
      {"Warning: unknown JFIF revision number 2.01", false},
      {"Unknown Adobe color transform code 7", false},
      {"Application transferred too many scanlines", false},
      {"Premature end of JPEG file, or so", false},
      {"", false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(qv::jpeg::is_corrupt_data_warning(row.text), row.corrupt) << row.text;
  // A null text is accepted and counts as not corrupt.
  EXPECT_FALSE(qv::jpeg::is_corrupt_data_warning(nullptr));
}

TEST(Warnings, LibtiffWarningsThatFailARead) {
  using qv::jpeg::fails_libtiff_read;
  // The first argument is the libtiff module that warns, the second its message. Under "JPEGLib"
  // the message is libjpeg's own, and corrupt data fails the read.
  EXPECT_TRUE(fails_libtiff_read("JPEGLib", "Premature end of JPEG file"));
  EXPECT_FALSE(fails_libtiff_read("JPEGLib", "Warning: unknown JFIF revision number 2.01"));
  // Here the coded tile is smaller than expected, 8 rows instead of 16, so part of it would have
  // no pixels.
  EXPECT_TRUE(fails_libtiff_read("JPEGPreDecode",
                                 "Improper JPEG strip/tile size, expected 16x16, got 16x8"));
  EXPECT_FALSE(fails_libtiff_read("JPEGPreDecode",
                                  "The JPEG strip/tile is encoded with progressive mode, ..."));
  EXPECT_FALSE(fails_libtiff_read("JPEGPreDecode",
                                  "JPEG strip size exceeds expected dimensions, expected 16x8, "
                                  "got 16x16"));  // a last strip coded full height: recovered
  // The module decides as well as the text: this message fails a read under "JPEGLib" but not
  // under another module. A null module or message never fails one.
  EXPECT_FALSE(fails_libtiff_read("TIFFReadDirectory", "Premature end of JPEG file"));
  EXPECT_FALSE(fails_libtiff_read(nullptr, "Premature end of JPEG file"));
  EXPECT_FALSE(fails_libtiff_read("JPEGLib", nullptr));
}

}  // namespace
