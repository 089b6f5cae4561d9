// The abstract image, its pyramid levels and the registry of backends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/messages.hpp"

// The one name of pybind11's in the image model: the result of _Image::read,
// which src/python defines. Nothing here includes pybind11 or Python.h, so
// the read path, the backends and their C++ tests build without Python.
namespace pybind11 {
class buffer;
}  // namespace pybind11

namespace qv {

// One pyramid level, in pixels of that level.
struct Level {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::uint64_t channels = 0;
  std::uint64_t tile_rows = 0;
  std::uint64_t tile_cols = 0;
  std::uint64_t tile_channels = 0;
};

// Key: index of the TIFF directory that holds the level. Key 0 is full
// resolution and always present in a constructed image.
using LevelMap = std::map<std::uint16_t, Level>;

// A type tag: only the alternative held matters.
using DType = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, float>;

// A rectangle of one level; ends are exclusive.
struct Region {
  std::uint64_t y0 = 0;
  std::uint64_t x0 = 0;
  std::uint64_t y1 = 0;
  std::uint64_t x1 = 0;
  std::uint16_t level = 0;
};

// Thrown when a DType holds no alternative.
struct BadVariantAccess : std::bad_variant_access {
  const char* what() const noexcept override { return messages::bad_variant; }
};

// std::visit on a DType that reports an empty variant with our message.
template <class Visitor>
decltype(auto) visit_dtype(Visitor&& visitor, const DType& dtype) {
  if (dtype.valueless_by_exception()) throw BadVariantAccess();
  return std::visit(std::forward<Visitor>(visitor), dtype);
}

// Exact-key lookup that fails with the map's own message.
const Level& level_at(const LevelMap& levels, std::uint16_t key);

// The extension of a path as a platform with drive letters and alternate
// data streams sees it: "" when there is none. Both '/' and '\\' separate.
std::string extension_of(const std::string& path);

// Whether `name` is a URL that a remote byte source reads: it begins with
// http://, https:// or s3:// (the scheme in any case). Any other name,
// one that merely contains "://" included, is a local path.
bool is_url(const std::string& name);

// The extension the registry matches for `name`: that of the path of a URL
// (the part before any '?' or '#'), else that of the local path.
std::string registry_extension(const std::string& name);

template <class Base>
class Factory {
 public:
  using Creator = std::unique_ptr<Base> (*)(const std::filesystem::path&);

  // Never destroyed: a thread may still be opening an image while the
  // process exits.
  static std::unordered_map<std::string, Creator>& registry() {
    static auto* const instance = new std::unordered_map<std::string, Creator>;
    return *instance;
  }

  // The backend registered for the path's extension, constructed on `path`.
  // A NUL byte would end the path the system opens before the end the
  // extension is read from: refused first, as Python's open() refuses it.
  static std::unique_ptr<Base> make(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
    const std::filesystem::path native(path);
    const auto found = registry().find(registry_extension(path));
    if (found == registry().end()) throw std::runtime_error(messages::unsupported_extension);
    return found->second(native);
  }

  template <class T>
  class Register;
};

// A picture stored beside the pyramid (a thumbnail, a label, a macro
// photograph), decoded to 8-bit RGB.
struct AssociatedImage {
  std::string name;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  std::vector<std::uint8_t> rgb;  // rows x cols x 3
};

// The state of a file when an image opened it: what tells it, in another
// process, from a file put in its place or rewritten since.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_nanoseconds = 0;  // since the epoch
};

// The name of the format of the file at `path` as OpenSlide's detect_format
// gives it ("aperio", "generic-tiff") where Image(path) would open it as far
// as its header and first directory tell, else "" (tiff/tiff_image.cpp).
// Reads nothing more; touches no Python object.
std::string detect_format(const std::string& path);

// Named text properties of a slide, in a fixed order.
using Properties = std::vector<std::pair<std::string, std::string>>;

class _Image : public Factory<_Image> {
 public:
  DType dtype{};
  std::uint64_t channels = 0;
  // The fourth of 4 channels is an alpha of 255 that the decoding adds (YCbCr
  // read as RGBA), no sample of the file.
  bool alpha_added = false;
  LevelMap levels;
  std::string path;  // as the caller named the file; set by whoever calls make

  _Image() = default;
  _Image(const _Image&) = delete;
  _Image& operator=(const _Image&) = delete;
  virtual ~_Image() = default;

  // A new array (rows, cols, channels) with the pixels of `region`.
  virtual pybind11::buffer read(const Region& region) const = 0;

  // Down-sampling factor of `level` against level 0, from rows alone.
  std::uint64_t scale(const Level& level) const noexcept;
  // The first level in key order whose scale reaches `step`, else the last.
  std::pair<std::uint16_t, std::uint64_t> level_for_step(std::uint64_t step) const;
  std::vector<std::uint64_t> scales() const noexcept;

  // The slide's metadata and associated images, read from the file on each
  // call. Both touch no Python object: call them without the interpreter
  // lock. A backend without either returns nothing.
  virtual Properties properties() const { return {}; }
  // The ICC profile of the full-resolution level into `profile`; false when
  // the file has none.
  virtual bool icc_profile(std::string& profile) const {
    (void)profile;
    return false;
  }
  virtual std::vector<AssociatedImage> associated() const { return {}; }
  // The same names and sizes, nothing decoded.
  virtual std::vector<AssociatedImage> associated_sizes() const { return {}; }
  // Called by close(): a remote source ends its transfers in flight, and the
  // reads still running fail; a local file lets them finish.
  virtual void stop_reads() const noexcept {}
  // The file's state when it was opened; false for a backend without a file.
  virtual bool stamp(FileStamp& stamp) const {
    (void)stamp;
    return false;
  }
};

template <>
template <class T>
class Factory<_Image>::Register : public _Image {
 public:
  static std::unique_ptr<_Image> create(const std::filesystem::path& path) {
    return std::make_unique<T>(path);
  }
  static bool registered;

 protected:
  // Naming the flag here instantiates it, and with it the registration.
  Register() { (void)registered; }
};

template <>
template <class T>
bool Factory<_Image>::Register<T>::registered = [] {
  for (const auto& extension : T::extensions) registry()[extension] = &create;
  return true;
}();

// A registered backend T; its read is the typed NumPy read of the read
// path, dispatched on the sample type. That read meets the interpreter, so
// it is defined in src/python (python/image_read.cpp) and instantiated there
// for each backend; programs without an interpreter link
// python/no_interpreter.cpp in its place.
template <class T>
class Image : public Factory<_Image>::Register<T> {
 public:
  pybind11::buffer read(const Region& region) const override;
};

}  // namespace qv
