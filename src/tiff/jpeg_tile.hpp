// JPEG tiles (compression 7) decoded by libjpeg directly, only the part of
// the tile a read needs, for the layouts whose pixels it gives exactly as
// libtiff does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tiffio.h>

#include "core/image.hpp"
#include "jpeg/jpeg.hpp"
#include "read/tile_buffer.hpp"

namespace qv {

// How the tiles of a level decode directly, as read from its directory. `covered` is
// false for the layouts libtiff must decode: other compressions, 12-bit or
// other than three samples, CMYK, grey, orientations other than top-left,
// subsampling other than 4:4:4, 4:2:2 and 4:2:0.
struct JpegTiles {
  bool covered = false;
  jpeg::Layout layout;
  std::vector<std::uint8_t> tables;  // the directory's JPEGTables
};

// Of the current directory of `file`; `channels` is the image's, `bytes_out`
// whether its samples are bytes.
JpegTiles jpeg_tiles(TIFF* file, const Level& level, std::uint64_t channels, bool bytes_out);

// Decodes the part `need` of the tile at (y, x) from its stored `bytes`
// into `buffer`, as the image's samples (RGB, or YCbCr as RGBA where libjpeg
// writes the alpha itself, zero past the level) or else as RGB bytes to
// which the copy adds alpha (YCbCr). Returns false, with `buffer` unchanged,
// when the stream is not one it covers; throws jpeg::Error when it is damaged.
template <class Sample>
bool decode_jpeg_tile(const JpegTiles& tiles, const std::vector<std::uint8_t>& bytes,
                      const Level& level, std::uint64_t y, std::uint64_t x, const TileWindow& need,
                      TileBuffer<Sample>& buffer);

// Decodes the whole tile from its stored `bytes` straight into rows of
// the result, `stride` bytes apart from `first`, where the direct decoder
// gives the result's samples as they are (RGB, or YCbCr as RGBA, or as RGB
// for `channels` 3); false where it does not, or when the stream is not one
// it covers; throws jpeg::Error when it is damaged.
bool decode_jpeg_tile_into(const JpegTiles& tiles, const std::vector<std::uint8_t>& bytes,
                           std::uint8_t* first, std::uint64_t stride, std::uint64_t channels);

}  // namespace qv
