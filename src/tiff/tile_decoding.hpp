// How the tiles of a level decode, chosen once per level when the image is
// opened, from the level's tags and those of directory 0.
#pragma once

#include <cstdint>
#include <string>

#include <tiffio.h>

#include "core/image.hpp"
#include "tiff/deflate_tile.hpp"
#include "tiff/jpeg_tile.hpp"

namespace qv {

// How a directory stores its samples. libtiff's direct tile read hands the
// stored samples over as they are, so a level is read that way only when
// it stores them like directory 0.
struct SampleLayout {
  std::uint16_t photometric = 0;
  std::uint16_t samples = 0;
  std::uint16_t bits = 0;
  std::uint16_t format = 0;  // SampleFormat, 1 when absent

  bool operator==(const SampleLayout& other) const noexcept;
  std::string text() const;
};

// The layout of the current directory of `tiff`.
SampleLayout sample_layout(TIFF* tiff);

// The ways a tile is decoded once the direct JPEG decoder, where it applies,
// has declined it.
enum class TilePath {
  jpeg2000,        // the raw code-stream through the JPEG 2000 decoder
  jpeg_as_rgba,    // YCbCr JPEG: libjpeg converts to RGB, alpha is added on copy
  rgba,            // libtiff's RGBA tile interface (other YCbCr layouts)
  rgba_refused,    // YCbCr with samples wider than the RGBA interface reads
  direct,          // libtiff's tile read, samples as stored
  direct_refused,  // stored unlike directory 0, or tiles of another size
};

struct LevelDecoding {
  // Direct JPEG (RGB, or YCbCr through the RGBA layout) first, when it
  // covers the level; a stream it declines goes the `path`.
  JpegTiles jpeg;
  TilePath path = TilePath::direct;
  // Deflate tiles are decoded, or checked for libtiff, by tiff/deflate_tile.
  DeflateTiles deflate;
  std::uint16_t bits = 0;      // of the level's samples
  std::string refusal;         // why the level cannot be read, for direct_refused
  std::int64_t tile_size = 0;  // libtiff's size of one decoded tile, for direct
};

// What the image as a whole says about how its tiles decode: directory 0's
// compression and sample layout, its channels, and whether its samples
// are bytes.
struct ImageCoding {
  std::uint16_t compression = 0;
  SampleLayout layout;
  std::uint64_t channels = 0;
  bool bytes = false;
};

// Chooses how the tiles of the level `key` decode; its directory is the
// current one of `tiff`, which may be left changed (the JPEG colour mode).
LevelDecoding choose_decoding(TIFF* tiff, std::uint16_t key, const Level& level,
                              const ImageCoding& image);

}  // namespace qv
