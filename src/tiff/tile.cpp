// Decoding one tile of a level the way chosen for it at open: the direct
// JPEG decoder, raw JPEG 2000, libtiff's JPEG codec as RGB, libtiff's RGBA
// raster, or libtiff's direct read.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "core/messages.hpp"
#include "jpeg/jpeg.hpp"
#include "tiff/deflate_tile.hpp"
#include "tiff/jpeg2000_tile.hpp"
#include "tiff/jpeg_tile.hpp"
#include "tiff/raw_tile.hpp"
#include "tiff/sparse_tile.hpp"
#include "tiff/tiff_image.hpp"

namespace qv {
namespace {

// The most memory one decoded tile may take. Tile sizes come from the file;
// real slides use tiles of a few megabytes, while a damaged or hostile file
// may name tiles of petabytes.
constexpr std::uint64_t max_tile_bytes = std::uint64_t{1} << 30;

std::string failed(const TileAt& tile) { return messages::tile_failed(tile.y, tile.x, tile.level); }

[[noreturn]] void tile_failed(const TileAt& tile, const TiffErrorScope& errors) {
  throw std::runtime_error(failed(tile) + ": " + errors.reason());
}

// The stored bytes of `tile` in the current directory, whole, into `raw`;
// false when they cannot be read. `source` is the one `tiff` reads.
bool raw_tile(TIFF* tiff, const TileAt& tile, const ByteSource& source,
              std::vector<std::uint8_t>& raw) {
  const std::uint64_t file_size = source.size();
  const std::uint32_t index = TIFFComputeTile(tiff, static_cast<std::uint32_t>(tile.x),
                                              static_cast<std::uint32_t>(tile.y), 0, 0);
  int unknown = 0;
  const std::uint64_t stored = TIFFGetStrileByteCountWithErr(tiff, index, &unknown);
  if (!unknown && stored > file_size)
    throw std::runtime_error(failed(tile) + ": its byte count " + std::to_string(stored) +
                             " exceeds the file size " + std::to_string(file_size));
  return read_raw_tile(tiff, source, index, raw);
}

// The stored bytes of the tile being decoded on this thread: kept from
// tile to tile, so that reading them allocates nothing once it has grown.
thread_local std::vector<std::uint8_t> stored_bytes;

// YCbCr JPEG tiles through libtiff's JPEG codec, which has libjpeg convert
// them to RGB: what libtiff's RGBA interface does for them, without its
// per-tile set-up and repacking. Alpha is opaque, and the pixels of the
// tile outside the level are zero (the buffer's rgb_only form).
template <class Sample>
void read_jpeg_as_rgba(TIFF* file, const Level& level, const TileAt& tile,
                       TileBuffer<Sample>& buffer) {
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  // The colour mode belongs to the handle's directory state: set it on
  // every read, whichever directory the handle read last.
  TIFFSetField(file, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  buffer.rgb.resize(tr * tc * 3);
  const TiffErrorScope errors;
  if (TIFFReadTile(file, buffer.rgb.data(), static_cast<std::uint32_t>(tile.x),
                   static_cast<std::uint32_t>(tile.y), 0, 0) < 0 ||
      errors.failed())
    tile_failed(tile, errors);
  buffer.rgb_only = true;
  buffer.rows_inside = std::min(tr, level.rows - tile.y);
  buffer.cols_inside = std::min(tc, level.cols - tile.x);
}

// libtiff's RGBA raster of the tile, turned top row first into RGBA samples.
template <class Sample>
void read_rgba(TIFF* file, const ByteSource& source, const Level& level,
               const LevelDecoding& decoding, const TileAt& tile, TileBuffer<Sample>& buffer) {
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  buffer.samples.resize(tr * tc * 4);
  buffer.raster.resize(tr * tc);
  std::uint32_t* raster = buffer.raster.data();
  read_deflate_tile(file, decoding.deflate, source, tile.level, tile.y, tile.x,
                    nullptr);  // only checks a deflate stream
  const TiffErrorScope errors;
  if (!TIFFReadRGBATile(file, static_cast<std::uint32_t>(tile.x),
                        static_cast<std::uint32_t>(tile.y), raster) ||
      errors.failed())
    tile_failed(tile, errors);
  // The raster holds the bottom row first; each word is R, G, B, A from
  // the least significant byte up.
  Sample* out = buffer.samples.data();
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // In memory a word already is the bytes R, G, B, A: copy whole rows.
  if constexpr (std::is_same_v<Sample, std::uint8_t>) {
    for (std::uint64_t i = 0; i < tr; ++i)
      std::memcpy(out + i * tc * 4, raster + (tr - 1 - i) * tc, tc * 4);
    return;
  }
#endif
  for (std::uint64_t i = 0; i < tr; ++i) {
    const std::uint32_t* row = raster + (tr - 1 - i) * tc;
    for (std::uint64_t j = 0; j < tc; ++j, out += 4) {
      const std::uint32_t word = row[j];
      out[0] = static_cast<Sample>(word & 0xff);
      out[1] = static_cast<Sample>((word >> 8) & 0xff);
      out[2] = static_cast<Sample>((word >> 16) & 0xff);
      out[3] = static_cast<Sample>(word >> 24);
    }
  }
}

// libtiff's direct read: the samples as stored, which the level stores as
// directory 0 does, in tiles of the size of the image's tile layout.
template <class Sample>
void read_direct(TIFF* file, const ByteSource& source, const Level& level,
                 const LevelDecoding& decoding, const TileAt& tile, TileBuffer<Sample>& buffer) {
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols, ch = level.tile_channels;
  const auto expected = static_cast<tmsize_t>(tr * tc * ch * sizeof(Sample));
  if (decoding.tile_size != expected)
    throw std::runtime_error("Level " + std::to_string(tile.level) + " decodes to tiles of " +
                             std::to_string(decoding.tile_size) + " bytes, not the " +
                             std::to_string(expected) + " bytes of the image's tile layout");
  if (decoding.path == TilePath::direct_refused) throw std::runtime_error(decoding.refusal);
  buffer.samples.resize(tr * tc * ch);
  // A deflate stream is checked, and mostly decoded, there (tiff/deflate_tile.hpp).
  if (read_deflate_tile(file, decoding.deflate, source, tile.level, tile.y, tile.x,
                        reinterpret_cast<std::uint8_t*>(buffer.samples.data())))
    return;
  const TiffErrorScope errors;
  if (TIFFReadTile(file, buffer.samples.data(), static_cast<std::uint32_t>(tile.x),
                   static_cast<std::uint32_t>(tile.y), 0, 0) < 0 ||
      errors.failed())
    tile_failed(tile, errors);
}

// Makes the directory of `tile`'s level current on `handle` and checks that
// a decoded tile of it may be held; throws naming the reason when not.
void select_level(Handle& handle, const std::map<std::uint16_t, std::uint64_t>& offsets,
                  const Level& level, const TileAt& tile, std::size_t sample_bytes) {
  const auto place = offsets.find(tile.level);
  if (place == offsets.end())
    throw std::runtime_error(messages::select_level + std::to_string(tile.level));
  {
    const TiffErrorScope errors;
    if (!handle.select(tile.level, place->second)) {
      // A directory read that the source failed names the source's reason.
      if (handle.read_failed()) tile_failed(tile, errors);
      throw std::runtime_error(messages::select_level + std::to_string(tile.level));
    }
  }
  // The tile's offset and byte count, loaded here when they are not yet: a
  // load that fails, fails the tile with its reason, the source's when it
  // failed a read, and has the next select read the directory afresh.
  // libtiff reports a failed load once: later queries of the entry give 0
  // with no error, which would read as a tile left out.
  TIFF* file = handle.tiff.get();
  const std::uint32_t index = TIFFComputeTile(file, static_cast<std::uint32_t>(tile.x),
                                              static_cast<std::uint32_t>(tile.y), 0, 0);
  if (index < TIFFNumberOfTiles(file)) {
    const TiffErrorScope errors;
    int offset_failed = 0, count_failed = 0;
    TIFFGetStrileOffsetWithErr(file, index, &offset_failed);
    TIFFGetStrileByteCountWithErr(file, index, &count_failed);
    if ((offset_failed || count_failed) && errors.failed()) {
      handle.directory = -1;
      tile_failed(tile, errors);
    }
  }
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols, ch = level.tile_channels;
  // tr and tc are below 2^32, so their product cannot overflow.
  if (tr * tc > max_tile_bytes / (ch * sample_bytes))
    throw std::runtime_error("Level " + std::to_string(tile.level) + " has tiles of " +
                             std::to_string(tr) + " x " + std::to_string(tc) +
                             " pixels, more than the " + std::to_string(max_tile_bytes) +
                             " bytes a decoded tile may take");
}

}  // namespace

template <class Sample>
bool TiffImage::decode_into(Handle& handle, const TileAt& tile, Sample* first, std::uint64_t stride,
                            std::uint64_t channels) const {
  // Only the direct JPEG decoder writes the result's samples as they are.
  if constexpr (!std::is_same_v<Sample, std::uint8_t>) {
    return false;
  } else {
    const Level& level = level_at(levels, tile.level);
    select_level(handle, offsets, level, tile, sizeof(Sample));
    const LevelDecoding& decoding = decodings.at(tile.level);
    TIFF* file = handle.tiff.get();
    if (!decoding.jpeg.covered || is_sparse_tile(file, tile.y, tile.x) ||
        !raw_tile(file, tile, tiff.source(), stored_bytes))
      return false;
    try {
      return decode_jpeg_tile_into(decoding.jpeg, stored_bytes, first, stride, channels);
    } catch (const jpeg::Error& error) {
      throw std::runtime_error(failed(tile) + ": " + error.what());
    }
  }
}

template <class Sample>
void TiffImage::decode(Handle& handle, const TileAt& tile, const TileWindow& need,
                       TileBuffer<Sample>& buffer) const {
  const Level& level = level_at(levels, tile.level);
  select_level(handle, offsets, level, tile, sizeof(Sample));
  const LevelDecoding& decoding = decodings.at(tile.level);
  TIFF* file = handle.tiff.get();
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  buffer.rgb_only = false;
  buffer.held = {0, 0, tr, tc};  // every path below but the first decodes the whole tile

  // A tile the writer left out reads as zeros (tiff/sparse_tile.hpp).
  if (is_sparse_tile(file, tile.y, tile.x))
    return zero_tile(level, tile.y, tile.x, layout.photometric == PHOTOMETRIC_YCBCR, buffer);

  if (decoding.jpeg.covered) {
    // A tile libtiff cannot read raw goes to libtiff's own read below,
    // which says why.
    const bool read = raw_tile(file, tile, tiff.source(), stored_bytes);
    try {
      if (read &&
          decode_jpeg_tile(decoding.jpeg, stored_bytes, level, tile.y, tile.x, need, buffer))
        return;
    } catch (const jpeg::Error& error) {
      throw std::runtime_error(failed(tile) + ": " + error.what());
    }
    buffer.held = {0, 0, tr, tc};
  }

  switch (decoding.path) {
    case TilePath::jpeg2000: {
      if (!raw_tile(file, tile, tiff.source(), stored_bytes))
        throw std::length_error(messages::vector_too_long);
      decode_jpeg2000_tile(stored_bytes, compression, level, need, max_tile_bytes, buffer);
      return;
    }
    case TilePath::rgba_refused:
      throw std::runtime_error(failed(tile) +
                               ": libtiff's RGBA interface reads 8-bit samples, not " +
                               std::to_string(decoding.bits) + "-bit ones");
    case TilePath::jpeg_as_rgba:
      return read_jpeg_as_rgba(file, level, tile, buffer);
    case TilePath::rgba:
      return read_rgba(file, tiff.source(), level, decoding, tile, buffer);
    case TilePath::direct:
    case TilePath::direct_refused:
      return read_direct(file, tiff.source(), level, decoding, tile, buffer);
  }
}

#define QUORVANE_DECODE(Sample)                                                                \
  template void TiffImage::decode<Sample>(Handle&, const TileAt&, const TileWindow&,           \
                                          TileBuffer<Sample>&) const;                          \
  template bool TiffImage::decode_into<Sample>(Handle&, const TileAt&, Sample*, std::uint64_t, \
                                               std::uint64_t) const;
QUORVANE_DECODE(std::uint8_t)
QUORVANE_DECODE(std::uint16_t)
QUORVANE_DECODE(std::uint32_t)
QUORVANE_DECODE(float)
#undef QUORVANE_DECODE

}  // namespace qv
