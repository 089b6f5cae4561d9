/*
 * Picks, from the tags of a level's directory and the coding of the whole image, the decoder its
 * tiles will use, so that a tile read only follows the stored choice. JPEG 2000 is tested first,
 * then YCbCr, and the rest is read directly. A refusal throws nothing here: it is kept in the
 * result and thrown when a tile reaches that path.
 */
#include "tiff/tile_decoding.hpp"

#include "tiff/jpeg2000_tile.hpp"
#include "tiff/tags.hpp"

namespace qv {
namespace {

// Whether libtiff's JPEG codec can hand over YCbCr tiles of the current
// directory converted to RGB, three bytes a pixel, as libtiff's RGBA
// interface would read them.
bool jpeg_as_rgba(TIFF* tiff, const Level& level) {
  if (defaulted<std::uint16_t>(tiff, TIFFTAG_COMPRESSION) != COMPRESSION_JPEG ||
      defaulted<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC) != PHOTOMETRIC_YCBCR ||
      defaulted<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG ||
      defaulted<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL) != 3 ||
      defaulted<std::uint16_t>(tiff, TIFFTAG_ORIENTATION) != ORIENTATION_TOPLEFT)
    return false;
  // The size below depends on this mode: as RGB, subsampled chroma counts in full, so a 256 x 256
  // tile must give 196608 bytes.
  TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  return static_cast<std::uint64_t>(TIFFTileSize(tiff)) == level.tile_rows * level.tile_cols * 3;
}

}  // namespace

bool SampleLayout::operator==(const SampleLayout& other) const noexcept {
  return photometric == other.photometric && samples == other.samples && bits == other.bits &&
         format == other.format;
}

std::string SampleLayout::text() const {
  return "photometric " + std::to_string(photometric) + ", " + std::to_string(samples) +
         " samples of " + std::to_string(bits) + " bits, sample format " + std::to_string(format);
}

SampleLayout sample_layout(TIFF* tiff) {
  SampleLayout layout;
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric);
  TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samples);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &layout.bits);
  // Without the default, a level lacking the tag would differ from one that states unsigned
  // integers.
  if (!TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &layout.format)) layout.format = SAMPLEFORMAT_UINT;
  return layout;
}

LevelDecoding choose_decoding(TIFF* tiff, std::uint16_t key, const Level& level,
                              const ImageCoding& image) {
  LevelDecoding decoding;
  if (image.compression == COMPRESSION_JPEG)
    decoding.jpeg = jpeg_tiles(tiff, level, image.channels, image.bytes);
  decoding.bits = defaulted<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
  decoding.deflate = deflate_tiles(tiff);

  // Compression and photometric are the image's, but the bits are the level's own: under a YCbCr
  // image a 16-bit level gets rgba_refused.
  if (is_jpeg2000(image.compression)) {
    decoding.path = TilePath::jpeg2000;
  } else if (image.layout.photometric == PHOTOMETRIC_YCBCR) {
    // libtiff would narrow wider samples to 8 bits or refuse them.
    decoding.path = decoding.bits != 8          ? TilePath::rgba_refused
                    : jpeg_as_rgba(tiff, level) ? TilePath::jpeg_as_rgba
                                                : TilePath::rgba;
  } else {
    // Set for refused levels too, since the direct read compares this size before it looks at the
    // refusal.
    decoding.tile_size = TIFFTileSize(tiff);
    const SampleLayout stored = sample_layout(tiff);
    if (!(stored == image.layout)) {
      decoding.path = TilePath::direct_refused;
      decoding.refusal = "Level " + std::to_string(key) + " stores " + stored.text() +
                         ", unlike level 0 with " + image.layout.text();
    }
  }
  return decoding;
}

}  // namespace qv
