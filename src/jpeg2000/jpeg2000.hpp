// Decoding of bare JPEG 2000 code-streams (J2K) held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv {

// A rectangle of a code-stream's image, in pixels from its top-left corner:
// columns [x0, x1), rows [y0, y1).
struct Jpeg2000Area {
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;
  std::uint32_t x1 = 0;
  std::uint32_t y1 = 0;

  std::uint32_t width() const noexcept { return x1 - x0; }
  std::uint32_t height() const noexcept { return y1 - y0; }
  bool empty() const noexcept { return x1 <= x0 || y1 <= y0; }
};

// How the components are handed out.
enum class Jpeg2000Colour {
  AsStored,    // every component as decoded; all must have the image's size
  YCbCrToRgb,  // three 8-bit components Y, Cb, Cr (Cb and Cr possibly
               // subsampled), converted to 8-bit R, G, B
};

// What the caller expects of a code-stream. The header is checked against
// it before anything is decoded, so that a code-stream declaring a huge
// image costs no more than its header.
struct Jpeg2000Request {
  std::uint32_t width = 0;  // the image size the code-stream must declare
  std::uint32_t height = 0;
  std::uint32_t components = 0;                      // the component count it must have; 0: any
  std::uint32_t sample_bytes = 0;                    // the bytes per sample it must have; 0: any
  bool unsigned_samples = false;                     // whether every component must be unsigned
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // the most the samples may take
  Jpeg2000Area area;                                 // the part to decode; empty: the whole image
  Jpeg2000Colour colour = Jpeg2000Colour::AsStored;
  std::uint32_t threads = 1;  // threads of the decode, the calling one included
};

// Decoded samples of a part of the image.
struct Jpeg2000Pixels {
  // Pixel-interleaved: pixel by pixel of `area` in row order, components in
  // index order, each sample in `sample_bytes` bytes, least significant first.
  std::vector<std::uint8_t> samples;
  Jpeg2000Area area;  // the part decoded; contains the requested one
  std::uint32_t components = 0;
  std::uint32_t sample_bytes = 0;
};

// Decodes the code-stream of `size` bytes at `data` as `request` asks.
// Throws std::runtime_error when the stream cannot be decoded or does not
// meet the request.
Jpeg2000Pixels decode_jpeg2000(const std::uint8_t* data, std::size_t size,
                               const Jpeg2000Request& request);

}  // namespace qv
