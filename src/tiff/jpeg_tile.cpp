/*
 * Decides from a level's directory whether its JPEG tiles can bypass libtiff's codec, then decodes
 * them with libjpeg. The directory is examined once into a JpegTiles, which holds its own copy of
 * the tables, so later decodes need no TIFF handle. A decode fills either a tile buffer, for a
 * window of the tile, or the caller's rows, for the whole tile. False means that the tile was not
 * decoded here and must go another way, while damage surfaces as an exception.
 */
#include "tiff/jpeg_tile.hpp"

#include <algorithm>
#include <type_traits>

namespace qv {

JpegTiles jpeg_tiles(TIFF* file, const Level& level, std::uint64_t channels, bool bytes_out) {
  // `covered` stays false until the last step, so each early return below leaves the level to
  // libtiff.
  JpegTiles tiles;
  std::uint16_t compression = 0, photometric = 0, planar = 0, samples = 0, bits = 0,
                orientation = 0;
  // The defaulted getter fills in TIFF's default for an absent tag, such as contiguous planes. A
  // photometric tag without one stays 0, which matches neither coding below.
  TIFFGetFieldDefaulted(file, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(file, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(file, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(file, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(file, TIFFTAG_ORIENTATION, &orientation);
  if (compression != COMPRESSION_JPEG || planar != PLANARCONFIG_CONTIG || samples != 3 ||
      bits != 8 || orientation != ORIENTATION_TOPLEFT || level.tile_rows == 0 ||
      level.tile_cols == 0 || level.tile_rows > 0xFFFF || level.tile_cols > 0xFFFF)
    return tiles;
  jpeg::Layout& layout = tiles.layout;
  if (photometric == PHOTOMETRIC_RGB && channels == 3 && bytes_out) {
    layout.coding = jpeg::Coding::rgb;
  } else if (photometric == PHOTOMETRIC_YCBCR && channels == 4) {
    // The three accepted pairs are 4:4:4, 4:2:2 and 4:2:0; an absent tag reads as 2 x 2, TIFF's
    // default.
    std::uint16_t h = 0, v = 0;
    TIFFGetFieldDefaulted(file, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
    const bool known = (h == 1 && v == 1) || (h == 2 && v == 1) || (h == 2 && v == 2);
    if (!known) return tiles;
    layout.coding = jpeg::Coding::ycbcr;
    layout.h_sampling = h;
    layout.v_sampling = v;
  } else {
    return tiles;
  }
  layout.width = static_cast<std::uint32_t>(level.tile_cols);
  layout.height = static_cast<std::uint32_t>(level.tile_rows);
  std::uint32_t count = 0;
  void* data = nullptr;
  // The table bytes belong to libtiff and last only while this directory is current, hence the
  // copy. Without the tag `tables` stays empty.
  if (TIFFGetField(file, TIFFTAG_JPEGTABLES, &count, &data) && data && count > 0) {
    const auto* tables = static_cast<const std::uint8_t*>(data);
    tiles.tables.assign(tables, tables + count);
  }
  tiles.covered = true;
  return tiles;
}

namespace {

// Zeroes the pixels of `window` (held in `samples`, `channels` bytes a
// pixel) past the first `rows` rows or `cols` columns of the tile: those
// outside the level, which read as zero, alpha included.
void zero_past(const TileWindow& window, std::uint64_t rows, std::uint64_t cols,
               std::uint64_t channels, std::uint8_t* samples) {
  const std::uint64_t row_bytes = window.cols * channels;
  // The comparison keeps the unsigned subtraction from wrapping when the window starts past the
  // edge. With col0 = 128, 128 columns wide and cols = 200, 72 columns stay, or 288 of 512 bytes
  // at 4 channels; with cols = 100, none do.
  const std::uint64_t keep_cols =
      cols > window.col0 ? std::min(window.cols, cols - window.col0) : 0;
  for (std::uint64_t r = 0; r < window.rows; ++r) {
    std::uint8_t* row = samples + r * row_bytes;
    const std::uint64_t keep = window.row0 + r < rows ? keep_cols * channels : 0;
    std::fill(row + keep, row + row_bytes, std::uint8_t{0});
  }
}

}  // namespace

template <class Sample>
bool decode_jpeg_tile(const JpegTiles& tiles, const std::vector<std::uint8_t>& bytes,
                      const Level& level, std::uint64_t y, std::uint64_t x, const TileWindow& need,
                      TileBuffer<Sample>& buffer) {
  if (!tiles.covered || bytes.empty()) return false;
  const bool rgb = tiles.layout.coding == jpeg::Coding::rgb;
  constexpr bool bytes_out = std::is_same_v<Sample, std::uint8_t>;
  // RGB output goes straight into `samples`, which takes the decoder's bytes only when Sample is a
  // byte.
  if (rgb && !bytes_out) return false;
  // YCbCr: as the RGBA samples of the result where libjpeg writes the alpha
  // itself, else as RGB, to which the copy adds the alpha.
  const bool rgba = !rgb && bytes_out && jpeg::Decoder::writes_rgba();
  std::vector<std::uint8_t>* out = &buffer.rgb;
  // `if constexpr` is needed because for wider samples `buffer.samples` is a vector of another
  // type and the assignment would not compile.
  if constexpr (bytes_out) {
    if (rgb || rgba) out = &buffer.samples;
  }
  const jpeg::Pixels pixels = rgba ? jpeg::Pixels::rgba : jpeg::Pixels::rgb;
  // The layout bounds the tile sizes below 2^16.
  const jpeg::Window want{
      static_cast<std::uint32_t>(need.row0), static_cast<std::uint32_t>(need.col0),
      static_cast<std::uint32_t>(need.rows), static_cast<std::uint32_t>(need.cols)};
  jpeg::Window held;
  if (!jpeg::Decoder::for_this_thread().decode(bytes.data(), bytes.size(), tiles.tables.data(),
                                               tiles.tables.size(), tiles.layout, want, pixels,
                                               *out, held))
    return false;
  // Tells the copy that the pixels lie in `buffer.rgb`, three bytes each, with alpha still to be
  // added.
  buffer.rgb_only = !rgb && !rgba;
  buffer.held = {held.row0, held.col0, held.rows, held.cols};
  // `y` and `x` are the tile's first pixel and must lie inside the level, or the subtraction
  // wraps. A level of 1000 rows with 256-row tiles has 232 rows inside at y = 768.
  buffer.rows_inside = std::min(level.tile_rows, level.rows - y);
  buffer.cols_inside = std::min(level.tile_cols, level.cols - x);
  // Works on the window actually held, which may be larger than `need`.
  if (rgba) zero_past(buffer.held, buffer.rows_inside, buffer.cols_inside, 4, out->data());
  return true;
}

bool decode_jpeg_tile_into(const JpegTiles& tiles, const std::vector<std::uint8_t>& bytes,
                           std::uint8_t* first, std::uint64_t stride, std::uint64_t channels) {
  if (!tiles.covered || bytes.empty()) return false;
  const bool rgb = tiles.layout.coding == jpeg::Coding::rgb;
  // RGB tiles as RGB; YCbCr ones as RGBA (where libjpeg writes the alpha)
  // or, for their colour channels alone, as RGB.
  if (rgb ? channels != 3 : !(channels == 3 || (channels == 4 && jpeg::Decoder::writes_rgba())))
    return false;
  // Nothing is clipped or zeroed at the level's edge here, so `first` needs room for every row of
  // the tile, padding included.
  return jpeg::Decoder::for_this_thread().decode_whole(
      bytes.data(), bytes.size(), tiles.tables.data(), tiles.tables.size(), tiles.layout,
      channels == 3 ? jpeg::Pixels::rgb : jpeg::Pixels::rgba, first,
      static_cast<std::size_t>(stride));
}

// The template's body is visible only in this file, so each sample type in use must be
// instantiated here.
#define QUORVANE_JPEG_TILE(Sample)                                                           \
  template bool decode_jpeg_tile<Sample>(const JpegTiles&, const std::vector<std::uint8_t>&, \
                                         const Level&, std::uint64_t, std::uint64_t,         \
                                         const TileWindow&, TileBuffer<Sample>&);
QUORVANE_JPEG_TILE(std::uint8_t)
QUORVANE_JPEG_TILE(std::uint16_t)
QUORVANE_JPEG_TILE(std::uint32_t)
QUORVANE_JPEG_TILE(float)
#undef QUORVANE_JPEG_TILE

}  // namespace qv
