// OpenJPEG input stream over a code-stream held in memory. Internal to the
// JPEG 2000 decoder; exposed so the unit tests can drive the callbacks.
#pragma once

#include <cstdint>

#include <openjpeg.h>

namespace qv {

// Read state of one decode. Borrows the caller's buffer; OpenJPEG gets it
// as user data but never owns it.
struct MemoryStream {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // 0 <= offset <= size
};

// Copies up to n bytes; (OPJ_SIZE_T)-1 once the end has been reached.
OPJ_SIZE_T memory_stream_read(void* destination, OPJ_SIZE_T n, void* user_data);

// Forward only: -1 for a negative n, otherwise the distance actually moved.
OPJ_OFF_T memory_stream_skip(OPJ_OFF_T n, void* user_data);

// Accepts positions 0 .. size - 1 and leaves offset alone for any other.
OPJ_BOOL memory_stream_seek(OPJ_OFF_T position, void* user_data);

// The MemoryStream belongs to the decode operation, so there is nothing to free.
void memory_stream_free(void* user_data);

}  // namespace qv
