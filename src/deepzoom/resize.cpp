#include "deepzoom/resize.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv::deepzoom {
namespace {

constexpr double lobes = 3.0;
constexpr double pi = 3.14159265358979323846;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= pi;
  return std::sin(x) / x;
}

double lanczos_kernel(double x) { return std::fabs(x) < lobes ? sinc(x) * sinc(x / lobes) : 0.0; }

// For each output pixel of an axis, the first input pixel it weighs and
// its normalised weights, `taps` of them (zeros pad the short ones).
struct Weights {
  std::vector<std::int64_t> first;
  std::vector<float> values;  // out_size x taps
  std::int64_t taps = 0;
};

// `extent` input pixels (of the `in_size` there are) onto `out_size`.
Weights weights_of(std::int64_t in_size, double extent, std::int64_t out_size) {
  const double scale = extent / static_cast<double>(out_size);
  const double stretch = std::max(scale, 1.0);  // the filter widens when shrinking
  const double support = lobes * stretch;
  Weights w;
  w.taps = static_cast<std::int64_t>(std::ceil(support)) * 2 + 1;
  w.first.resize(static_cast<std::size_t>(out_size));
  w.values.assign(static_cast<std::size_t>(out_size * w.taps), 0.0f);
  std::vector<double> k(static_cast<std::size_t>(w.taps));
  for (std::int64_t i = 0; i < out_size; ++i) {
    const double centre = (static_cast<double>(i) + 0.5) * scale;  // in input pixels
    std::int64_t lo = static_cast<std::int64_t>(std::floor(centre - support + 0.5));
    std::int64_t hi = static_cast<std::int64_t>(std::floor(centre + support + 0.5));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min(hi, in_size);
    hi = std::min(hi, lo + w.taps);
    double total = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      // The input pixel j covers [j, j + 1); its centre is j + 0.5.
      const double value = lanczos_kernel((static_cast<double>(j) + 0.5 - centre) / stretch);
      k[static_cast<std::size_t>(j - lo)] = value;
      total += value;
    }
    w.first[static_cast<std::size_t>(i)] = lo;
    float* row = &w.values[static_cast<std::size_t>(i * w.taps)];
    for (std::int64_t j = lo; j < hi; ++j)
      row[j - lo] =
          static_cast<float>(total != 0 ? k[static_cast<std::size_t>(j - lo)] / total : 0.0);
  }
  return w;
}

// An axis's weights in fixed point, as Pillow keeps them for 8-bit
// pictures but in 16 bits (14 of them fraction), so that two taps multiply
// and add in one instruction: the rounding of each weight moves a sum by
// less than a tenth of a level.
constexpr int weight_bits = 14;

struct FixedWeights {
  std::vector<std::int64_t> first;   // the first input pixel of each output pixel
  std::vector<std::int64_t> count;   // its taps inside the input
  std::vector<std::int16_t> values;  // out_size x taps
  std::int64_t taps = 0;
};

FixedWeights fixed_weights_of(std::int64_t in_size, double extent, std::int64_t out_size) {
  const Weights w = weights_of(in_size, extent, out_size);
  FixedWeights f;
  f.taps = w.taps;
  f.first = w.first;
  f.count.resize(static_cast<std::size_t>(out_size));
  f.values.resize(w.values.size());
  for (std::int64_t i = 0; i < out_size; ++i)
    f.count[static_cast<std::size_t>(i)] =
        std::min(w.taps, in_size - w.first[static_cast<std::size_t>(i)]);
  for (std::size_t i = 0; i < w.values.size(); ++i)
    f.values[i] = static_cast<std::int16_t>(
        std::min(32767L, std::max(-32768L, std::lround(w.values[i] * (1 << weight_bits)))));
  return f;
}

// The weights of both axes of a resampling, remembered for the last few
// sizes on each thread: the tiles of a level mostly share theirs.
struct AxisWeights {
  FixedWeights across, down;
};

const AxisWeights& cached_weights(std::int64_t width, std::int64_t height, double extent_x,
                                  double extent_y, std::int64_t to_width, std::int64_t to_height) {
  struct Entry {
    std::int64_t key[4] = {-1, -1, -1, -1};
    double extents[2] = {-1, -1};
    AxisWeights weights;
  };
  thread_local Entry entries[4];
  thread_local unsigned next = 0;
  const std::int64_t key[4] = {width, height, to_width, to_height};
  for (Entry& entry : entries)
    if (std::equal(key, key + 4, entry.key) && entry.extents[0] == extent_x &&
        entry.extents[1] == extent_y)
      return entry.weights;
  Entry& entry = entries[next++ % 4];
  entry.weights = {fixed_weights_of(width, extent_x, to_width),
                   fixed_weights_of(height, extent_y, to_height)};
  std::copy(key, key + 4, entry.key);
  entry.extents[0] = extent_x;
  entry.extents[1] = extent_y;
  return entry.weights;
}

// The picture shrunk by whole factors, each pixel the rounded mean of its
// block (the blocks of the last row and column as large as the picture
// leaves them).
std::vector<std::uint8_t> box_reduce(const std::uint8_t* rgb, std::int64_t width,
                                     std::int64_t height, std::int64_t fx, std::int64_t fy) {
  const std::int64_t out_w = (width + fx - 1) / fx, out_h = (height + fy - 1) / fy;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(out_w * out_h * 3));
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(out_w * 3));
  for (std::int64_t oy = 0; oy < out_h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const std::int64_t y_end = std::min(height, (oy + 1) * fy);
    for (std::int64_t y = oy * fy; y < y_end; ++y) {
      const std::uint8_t* row = rgb + y * width * 3;
      std::uint32_t* sum = sums.data();
      for (std::int64_t ox = 0; ox < out_w; ++ox, sum += 3) {
        const std::uint8_t* end = row + std::min(width, (ox + 1) * fx) * 3;
        const std::uint8_t* from = row + ox * fx * 3;
        std::uint32_t r = 0, g = 0, b = 0;
        for (; from < end; from += 3) {
          r += from[0];
          g += from[1];
          b += from[2];
        }
        sum[0] += r;
        sum[1] += g;
        sum[2] += b;
      }
    }
    const std::int64_t rows = y_end - oy * fy;
    for (std::int64_t ox = 0; ox < out_w; ++ox) {
      const std::int64_t n = rows * (std::min(width, (ox + 1) * fx) - ox * fx);
      for (int c = 0; c < 3; ++c)
        out[static_cast<std::size_t>((oy * out_w + ox) * 3 + c)] = static_cast<std::uint8_t>(
            (sums[static_cast<std::size_t>(ox * 3 + c)] + static_cast<std::uint32_t>(n / 2)) /
            static_cast<std::uint32_t>(n));
    }
  }
  return out;
}

// The sum of one output sample, rounded and cut at black and white.
std::uint8_t fixed_to_byte(std::int32_t sum) {
  const std::int32_t value = (sum + (1 << (weight_bits - 1))) >> weight_bits;
  return static_cast<std::uint8_t>(std::min(std::max(value, 0), 255));
}

// out[i] = the weighted sum of rows[t][i] over the `taps` rows, for i < n:
// one output row of a pass down the rows. Two rows at a time, sixteen
// bytes at a time, each pair of 8-bit samples times its pair of weights
// summed into 32 bits.
void weigh_rows(const std::uint8_t* const* rows, const std::int16_t* k, std::int64_t taps,
                std::size_t n, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi32(1 << (weight_bits - 1));
  for (; i + 16 <= n; i += 16) {
    __m128i a0 = half, a1 = half, a2 = half, a3 = half;
    for (std::int64_t t = 0; t < taps; t += 2) {
      const bool pair = t + 1 < taps;
      const auto k0 = static_cast<std::uint16_t>(k[t]);
      const auto k1 = static_cast<std::uint16_t>(pair ? k[t + 1] : 0);
      const __m128i kk = _mm_set1_epi32(static_cast<int>(k0 | (std::uint32_t{k1} << 16)));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t] + i));
      const __m128i q =
          pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[t + 1] + i)) : zero;
      const __m128i lo = _mm_unpacklo_epi8(p, q), hi = _mm_unpackhi_epi8(p, q);
      a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), kk));
      a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), kk));
      a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), kk));
      a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), kk));
    }
    a0 = _mm_srai_epi32(a0, weight_bits);
    a1 = _mm_srai_epi32(a1, weight_bits);
    a2 = _mm_srai_epi32(a2, weight_bits);
    a3 = _mm_srai_epi32(a3, weight_bits);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a0, a1), _mm_packs_epi32(a2, a3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), bytes);
  }
#endif
  for (; i < n; ++i) {
    std::int32_t sum = 0;
    for (std::int64_t t = 0; t < taps; ++t) sum += std::int32_t{k[t]} * rows[t][i];
    out[i] = fixed_to_byte(sum);
  }
}

// The `width` x `height` RGB picture `from` (rows packed) turned on its
// diagonal into `to`: its columns become rows.
void transpose(const std::uint8_t* from, std::int64_t width, std::int64_t height,
               std::uint8_t* to) {
  constexpr std::int64_t block = 16;  // both sides' lines stay in the cache
  for (std::int64_t x0 = 0; x0 < width; x0 += block)
    for (std::int64_t y0 = 0; y0 < height; y0 += block) {
      const std::int64_t y1 = std::min(height, y0 + block), x1 = std::min(width, x0 + block);
      // Four bytes a pixel, the fourth overwritten by the next pixel's;
      // three for the last of an output row, so that nothing is written
      // past it (and the input read past a pixel only where a row follows).
      const std::int64_t whole = std::min(y1, height - 1);
      for (std::int64_t x = x0; x < x1; ++x) {
        const std::uint8_t* a = from + x * 3;
        std::uint8_t* b = to + x * height * 3;
        std::int64_t y = y0;
        for (; y < whole; ++y) std::memcpy(b + y * 3, a + y * width * 3, 4);
        for (; y < y1; ++y) std::memcpy(b + y * 3, a + y * width * 3, 3);
      }
    }
}

// One pass down the rows of the `width`-pixel rows of `in`: output row i
// weighs its taps of input rows, into `out`.
void pass_down(const std::uint8_t* in, std::int64_t width, const FixedWeights& w,
               std::int64_t out_rows, std::uint8_t* out) {
  std::vector<const std::uint8_t*> rows(static_cast<std::size_t>(w.taps));
  const auto line = static_cast<std::size_t>(width * 3);
  for (std::int64_t i = 0; i < out_rows; ++i) {
    const std::int64_t first = w.first[static_cast<std::size_t>(i)];
    const std::int64_t count = w.count[static_cast<std::size_t>(i)];
    for (std::int64_t t = 0; t < count; ++t)
      rows[static_cast<std::size_t>(t)] = in + static_cast<std::size_t>(first + t) * line;
    weigh_rows(rows.data(), &w.values[static_cast<std::size_t>(i * w.taps)], count, line,
               out + static_cast<std::size_t>(i) * line);
  }
}

std::vector<std::uint8_t> lanczos(const std::uint8_t* rgb, std::int64_t width, std::int64_t height,
                                  double extent_x, double extent_y, std::int64_t to_width,
                                  std::int64_t to_height) {
  const AxisWeights& weights =
      cached_weights(width, height, extent_x, extent_y, to_width, to_height);
  // Across first, as Pillow does (its cut of the ringing at black and white
  // between the passes, in 8 bits, shows on hard edges), then down. Across
  // is a pass down the columns: the picture turned, resampled, turned back.
  thread_local std::vector<std::uint8_t> turned, across, back;
  turned.resize(static_cast<std::size_t>(width * height * 3));
  across.resize(static_cast<std::size_t>(to_width * height * 3));
  back.resize(across.size());
  transpose(rgb, width, height, turned.data());
  pass_down(turned.data(), height, weights.across, to_width, across.data());
  transpose(across.data(), height, to_width, back.data());
  std::vector<std::uint8_t> result(static_cast<std::size_t>(to_height * to_width * 3));
  pass_down(back.data(), to_width, weights.down, to_height, result.data());
  return result;
}

}  // namespace

std::vector<std::uint8_t> resize_lanczos(const std::uint8_t* rgb, std::int64_t width,
                                         std::int64_t height, std::int64_t to_width,
                                         std::int64_t to_height) {
  // A large shrink first averages blocks of whole factors, leaving at least
  // twice the final size for the filter, as Pillow's thumbnail() does.
  const auto factor = [](std::int64_t from, std::int64_t to) {
    return std::max<std::int64_t>(
        1, static_cast<std::int64_t>(static_cast<double>(from) / static_cast<double>(to) / 2.0));
  };
  const std::int64_t fx = factor(width, to_width), fy = factor(height, to_height);
  if (fx == 1 && fy == 1)
    return lanczos(rgb, width, height, static_cast<double>(width), static_cast<double>(height),
                   to_width, to_height);
  const std::vector<std::uint8_t> reduced = box_reduce(rgb, width, height, fx, fy);
  return lanczos(reduced.data(), (width + fx - 1) / fx, (height + fy - 1) / fy,
                 static_cast<double>(width) / static_cast<double>(fx),
                 static_cast<double>(height) / static_cast<double>(fy), to_width, to_height);
}

}  // namespace qv::deepzoom
