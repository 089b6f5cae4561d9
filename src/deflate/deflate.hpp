// Whole zlib streams (RFC 1950) decoded into a buffer of exactly their size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::deflate {

// Decodes the zlib stream of `size` bytes at `data` into the `out_size`
// bytes at `out`. The stream must decode to exactly `out_size` bytes and
// end there with a matching Adler-32 checksum; bytes after its end are
// ignored. Returns null on success, else why not (the contents of `out` are
// then unspecified).
const char* inflate_exactly(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                            std::size_t out_size);

}  // namespace qv::deflate
