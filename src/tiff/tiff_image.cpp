// Opening a tiled TIFF: validation of directory 0 and discovery of levels.
#include "tiff/tiff_image.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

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

// The level of the current directory; false when a size is 0, which no
// later arithmetic could divide by.
bool level_of(TIFF* tiff, std::uint64_t channels, Level& level) {
  level.rows = tag<std::uint32_t>(tiff, TIFFTAG_IMAGELENGTH);
  level.cols = tag<std::uint32_t>(tiff, TIFFTAG_IMAGEWIDTH);
  level.tile_rows = tag<std::uint32_t>(tiff, TIFFTAG_TILELENGTH);
  level.tile_cols = tag<std::uint32_t>(tiff, TIFFTAG_TILEWIDTH);
  level.channels = level.tile_channels = channels;
  return level.rows && level.cols && level.tile_rows && level.tile_cols;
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

LevelMap read_levels(TIFF* handle, std::uint64_t channels, std::uint16_t& directories) {
  TIFFSetDirectory(handle, 0);
  directories = static_cast<std::uint16_t>(TIFFNumberOfDirectories(handle));
  if (directories == 0) throw std::runtime_error("Tiff have no levels");
  LevelMap levels;
  bool at_previous = true;  // directory i - 1 is current, so i is the next one
  for (std::uint16_t i = 0; i < directories; ++i) {
    // Stepping to the next directory keeps the scan linear in the number of
    // directories; selecting by index walks the chain from the start.
    const bool selected = i == 0 ? true
                          : at_previous ? TIFFReadDirectory(handle) != 0
                                        : TIFFSetDirectory(handle, i) != 0;
    at_previous = selected && TIFFCurrentDirectory(handle) == i;
    // A directory libtiff cannot select, or a tiled one with a size of 0,
    // is no level.
    if (!at_previous || !TIFFIsTiled(handle)) continue;
    Level level;
    if (level_of(handle, channels, level)) levels.emplace(i, level);
  }
  TIFFSetDirectory(handle, 0);
  if (!levels.count(0))
    throw std::runtime_error("Invalid tiled directory 0: an image or tile size is 0");
  return levels;
}

TiffImage::TiffImage(const std::filesystem::path& path)
    : tiff(path, "rm", Handle{open_tiff(path, "rm"), 0},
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
  levels = read_levels(handle, channels, directories);
  tiff.first().directory = 0;
  dtype = dtype_of(handle);
  layout = sample_layout(handle);
  tiff.check_unchanged();  // what was read above came from one state of the file
}

void TiffImage::verify(TIFF* handle) const {
  std::uint16_t count = 0;
  const LevelMap found = read_levels(handle, channels, count);
  bool matches = count == directories && found.size() == levels.size();
  for (auto a = found.begin(), b = levels.begin(); matches && a != found.end(); ++a, ++b)
    matches = a->first == b->first && same(a->second, b->second);
  if (!matches)
    throw std::runtime_error("The file has changed since it was opened: " +
                             std::string(TIFFFileName(handle)));
}

}  // namespace qv
