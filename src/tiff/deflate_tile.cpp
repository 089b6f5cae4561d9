/*
 * Inflates deflate tiles itself and leaves to libtiff those whose samples need more work. The
 * storage facts are gathered once from the current directory and handed back with each tile, so
 * that same directory must be current then. A tile's bytes are read raw, put in bit order,
 * inflated and, for byte differences, summed along each row. They land in the caller's buffer when
 * that finishes the job, otherwise in a scratch buffer that serves the check alone.
 */
#include "tiff/deflate_tile.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "core/messages.hpp"
#include "deflate/deflate.hpp"
#include "tiff/raw_tile.hpp"
#include "tiff/tags.hpp"

namespace qv {
namespace {

// Undoes horizontal differencing of one row of byte samples, `Stride`
// samples a pixel; the running sums stay in registers.
template <std::size_t Stride>
void accumulate_row(std::uint8_t* row, std::size_t bytes) {
  std::uint8_t sum[Stride];
  // The first pixel is stored as it is, so a row must hold at least Stride bytes. With a stride of
  // 3, 10 20 30 1 2 255 becomes 10 20 30 11 22 29: sums wrap at 256.
  for (std::size_t k = 0; k < Stride; ++k) sum[k] = row[k];
  for (std::size_t i = Stride; i + Stride <= bytes; i += Stride)
    for (std::size_t k = 0; k < Stride; ++k)
      row[i + k] = sum[k] = static_cast<std::uint8_t>(sum[k] + row[i + k]);
}

void accumulate_bytes(std::uint8_t* data, std::size_t size, std::size_t row_bytes,
                      std::size_t stride) {
  // Sums start again on every row. row_bytes must not be 0, or the loop would never advance.
  for (std::size_t row = 0; row + row_bytes <= size; row += row_bytes) {
    std::uint8_t* at = data + row;
    switch (stride) {
      case 1:
        accumulate_row<1>(at, row_bytes);
        break;
      case 3:
        accumulate_row<3>(at, row_bytes);
        break;
      case 4:
        accumulate_row<4>(at, row_bytes);
        break;
      default:
        // Going upwards matters: at[i - stride] already holds its finished sum when it is added.
        for (std::size_t i = stride; i < row_bytes; ++i)
          at[i] = static_cast<std::uint8_t>(at[i] + at[i - stride]);
    }
  }
}

}  // namespace

DeflateTiles deflate_tiles(TIFF* tiff) {
  DeflateTiles tiles;
  const auto compression = defaulted<std::uint16_t>(tiff, TIFFTAG_COMPRESSION);
  tiles.deflate = compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE;
  if (!tiles.deflate) return tiles;
  tiles.reverse_bits = defaulted<std::uint16_t>(tiff, TIFFTAG_FILLORDER) == FILLORDER_LSB2MSB;
  tiles.byte_swapped = TIFFIsByteSwapped(tiff);
  tiles.predictor = defaulted<std::uint16_t>(tiff, TIFFTAG_PREDICTOR);
  tiles.bits = defaulted<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
  tiles.samples = defaulted<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL);
  tiles.tile_size = TIFFTileSize(tiff);
  tiles.row_size = TIFFTileRowSize(tiff);
  return tiles;
}

bool read_deflate_tile(TIFF* tiff, const DeflateTiles& tiles, const ByteSource& source,
                       std::uint16_t key, std::uint64_t y, std::uint64_t x, std::uint8_t* out) {
  if (!tiles.deflate) return false;
  // libtiff takes x before y, the reverse of this function's order.
  const std::uint32_t index =
      TIFFComputeTile(tiff, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0, 0);
  int failed = 0;
  const std::uint64_t stored = TIFFGetStrileByteCountWithErr(tiff, index, &failed);
  const tmsize_t tile_size = tiles.tile_size;
  // Returning false this early leaves the stream unchecked, and libtiff's own read deals with the
  // tile.
  if (failed || stored == 0 || stored > source.size() || tile_size <= 0) return false;

  // The stored bytes as libtiff's decoder would see them.
  thread_local std::vector<std::uint8_t> raw, scratch;
  if (!read_raw_tile(tiff, source, index, raw) || raw.size() != stored) return false;
  // Inflating needs the bits in their normal order, so this comes first.
  if (tiles.reverse_bits) TIFFReverseBits(raw.data(), static_cast<tmsize_t>(raw.size()));

  // Single bytes have no byte order, so swapping matters only for wider samples. Native 16-bit
  // samples without a predictor go straight to out, but with horizontal differencing they go to
  // scratch, since the sums here are of bytes.
  const bool as_stored = out &&
                         (tiles.predictor == PREDICTOR_NONE ||
                          (tiles.predictor == PREDICTOR_HORIZONTAL && tiles.bits == 8)) &&
                         (tiles.bits == 8 || !tiles.byte_swapped);
  std::uint8_t* target = out;
  if (!as_stored) {
    scratch.resize(static_cast<std::size_t>(tile_size));
    target = scratch.data();
  }
  // A null reason means success.
  if (const char* reason = deflate::inflate_exactly(raw.data(), raw.size(), target,
                                                    static_cast<std::size_t>(tile_size)))
    throw std::runtime_error(messages::tile_failed(y, x, key) + ": " + reason);
  if (!as_stored) return false;
  // as_stored holds here, so this predictor implies 8-bit samples, and the samples per pixel are
  // also the stride in bytes.
  if (tiles.predictor == PREDICTOR_HORIZONTAL)
    accumulate_bytes(out, static_cast<std::size_t>(tile_size),
                     static_cast<std::size_t>(tiles.row_size), tiles.samples);
  return true;
}

}  // namespace qv
