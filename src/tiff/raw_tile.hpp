// The stored bytes of one tile, read with one positioned read of the source.
#pragma once

#include <cstdint>
#include <vector>

#include <tiffio.h>

#include "core/byte_source.hpp"

namespace qv {

// Reads the stored bytes of tile `index` of the current directory of
// `tiff` into `bytes`, whole, as libtiff's raw read does for a file opened
// without a memory map: the byte count and offset from the tile table, the
// bytes with one read of `source`, the source `tiff` reads (no seek of the
// handle's position, no copy through libtiff's buffer). A tile of no bytes,
// one that lies past the end of the source as it was opened, or one that
// cannot be read whole goes through TIFFReadRawTile, which reports why.
// False when the bytes cannot be read.
bool read_raw_tile(TIFF* tiff, const ByteSource& source, std::uint32_t index,
                   std::vector<std::uint8_t>& bytes);

}  // namespace qv
