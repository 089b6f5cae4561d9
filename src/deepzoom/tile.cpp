#include "deepzoom/tile.hpp"

#include <algorithm>

#include "core/level_pixel.hpp"
#include "deepzoom/resize.hpp"
#include "read/region_read.hpp"

namespace qv::deepzoom {
namespace {

// The cells [lo, hi) of an axis of `size` cells that `length` cells from
// `start` cover, as offsets into the run.
struct Span {
  std::int64_t lo = 0, hi = 0;
};

Span span_of(std::int64_t start, std::int64_t length, std::uint64_t size) {
  const auto limit = static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX / 2));
  const std::int64_t lo = std::min(std::max<std::int64_t>(0, -start), length);
  const std::int64_t hi = std::max(lo, std::min(length, limit - start));
  return {lo, hi};
}

// PIL's composite of a pixel of alpha `a` on the background: exact x / 255.
std::uint8_t blend(int value, int a, int background) {
  const int sum = value * a + background * (255 - a) + 128;
  return static_cast<std::uint8_t>(((sum >> 8) + sum) >> 8);
}

}  // namespace

bool render_tile(const TileBackend& backend, const LevelMap& levels,
                 const std::vector<std::uint16_t>& keys, const std::vector<double>& downsamples,
                 const TileRequest& request, const std::array<std::uint8_t, 3>& background,
                 const Poll& poll, RenderedTile& tile) {
  const std::uint16_t key = keys.at(request.slide_level);
  const Level& level = level_at(levels, key);
  const double downsample = downsamples.at(request.slide_level);
  const std::int64_t width = request.read.width, height = request.read.height;
  const std::int64_t x0 = level_pixel(request.l0_x, downsample);
  const std::int64_t y0 = level_pixel(request.l0_y, downsample);
  const Span xs = span_of(x0, width, level.cols), ys = span_of(y0, height, level.rows);
  const auto channels = static_cast<std::int64_t>(level.channels);

  // The part inside the level, read as stored; zero where no tile covers.
  std::vector<std::uint8_t> samples(
      static_cast<std::size_t>((ys.hi - ys.lo) * (xs.hi - xs.lo) * channels), 0);
  if (!samples.empty()) {
    Region region;
    region.level = key;
    region.x0 = static_cast<std::uint64_t>(x0 + xs.lo);
    region.x1 = static_cast<std::uint64_t>(x0 + xs.hi);
    region.y0 = static_cast<std::uint64_t>(y0 + ys.lo);
    region.y1 = static_cast<std::uint64_t>(y0 + ys.hi);
    RegionPlan plan = plan_region(backend, region);
    plan.share_edges = true;  // the next tiles across and down read the rest
    Output<std::uint8_t> out;
    out.data = samples.data();
    out.col_stride = static_cast<std::uint64_t>(channels);
    out.row_stride = static_cast<std::uint64_t>((xs.hi - xs.lo) * channels);
    if (!read_region<std::uint8_t>(backend, plan, out, poll)) return false;
  }

  // On the background: RGB as it is, grey repeated, RGBA composited. An
  // RGB read inside the level is already the picture.
  std::vector<std::uint8_t> rgb;
  if (channels == 3 && xs.lo == 0 && xs.hi == width && ys.lo == 0 && ys.hi == height) {
    rgb = std::move(samples);
  } else {
    rgb.resize(static_cast<std::size_t>(width * height * 3));
    for (std::int64_t i = 0; i < width * height; ++i)
      std::copy(background.begin(), background.end(), rgb.begin() + i * 3);
    for (std::int64_t y = ys.lo; y < ys.hi; ++y) {
      const std::uint8_t* from = samples.data() + ((y - ys.lo) * (xs.hi - xs.lo)) * channels;
      std::uint8_t* to = rgb.data() + (y * width + xs.lo) * 3;
      for (std::int64_t x = xs.lo; x < xs.hi; ++x, from += channels, to += 3) {
        if (channels == 1) {
          to[0] = to[1] = to[2] = from[0];
        } else if (channels == 4 && from[3] != 255) {
          for (int c = 0; c < 3; ++c) to[c] = blend(from[c], from[3], background[c]);
        } else {
          to[0] = from[0];
          to[1] = from[1];
          to[2] = from[2];
        }
      }
    }
  }

  tile.size = request.final;
  if (request.final == request.read || width == 0 || height == 0) {
    tile.size = request.read;
    tile.rgb = std::move(rgb);
  } else {
    tile.rgb = resize_lanczos(rgb.data(), width, height, request.final.width, request.final.height);
  }
  return true;
}

}  // namespace qv::deepzoom
