// Reading one tile: raw JPEG 2000, libtiff's RGBA raster, or libtiff direct.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "jpeg/jpeg.hpp"
#include "tiff/deflate_tile.hpp"
#include "tiff/jpeg2000_tile.hpp"
#include "tiff/jpeg_tile.hpp"
#include "tiff/sparse_tile.hpp"
#include "tiff/tiff_image.hpp"

namespace qv {
namespace py = pybind11;
namespace {

// The most memory one decoded tile may take. Tile sizes come from the file;
// real slides use tiles of a few megabytes, while a damaged or hostile file
// may name tiles of petabytes.
constexpr std::uint64_t max_tile_bytes = std::uint64_t{1} << 30;

std::string where(std::uint16_t level, std::uint64_t y, std::uint64_t x) {
  return "tile (y=" + std::to_string(y) + ", x=" + std::to_string(x) + ") of level " +
         std::to_string(level);
}

[[noreturn]] void tile_failed(std::uint16_t level, std::uint64_t y, std::uint64_t x) {
  const std::string& reason = TiffErrors::first();
  throw std::runtime_error("Failed to read " + where(level, y, x) + ": " +
                           (reason.empty() ? "libtiff gave no reason" : reason));
}

template <class Sample>
py::array_t<Sample> new_array(std::uint64_t rows, std::uint64_t cols, std::uint64_t channels) {
  return py::array_t<Sample>({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols),
                              static_cast<py::ssize_t>(channels)});
}

// The stored bytes of the tile at (y, x) of the current directory, whole.
std::vector<std::uint8_t> raw_tile(TIFF* tiff, std::uint16_t level, std::uint64_t y,
                                   std::uint64_t x) {
  const std::uint32_t index =
      TIFFComputeTile(tiff, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0, 0);
  const std::uint64_t stored = TIFFGetStrileByteCount(tiff, index);
  const std::uint64_t file_size =
      static_cast<std::uint64_t>(TIFFGetSizeProc(tiff)(TIFFClientdata(tiff)));
  if (stored > file_size)
    throw std::runtime_error("Failed to read " + where(level, y, x) + ": its byte count " +
                             std::to_string(stored) + " exceeds the file size " +
                             std::to_string(file_size));
  std::vector<std::uint8_t> raw(std::max<std::uint64_t>(stored, 1));
  const tmsize_t count =
      TIFFReadRawTile(tiff, index, raw.data(), static_cast<tmsize_t>(raw.size()));
  if (count < 0) throw std::length_error("vector<T> too long");
  raw.resize(static_cast<std::size_t>(count));
  return raw;
}

// What libtiff's RGBA interface does for JPEG-compressed YCbCr, without its
// per-tile set-up and repacking: libjpeg converts to RGB, alpha is opaque,
// and the pixels of the tile outside the level are zero (the buffer's
// rgb_only form). Returns false, and reads nothing, for directories it does
// not cover.
template <class Sample>
bool read_jpeg_as_rgba(TIFF* file, const Level& level, std::uint16_t key, std::uint64_t y,
                       std::uint64_t x, TileBuffer<Sample>& buffer) {
  std::uint16_t compression = 0, photometric = 0, planar = 0, samples = 0, orientation = 0;
  TIFFGetFieldDefaulted(file, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(file, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(file, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(file, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(file, TIFFTAG_ORIENTATION, &orientation);
  if (compression != COMPRESSION_JPEG || photometric != PHOTOMETRIC_YCBCR ||
      planar != PLANARCONFIG_CONTIG || samples != 3 || orientation != ORIENTATION_TOPLEFT)
    return false;
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  TIFFSetField(file, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  if (static_cast<std::uint64_t>(TIFFTileSize(file)) != tr * tc * 3) return false;
  buffer.rgb.resize(tr * tc * 3);
  TiffErrors::clear();
  if (TIFFReadTile(file, buffer.rgb.data(), static_cast<std::uint32_t>(x),
                   static_cast<std::uint32_t>(y), 0, 0) < 0 ||
      TiffErrors::any())
    tile_failed(key, y, x);
  buffer.rgb_only = true;
  buffer.held = {0, 0, tr, tc};
  buffer.rows_inside = std::min(tr, level.rows - y);
  buffer.cols_inside = std::min(tc, level.cols - x);
  return true;
}

}  // namespace

py::array_t<std::uint8_t> as_array(std::vector<std::uint8_t>&& bytes,
                                   const std::array<std::uint64_t, 3>& shape) {
  if (shape[0] * shape[1] * shape[2] != bytes.size())
    throw std::runtime_error("Size of container doesn't match shape");
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  py::capsule base(owned.get(), [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  auto* storage = owned.release();
  const auto s0 = static_cast<py::ssize_t>(shape[0]), s1 = static_cast<py::ssize_t>(shape[1]),
             s2 = static_cast<py::ssize_t>(shape[2]);
  return py::array_t<std::uint8_t>({s0, s1, s2}, {s1 * s2, s2, py::ssize_t{1}}, storage->data(),
                                   base);
}

template <class Sample>
void TiffImage::decode_tile(Handle& handle, std::uint16_t key, std::uint64_t y, std::uint64_t x,
                            const TileWindow& need, TileBuffer<Sample>& buffer) const {
  const auto place = offsets.find(key);
  const bool selected = place != offsets.end() && handle.select(key, place->second);
  const Level& level = level_at(levels, key);
  if (!selected)
    throw std::runtime_error("Failed to select the directory of level " + std::to_string(key));
  TIFF* file = handle.tiff.get();
  const auto x32 = static_cast<std::uint32_t>(x), y32 = static_cast<std::uint32_t>(y);
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols, ch = level.tile_channels;
  // tr and tc are below 2^32, so their product cannot overflow.
  if (tr * tc > max_tile_bytes / (ch * sizeof(Sample)))
    throw std::runtime_error("Level " + std::to_string(key) + " has tiles of " +
                             std::to_string(tr) + " x " + std::to_string(tc) +
                             " pixels, more than the " + std::to_string(max_tile_bytes) +
                             " bytes a decoded tile may take");
  std::vector<Sample>& samples = buffer.samples;
  buffer.rgb_only = false;
  buffer.held = {0, 0, tr, tc};  // every path below but the first decodes the whole tile

  // A tile the writer left out reads as zeros (tiff/sparse_tile.hpp).
  if (is_sparse_tile(file, y, x))
    return zero_tile(level, y, x, layout.photometric == PHOTOMETRIC_YCBCR, buffer);

  if (compression == COMPRESSION_JPEG) {
    const JpegTiles jpeg = jpeg_tiles(file, level, channels, std::is_same_v<Sample, std::uint8_t>);
    if (jpeg.covered) {
      std::vector<std::uint8_t> bytes;
      try {
        bytes = raw_tile(file, key, y, x);
      } catch (const std::length_error&) {
        // unreadable: libtiff's own read below says why
      }
      try {
        if (decode_jpeg_tile(jpeg, bytes, level, y, x, need, buffer)) return;
      } catch (const jpeg::Error& error) {
        throw std::runtime_error("Failed to read " + where(key, y, x) + ": " + error.what());
      }
      buffer.held = {0, 0, tr, tc};
    }
  }

  if (is_jpeg2000(compression)) {
    TiffErrors::clear();
    decode_jpeg2000_tile(raw_tile(file, key, y, x), compression, level, need, max_tile_bytes,
                         buffer);
    return;
  }

  if (layout.photometric == PHOTOMETRIC_YCBCR) {
    // libtiff would narrow wider samples to 8 bits or refuse them.
    std::uint16_t bits = 0;
    TIFFGetFieldDefaulted(file, TIFFTAG_BITSPERSAMPLE, &bits);
    if (bits != 8)
      throw std::runtime_error("Failed to read " + where(key, y, x) +
                               ": libtiff's RGBA interface reads 8-bit samples, not " +
                               std::to_string(bits) + "-bit ones");
    if (read_jpeg_as_rgba(file, level, key, y, x, buffer)) return;
    samples.resize(tr * tc * 4);
    buffer.raster.resize(tr * tc);
    std::uint32_t* raster = buffer.raster.data();
    read_deflate_tile(file, key, y, x, nullptr);  // only checks a deflate stream
    TiffErrors::clear();
    if (!TIFFReadRGBATile(file, x32, y32, raster) || TiffErrors::any()) tile_failed(key, y, x);
    // The raster holds the bottom row first; each word is R, G, B, A from
    // the least significant byte up.
    Sample* out = samples.data();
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
    return;
  }

  const auto expected = static_cast<tmsize_t>(tr * tc * ch * sizeof(Sample));
  const tmsize_t decoded_size = TIFFTileSize(file);
  if (decoded_size != expected)
    throw std::runtime_error("Level " + std::to_string(key) + " decodes to tiles of " +
                             std::to_string(decoded_size) + " bytes, not the " +
                             std::to_string(expected) + " bytes of the image's tile layout");
  const SampleLayout stored = sample_layout(file);
  if (!(stored == layout))
    throw std::runtime_error("Level " + std::to_string(key) + " stores " + stored.text() +
                             ", unlike level 0 with " + layout.text());
  samples.resize(tr * tc * ch);
  // A deflate stream is checked, and mostly decoded, there (tiff/deflate_tile.hpp).
  if (read_deflate_tile(file, key, y, x, reinterpret_cast<std::uint8_t*>(samples.data()))) return;
  TiffErrors::clear();
  if (TIFFReadTile(file, samples.data(), x32, y32, 0, 0) < 0 || TiffErrors::any())
    tile_failed(key, y, x);
}

template <class Sample>
py::array_t<Sample> TiffImage::tile(Handle& handle, std::uint16_t key, std::uint64_t y,
                                    std::uint64_t x) const {
  TileBuffer<Sample> buffer;
  {
    py::gil_scoped_release unlocked;
    const Level& level = level_at(levels, key);
    decode_tile(handle, key, y, x, TileWindow{0, 0, level.tile_rows, level.tile_cols}, buffer);
  }
  const Level& level = level_at(levels, key);
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols, ch = level.tile_channels;
  if constexpr (std::is_same_v<Sample, std::uint8_t>) {
    if (!buffer.rgb_only) return as_array(std::move(buffer.samples), {tr, tc, ch});
  }
  auto result = new_array<Sample>(tr, tc, ch);
  Sample* out = result.mutable_data();
  for (std::uint64_t row = 0; row < tr; ++row) buffer.copy_row(row, 0, tc, ch, out + row * tc * ch);
  return result;
}

#define QUORVANE_TILE(Sample)                                                                 \
  template py::array_t<Sample> TiffImage::tile<Sample>(Handle&, std::uint16_t, std::uint64_t, \
                                                       std::uint64_t) const;                  \
  template void TiffImage::decode_tile<Sample>(Handle&, std::uint16_t, std::uint64_t,         \
                                               std::uint64_t, const TileWindow&,              \
                                               TileBuffer<Sample>&) const;
QUORVANE_TILE(std::uint8_t)
QUORVANE_TILE(std::uint16_t)
QUORVANE_TILE(std::uint32_t)
QUORVANE_TILE(float)
#undef QUORVANE_TILE

}  // namespace qv
