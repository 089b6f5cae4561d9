// A small tiled TIFF for the C++ tests that read one through libtiff
// handles: uncompressed, 8-bit, one sample, written by libtiff itself.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace qv::test {

// Writes `path`, `side` pixels square in tiles of `tile_side`, the byte at
// `i` of tile `t` (in libtiff's tile order) being `sample(t, i)`.
template <class Sample>
void write_tiled(const std::filesystem::path& path, std::uint32_t side, std::uint32_t tile_side,
                 const Sample& sample) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile_side);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile_side);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  const std::uint32_t per_row = side / tile_side;
  std::vector<std::uint8_t> tile(tile_side * tile_side);
  for (std::uint32_t t = 0; t < per_row * per_row; ++t) {
    for (std::uint32_t i = 0; i < tile.size(); ++i) tile[i] = sample(t, i);
    ASSERT_EQ(TIFFWriteEncodedTile(tiff, t, tile.data(), static_cast<tmsize_t>(tile.size())),
              static_cast<tmsize_t>(tile.size()));
  }
  TIFFClose(tiff);
}

}  // namespace qv::test
