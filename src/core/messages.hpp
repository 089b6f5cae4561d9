// The messages the module has always raised, which callers match on: keep
// each text verbatim. Messages that name a tile, a level or a reason are
// written where they are raised.
#pragma once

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

// Reading
inline constexpr const char* steps_differ = "Y and X steps must be equal";
inline constexpr const char* no_such_key = "invalid map<K, T> key";
inline constexpr const char* vector_too_long = "vector<T> too long";  // a raw tile unread
inline constexpr const char* bad_variant = "bad variant access";
inline constexpr const char* container_mismatch = "Size of container doesn't match shape";
inline constexpr const char* stream_not_created = "stream is not created";
inline constexpr const char* file_changed = "The file has changed since it was opened: ";  // + path

}  // namespace qv::messages
