/*
 * Turns a tightly packed RGB tile, three bytes a pixel with no padding between rows, into a
 * complete JPEG or PNG in memory. The JPEG path drives libjpeg row by row, and a library error
 * comes back as a false result with its message, thrown as an exception only once the C frames are
 * gone. The PNG path filters each row five ways, keeps the cheapest, compresses all rows as one
 * zlib stream and wraps it in chunks. Calls share no state: every buffer and compressor belongs to
 * one call.
 */
#include "deepzoom/encode.hpp"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <jpeglib.h>
#include <libdeflate.h>

namespace qv::deepzoom {
namespace {

// `pub` must stay the first member: libjpeg holds only a pointer to it, and the error handler
// casts that pointer back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg calls these from its own frames; an error leaves through longjmp
// to the setjmp in compress(), never by a C++ exception.
void on_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_output_message(j_common_ptr) {}  // nothing is printed

// Runs the whole compression; nothing with a destructor lives in this
// frame. The output is malloc'd by libjpeg into *out (freed by the caller).
bool compress(const std::uint8_t* rgb, JDIMENSION width, JDIMENSION height, int quality,
              unsigned char** out, unsigned long* out_size, ErrorManager* err) {
  jpeg_compress_struct cinfo;
  // Zeroed so that the error path can destroy the struct even when creating it is what failed.
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = on_error_exit;
  err->pub.output_message = on_output_message;
  // Armed before the first libjpeg call that can fail; a longjmp lands here with a nonzero value.
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);  // YCbCr, 4:2:0, Huffman tables of the standard
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // The row offset is widened before multiplying, since a large image passes 32 bits: 65500 *
    // 65500 * 3 is about 12.9 billion. The cast only satisfies libjpeg's non-const row type.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{cinfo.next_scanline} * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Most significant byte first, as PNG stores integers: 0x01020304 is appended as 1, 2, 3, 4.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data,
               std::size_t size) {
  put32(out, static_cast<std::uint32_t>(size));
  // The length field counts the data alone, while the CRC covers type and data, hence `size + 4`
  // from here. An index is kept, not a pointer, because the inserts may reallocate `out`.
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size) out.insert(out.end(), data, data + size);
  put32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

// Picks whichever of left, above and upper left is nearest to a + b - c. For 50, 60, 40 the
// estimate is 70, the distances are 20, 10 and 30, and 60 wins. Ties go to a, then b; a decoder
// repeats this choice, so the order is fixed.
std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Row `row` (bytes) under `above` (zeros for the first row) filtered with
// filter `type` into `out`, which starts with the filter byte. One loop per
// filter, so that each is a plain loop over the row.
void filter_row(int type, const std::uint8_t* row, const std::uint8_t* above, std::size_t size,
                std::uint8_t* out) {
  constexpr std::size_t bpp = 3;
  out[0] = static_cast<std::uint8_t>(type);
  std::uint8_t* to = out + 1;
  // The first pixel has no left neighbour, which counts as zero, so each filter that looks left
  // treats these bytes apart.
  const std::size_t head = std::min(bpp, size);
  switch (type) {
    case 0:
      std::memcpy(to, row, size);
      break;
    case 1:
      std::memcpy(to, row, head);
      for (std::size_t i = bpp; i < size; ++i)
        to[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < size; ++i) to[i] = static_cast<std::uint8_t>(row[i] - above[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < head; ++i)
        to[i] = static_cast<std::uint8_t>(row[i] - above[i] / 2);
      // The sum is taken as int and cannot wrap: 200 and 100 average to 150. The difference is
      // then kept modulo 256, which the decoder's addition undoes.
      for (std::size_t i = bpp; i < size; ++i)
        to[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
      break;
    default:
      // With left and upper left zero, the Paeth choice is always the byte above.
      for (std::size_t i = 0; i < head; ++i) to[i] = static_cast<std::uint8_t>(row[i] - above[i]);
      for (std::size_t i = bpp; i < size; ++i)
        to[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
      break;
  }
}

// The usual estimate of how well a filtered row compresses: the sum of its
// bytes taken as signed.
std::uint64_t cost_of(const std::uint8_t* filtered, std::size_t size) {
  // Skips the filter byte at index 0. A byte of 251 reads as -5 and adds 5, so small differences
  // either way stay cheap.
  std::uint64_t cost = 0;
  for (std::size_t i = 1; i <= size; ++i) {
    const auto value = static_cast<std::int8_t>(filtered[i]);
    cost += static_cast<std::uint64_t>(value < 0 ? -value : value);
  }
  return cost;
}

struct FreeMalloced {
  void operator()(unsigned char* memory) const noexcept { std::free(memory); }
};

struct FreeCompressor {
  void operator()(libdeflate_compressor* compressor) const noexcept {
    libdeflate_free_compressor(compressor);
  }
};

}  // namespace

std::vector<std::uint8_t> encode_jpeg(const std::uint8_t* rgb, std::int64_t width,
                                      std::int64_t height, int quality) {
  if (width <= 0 || height <= 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
    throw std::invalid_argument("JPEG tiles must be 1 to 65500 pixels on a side");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Kept in this frame so that the message outlives compress().
  ErrorManager err{};
  const bool done = compress(rgb, static_cast<JDIMENSION>(width), static_cast<JDIMENSION>(height),
                             quality, &out, &size, &err);
  // Takes ownership before the copy below, whose allocation may throw.
  const std::unique_ptr<unsigned char, FreeMalloced> owned(out);
  if (!done) throw std::runtime_error(std::string("JPEG encoding failed: ") + err.message);
  return std::vector<std::uint8_t>(out, out + size);
}

std::vector<std::uint8_t> encode_png(const std::uint8_t* rgb, std::int64_t width,
                                     std::int64_t height) {
  if (width <= 0 || height <= 0 || width > 0x7fffffff / 3 || height > 0x7fffffff)
    throw std::invalid_argument("PNG tiles must be 1 to 2^31 - 1 pixels on a side");
  const auto row_size = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> filtered((row_size + 1) * static_cast<std::size_t>(height));
  std::vector<std::uint8_t> zeros(row_size, 0), candidate(row_size + 1);
  for (std::int64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgb + static_cast<std::size_t>(y) * row_size;
    // Filters predict from the unfiltered pixels, so this points into the source, not into
    // `filtered`.
    const std::uint8_t* above = y ? row - row_size : zeros.data();
    std::uint8_t* out = &filtered[static_cast<std::size_t>(y) * (row_size + 1)];
    std::uint64_t best = UINT64_MAX;
    for (int type = 0; type <= 4; ++type) {
      filter_row(type, row, above, row_size, candidate.data());
      const std::uint64_t cost = cost_of(candidate.data(), row_size);
      // Strictly less, so a tie keeps the lower filter number; filter 0 always replaces the
      // initial maximum.
      if (cost < best) {
        best = cost;
        std::memcpy(out, candidate.data(), row_size + 1);
      }
    }
  }
  const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
      libdeflate_alloc_compressor(6));
  if (!compressor) throw std::bad_alloc();
  std::vector<std::uint8_t> packed(
      libdeflate_zlib_compress_bound(compressor.get(), filtered.size()));
  const std::size_t packed_size = libdeflate_zlib_compress(
      compressor.get(), filtered.data(), filtered.size(), packed.data(), packed.size());
  if (packed_size == 0) throw std::runtime_error("PNG encoding failed: the data did not fit");

  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::array<std::uint8_t, 13> header{};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(width) >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(height) >> (24 - 8 * i));
  }
  header[8] = 8;  // bits per sample
  header[9] = 2;  // RGB; compression, filter method and interlace stay 0
  // Each of the three chunks adds 12 bytes around its data: length, type and CRC, 4 each.
  png.reserve(png.size() + 3 * 12 + header.size() + packed_size);
  put_chunk(png, "IHDR", header.data(), header.size());
  put_chunk(png, "IDAT", packed.data(), packed_size);
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace qv::deepzoom
