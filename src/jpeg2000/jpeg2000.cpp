#include "jpeg2000/jpeg2000.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openjpeg.h>

#include "core/messages.hpp"
#include "jpeg2000/memory_stream.hpp"

namespace qv {

// --- memory stream callbacks -------------------------------------------------

OPJ_SIZE_T memory_stream_read(void* destination, OPJ_SIZE_T n, void* user_data) {
  auto& source = *static_cast<MemoryStream*>(user_data);
  if (source.offset >= source.size) return static_cast<OPJ_SIZE_T>(-1);
  const std::uint64_t count = std::min<std::uint64_t>(n, source.size - source.offset);
  if (count != 0) std::memcpy(destination, source.data + source.offset, count);
  source.offset += count;
  return static_cast<OPJ_SIZE_T>(count);
}

OPJ_OFF_T memory_stream_skip(OPJ_OFF_T n, void* user_data) {
  auto& source = *static_cast<MemoryStream*>(user_data);
  if (n < 0) return -1;
  const std::uint64_t step =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(n), source.size - source.offset);
  source.offset += step;
  return static_cast<OPJ_OFF_T>(step);
}

OPJ_BOOL memory_stream_seek(OPJ_OFF_T position, void* user_data) {
  auto& source = *static_cast<MemoryStream*>(user_data);
  // Compared as "position >= size" so that an empty buffer accepts no position.
  if (position < 0 || static_cast<std::uint64_t>(position) >= source.size) return OPJ_FALSE;
  source.offset = static_cast<std::uint64_t>(position);
  return OPJ_TRUE;
}

void memory_stream_free(void*) {}

namespace {

// --- owners of OpenJPEG objects ----------------------------------------------

template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* object) const noexcept { Release(object); }
};
using StreamOwner = std::unique_ptr<opj_stream_t, Releaser<opj_stream_t, opj_stream_destroy>>;
using CodecOwner = std::unique_ptr<opj_codec_t, Releaser<opj_codec_t, opj_destroy_codec>>;
using ImageOwner = std::unique_ptr<opj_image_t, Releaser<opj_image_t, opj_image_destroy>>;

void discard_message(const char*, void*) {}

// OpenJPEG's error messages of one decode, joined, for the failure that
// follows them. OpenJPEG's worker threads report under its own lock.
constexpr std::size_t max_reason = 1000;

void record_message(const char* message, void* reason_text) {
  auto& reason = *static_cast<std::string*>(reason_text);
  std::string_view line(message ? message : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty() || reason.size() >= max_reason) return;
  try {
    if (!reason.empty()) reason += "; ";
    reason.append(line.substr(0, max_reason - std::min(reason.size(), max_reason)));
  } catch (...) {
    // the failure is raised without the reason
  }
}

// `what`, which callers match on, then OpenJPEG's reason where it gave one.
[[noreturn]] void fail(const char* what, const std::string& reason) {
  throw std::runtime_error(reason.empty() ? std::string(what) : what + (": " + reason));
}

StreamOwner open_stream(MemoryStream& source) {
  StreamOwner stream(opj_stream_default_create(OPJ_TRUE));
  if (!stream) throw std::runtime_error(messages::stream_not_created);
  opj_stream_set_read_function(stream.get(), memory_stream_read);
  opj_stream_set_seek_function(stream.get(), memory_stream_seek);
  opj_stream_set_skip_function(stream.get(), memory_stream_skip);
  opj_stream_set_user_data(stream.get(), &source, memory_stream_free);
  opj_stream_set_user_data_length(stream.get(), source.size);
  return stream;
}

CodecOwner open_codec(std::uint32_t threads, std::string& reason) {
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  CodecOwner codec(opj_create_decompress(OPJ_CODEC_J2K));
  if (!codec) throw std::runtime_error("JPEG 2000 codec is not created");
  opj_set_info_handler(codec.get(), discard_message, nullptr);
  opj_set_warning_handler(codec.get(), discard_message, nullptr);
  opj_set_error_handler(codec.get(), record_message, &reason);
  if (!opj_setup_decoder(codec.get(), &parameters)) {
    throw std::runtime_error("JPEG 2000 decoder could not be set up");
  }
  // OpenJPEG counts worker threads besides the calling one; 0 also
  // overrides any default it takes from its environment. Not checked:
  // without worker threads OpenJPEG decodes on this thread.
  opj_codec_set_threads(codec.get(), static_cast<int>(threads > 1 ? threads : 0));
  return codec;
}

ImageOwner read_header(opj_stream_t* stream, opj_codec_t* codec, const std::string& reason) {
  opj_image_t* header = nullptr;
  const OPJ_BOOL read = opj_read_header(stream, codec, &header);
  ImageOwner image(header);  // owned even when the read failed half way
  if (!read || !image || (image->numcomps != 0 && !image->comps)) {
    fail("JPEG 2000 header could not be read", reason);
  }
  return image;
}

// --- checks on the header --------------------------------------------------------

// The module's message for a code-stream whose size or components do not
// fit its tile.
using messages::container_mismatch;

std::string extent(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

std::string extent(const opj_image_comp_t& component) {
  return std::to_string(component.w) + "x" + std::to_string(component.h);
}

// --- checks on the raw main header ----------------------------------------------

std::uint32_t big_endian(const std::uint8_t* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// OpenJPEG sets up every tile of the grid while it reads the main header,
// and walks every packet while it decodes: a code-stream of a few bytes can
// declare millions of either. Both are refused from the bytes before
// OpenJPEG sees them: the image must have the tile's size, and each tile
// takes at least the 14 bytes of its SOT and SOD markers, each packet (one
// per layer, resolution and component at least) at least one byte.
// Code-streams that do not start with SOC and SIZ are left to OpenJPEG.
void check_main_header(const std::uint8_t* data, std::size_t size, const Jpeg2000Request& request) {
  if (size < 4 + 38 || big_endian(data, 2) != 0xff4f || big_endian(data + 2, 2) != 0xff51) return;
  const std::uint8_t* siz = data + 6;  // after the marker and its length
  const std::uint32_t x1 = big_endian(siz + 2, 4), y1 = big_endian(siz + 6, 4);
  const std::uint32_t x0 = big_endian(siz + 10, 4), y0 = big_endian(siz + 14, 4);
  const std::uint32_t tile_w = big_endian(siz + 18, 4), tile_h = big_endian(siz + 22, 4);
  const std::uint32_t grid_x = big_endian(siz + 26, 4), grid_y = big_endian(siz + 30, 4);
  const std::uint32_t components = big_endian(siz + 34, 2);
  const std::uint64_t width = std::uint64_t{x1} - std::min(x0, x1);
  const std::uint64_t height = std::uint64_t{y1} - std::min(y0, y1);
  if (x1 < x0 || y1 < y0 || width != request.width || height != request.height)
    throw std::runtime_error(container_mismatch);
  if (tile_w == 0 || tile_h == 0 || grid_x > x1 || grid_y > y1) return;
  const std::uint64_t tiles = (std::uint64_t{x1} - grid_x + tile_w - 1) / tile_w *
                              ((std::uint64_t{y1} - grid_y + tile_h - 1) / tile_h);
  if (tiles * 14 > size)
    throw std::runtime_error("JPEG 2000 tile of " + extent(width, height) +
                             " pixels is divided into " + std::to_string(tiles) + " tiles of " +
                             extent(tile_w, tile_h) + " pixels, more than its " +
                             std::to_string(size) + " bytes can hold");
  // The main header's markers up to the first SOT: the COD segment gives
  // the layers and decomposition levels of every tile without its own.
  std::size_t at = 4 + big_endian(data + 4, 2);
  while (at + 4 <= size) {
    const std::uint32_t marker = big_endian(data + at, 2);
    const std::uint32_t length = big_endian(data + at + 2, 2);
    if (marker == 0xff90 || (marker >> 8) != 0xff || length < 2) return;
    if (marker == 0xff52 && length >= 12 && at + 2 + length <= size) {
      const std::uint64_t layers = big_endian(data + at + 6, 2);
      const std::uint64_t resolutions = std::uint64_t{data[at + 9]} + 1;
      const std::uint64_t packets = layers * resolutions * components * tiles;
      if (packets > size)
        throw std::runtime_error(
            "JPEG 2000 tile of " + extent(width, height) + " pixels declares " +
            std::to_string(layers) + " layers x " + std::to_string(resolutions) +
            " resolutions x " + std::to_string(components) + " components x " +
            std::to_string(tiles) + " tiles = " + std::to_string(packets) +
            " packets, more than its " + std::to_string(size) + " bytes can hold");
      return;
    }
    at += 2 + length;
  }
}

// The image's extent on the reference grid, which is the tile's size in pixels.
Jpeg2000Area whole(const opj_image_t& image) {
  return {0, 0, image.x1 - image.x0, image.y1 - image.y0};
}

// What the output is built from, checked on the header, before OpenJPEG
// allocates or decodes anything, and again on the decoded image.
struct Layout {
  std::uint32_t components = 0;
  std::uint32_t bytes = 0;  // per sample
};

// Whether every component has component 0's sample width, and is unsigned
// where the request asks for it: the samples are handed out in that width,
// so a wider component would lose its high bytes and a signed one come out
// shifted by half its range.
bool components_fit(const opj_image_t& image, const Layout& layout,
                    const Jpeg2000Request& request) {
  for (OPJ_UINT32 c = 0; c < image.numcomps; ++c) {
    const opj_image_comp_t& component = image.comps[c];
    if (component.prec == 0 || component.prec > 32 || (component.prec + 7) / 8 != layout.bytes ||
        (request.unsigned_samples && component.sgnd))
      return false;
  }
  return true;
}

Layout check_header(const opj_image_t& image, const Jpeg2000Request& request) {
  const Jpeg2000Area all = whole(image);
  if (image.x1 < image.x0 || image.y1 < image.y0 || all.width() != request.width ||
      all.height() != request.height)
    throw std::runtime_error(container_mismatch);
  Layout layout;
  layout.components = image.numcomps;
  if (image.numcomps == 0 || !image.comps)
    throw std::runtime_error("JPEG 2000 tile has no components");
  const opj_image_comp_t& first = image.comps[0];
  if (first.prec == 0 || first.prec > 32) {
    throw std::runtime_error("JPEG 2000 precision of " + std::to_string(first.prec) +
                             " bits is not supported (1 to 32)");
  }
  layout.bytes = (first.prec + 7) / 8;
  const std::uint64_t bytes =
      std::uint64_t{all.width()} * all.height() * layout.components * layout.bytes;
  if (bytes > request.max_bytes)
    throw std::runtime_error("JPEG 2000 tile of " + extent(all.width(), all.height()) +
                             " pixels in " + std::to_string(layout.components) + " components of " +
                             std::to_string(layout.bytes) + " bytes takes more than the " +
                             std::to_string(request.max_bytes) + " bytes a decoded tile may take");
  if ((request.components && layout.components != request.components) ||
      (request.sample_bytes && layout.bytes != request.sample_bytes) ||
      !components_fit(image, layout, request))
    throw std::runtime_error(container_mismatch);
  // Component 0 has the image's size; on the YCbCr path the other
  // components may be subsampled, otherwise they must have its size too.
  if (first.dx != 1 || first.dy != 1)
    throw std::runtime_error("JPEG 2000 component 0 is " + extent(first) + ", the tile is " +
                             extent(all.width(), all.height()));
  if (request.colour == Jpeg2000Colour::AsStored) {
    for (OPJ_UINT32 c = 1; c < image.numcomps; ++c) {
      const opj_image_comp_t& other = image.comps[c];
      if (other.dx != 1 || other.dy != 1)
        throw std::runtime_error("JPEG 2000 component " + std::to_string(c) + " is " +
                                 extent(other) + ", component 0 is " + extent(first));
    }
  }
  return layout;
}

// The part to decode: the request's area, widened on the YCbCr path to
// whole blocks of the subsampled components, so that every pixel's chroma
// sample is decoded with it.
Jpeg2000Area decode_area(const opj_image_t& image, const Jpeg2000Request& request) {
  const Jpeg2000Area all = whole(image);
  if (request.area.empty()) return all;
  Jpeg2000Area area = request.area;
  if (area.x1 > all.x1 || area.y1 > all.y1)
    throw std::runtime_error("JPEG 2000 area " + extent(area.x1, area.y1) +
                             " lies outside the tile of " + extent(all.x1, all.y1));
  if (request.colour == Jpeg2000Colour::YCbCrToRgb) {
    // Block edges lie on multiples of the step of the reference grid.
    for (OPJ_UINT32 c = 1; c < image.numcomps; ++c) {
      const auto widen = [](std::uint32_t origin, std::uint32_t step, std::uint32_t& start,
                            std::uint32_t& end, std::uint32_t limit) {
        const std::uint64_t s = std::uint64_t{origin} + start, e = std::uint64_t{origin} + end;
        const std::uint64_t s_block = s - s % step, e_block = (e + step - 1) / step * step;
        start = static_cast<std::uint32_t>(std::max<std::uint64_t>(s_block, origin) - origin);
        end = static_cast<std::uint32_t>(std::min<std::uint64_t>(e_block - origin, limit));
      };
      widen(image.x0, image.comps[c].dx, area.x0, area.x1, all.x1);
      widen(image.y0, image.comps[c].dy, area.y0, area.y1, all.y1);
    }
  }
  return area;
}

void require_samples(const opj_image_t& image) {
  for (OPJ_UINT32 c = 0; c < image.numcomps; ++c) {
    if (!image.comps[c].data) {
      throw std::runtime_error("JPEG 2000 component " + std::to_string(c) + " has no samples");
    }
  }
}

// --- interleaving ------------------------------------------------------------

// On x86-64 with glibc the common-case loop is also built for AVX2 and the
// loader picks the clone the CPU can run: AVX2's byte shuffles make the
// narrowing interleave more than twice as fast as baseline SSE2.
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__)
#define QV_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define QV_AVX2_CLONE
#endif

// A fixed component count lets the compiler unroll and vectorise.
template <std::uint32_t Components>
inline void interleave_bytes(const opj_image_t& image, std::uint64_t pixels, std::uint8_t* out) {
  const OPJ_INT32* planes[Components];
  for (std::uint32_t c = 0; c < Components; ++c) planes[c] = image.comps[c].data;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    for (std::uint32_t c = 0; c < Components; ++c) {
      out[i * Components + c] = static_cast<std::uint8_t>(planes[c][i]);
    }
  }
}

bool is_common(const Layout& layout) {
  return layout.bytes == 1 &&
         (layout.components == 1 || layout.components == 3 || layout.components == 4);
}

// One byte per sample of grey, RGB or RGBA: the tile formats slides use.
QV_AVX2_CLONE
void interleave_common(const opj_image_t& image, std::uint32_t components, std::uint64_t pixels,
                       std::uint8_t* out) {
  switch (components) {
    case 1:
      return interleave_bytes<1>(image, pixels, out);
    case 3:
      return interleave_bytes<3>(image, pixels, out);
    default:
      return interleave_bytes<4>(image, pixels, out);
  }
}

// Any component count and sample width: the low bytes of each 32-bit sample,
// least significant first; the sign flag plays no part.
void interleave_any(const opj_image_t& image, const Layout& layout, std::uint64_t pixels,
                    std::uint8_t* out) {
  std::vector<const OPJ_INT32*> positions(layout.components);
  for (std::uint32_t c = 0; c < layout.components; ++c) positions[c] = image.comps[c].data;
  for (std::uint64_t i = 0; i < pixels; ++i) {
    for (const OPJ_INT32*& position : positions) {
      const auto sample = static_cast<std::uint32_t>(*position++);
      for (std::uint32_t k = 0; k < layout.bytes; ++k) {
        *out++ = static_cast<std::uint8_t>(sample >> (8 * k));
      }
    }
  }
}

// Every component holds exactly the pixels of `area`.
void interleave(const opj_image_t& image, const Layout& layout, const Jpeg2000Area& area,
                std::uint8_t* out) {
  for (OPJ_UINT32 c = 0; c < image.numcomps; ++c) {
    if (image.comps[c].w != area.width() || image.comps[c].h != area.height())
      throw std::runtime_error("JPEG 2000 component " + std::to_string(c) + " decoded to " +
                               extent(image.comps[c]) + ", not the " +
                               extent(area.width(), area.height()) + " pixels asked for");
  }
  const std::uint64_t pixels = std::uint64_t{area.width()} * area.height();
  if (is_common(layout)) return interleave_common(image, layout.components, pixels, out);
  interleave_any(image, layout, pixels, out);
}

// --- YCbCr to RGB ----------------------------------------------------------------

std::uint8_t to_byte(double value) {
  // Rounded half up, which is half away from zero wherever the result is not
  // clamped to 0 anyway.
  const double rounded = std::floor(value + 0.5);
  return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, rounded)));
}

// Which sample of a component each pixel of the decoded area takes, along
// one axis: the sample whose block of `step` reference-grid positions holds
// the pixel. `first` is the component's first decoded sample, `count` how
// many it has.
std::vector<std::uint32_t> sample_of(std::uint32_t origin, std::uint32_t start, std::uint32_t end,
                                     std::uint32_t step, std::uint32_t first, std::uint32_t count,
                                     OPJ_UINT32 component) {
  std::vector<std::uint32_t> index(end - start);
  for (std::uint32_t i = start; i < end; ++i) {
    const std::uint64_t block = (std::uint64_t{origin} + i) / step;
    // Only a grid origin inside a block puts a pixel before the first sample.
    const std::uint64_t at = block > first ? block - first : 0;
    if (at >= count)
      throw std::runtime_error("JPEG 2000 component " + std::to_string(component) +
                               " decoded to too few samples");
    index[i - start] = static_cast<std::uint32_t>(at);
  }
  return index;
}

// R = Y + 1.402 (Cr - 128), G = Y - 0.344136 (Cb - 128) - 0.714136 (Cr - 128),
// B = Y + 1.772 (Cb - 128), each chroma sample standing for its whole block.
void ycbcr_to_rgb(const opj_image_t& image, const Jpeg2000Area& area, std::uint32_t origin_x,
                  std::uint32_t origin_y, std::uint8_t* out) {
  const opj_image_comp_t &y = image.comps[0], &cb = image.comps[1], &cr = image.comps[2];
  if (y.w != area.width() || y.h != area.height())
    throw std::runtime_error("JPEG 2000 component 0 decoded to " + extent(y) + ", not the " +
                             extent(area.width(), area.height()) + " pixels asked for");
  const auto columns = [&](const opj_image_comp_t& c, OPJ_UINT32 k) {
    return sample_of(origin_x, area.x0, area.x1, c.dx, c.x0, c.w, k);
  };
  const auto rows = [&](const opj_image_comp_t& c, OPJ_UINT32 k) {
    return sample_of(origin_y, area.y0, area.y1, c.dy, c.y0, c.h, k);
  };
  const std::vector<std::uint32_t> cb_col = columns(cb, 1), cr_col = columns(cr, 2);
  const std::vector<std::uint32_t> cb_row = rows(cb, 1), cr_row = rows(cr, 2);
  const std::uint32_t width = area.width();
  for (std::uint32_t r = 0; r < area.height(); ++r) {
    const OPJ_INT32* luma = y.data + std::uint64_t{r} * width;
    const OPJ_INT32* blue = cb.data + std::uint64_t{cb_row[r]} * cb.w;
    const OPJ_INT32* red = cr.data + std::uint64_t{cr_row[r]} * cr.w;
    for (std::uint32_t c = 0; c < width; ++c, out += 3) {
      const double l = luma[c], b = blue[cb_col[c]] - 128.0, d = red[cr_col[c]] - 128.0;
      out[0] = to_byte(l + 1.402 * d);
      out[1] = to_byte(l - 0.344136 * b - 0.714136 * d);
      out[2] = to_byte(l + 1.772 * b);
    }
  }
}

}  // namespace

Jpeg2000Pixels decode_jpeg2000(const std::uint8_t* data, std::size_t size,
                               const Jpeg2000Request& request) {
  check_main_header(data, size, request);
  MemoryStream source{data, size, 0};
  // Declared in this order so that every exit releases image, codec, stream,
  // and the codec's reasons outlive it.
  std::string reason;
  const StreamOwner stream = open_stream(source);
  const CodecOwner codec = open_codec(request.threads, reason);
  const ImageOwner image = read_header(stream.get(), codec.get(), reason);
  const std::uint32_t origin_x = image->x0, origin_y = image->y0;
  // Refuses before OpenJPEG allocates and decodes.
  const Layout layout = check_header(*image, request);
  const Jpeg2000Area area = decode_area(*image, request);
  if (area.empty()) throw std::runtime_error("JPEG 2000 area to decode is empty");
  const Jpeg2000Area all = whole(*image);
  if (area.x0 != all.x0 || area.y0 != all.y0 || area.x1 != all.x1 || area.y1 != all.y1) {
    if (!opj_set_decode_area(codec.get(), image.get(), static_cast<OPJ_INT32>(origin_x + area.x0),
                             static_cast<OPJ_INT32>(origin_y + area.y0),
                             static_cast<OPJ_INT32>(origin_x + area.x1),
                             static_cast<OPJ_INT32>(origin_y + area.y1)))
      fail("JPEG 2000 decode area could not be set", reason);
  }
  if (!opj_decode(codec.get(), stream.get(), image.get())) {
    fail("JPEG 2000 decoding failed", reason);
  }
  if (!opj_end_decompress(codec.get(), stream.get())) {
    fail("JPEG 2000 decoding did not end cleanly", reason);
  }
  if (image->numcomps != layout.components || !image->comps)
    throw std::runtime_error("JPEG 2000 decoding changed the component count");
  require_samples(*image);
  // What OpenJPEG decoded, which may exceed what was asked for.
  if (image->x0 < origin_x || image->y0 < origin_y || image->x1 < image->x0 ||
      image->y1 < image->y0)
    throw std::runtime_error("JPEG 2000 decoding gave an area outside the tile");
  Jpeg2000Pixels pixels;
  pixels.area = {image->x0 - origin_x, image->y0 - origin_y, image->x1 - origin_x,
                 image->y1 - origin_y};
  const Jpeg2000Area& held = pixels.area;
  if (held.x1 > all.x1 || held.y1 > all.y1 || held.x0 > area.x0 || held.y0 > area.y0 ||
      held.x1 < area.x1 || held.y1 < area.y1)
    throw std::runtime_error(
        "JPEG 2000 decoding gave an area that does not hold the one asked for");
  const std::uint64_t count = std::uint64_t{held.width()} * held.height();
  if (request.colour == Jpeg2000Colour::YCbCrToRgb) {
    pixels.components = 3;
    pixels.sample_bytes = 1;
    pixels.samples.resize(count * 3);
    ycbcr_to_rgb(*image, held, origin_x, origin_y, pixels.samples.data());
  } else {
    pixels.components = layout.components;
    pixels.sample_bytes = layout.bytes;
    pixels.samples.resize(count * layout.components * layout.bytes);
    interleave(*image, layout, held, pixels.samples.data());
  }
  return pixels;
}

}  // namespace qv
