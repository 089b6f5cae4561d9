// Opening a tiled TIFF: validation of directory 0 and discovery of levels.
#include "tiff/tiff_image.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tiff/directory_chain.hpp"
#include "tiff/jpeg2000_tile.hpp"
#include "remote/open_source.hpp"
#include "core/messages.hpp"
#include "jpeg/jpeg.hpp"
#include "tiff/tags.hpp"

namespace qv {
namespace {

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
      if (samples != 1) throw std::runtime_error(messages::indexed_color);
      return 1;
    case PHOTOMETRIC_RGB:
      if (samples != 3 && samples != 4)
        throw std::runtime_error(messages::sample_count + std::to_string(samples));
      return samples;
    case PHOTOMETRIC_YCBCR:
      return 4;  // read as RGBA
    default:
      throw std::runtime_error(messages::color_type);
  }
}

DType dtype_of(TIFF* tiff) {
  std::uint16_t format = 0;
  if (!TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format)) format = SAMPLEFORMAT_UINT;
  if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_IEEEFP)
    throw std::runtime_error(messages::data_type);
  const auto bits = tag<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE);
  if (format == SAMPLEFORMAT_UINT && bits == 8) return std::uint8_t{0};
  if (format == SAMPLEFORMAT_UINT && bits == 16) return std::uint16_t{0};
  if (format == SAMPLEFORMAT_UINT && bits == 32) return std::uint32_t{0};
  if (format == SAMPLEFORMAT_IEEEFP && bits == 32) return 0.0f;
  throw std::runtime_error(messages::bit_depth + std::to_string(bits));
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

// libjpeg's warnings that libtiff passes on, and libtiff's own about JPEG
// frames, that mean the tile's pixels are not the image's (jpeg/jpeg.hpp).
const WarningCheck jpeg_warnings = &jpeg::fails_libtiff_read;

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

Directories read_levels(TIFF* handle, std::uint64_t channels) {
  Directories found;
  TIFFSetDirectory(handle, 0);
  found.count = count_directories(handle);  // refuses a chain cut short
  if (found.count == 0) throw std::runtime_error(messages::no_levels);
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
    throw std::runtime_error(messages::select_level + std::string("0"));
  if (!found.levels.count(0))
    throw std::runtime_error(is_mask(handle)
                                 ? "Invalid tiled directory 0: a transparency mask"
                                 : "Invalid tiled directory 0: an image or tile size is 0");
  return found;
}

std::string detect_format(const std::string& path) {
  const auto& known = TiffImage::extensions;
  const std::string extension = registry_extension(path);
  if (path.find('\0') != std::string::npos ||
      std::find(known.begin(), known.end(), extension) == known.end())
    return "";
  try {
    // the header and directory 0
    const TiffPtr tiff = open_tiff(open_source(path), open_mode);
    TIFF* handle = tiff.get();
    char* description = nullptr;
    TIFFGetFieldDefaulted(handle, TIFFTAG_IMAGEDESCRIPTION, &description);
    // The refusals of the constructor that directory 0 alone shows.
    if ((description && description_refused(description)) || !TIFFIsTiled(handle) ||
        tag<std::uint16_t>(handle, TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG)
      return "";
    channels_of(handle);
    dtype_of(handle);
    return description && std::strncmp(description, "Aperio", 6) == 0 ? "aperio" : "generic-tiff";
  } catch (const std::exception&) {
    return "";  // missing, not a regular file, not a TIFF, or refused above
  }
}

TiffImage::TiffImage(const std::filesystem::path& file) : TiffImage(open_source(file.string())) {}

TiffImage::TiffImage(std::shared_ptr<const ByteSource> source)
    : tiff(std::move(source), open_mode, &jpeg_warnings, [this](TIFF* handle) { verify(handle); }) {
  TIFF* handle = tiff.first().tiff.get();
  compression = tag<std::uint16_t>(handle, TIFFTAG_COMPRESSION);

  char* description = nullptr;
  if (TIFFGetFieldDefaulted(handle, TIFFTAG_IMAGEDESCRIPTION, &description) && description &&
      description_refused(description))
    throw std::runtime_error(messages::unsupported_format + std::string(description));
  if (!TIFFIsTiled(handle)) throw std::runtime_error(messages::not_tiled);
  if (tag<std::uint16_t>(handle, TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG)
    throw std::runtime_error(messages::not_contiguous);

  channels = channels_of(handle);
  // Whatever photometric interpretation such a file names, its tiles are
  // Y, Cb, Cr code-streams that decode to RGB.
  if (compression == compression_jpeg2000_ycbcr) channels = 3;
  alpha_added =
      channels == 4 && tag<std::uint16_t>(handle, TIFFTAG_PHOTOMETRIC) == PHOTOMETRIC_YCBCR;
  Directories found = read_levels(handle, channels);
  levels = std::move(found.levels);
  offsets = std::move(found.offsets);
  directories = found.count;
  tiff.first().directory = 0;
  dtype = dtype_of(handle);
  layout = sample_layout(handle);
  choose_decodings();
  tiff.check_unchanged();  // what was read above came from one state of the file
}

bool TiffImage::stamp(FileStamp& stamp) const {
  const SourceIdentity& identity = tiff.identity();
  stamp.size = identity.size;
  stamp.mtime_nanoseconds = identity.mtime_seconds * 1000000000 + identity.mtime_nanoseconds;
  if (!identity.version.empty()) {  // a remote object: its version, hashed (FNV-1a)
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : identity.version) hash = (hash ^ c) * 1099511628211ull;
    stamp.mtime_nanoseconds = static_cast<std::int64_t>(hash >> 1);
  }
  return true;
}

void TiffImage::choose_decodings() {
  ImageCoding coding;
  coding.compression = compression;
  coding.layout = layout;
  coding.channels = channels;
  coding.bytes = std::holds_alternative<std::uint8_t>(dtype);
  Handle& handle = tiff.first();
  for (const auto& [key, level] : levels) {
    // A directory that cannot be selected now fails its reads as it did.
    if (handle.select(key, offsets.at(key)))
      decodings.emplace(key, choose_decoding(handle.tiff.get(), key, level, coding));
  }
  // Choosing may have changed the directory's state (the JPEG colour mode):
  // read directory 0 afresh.
  handle.directory = -1;
  if (!handle.select(0, offsets.at(0)))
    throw std::runtime_error(messages::select_level + std::string("0"));
}

TiffImage::~TiffImage() {
  try {
    TileCache::instance().erase_image(cache_id_);
  } catch (...) {
    // No cache (a malformed bound): nothing of this image is in it.
  }
}

namespace {

// A thread's handle during a read.
struct TiffReader final : TileReader {
  explicit TiffReader(HandlePool::Lease leased) noexcept : lease(std::move(leased)) {}
  HandlePool::Lease lease;
};

Handle& handle_of(TileReader& reader) { return *static_cast<TiffReader&>(reader).lease; }

}  // namespace

std::unique_ptr<TileReader> TiffImage::reader(bool wait) const {
  // The read checks the file's identity itself, once, after its last tile.
  if (wait) return std::make_unique<TiffReader>(tiff.acquire(false));
  try {
    std::optional<HandlePool::Lease> lease = tiff.try_acquire(false);
    if (lease) return std::make_unique<TiffReader>(std::move(*lease));
  } catch (const std::exception&) {
    // refused: the caller's own checks name the change
  }
  return nullptr;
}

void TiffImage::decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                            TileBuffer<std::uint8_t>& buffer) const {
  decode(handle_of(reader), tile, need, buffer);
}
void TiffImage::decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                            TileBuffer<std::uint16_t>& buffer) const {
  decode(handle_of(reader), tile, need, buffer);
}
void TiffImage::decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                            TileBuffer<std::uint32_t>& buffer) const {
  decode(handle_of(reader), tile, need, buffer);
}
void TiffImage::decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                            TileBuffer<float>& buffer) const {
  decode(handle_of(reader), tile, need, buffer);
}

bool TiffImage::decode_tile_into(TileReader& reader, const TileAt& tile, std::uint8_t* first,
                                 std::uint64_t stride, std::uint64_t channels) const {
  return decode_into(handle_of(reader), tile, first, stride, channels);
}
bool TiffImage::decode_tile_into(TileReader& reader, const TileAt& tile, std::uint16_t* first,
                                 std::uint64_t stride, std::uint64_t channels) const {
  return decode_into(handle_of(reader), tile, first, stride, channels);
}
bool TiffImage::decode_tile_into(TileReader& reader, const TileAt& tile, std::uint32_t* first,
                                 std::uint64_t stride, std::uint64_t channels) const {
  return decode_into(handle_of(reader), tile, first, stride, channels);
}
bool TiffImage::decode_tile_into(TileReader& reader, const TileAt& tile, float* first,
                                 std::uint64_t stride, std::uint64_t channels) const {
  return decode_into(handle_of(reader), tile, first, stride, channels);
}

bool TiffImage::fetches_ahead() const noexcept { return tiff.source().remote(); }

std::shared_ptr<Prefetch> TiffImage::prefetch(TileReader& reader,
                                              const std::vector<TileAt>& tiles) const {
  Handle& handle = handle_of(reader);
  TIFF* file = handle.tiff.get();
  std::vector<ByteRange> ranges;
  ranges.reserve(tiles.size());
  for (const TileAt& tile : tiles) {
    const auto offset = offsets.find(tile.level);
    if (offset == offsets.end() || !handle.select(tile.level, offset->second)) continue;
    const std::uint32_t index = TIFFComputeTile(file, static_cast<std::uint32_t>(tile.x),
                                                static_cast<std::uint32_t>(tile.y), 0, 0);
    if (index >= TIFFNumberOfTiles(file)) continue;
    // A tile whose entries fail to load is left to its read, which names
    // the failure: the next select reads the directory afresh, since libtiff
    // gives the entries it failed to load as 0 from then on.
    int count_failed = 0, offset_failed = 0;
    const std::uint64_t count = TIFFGetStrileByteCountWithErr(file, index, &count_failed);
    const std::uint64_t at =
        count_failed ? 0 : TIFFGetStrileOffsetWithErr(file, index, &offset_failed);
    if (count_failed || offset_failed) {
      handle.directory = -1;
      continue;
    }
    if (count > 0) ranges.push_back({at, count});
  }
  return tiff.source().prefetch(std::move(ranges));
}

void TiffImage::verify(TIFF* handle) const {
  const Directories found = read_levels(handle, channels);
  bool matches = found.count == directories && found.offsets == offsets &&
                 found.levels.size() == levels.size();
  for (auto a = found.levels.begin(), b = levels.begin(); matches && a != found.levels.end();
       ++a, ++b)
    matches = a->first == b->first && same(a->second, b->second);
  if (!matches)
    throw std::runtime_error(messages::file_changed + std::string(TIFFFileName(handle)));
}

}  // namespace qv
