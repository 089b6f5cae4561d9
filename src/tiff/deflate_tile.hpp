// Tiles stored with deflate (compression 8 and 32946), checked before any
// pixel of them is used. libtiff built with libdeflate accepts a stream
// that decodes past the tile's size, and then skips its checksum, so that
// one flipped bit gives plausible wrong pixels; the stream is decoded here
// instead, to exactly the tile's size and with its checksum checked.
#pragma once

#include <cstddef>
#include <cstdint>

#include <tiffio.h>

#include "core/byte_source.hpp"

namespace qv {

// How the deflate tiles of a level are stored, read from its directory once.
struct DeflateTiles {
  bool deflate = false;  // compression 8 or 32946
  bool reverse_bits = false;
  bool byte_swapped = false;
  std::uint16_t predictor = 1;
  std::uint16_t bits = 0;
  std::uint16_t samples = 0;
  std::int64_t tile_size = 0;  // libtiff's decoded tile and tile row
  std::int64_t row_size = 0;
};

// Of the current directory of `tiff`.
DeflateTiles deflate_tiles(TIFF* tiff);

// For a deflate tile `tile` of the current directory of `tiff`, stored as
// `tiles` says, read from `source` (the source `tiff` reads): checks its stream and, where the
// stored bytes are the samples (no predictor, or horizontal differencing of bytes, in the host's
// byte order), decodes it into the tile's bytes at `out` and returns true.
// Returns false, with the stream checked, when libtiff has to decode it
// (other predictors, swapped bytes; `out` may be null for that), and for
// other compressions and tiles whose stored bytes libtiff cannot read (its
// read then says why). Throws std::runtime_error "Failed to read tile (y=Y,
// x=X) of level L: <reason>" for a stream that does not decode to exactly
// the tile.
bool read_deflate_tile(TIFF* tiff, const DeflateTiles& tiles, const ByteSource& source,
                       std::uint16_t key, std::uint64_t y, std::uint64_t x, std::uint8_t* out);

}  // namespace qv
