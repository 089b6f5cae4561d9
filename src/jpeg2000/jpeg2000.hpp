// Decoding of bare JPEG 2000 code-streams (J2K) held in memory.
#pragma once

#include <cstdint>
#include <vector>

namespace qv {

// Decodes one J2K code-stream into pixel-interleaved samples: pixel by pixel
// in row order, components in index order, each sample in
// ceil(precision / 8) bytes, least significant first.
// Throws std::runtime_error when the stream cannot be decoded.
std::vector<std::uint8_t> decode_jpeg2000(const std::vector<std::uint8_t>& codestream);

}  // namespace qv
