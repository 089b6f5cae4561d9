// Slide metadata: TIFF tags of directory 0, Aperio's description fields,
// microns per pixel and objective power, and Aperio's associated images.

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/byte_source.hpp"
#include "core/messages.hpp"
#include "tiff/tags.hpp"
#include "tiff/tiff_image.hpp"

namespace qv {
namespace {

// The most memory the RGBA raster of one associated image may take; real
// labels and macros take a few megabytes.
constexpr std::uint64_t max_associated_bytes = std::uint64_t{1} << 30;

constexpr std::string_view aperio_prefix = "Aperio";

const char* text_tag(TIFF* tiff, ttag_t id) {
  const char* value = nullptr;
  return TIFFGetField(tiff, id, &value) && value ? value : nullptr;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The shortest text that reads back as `value`.
template <class Number>
std::string shortest(Number value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// A positive finite number spelled as the whole of `text`, else NaN.
double positive(std::string_view text) {
  text = trim(text);
  double value = NAN;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(value) || value <= 0)
    return NAN;
  return value;
}

// A number as OpenSlide writes a TIFF tag's: 17 significant digits, trailing
// zeros dropped.
std::string seventeen_digits(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

bool read_at(const ByteSource& source, std::uint64_t offset, void* into, std::size_t size) {
  try {
    return source.read(offset, size, into) == size;
  } catch (const std::exception&) {
    return false;  // libtiff's float stands in
  }
}

std::uint64_t unsigned_at(const std::uint8_t* at, int bytes, bool big_endian) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i)
    value |= std::uint64_t{at[big_endian ? i : bytes - 1 - i]} << (8 * (bytes - 1 - i));
  return value;
}

// The entry of `tag` in the directory at `offset` as the file stores it:
// its type, count and value field (the value itself when it fits).
struct StoredEntry {
  std::uint64_t type = 0, count = 0;
  std::uint8_t field[8] = {};
  bool big_endian = false, big = false;
};

bool stored_entry(const ByteSource& source, TIFF* tiff, std::uint64_t offset, ttag_t tag,
                  StoredEntry& found) {
  found.big = TIFFIsBigTIFF(tiff) != 0;
  found.big_endian = TIFFIsBigEndian(tiff) != 0;
  const int count_bytes = found.big ? 8 : 2, entry_bytes = found.big ? 20 : 12;
  const int field_bytes = found.big ? 8 : 4;
  std::uint8_t head[8];
  if (!read_at(source, offset, head, static_cast<std::size_t>(count_bytes))) return false;
  const std::uint64_t entries =
      std::min<std::uint64_t>(unsigned_at(head, count_bytes, found.big_endian), 65535);
  std::vector<std::uint8_t> table(entries * static_cast<std::uint64_t>(entry_bytes));
  if (!read_at(source, offset + static_cast<std::uint64_t>(count_bytes), table.data(),
               table.size()))
    return false;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint8_t* entry = table.data() + i * static_cast<std::uint64_t>(entry_bytes);
    if (unsigned_at(entry, 2, found.big_endian) != tag) continue;
    found.type = unsigned_at(entry + 2, 2, found.big_endian);
    found.count = unsigned_at(entry + 4, field_bytes, found.big_endian);
    std::memcpy(found.field, entry + 4 + field_bytes, static_cast<std::size_t>(field_bytes));
    return true;
  }
  return false;
}

// The RATIONAL `tag` in double precision (libtiff hands it over as a float).
bool stored_rational(const ByteSource& source, TIFF* tiff, std::uint64_t offset, ttag_t tag,
                     double& value) {
  StoredEntry entry;
  if (!stored_entry(source, tiff, offset, tag, entry) || entry.type != TIFF_RATIONAL ||
      entry.count != 1)
    return false;
  std::uint8_t rational[8];
  if (entry.big) {
    std::memcpy(rational, entry.field, 8);
  } else if (!read_at(source, unsigned_at(entry.field, 4, entry.big_endian), rational, 8)) {
    return false;
  }
  const std::uint64_t numerator = unsigned_at(rational, 4, entry.big_endian);
  const std::uint64_t denominator = unsigned_at(rational + 4, 4, entry.big_endian);
  if (denominator == 0) return false;
  value = static_cast<double>(numerator) / static_cast<double>(denominator);
  return true;
}

// A SHORT `tag` that libtiff may have dropped for a value it does not know.
bool stored_short(const ByteSource& source, TIFF* tiff, std::uint64_t offset, ttag_t tag,
                  std::uint16_t& value) {
  StoredEntry entry;
  if (!stored_entry(source, tiff, offset, tag, entry) || entry.type != TIFF_SHORT ||
      entry.count != 1)
    return false;
  value = static_cast<std::uint16_t>(unsigned_at(entry.field, 2, entry.big_endian));
  return true;
}

// tiff.XResolution and tiff.YResolution as OpenSlide writes them: the stored
// rational in 17 digits, else libtiff's float.
std::string resolution_text(const ByteSource& source, TIFF* tiff, std::uint64_t offset, ttag_t tag,
                            float resolution) {
  double stored = 0;
  return seventeen_digits(stored_rational(source, tiff, offset, tag, stored)
                              ? stored
                              : static_cast<double>(resolution));
}

void set(Properties& properties, std::string key, std::string value) {
  for (auto& entry : properties)
    if (entry.first == key) {
      entry.second = std::move(value);  // a repeated key: the last one counts
      return;
    }
  properties.emplace_back(std::move(key), std::move(value));
}

// "Aperio Image Library v10.0.50\r\n46920x33014 [...] JPEG/RGB Q=30|AppMag = 20|MPP = 0.499":
// the text before the first '|' is a header; every later field is "key = value".
void add_aperio_fields(std::string_view description, Properties& properties) {
  std::size_t start = description.find('|');
  while (start != std::string_view::npos) {
    const std::size_t end = description.find('|', start + 1);
    const std::string_view field = description.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    const std::size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = trim(field.substr(0, equals));
      if (!key.empty())
        set(properties, "aperio." + std::string(key), std::string(trim(field.substr(equals + 1))));
    }
    start = end;
  }
}

const std::string* find(const Properties& properties, const std::string& key) {
  for (const auto& entry : properties)
    if (entry.first == key) return &entry.second;
  return nullptr;
}

bool is_aperio(const char* description) {
  return description &&
         std::string_view(description).substr(0, aperio_prefix.size()) == aperio_prefix;
}

// "label" or "macro" when a line of the description starts with that word.
std::string associated_name(const char* description) {
  if (!description) return "";
  std::string_view text(description);
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::string_view line = trim(text.substr(0, end));
    for (const char* name : {"label", "macro"}) {
      const std::size_t n = std::strlen(name);
      if (line.substr(0, n) == name && (line.size() == n || line[n] == ' ')) return name;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return "";
}

[[noreturn]] void associated_failed(const std::string& name, const std::string& reason) {
  throw std::runtime_error("Failed to read associated image '" + name + "': " + reason);
}

// The current directory as RGB, through libtiff's RGBA interface, which
// reads every layout a label or macro comes in (strips or tiles, any codec
// libtiff has, YCbCr, palette, grey).
AssociatedImage decode_rgb(TIFF* tiff, std::string name) {
  AssociatedImage image;
  image.name = std::move(name);
  std::uint32_t rows = 0, cols = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &cols);
  if (rows == 0 || cols == 0) associated_failed(image.name, "its size is 0");
  if (std::uint64_t{rows} * cols > max_associated_bytes / 4)
    associated_failed(image.name, "its " + std::to_string(rows) + " x " + std::to_string(cols) +
                                      " pixels take more than the " +
                                      std::to_string(max_associated_bytes) +
                                      " bytes an associated image may take");
  char refusal[1024] = "";
  if (!TIFFRGBAImageOK(tiff, refusal))
    associated_failed(image.name, *refusal ? refusal : "libtiff cannot read it as RGBA");
  std::vector<std::uint32_t> raster(std::uint64_t{rows} * cols);
  const TiffErrorScope errors;
  if (!TIFFReadRGBAImageOriented(tiff, cols, rows, raster.data(), ORIENTATION_TOPLEFT, 0) ||
      errors.failed())
    associated_failed(image.name, errors.reason());
  image.rows = rows;
  image.cols = cols;
  image.rgb.resize(raster.size() * 3);
  std::uint8_t* out = image.rgb.data();
  for (const std::uint32_t word : raster) {  // R, G, B, A from the low byte up
    *out++ = static_cast<std::uint8_t>(TIFFGetR(word));
    *out++ = static_cast<std::uint8_t>(TIFFGetG(word));
    *out++ = static_cast<std::uint8_t>(TIFFGetB(word));
  }
  return image;
}

}  // namespace

Properties TiffImage::properties() const {
  HandlePool::Lease lease = tiff.acquire();
  Handle& handle = *lease;
  if (!handle.select(0, offsets.at(0))) throw std::runtime_error(messages::select_directory_0);
  TIFF* file = handle.tiff.get();

  Properties result;
  const char* description = text_tag(file, TIFFTAG_IMAGEDESCRIPTION);
  const std::pair<const char*, ttag_t> texts[] = {
      {"tiff.ImageDescription", TIFFTAG_IMAGEDESCRIPTION},
      {"tiff.Software", TIFFTAG_SOFTWARE},
      {"tiff.DateTime", TIFFTAG_DATETIME},
      {"tiff.Make", TIFFTAG_MAKE},
      {"tiff.Model", TIFFTAG_MODEL},
      {"tiff.DocumentName", TIFFTAG_DOCUMENTNAME},
      {"tiff.Artist", TIFFTAG_ARTIST},
      {"tiff.HostComputer", TIFFTAG_HOSTCOMPUTER},
      {"tiff.Copyright", TIFFTAG_COPYRIGHT}};
  for (const auto& [key, id] : texts)
    if (const char* value = text_tag(file, id)) result.emplace_back(key, value);

  float x_resolution = 0, y_resolution = 0;
  std::uint16_t unit = 0;
  const bool has_x = TIFFGetField(file, TIFFTAG_XRESOLUTION, &x_resolution);
  const bool has_y = TIFFGetField(file, TIFFTAG_YRESOLUTION, &y_resolution);
  const bool has_unit = TIFFGetField(file, TIFFTAG_RESOLUTIONUNIT, &unit);
  const std::uint64_t directory = offsets.at(0);
  if (has_x)
    result.emplace_back("tiff.XResolution", resolution_text(tiff.source(), file, directory,
                                                            TIFFTAG_XRESOLUTION, x_resolution));
  if (has_y)
    result.emplace_back("tiff.YResolution", resolution_text(tiff.source(), file, directory,
                                                            TIFFTAG_YRESOLUTION, y_resolution));
  // Without the tag, the TIFF default (inches), as OpenSlide reports it;
  // the microns per pixel below still need the tag.
  std::uint16_t named = has_unit ? unit : RESUNIT_INCH;
  if (!has_unit && !stored_short(tiff.source(), file, directory, TIFFTAG_RESOLUTIONUNIT, named))
    named = RESUNIT_INCH;
  result.emplace_back("tiff.ResolutionUnit", named == RESUNIT_NONE         ? "none"
                                             : named == RESUNIT_INCH       ? "inch"
                                             : named == RESUNIT_CENTIMETER ? "centimeter"
                                                                           : "unknown");

  double mpp_x = NAN, mpp_y = NAN, power = NAN;
  if (is_aperio(description)) {
    add_aperio_fields(description, result);
    if (const std::string* mpp = find(result, "aperio.MPP")) mpp_x = mpp_y = positive(*mpp);
    if (const std::string* mag = find(result, "aperio.AppMag")) power = positive(*mag);
  }
  // Pixels per unit, where the file names a unit of length. Writers that
  // leave the unit out mostly leave a resolution of 1 with it, which
  // measures nothing, so the TIFF default of inches is not assumed.
  const double microns = has_unit && unit == RESUNIT_INCH         ? 25400.0
                         : has_unit && unit == RESUNIT_CENTIMETER ? 10000.0
                                                                  : NAN;
  const auto per_pixel = [&](bool has, float resolution) {
    const double mpp = microns / static_cast<double>(resolution);
    return has && resolution > 0 && std::isfinite(mpp) ? mpp : NAN;
  };
  if (std::isnan(mpp_x) && std::isnan(mpp_y)) {
    mpp_x = per_pixel(has_x, x_resolution);
    mpp_y = per_pixel(has_y, y_resolution);
  }
  if (!std::isnan(mpp_x)) result.emplace_back("quorvane.mpp-x", shortest(mpp_x));
  if (!std::isnan(mpp_y)) result.emplace_back("quorvane.mpp-y", shortest(mpp_y));
  if (!std::isnan(power)) result.emplace_back("quorvane.objective-power", shortest(power));
  return result;
}

bool TiffImage::icc_profile(std::string& profile) const {
  HandlePool::Lease lease = tiff.acquire();
  Handle& handle = *lease;
  if (!handle.select(0, offsets.at(0))) throw std::runtime_error(messages::select_directory_0);
  std::uint32_t count = 0;
  void* data = nullptr;
  if (TIFFGetField(handle.tiff.get(), TIFFTAG_ICCPROFILE, &count, &data) != 1 || !data || !count)
    return false;
  profile.assign(static_cast<const char*>(data), count);
  return true;
}

std::vector<AssociatedImage> TiffImage::associated() const { return find_associated(true); }

std::vector<AssociatedImage> TiffImage::associated_sizes() const { return find_associated(false); }

std::vector<AssociatedImage> TiffImage::find_associated(bool decode) const {
  HandlePool::Lease lease = tiff.acquire();
  Handle& handle = *lease;
  if (!handle.select(0, offsets.at(0))) throw std::runtime_error(messages::select_directory_0);
  if (!is_aperio(text_tag(handle.tiff.get(), TIFFTAG_IMAGEDESCRIPTION))) return {};

  std::vector<AssociatedImage> result;
  for (std::uint64_t i = 1; i < directories && i <= 0xffff; ++i) {
    if (levels.count(static_cast<std::uint16_t>(i))) continue;
    // A directory libtiff cannot select holds no picture we could name.
    if (!handle.select_directory(static_cast<tdir_t>(i))) continue;
    TIFF* file = handle.tiff.get();
    std::string name = associated_name(text_tag(file, TIFFTAG_IMAGEDESCRIPTION));
    if (name.empty() && i == 1 && !TIFFIsTiled(file)) name = "thumbnail";
    if (name.empty()) continue;
    bool seen = false;
    for (const auto& image : result) seen = seen || image.name == name;
    if (seen) continue;
    if (decode) {
      result.push_back(decode_rgb(file, std::move(name)));
    } else {
      AssociatedImage size;
      size.name = std::move(name);
      size.rows = tag<std::uint32_t>(file, TIFFTAG_IMAGELENGTH);
      size.cols = tag<std::uint32_t>(file, TIFFTAG_IMAGEWIDTH);
      result.push_back(std::move(size));
    }
  }
  return result;
}

}  // namespace qv
