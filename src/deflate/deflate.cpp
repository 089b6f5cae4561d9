#include "deflate/deflate.hpp"

#include <memory>
#include <new>

#include <libdeflate.h>

namespace qv::deflate {
namespace {

struct Freer {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: it holds only its working tables.
libdeflate_decompressor& decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, Freer> own(libdeflate_alloc_decompressor());
  if (!own) throw std::bad_alloc();
  return *own;
}

}  // namespace

const char* inflate_exactly(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                            std::size_t out_size) {
  // Without a place for the actual size, libdeflate insists on out_size.
  switch (libdeflate_zlib_decompress(&decompressor(), data, size, out, out_size, nullptr)) {
    case LIBDEFLATE_SUCCESS:
      return nullptr;
    case LIBDEFLATE_SHORT_OUTPUT:
      return "its deflate stream ends before the end of the tile";
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return "its deflate stream goes on past the end of the tile";
    default:
      return "its deflate stream is damaged or fails its checksum";
  }
}

}  // namespace qv::deflate
