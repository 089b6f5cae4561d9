// The messages the module has always raised, which callers match on: keep
// each text verbatim. Messages that name a tile, a level or a reason are
// written where they are raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::messages {

// Opening
inline constexpr const char* unsupported_extension = "Unsupported extension";
inline constexpr const char* failed_to_open = "Failed to open: ";          // + the path
inline constexpr const char* unsupported_format = "Unsupported format: ";  // + the description
inline constexpr const char* not_tiled = "Tiff is not tiled";
inline constexpr const char* not_contiguous = "Tiff is not contiguous";
inline constexpr const char* no_levels = "Tiff have no levels";
inline constexpr const char* indexed_color = "Indexed color is not supported";
inline constexpr const char* sample_count = "Unsupported sample count: ";  // + the count
inline constexpr const char* color_type = "Unsupported color type";
inline constexpr const char* data_type = "Unsupported data type";
inline constexpr const char* bit_depth = "Unsupported bitdepth ";  // + the bits

// The file
inline constexpr const char* file_changed = "The file has changed since it was opened: ";  // + path
inline constexpr const char* select_directory_0 = "Failed to select directory 0";
inline constexpr const char* select_level = "Failed to select the directory of level ";  // + key

// Reading
// "Failed to read tile (y=Y, x=X) of level L", then ": " + the reason.
inline std::string tile_failed(std::uint64_t y, std::uint64_t x, std::uint64_t level) {
  return "Failed to read tile (y=" + std::to_string(y) + ", x=" + std::to_string(x) +
         ") of level " + std::to_string(level);
}
// NumPy's own message for a result whose size in bytes overflows.
inline constexpr const char* array_too_big =
    "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.";
// A level index past the image's `count` levels, either way.
template <class Index>
std::string level_out_of_range(Index index, std::size_t count) {
  return "level " + std::to_string(index) + " is out of range: the image has " +
         std::to_string(count) + " levels";
}
inline constexpr const char* steps_differ = "Y and X steps must be equal";
inline constexpr const char* no_such_key = "invalid map<K, T> key";
inline constexpr const char* vector_too_long = "vector<T> too long";  // a raw tile unread
inline constexpr const char* bad_variant = "bad variant access";
inline constexpr const char* container_mismatch = "Size of container doesn't match shape";
inline constexpr const char* stream_not_created = "stream is not created";

}  // namespace qv::messages
