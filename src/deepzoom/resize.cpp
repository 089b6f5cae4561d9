#include "deepzoom/resize.hpp"

#include <algorithm>
#include <cmath>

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

// The weights of both axes of a resampling, remembered for the last few
// sizes on each thread: the tiles of a level mostly share theirs.
struct AxisWeights {
  Weights across, down;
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
  entry.weights = {weights_of(width, extent_x, to_width), weights_of(height, extent_y, to_height)};
  std::copy(key, key + 4, entry.key);
  entry.extents[0] = extent_x;
  entry.extents[1] = extent_y;
  return entry.weights;
}

// The number of taps of output pixel i that fall inside the input.
std::int64_t taps_of(const Weights& w, std::int64_t i, std::int64_t in_size) {
  return std::min(w.taps, in_size - w.first[static_cast<std::size_t>(i)]);
}

// The first pass's ringing cut at black and white, as the second pass
// would see it in 8 bits.
float clamped(float value) { return std::min(std::max(value, 0.0f), 255.0f); }

// Rounded half up, which for the sums here is as good as to even and cheaper.
std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(
      static_cast<int>(std::min(std::max(value, 0.0f), 255.0f) + 0.5f));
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

// Four floats, one pixel's RGB and a pad, added and scaled as one.
typedef float Pixel __attribute__((vector_size(16)));

// Input row `y` resampled across into `out` (to_width pixels of four
// floats), the ringing cut at black and white. `row` is scratch of at least
// width + taps pixels whose tail stays zero, so that every output pixel sums
// all its taps (the weights past the row's end are zero).
void across_row(const std::uint8_t* rgb, std::int64_t width, std::int64_t y, const Weights& across,
                std::int64_t to_width, std::vector<Pixel>& row, Pixel* out) {
  const std::uint8_t* in = rgb + y * width * 3;
  for (std::int64_t x = 0; x < width; ++x)
    row[static_cast<std::size_t>(x)] =
        Pixel{static_cast<float>(in[x * 3]), static_cast<float>(in[x * 3 + 1]),
              static_cast<float>(in[x * 3 + 2]), 0.0f};
  for (std::int64_t x = 0; x < to_width; ++x) {
    const float* k = &across.values[static_cast<std::size_t>(x * across.taps)];
    const Pixel* from = &row[static_cast<std::size_t>(across.first[static_cast<std::size_t>(x)])];
    // Two sums, so that each add need not wait for the one before.
    Pixel even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
    std::int64_t t = 0;
    for (; t + 1 < across.taps; t += 2) {
      even += k[t] * from[t];
      odd += k[t + 1] * from[t + 1];
    }
    if (t < across.taps) even += k[t] * from[t];
    const Pixel total = even + odd;
    out[x] = Pixel{clamped(total[0]), clamped(total[1]), clamped(total[2]), 0.0f};
  }
}

std::vector<std::uint8_t> lanczos(const std::uint8_t* rgb, std::int64_t width, std::int64_t height,
                                  double extent_x, double extent_y, std::int64_t to_width,
                                  std::int64_t to_height) {
  const AxisWeights& weights =
      cached_weights(width, height, extent_x, extent_y, to_width, to_height);
  const Weights& across = weights.across;
  const Weights& down = weights.down;
  // Across first, as Pillow does (its cut of the ringing at black and white
  // between the passes shows on hard edges), then down. The rows resampled
  // across live in a ring of as many rows as an output row weighs: each
  // input row is resampled once, when the first output row needs it.
  std::vector<Pixel> row(static_cast<std::size_t>(width + across.taps), Pixel{0, 0, 0, 0});
  const auto ring_rows = static_cast<std::size_t>(down.taps);
  const auto out_row = static_cast<std::size_t>(to_width);
  std::vector<Pixel> ring(ring_rows * out_row);
  std::int64_t next = 0;  // the next input row to resample across
  std::vector<std::uint8_t> result(static_cast<std::size_t>(to_height * to_width * 3));
  std::vector<Pixel> sum(out_row);
  for (std::int64_t y = 0; y < to_height; ++y) {
    const float* k = &down.values[static_cast<std::size_t>(y * down.taps)];
    const std::int64_t first = down.first[static_cast<std::size_t>(y)];
    const std::int64_t taps = taps_of(down, y, height);
    for (; next < first + taps; ++next)
      across_row(rgb, width, next, across, to_width, row,
                 &ring[static_cast<std::size_t>(next) % ring_rows * out_row]);
    std::fill(sum.begin(), sum.end(), Pixel{0, 0, 0, 0});
    for (std::int64_t t = 0; t < taps; ++t) {
      const float weight = k[t];
      const Pixel* from = &ring[static_cast<std::size_t>(first + t) % ring_rows * out_row];
      for (std::size_t i = 0; i < out_row; ++i) sum[i] += weight * from[i];
    }
    std::uint8_t* out = &result[static_cast<std::size_t>(y * to_width * 3)];
    for (std::size_t x = 0; x < out_row; ++x)
      for (int c = 0; c < 3; ++c) out[x * 3 + c] = to_byte(sum[x][c]);
  }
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
