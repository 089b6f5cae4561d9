// Decoding part of a baseline JPEG image with libjpeg: only the rows and
// columns a reader needs, with the pixels a full decode gives there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qv::jpeg {

// How the three components are coded: stored as they are (RGB written
// without a colour transform), or YCbCr, converted to RGB by libjpeg.
enum class Coding { rgb, ycbcr };

// The pixels a decode writes: RGB, three bytes a pixel, or RGBA, four, the
// alpha opaque (255), which libjpeg-turbo writes as it converts the colours
// (Decoder::writes_rgba says whether the libjpeg at hand can).
enum class Pixels { rgb, rgba };

// A rectangle of the image: rows [row0, row0 + rows), columns
// [col0, col0 + cols).
struct Window {
  std::uint32_t row0 = 0;
  std::uint32_t col0 = 0;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
};

// What a decode expects of the stream; a stream unlike it is not decoded.
struct Layout {
  Coding coding = Coding::rgb;
  std::uint32_t width = 0;  // the frame's size in pixels
  std::uint32_t height = 0;
  int h_sampling = 1;  // of component 0; the others are never subsampled
  int v_sampling = 1;
};

// The stream is damaged: libjpeg failed, or warned that the data is corrupt
// or cut short. what() is libjpeg's own message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a message libjpeg gave as a warning says that the data is corrupt
// or truncated, so that the pixels decoded are not the image's.
bool is_corrupt_data_warning(const char* message) noexcept;

// Whether a warning libtiff gives (of `module`, with the text `message`)
// while it decodes a JPEG tile means that the pixels it leaves are not the
// image's, so that the read must fail: libjpeg's warnings of corrupt or
// truncated data, which libtiff passes on as module "JPEGLib", and a frame
// smaller than the tile ("Improper JPEG strip/tile size", module
// "JPEGPreDecode"), whose missing rows and columns libtiff leaves as the
// buffer held them. libtiff's other warnings leave the pixels as coded.
bool fails_libtiff_read(const char* module, const char* message) noexcept;

// One libjpeg decompressor, reused from image to image; it keeps the last
// tables it loaded. Not for concurrent use: give each thread its own
// (for_this_thread).
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Decodes at least the part `need` of the pixels of the abbreviated or
  // complete stream `data`, whose missing tables come from `tables` (a
  // tables-only stream, may be empty). `out` receives held.rows x held.cols
  // pixels of the kind `pixels`, those of the window `held`, which contains
  // `need`. Returns false, leaving `held` alone and `out` unspecified, when
  // the stream's header cannot be read or does not match `layout` (or `need`
  // is empty, or RGBA is asked of a libjpeg that cannot write it); throws
  // Error when the data is damaged.
  bool decode(const std::uint8_t* data, std::size_t size, const std::uint8_t* tables,
              std::size_t tables_size, const Layout& layout, const Window& need, Pixels pixels,
              std::vector<std::uint8_t>& out, Window& held);

  // Decodes every pixel of the stream into layout.height rows of
  // layout.width pixels of the kind `pixels`, `stride` bytes apart from
  // `first`. Returns false, the rows unspecified, where decode would;
  // throws Error when the data is damaged.
  bool decode_whole(const std::uint8_t* data, std::size_t size, const std::uint8_t* tables,
                    std::size_t tables_size, const Layout& layout, Pixels pixels,
                    std::uint8_t* first, std::size_t stride);

  // Whether this libjpeg writes RGBA itself (libjpeg-turbo's colour space
  // extensions).
  static bool writes_rgba() noexcept;

  // The calling thread's decoder, made on first use.
  static Decoder& for_this_thread();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::jpeg
