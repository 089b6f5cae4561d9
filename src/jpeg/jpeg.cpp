#include "jpeg/jpeg.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

namespace qv::jpeg {
namespace {

// libjpeg's warnings that mean the entropy-coded data is damaged or cut
// short: it then carries on with grey or repeated blocks. Its other
// warnings (an unknown JFIF revision, an odd Adobe marker whose transform
// the caller overrides, a bad ICC profile) leave the pixels as coded.
constexpr int corrupt_data_codes[] = {
    JWRN_ARITH_BAD_CODE, JWRN_BOGUS_PROGRESSION, JWRN_EXTRANEOUS_DATA, JWRN_HIT_MARKER,
    JWRN_HUFF_BAD_CODE,  JWRN_JPEG_EOF,          JWRN_MUST_RESYNC,     JWRN_NOT_SEQUENTIAL};

bool is_corrupt_code(int code) noexcept {
  return std::find(std::begin(corrupt_data_codes), std::end(corrupt_data_codes), code) !=
         std::end(corrupt_data_codes);
}

// Whether `text` is what libjpeg's printf-style `format` gives for some
// arguments: each conversion matches any run of characters.
bool matches_format(const char* format, const char* text) noexcept {
  while (*format) {
    if (*format == '%' && format[1] == '%') {
      if (*text != '%') return false;
      format += 2;
      ++text;
      continue;
    }
    if (*format == '%') {
      ++format;
      while (*format && !std::strchr("diouxXcsfgeEp", *format)) ++format;
      if (*format) ++format;
      for (const char* rest = text;; ++rest) {
        if (matches_format(format, rest)) return true;
        if (!*rest) return false;
      }
    }
    if (*format != *text) return false;
    ++format;
    ++text;
  }
  return *text == '\0';
}

struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool corrupt;
};

ErrorManager& manager_of(j_common_ptr cinfo) {
  return *reinterpret_cast<ErrorManager*>(cinfo->err);
}

// libjpeg calls these from its own frames; they leave through longjmp to
// the setjmp of the call that entered libjpeg, never by a C++ exception.
void on_error_exit(j_common_ptr cinfo) {
  ErrorManager& err = manager_of(cinfo);
  (*cinfo->err->format_message)(cinfo, err.message);
  std::longjmp(err.jump, 1);
}

void on_emit_message(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  ErrorManager& err = manager_of(cinfo);
  ++err.pub.num_warnings;
  if (!is_corrupt_code(err.pub.msg_code)) return;
  (*cinfo->err->format_message)(cinfo, err.message);
  err.corrupt = true;
  std::longjmp(err.jump, 1);
}

void on_output_message(j_common_ptr) {}  // nothing is printed

// Whether the stream defines tables of its own before its first scan
// (which would replace those loaded from the directory's tables).
bool defines_tables(const std::uint8_t* data, std::size_t size) noexcept {
  std::size_t at = 2;  // past SOI
  while (at + 1 < size) {
    if (data[at] != 0xFF) return false;
    const std::uint8_t marker = data[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xDB || marker == 0xC4 || marker == 0xCC) return true;  // DQT, DHT, DAC
    if (marker == 0xDA || marker == 0xD9) return false;                   // SOS, EOI
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {           // no length
      at += 2;
      continue;
    }
    if (at + 3 >= size) return false;
    at += 2 + ((std::size_t{data[at + 2]} << 8) | data[at + 3]);
  }
  return false;
}

}  // namespace

bool is_corrupt_data_warning(const char* message) noexcept {
  if (!message) return false;
  jpeg_error_mgr standard;
  jpeg_std_error(&standard);
  for (int code : corrupt_data_codes) {
    if (code > standard.last_jpeg_message) continue;
    const char* format = standard.jpeg_message_table[code];
    if (format && matches_format(format, message)) return true;
  }
  return false;
}

bool fails_libtiff_read(const char* module, const char* message) noexcept {
  if (!module || !message) return false;
  if (std::strcmp(module, "JPEGLib") == 0) return is_corrupt_data_warning(message);
  static constexpr char smaller_frame[] = "Improper JPEG strip/tile size";
  return std::strcmp(module, "JPEGPreDecode") == 0 &&
         std::strncmp(message, smaller_frame, sizeof smaller_frame - 1) == 0;
}

struct Decoder::State {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  bool created = false;
  bool tables_loaded = false;        // cinfo holds `tables` and nothing else
  std::vector<std::uint8_t> tables;  // the tables last loaded
  std::vector<JSAMPROW> rows;

  enum class Status { decoded, not_covered, failed };

  // Everything a decode needs, worked out before libjpeg is entered, so
  // that no object with a destructor lives in the frame of the setjmp.
  struct Job {
    const std::uint8_t* data;
    std::size_t size;
    const std::uint8_t* tables;
    std::size_t tables_size;
    bool load_tables;
    Layout layout;
    J_COLOR_SPACE out_space;
    int channels;                   // of the pixels written
    JDIMENSION crop_x0, crop_cols;  // as jpeg_crop_scanline will align them
    JDIMENSION row0, rows;
  };

  State() { std::memset(&cinfo, 0, sizeof cinfo); }

  // The job that decodes the window `need` (whole rows, iMCU-aligned
  // columns) with the tables `wanted`, the decompressor made afresh when
  // they are not those it holds.
  Job prepare(const std::uint8_t* data, std::size_t size, const std::uint8_t* wanted,
              std::size_t wanted_size, const Layout& layout, const Window& need, Pixels pixels);
  // Runs `job` into rows `stride` bytes apart from `first`; false when the
  // stream is not one it covers, throws Error when it is damaged.
  bool decode_rows(const Job& job, std::uint8_t* first, std::size_t stride);
  ~State() { destroy(); }

  void create() {
    std::memset(&cinfo, 0, sizeof cinfo);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = on_error_exit;
    err.pub.emit_message = on_emit_message;
    err.pub.output_message = on_output_message;
    if (setjmp(err.jump)) {
      jpeg_destroy_decompress(&cinfo);
      throw std::bad_alloc();  // creating fails only for want of memory
    }
    jpeg_create_decompress(&cinfo);
    created = true;
  }

  void destroy() noexcept {
    if (created) jpeg_destroy_decompress(&cinfo);
    created = false;
    tables_loaded = false;
  }

  Status run(const Job& job) {
    err.corrupt = false;
    err.message[0] = '\0';
    volatile bool past_header = false;
    if (setjmp(err.jump)) {
      jpeg_abort_decompress(&cinfo);
      if (job.load_tables && !past_header) tables_loaded = false;
      return past_header || err.corrupt ? Status::failed : Status::not_covered;
    }
    if (job.load_tables) {
      jpeg_mem_src(&cinfo, job.tables, static_cast<unsigned long>(job.tables_size));
      if (jpeg_read_header(&cinfo, FALSE) != JPEG_HEADER_TABLES_ONLY) {
        jpeg_abort_decompress(&cinfo);
        return Status::not_covered;
      }
      tables_loaded = true;
    }
    jpeg_mem_src(&cinfo, job.data, static_cast<unsigned long>(job.size));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK || !matches(job.layout)) {
      jpeg_abort_decompress(&cinfo);
      return Status::not_covered;
    }
    past_header = true;
    if (job.layout.coding == Coding::rgb) {
      // libjpeg would guess YCbCr; RGBA from RGB-coded components is their
      // plain copy.
      cinfo.jpeg_color_space = job.out_space == JCS_RGB ? JCS_UNKNOWN : JCS_RGB;
      cinfo.out_color_space = job.out_space == JCS_RGB ? JCS_UNKNOWN : job.out_space;
    } else {
      cinfo.jpeg_color_space = JCS_YCbCr;
      cinfo.out_color_space = job.out_space;
    }
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != job.channels || cinfo.output_width != job.layout.width ||
        cinfo.output_height != job.layout.height) {
      jpeg_abort_decompress(&cinfo);
      return Status::not_covered;
    }
    if (job.crop_x0 > 0 || job.crop_cols < cinfo.output_width) {
      JDIMENSION x0 = job.crop_x0, cols = job.crop_cols;
      jpeg_crop_scanline(&cinfo, &x0, &cols);
      if (x0 != job.crop_x0 || cols != job.crop_cols) {
        jpeg_abort_decompress(&cinfo);
        return Status::not_covered;
      }
    }
    if (job.row0 > 0 && jpeg_skip_scanlines(&cinfo, job.row0) != job.row0) {
      jpeg_abort_decompress(&cinfo);
      return Status::failed;
    }
    const JDIMENSION end = job.row0 + job.rows;
    while (cinfo.output_scanline < end) {
      const JDIMENSION got = jpeg_read_scanlines(
          &cinfo, rows.data() + (cinfo.output_scanline - job.row0), end - cinfo.output_scanline);
      if (got == 0) {
        jpeg_abort_decompress(&cinfo);
        std::snprintf(err.message, sizeof err.message, "libjpeg returned no rows");
        return Status::failed;
      }
    }
    // Past the last row, read up to the end of the image as libtiff does,
    // so that a whole tile is checked to its end.
    if (cinfo.output_scanline == cinfo.output_height)
      jpeg_finish_decompress(&cinfo);
    else
      jpeg_abort_decompress(&cinfo);  // keeps the tables
    return Status::decoded;
  }

  bool matches(const Layout& layout) const {
    if (cinfo.image_width != layout.width || cinfo.image_height != layout.height ||
        cinfo.num_components != 3 || cinfo.data_precision != 8 || cinfo.progressive_mode)
      return false;
    for (int c = 0; c < 3; ++c) {
      const jpeg_component_info& component = cinfo.comp_info[c];
      const int h = c == 0 ? layout.h_sampling : 1, v = c == 0 ? layout.v_sampling : 1;
      if (component.h_samp_factor != h || component.v_samp_factor != v) return false;
    }
    return true;
  }
};

Decoder::Decoder() : state_(std::make_unique<State>()) {}
Decoder::~Decoder() = default;

bool Decoder::writes_rgba() noexcept {
#ifdef JCS_ALPHA_EXTENSIONS
  return true;
#else
  return false;
#endif
}

Decoder& Decoder::for_this_thread() {
  thread_local Decoder decoder;
  return decoder;
}

namespace {

bool valid_request(const Layout& layout, const Window& need, Pixels pixels, std::size_t size) {
  if (pixels == Pixels::rgba && !Decoder::writes_rgba()) return false;
  if (need.rows == 0 || need.cols == 0 || size == 0 || layout.width == 0 || layout.height == 0 ||
      need.col0 + need.cols > layout.width || need.row0 + need.rows > layout.height)
    return false;
  return layout.h_sampling >= 1 && layout.h_sampling <= 2 && layout.v_sampling >= 1 &&
         layout.v_sampling <= 2;
}

}  // namespace

Decoder::State::Job Decoder::State::prepare(const std::uint8_t* data, std::size_t size,
                                            const std::uint8_t* wanted, std::size_t wanted_size,
                                            const Layout& layout, const Window& need,
                                            Pixels pixels) {
  // The tables of an earlier image must not stand in for tables this one
  // lacks: another set of tables gets a fresh decompressor.
  const bool same_tables =
      created && tables_loaded && tables.size() == wanted_size &&
      (wanted_size == 0 || std::memcmp(tables.data(), wanted, wanted_size) == 0);
  if (!same_tables) {
    destroy();
    tables.assign(wanted, wanted + wanted_size);
    create();
    tables_loaded = wanted_size == 0;
  }

  Job job{};
  job.data = data;
  job.size = size;
  job.tables = wanted;
  job.tables_size = wanted_size;
  job.load_tables = !same_tables && wanted_size > 0;
  job.layout = layout;
#ifdef JCS_ALPHA_EXTENSIONS
  job.out_space = pixels == Pixels::rgba ? JCS_EXT_RGBA : JCS_RGB;
#else
  job.out_space = JCS_RGB;
#endif
  job.channels = pixels == Pixels::rgba ? 4 : 3;
  job.row0 = need.row0;
  job.rows = need.rows;

  // Columns: libjpeg crops at iMCU columns. Horizontally subsampled chroma
  // is upsampled with its neighbours, and the edge of a crop counts as the
  // image's edge, so keep one pixel more on each side than needed, and at
  // least 16 columns (libjpeg upsamples narrower crops without filtering).
  const std::uint32_t width = layout.width;
  std::uint32_t x0 = need.col0, x1 = need.col0 + need.cols;
  if (layout.h_sampling > 1) {
    x0 = x0 > 0 ? x0 - 1 : 0;
    x1 = std::min(width, x1 + 1);
    const std::uint32_t narrowest = std::min<std::uint32_t>(width, 16);
    if (x1 - x0 < narrowest) {
      x1 = std::min(width, x0 + narrowest);
      x0 = x1 - narrowest;
    }
  }
  const std::uint32_t align = 8 * static_cast<std::uint32_t>(layout.h_sampling);
  job.crop_x0 = x0 / align * align;
  job.crop_cols = x1 - job.crop_x0;
  return job;
}

bool Decoder::State::decode_rows(const Job& job, std::uint8_t* first, std::size_t stride) {
  rows.resize(job.rows);
  for (std::uint32_t r = 0; r < job.rows; ++r) rows[r] = first + r * stride;
  const Status status = run(job);
  if (job.tables_size > 0 && defines_tables(job.data, job.size))
    tables_loaded = false;  // overwritten
  if (status == Status::failed) throw Error(err.message);
  return status == Status::decoded;
}

bool Decoder::decode_whole(const std::uint8_t* data, std::size_t size, const std::uint8_t* tables,
                           std::size_t tables_size, const Layout& layout, Pixels pixels,
                           std::uint8_t* first, std::size_t stride) {
  const Window all{0, 0, layout.height, layout.width};
  if (!valid_request(layout, all, pixels, size)) return false;
  const State::Job job = state_->prepare(data, size, tables, tables_size, layout, all, pixels);
  return state_->decode_rows(job, first, stride);
}

bool Decoder::decode(const std::uint8_t* data, std::size_t size, const std::uint8_t* tables,
                     std::size_t tables_size, const Layout& layout, const Window& need,
                     Pixels pixels, std::vector<std::uint8_t>& out, Window& held) {
  if (!valid_request(layout, need, pixels, size)) return false;
  State& s = *state_;
  const State::Job job = s.prepare(data, size, tables, tables_size, layout, need, pixels);
  const std::uint64_t row_bytes = std::uint64_t{job.crop_cols} * job.channels;
  out.resize(std::size_t(row_bytes * need.rows));
  if (!s.decode_rows(job, out.data(), row_bytes)) return false;

  const std::uint32_t width = layout.width;
  const bool filtered = layout.h_sampling > 1;
  held = {need.row0, job.crop_x0, need.rows, job.crop_cols};
  const bool cropped = job.crop_x0 > 0 || job.crop_cols < width;
  if (filtered && cropped && (held.col0 != need.col0 || held.cols != need.cols)) {
    // Keep only the needed columns, whose pixels are exact.
    const auto channels = static_cast<std::size_t>(job.channels);
    const std::size_t skip = std::size_t(need.col0 - held.col0) * channels,
                      kept = std::size_t(need.cols) * channels;
    for (std::uint32_t r = 0; r < need.rows; ++r)
      std::memmove(out.data() + r * kept, out.data() + r * row_bytes + skip, kept);
    out.resize(kept * need.rows);
    held.col0 = need.col0;
    held.cols = need.cols;
  }
  return true;
}

}  // namespace qv::jpeg
