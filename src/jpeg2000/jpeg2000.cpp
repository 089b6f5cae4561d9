#include "jpeg2000/jpeg2000.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <openjpeg.h>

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

constexpr OPJ_UINT32 decode_threads = 4;

void discard_message(const char*, void*) {}

StreamOwner open_stream(MemoryStream& source) {
  StreamOwner stream(opj_stream_default_create(OPJ_TRUE));
  if (!stream) throw std::runtime_error("stream is not created");
  opj_stream_set_read_function(stream.get(), memory_stream_read);
  opj_stream_set_seek_function(stream.get(), memory_stream_seek);
  opj_stream_set_skip_function(stream.get(), memory_stream_skip);
  opj_stream_set_user_data(stream.get(), &source, memory_stream_free);
  opj_stream_set_user_data_length(stream.get(), source.size);
  return stream;
}

CodecOwner open_codec() {
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  CodecOwner codec(opj_create_decompress(OPJ_CODEC_J2K));
  if (!codec) throw std::runtime_error("JPEG 2000 codec is not created");
  opj_set_info_handler(codec.get(), discard_message, nullptr);
  opj_set_warning_handler(codec.get(), discard_message, nullptr);
  opj_set_error_handler(codec.get(), discard_message, nullptr);
  if (!opj_setup_decoder(codec.get(), &parameters)) {
    throw std::runtime_error("JPEG 2000 decoder could not be set up");
  }
  // Not checked: without worker threads OpenJPEG decodes on this thread.
  opj_codec_set_threads(codec.get(), decode_threads);
  return codec;
}

ImageOwner read_header(opj_stream_t* stream, opj_codec_t* codec) {
  opj_image_t* header = nullptr;
  const OPJ_BOOL read = opj_read_header(stream, codec, &header);
  ImageOwner image(header);  // owned even when the read failed half way
  if (!read || !image || (image->numcomps != 0 && !image->comps)) {
    throw std::runtime_error("JPEG 2000 header could not be read");
  }
  return image;
}

// --- output layout -----------------------------------------------------------

struct Layout {
  std::uint32_t components = 0;
  std::uint64_t pixels = 0;  // per component
  std::uint32_t bytes = 0;   // per sample
  std::uint64_t size() const { return components * pixels * bytes; }
};

std::string extent(const opj_image_comp_t& component) {
  return std::to_string(component.w) + "x" + std::to_string(component.h);
}

// Every component is read for as many samples as component 0 has, so all
// must have its size; subsampled components are refused.
void require_equal_sizes(const opj_image_t& image) {
  const opj_image_comp_t& first = image.comps[0];
  for (OPJ_UINT32 c = 1; c < image.numcomps; ++c) {
    const opj_image_comp_t& other = image.comps[c];
    if (other.w != first.w || other.h != first.h) {
      throw std::runtime_error("JPEG 2000 component " + std::to_string(c) + " is " +
                               extent(other) + ", component 0 is " + extent(first));
    }
  }
}

// The output size in bits must stay below 2^32.
void require_supported_size(const opj_image_t& image, const Layout& layout) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  // pixels < 2^32 first, so that the full product cannot overflow 64 bits.
  if (layout.pixels < limit && layout.size() * 8 < limit) return;
  throw std::runtime_error("JPEG 2000 image of " + extent(image.comps[0]) + "x" +
                           std::to_string(image.numcomps) + " samples of " +
                           std::to_string(8 * layout.bytes) + " bits does not fit in 2^32 bits");
}

// Validates what the output is built from: called on the header, so that
// oversized images are refused before anything is decoded, and again on the
// decoded image.
Layout layout_of(const opj_image_t& image) {
  Layout layout;
  layout.components = image.numcomps;
  if (image.numcomps == 0) return layout;
  const opj_image_comp_t& first = image.comps[0];
  if (first.prec == 0 || first.prec > 32) {
    throw std::runtime_error("JPEG 2000 precision of " + std::to_string(first.prec) +
                             " bits is not supported (1 to 32)");
  }
  require_equal_sizes(image);
  layout.pixels = std::uint64_t{first.w} * first.h;
  layout.bytes = (first.prec + 7) / 8;
  require_supported_size(image, layout);
  return layout;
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
void interleave_common(const opj_image_t& image, std::uint32_t components,
                       std::uint64_t pixels, std::uint8_t* out) {
  switch (components) {
    case 1: return interleave_bytes<1>(image, pixels, out);
    case 3: return interleave_bytes<3>(image, pixels, out);
    default: return interleave_bytes<4>(image, pixels, out);
  }
}

// Any component count and sample width: the low bytes of each 32-bit sample,
// least significant first; the sign flag plays no part.
void interleave_any(const opj_image_t& image, const Layout& layout, std::uint8_t* out) {
  std::vector<const OPJ_INT32*> positions(layout.components);
  for (std::uint32_t c = 0; c < layout.components; ++c) positions[c] = image.comps[c].data;
  for (std::uint64_t i = 0; i < layout.pixels; ++i) {
    for (const OPJ_INT32*& position : positions) {
      const auto sample = static_cast<std::uint32_t>(*position++);
      for (std::uint32_t k = 0; k < layout.bytes; ++k) {
        *out++ = static_cast<std::uint8_t>(sample >> (8 * k));
      }
    }
  }
}

void interleave(const opj_image_t& image, const Layout& layout, std::uint8_t* out) {
  if (is_common(layout)) return interleave_common(image, layout.components, layout.pixels, out);
  interleave_any(image, layout, out);
}

}  // namespace

std::vector<std::uint8_t> decode_jpeg2000(const std::vector<std::uint8_t>& codestream) {
  MemoryStream source{codestream.data(), codestream.size(), 0};
  // Declared in this order so that every exit releases image, codec, stream.
  const StreamOwner stream = open_stream(source);
  const CodecOwner codec = open_codec();
  const ImageOwner image = read_header(stream.get(), codec.get());
  layout_of(*image);  // refuses before OpenJPEG allocates and decodes
  if (!opj_decode(codec.get(), stream.get(), image.get())) {
    throw std::runtime_error("JPEG 2000 decoding failed");
  }
  if (!opj_end_decompress(codec.get(), stream.get())) {
    throw std::runtime_error("JPEG 2000 decoding did not end cleanly");
  }
  const Layout layout = layout_of(*image);
  require_samples(*image);
  std::vector<std::uint8_t> out(layout.size());
  interleave(*image, layout, out.data());
  return out;
}

}  // namespace qv
