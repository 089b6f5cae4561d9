// The stored bytes of one tile, read with one pread of the file's descriptor.
#pragma once

#include <cstdint>
#include <vector>

#include <tiffio.h>

namespace qv {

// Reads the stored bytes of tile `index` of the current directory of
// `tiff` into `bytes`, whole, as libtiff's raw read does for a file opened
// without a memory map: the byte count and offset from the tile table, the
// bytes with one pread (no seek of the shared offset, no copy through
// libtiff's buffer). `file_size` is the file's size when it was opened. A
// tile of no bytes, or one that lies past the end of the file, goes through
// TIFFReadRawTile, which reports why. False when the bytes cannot be read.
bool read_raw_tile(TIFF* tiff, std::uint32_t index, std::uint64_t file_size,
                   std::vector<std::uint8_t>& bytes);

}  // namespace qv
