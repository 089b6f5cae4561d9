// Opening a tiled TIFF: validation of directory 0 and discovery of levels.
#include "tiff/tiff_image.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tiff/directory_chain.hpp"
#include "tiff/jpeg2000_tile.hpp"

namespace qv {
namespace {

template <class T>
T tag(TIFF* tiff, ttag_t id) {
  T value = 0;
  TIFFGetField(tiff, id, &value);
  return value;
}

bool description_refused(const char* text) {
  for (const char* word : {"DICOM", "xml", "XML"})
    if (std::strstr(text, word)) return true;
  return false;
}

std::uint64_t channels_of(TIFF* tiff) {
  const auto photometric = tag<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC);
  const auto samples = tag<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL);
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
      if (samples != 1) throw std::runtime_error("Indexed color is not supported");
      return 1;
    case PHOTOMETRIC_RGB:
      if (samples != 3 && samples != 4)
        throw std::runtime_error("Unsupported sample count: " + std::to_string(samples));
      return samples;
    case PHOTOMETRIC_YCBCR:
      return 4;  // read as RGBA
    default:
      throw std::runtime_error("Unsupported color type");
  }
}

DType dtype_of(TIFF* tiff) {
  std::uint16_t format = 0;
  if (!TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format)) format = SAMPLEFORMAT_UINT;
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_IEEEFP)
    throw std::runtime_error("Unsupported data type");
  const auto bits = tag<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
  if (format == SAMPLEFORMAT_UINT && bits == 8) return std::uint8_t{0};
  if (format == SAMPLEFORMAT_UINT && bits == 16) return std::uint16_t{0};
  if (format == SAMPLEFORMAT_UINT && bits == 32) return std::uint32_t{0};
  if (format == SAMPLEFORMAT_IEEEFP && bits == 32) return 0.0f;
  throw std::runtime_error("Unsupported bitdepth " + std::to_string(bits));
}

// The level of the current directory; false when a size is 0.
bool level_of(TIFF* tiff, std::uint64_t channels, Level& level) {
  level.rows = tag<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH);
  level.cols = tag<std::uint32_t>(tiff, TIFFTAG_IMAGEWIDTH);
  level.tile_rows = tag<std::uint32_t>(tiff, TIFFTAG_TILELENGTH);
  level.tile_cols = tag<std::uint32_t>(tiff, TIFFTAG_TILEWIDTH);
  level.channels = level.tile_channels = channels;
  return level.rows && level.cols && level.tile_rows && level.tile_cols;
}

// Read-only, without memory-mapping the file ("m"), and with the tile
// offsets and byte counts of a directory loaded on demand ("O"), in chunks
// around the tiles read, instead of whole on every directory change: a level
// of millions of tiles would otherwise cost each handle its whole table.
constexpr const char* open_mode = "rmO";

// A transparency mask for another directory, as GDAL writes after each
// image level: NewSubfileType with the mask flag, or the photometric
// interpretation of masks.
bool is_mask(TIFF* tiff) {
  return (tag<std::uint32_t>(tiff, TIFFTAG_SUBFILETYPE) & FILETYPE_MASK) != 0 ||
         tag<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC) == PHOTOMETRIC_MASK;
}

// Keys are 16 bits wide: directories from this index on are no levels.
constexpr std::uint64_t keys = std::uint64_t{1} << 16;

// Adds the current directory as the level `key` when it is one: tiled, no
// mask, and no size of 0, which no later arithmetic could divide by.
void add_level(TIFF* tiff, std::uint64_t channels, std::uint16_t key, Directories& found) {
  Level level;
  if (!TIFFIsTiled(tiff) || is_mask(tiff) || !level_of(tiff, channels, level)) return;
  found.levels.emplace(key, level);
  found.offsets.emplace(key, TIFFCurrentDirOffset(tiff));
}

bool same(const Level& a, const Level& b) {
  return a.rows == b.rows && a.cols == b.cols && a.tile_rows == b.tile_rows &&
         a.tile_cols == b.tile_cols;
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
  layout.photometric = tag<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC);
  layout.samples = tag<std::uint16_t>(tiff, TIFFTAG_SAMPLESPERPIXEL);
  layout.bits = tag<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
  if (!TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &layout.format)) layout.format = SAMPLEFORMAT_UINT;
  return layout;
}

Directories read_levels(TIFF* handle, std::uint64_t channels) {
  Directories found;
  TIFFSetDirectory(handle, 0);
  found.count = count_directories(handle);  // refuses a chain cut short
  if (found.count == 0) throw std::runtime_error("Tiff have no levels");
  const std::uint64_t first = TIFFCurrentDirOffset(handle);
  std::vector<std::uint64_t> subifds;  // libtiff's list lives only as long as the directory
  {
    std::uint16_t count = 0;
    std::uint64_t* listed = nullptr;
    if (TIFFGetField(handle, TIFFTAG_SUBIFD, &count, &listed) && listed)
      subifds.assign(listed, listed + count);
  }

  const std::uint64_t keyed = std::min(found.count, keys);
  bool at_previous = true;  // directory i - 1 is current, so i is the next one
  for (std::uint64_t i = 0; i < keyed; ++i) {
    // Stepping to the next directory keeps the scan linear in the number of
    // directories; selecting by index walks the chain from the start.
    const auto index = static_cast<tdir_t>(i);
    const bool selected = i == 0        ? true
                          : at_previous ? TIFFReadDirectory(handle) != 0
                                        : TIFFSetDirectory(handle, index) != 0;
    // A directory libtiff cannot select is no level.
    at_previous = selected && TIFFCurrentDirectory(handle) == index;
    if (at_previous) add_level(handle, channels, static_cast<std::uint16_t>(i), found);
  }
  for (std::uint64_t j = 0; j < subifds.size() && found.count + j < keys; ++j)
    if (TIFFSetSubDirectory(handle, subifds[j]) && TIFFCurrentDirOffset(handle) == subifds[j])
      add_level(handle, channels, static_cast<std::uint16_t>(found.count + j), found);

  // By offset: after a SubIFD, libtiff may count directories from there.
  if (!TIFFSetSubDirectory(handle, first) || TIFFCurrentDirOffset(handle) != first)
    throw std::runtime_error("Failed to select the directory of level 0");
  if (!found.levels.count(0))
    throw std::runtime_error(is_mask(handle)
                                 ? "Invalid tiled directory 0: a transparency mask"
                                 : "Invalid tiled directory 0: an image or tile size is 0");
  return found;
}

TiffImage::TiffImage(const std::filesystem::path& file)
    : tiff(file, open_mode, Handle{open_tiff(file, open_mode), 0},
           [this](TIFF* handle) { verify(handle); }) {
  TIFF* handle = tiff.first().tiff.get();
  compression = tag<std::uint16_t>(handle, TIFFTAG_COMPRESSION);

  char* description = nullptr;
  if (TIFFGetFieldDefaulted(handle, TIFFTAG_IMAGEDESCRIPTION, &description) && description &&
      description_refused(description))
    throw std::runtime_error(std::string("Unsupported format: ") + description);
  if (!TIFFIsTiled(handle)) throw std::runtime_error("Tiff is not tiled");
  if (tag<std::uint16_t>(handle, TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG)
    throw std::runtime_error("Tiff is not contiguous");

  channels = channels_of(handle);
  // Whatever photometric interpretation such a file names, its tiles are
  // Y, Cb, Cr code-streams that decode to RGB.
  if (compression == compression_jpeg2000_ycbcr) channels = 3;
  Directories found = read_levels(handle, channels);
  levels = std::move(found.levels);
  offsets = std::move(found.offsets);
  directories = found.count;
  tiff.first().directory = 0;
  dtype = dtype_of(handle);
  layout = sample_layout(handle);
  tiff.check_unchanged();  // what was read above came from one state of the file
}

void TiffImage::verify(TIFF* handle) const {
  const Directories found = read_levels(handle, channels);
  bool matches = found.count == directories && found.offsets == offsets &&
                 found.levels.size() == levels.size();
  for (auto a = found.levels.begin(), b = levels.begin(); matches && a != found.levels.end();
       ++a, ++b)
    matches = a->first == b->first && same(a->second, b->second);
  if (!matches)
    throw std::runtime_error("The file has changed since it was opened: " +
                             std::string(TIFFFileName(handle)));
}

}  // namespace qv
