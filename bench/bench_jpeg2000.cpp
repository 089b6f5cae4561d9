// Decode rate of qv::decode_jpeg2000 (one thread) against OpenJPEG's bare
// decode of the same code-streams: the same OpenJPEG calls without the
// interleave. Also the bare decode with 4 against 1 decoding thread, and
// decode_jpeg2000 of the part of a tile a random unaligned patch needs
// against the whole tile. Driven by
// bench_jpeg2000.py, which makes the tiles and adds imagecodecs.
//
//   bench_jpeg2000 [--pairs N] TILE.j2k...
//
// Prints one JSON object: per tile and comparison, the median megapixels per
// second of each side over N alternating pairs of single decodes, and the
// median of the per-pair ratios.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openjpeg.h>

#include "jpeg2000/jpeg2000.hpp"
#include "jpeg2000/memory_stream.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* object) const noexcept { Release(object); }
};

void discard_message(const char*, void*) {}

// What decode_jpeg2000 asks of OpenJPEG, minus the output buffer. Returns
// the pixel count so the work cannot be optimised away.
std::uint64_t bare_decode(const Bytes& codestream, OPJ_UINT32 threads) {
  qv::MemoryStream source{codestream.data(), codestream.size(), 0};
  std::unique_ptr<opj_stream_t, Releaser<opj_stream_t, opj_stream_destroy>> stream(
      opj_stream_default_create(OPJ_TRUE));
  opj_stream_set_read_function(stream.get(), qv::memory_stream_read);
  opj_stream_set_seek_function(stream.get(), qv::memory_stream_seek);
  opj_stream_set_skip_function(stream.get(), qv::memory_stream_skip);
  opj_stream_set_user_data(stream.get(), &source, qv::memory_stream_free);
  opj_stream_set_user_data_length(stream.get(), source.size);
  opj_dparameters_t parameters;
  opj_set_default_decoder_parameters(&parameters);
  std::unique_ptr<opj_codec_t, Releaser<opj_codec_t, opj_destroy_codec>> codec(
      opj_create_decompress(OPJ_CODEC_J2K));
  opj_set_info_handler(codec.get(), discard_message, nullptr);
  opj_set_warning_handler(codec.get(), discard_message, nullptr);
  opj_set_error_handler(codec.get(), discard_message, nullptr);
  opj_setup_decoder(codec.get(), &parameters);
  opj_codec_set_threads(codec.get(), threads);
  opj_image_t* header = nullptr;
  const bool read = opj_read_header(stream.get(), codec.get(), &header);
  std::unique_ptr<opj_image_t, Releaser<opj_image_t, opj_image_destroy>> image(header);
  if (!read || !opj_decode(codec.get(), stream.get(), image.get()) ||
      !opj_end_decompress(codec.get(), stream.get())) {
    throw std::runtime_error("bare decode failed");
  }
  return std::uint64_t{image->comps[0].w} * image->comps[0].h;
}

using Decode = std::function<std::uint64_t(const Bytes&)>;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Comparison {
  double first_mps;
  double second_mps;
  double ratio;  // median of the per-pair ratios first / second
};

// Decodes alternate one by one, the order swapped every pair, so that drift
// in the machine's speed and the cost of switching touch both alike.
Comparison compare(const Decode& first, const Decode& second, const Bytes& tile, double megapixels,
                   int pairs, std::uint64_t& sink) {
  const auto rate = [&](const Decode& decode) {
    const auto start = Clock::now();
    sink += decode(tile);
    return megapixels / seconds_since(start);
  };
  sink += first(tile) + second(tile);  // warm-up
  std::vector<double> a, b, ratios;
  for (int p = 0; p < pairs; ++p) {
    if (p % 2 == 0) {
      a.push_back(rate(first));
      b.push_back(rate(second));
    } else {
      b.push_back(rate(second));
      a.push_back(rate(first));
    }
    ratios.push_back(a.back() / b.back());
  }
  return {median(a), median(b), median(ratios)};
}

Bytes load(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string("cannot read ") + path);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// qv::decode_jpeg2000 of the whole tile, or of a part of it, on one thread.
std::uint64_t ours(const Bytes& codestream, std::uint32_t size, const qv::Jpeg2000Area& area) {
  qv::Jpeg2000Request request;
  request.width = request.height = size;
  request.area = area;
  return qv::decode_jpeg2000(codestream.data(), codestream.size(), request).samples.size();
}

void bench_tile(const char* path, int pairs, std::uint64_t& sink) {
  const Bytes tile = load(path);
  const std::uint64_t pixels = bare_decode(tile, 1);
  const double megapixels = static_cast<double>(pixels) / 1e6;
  std::uint32_t n = 1;
  while (std::uint64_t{n} * n < pixels) ++n;
  const Decode full = [n](const Bytes& b) { return ours(b, n, {}); };
  // The part of the tile that a patch of the tile's size starting at a
  // random pixel of the tile covers: a quarter of the tile on average, as
  // random unaligned patches need of each of their four tiles.
  std::uint64_t state = 12345;
  const Decode part = [n, &state](const Bytes& b) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    const auto y = static_cast<std::uint32_t>((state >> 33) % n);
    const auto x = static_cast<std::uint32_t>((state >> 13) % n);
    return ours(b, n, {x, y, n, n});
  };
  const Decode bare4 = [](const Bytes& b) { return bare_decode(b, 4); };
  const Decode bare1 = [](const Bytes& b) { return bare_decode(b, 1); };
  // Separate comparisons: a faster decode next to the others would tilt them.
  const Comparison interleave = compare(full, bare1, tile, megapixels, pairs, sink);
  const Comparison threads = compare(bare4, bare1, tile, megapixels, pairs, sink);
  const Comparison partial = compare(part, full, tile, megapixels, pairs, sink);
  std::printf(
      "    {\"path\": \"%s\", \"megapixels\": %.6f, \"ours_mps\": %.3f, "
      "\"bare1_mps\": %.3f, \"ours_over_bare1\": %.4f, \"threads4_mps\": %.3f, "
      "\"threads1_mps\": %.3f, \"threads4_over_1\": %.4f, \"partial_tiles_per_s\": %.3f, "
      "\"full_tiles_per_s\": %.3f, \"partial_over_full\": %.4f}",
      path, megapixels, interleave.first_mps, interleave.second_mps, interleave.ratio,
      threads.first_mps, threads.second_mps, threads.ratio, partial.first_mps / megapixels,
      partial.second_mps / megapixels, partial.ratio);
}

}  // namespace

int main(int argc, char** argv) {
  int pairs = 200;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--pairs" && i + 1 < argc) {
      pairs = std::atoi(argv[++i]);
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty() || pairs < 1) {
    std::fprintf(stderr, "usage: bench_jpeg2000 [--pairs N] TILE.j2k...\n");
    return 2;
  }
  std::uint64_t sink = 0;
  std::printf("{\"pairs\": %d, \"tiles\": [\n", pairs);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    bench_tile(paths[i], pairs, sink);
    std::printf(i + 1 < paths.size() ? ",\n" : "\n");
  }
  std::printf("], \"sink\": %llu}\n", static_cast<unsigned long long>(sink));
  return 0;
}
