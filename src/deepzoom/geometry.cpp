/*
 * Builds a pyramid of halved sizes from slide level 0 and turns a tile address into a rectangle to
 * read. The constructor fixes the order: init fills sizes and tile counts, best_level picks a
 * slide level for each Deep Zoom level, and finish derives the scale between the two. After that,
 * tile only reads these tables, working out each axis alone with axis_of before thumbnail_size
 * settles the output size.
 */
#include "deepzoom/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qv::deepzoom {
namespace {

// Needs a positive divisor and a value that is not negative: 1000 by 254 gives 4.
std::int64_t ceil_div(std::int64_t value, std::int64_t by) { return (value + by - 1) / by; }

// Python's int(x) of a finite double: towards zero.
std::int64_t truncated(double value) { return static_cast<std::int64_t>(value); }

std::int64_t ceiling(double value) { return static_cast<std::int64_t>(std::ceil(value)); }

// ElementTree's escaping of an attribute value.
std::string escaped_attribute(const std::string& value) {
  std::string out;
  // One pass over the input, so the ampersands it inserts are not escaped again.
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // Written raw, line breaks and tabs would be turned into spaces by an XML parser reading the
      // attribute.
      case '\r':
        out += "&#13;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\t':
        out += "&#09;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One axis of a tile: where it starts in the slide level and how much of
// it the tile reads.
struct Axis {
  // Three different units: level-0 pixels, slide-level pixels and Deep Zoom pixels.
  std::int64_t l0 = 0, read = 0, nominal = 0;
};

Axis axis_of(std::int64_t t, std::int64_t t_lim, std::int64_t z_lim, std::int64_t tile_size,
             std::int64_t overlap, double l_z_downsample, double l0_l_downsample,
             std::int64_t l0_offset, std::int64_t l_lim) {
  // Overlap is added only on sides that have a neighbour, so a lone tile gets none.
  const std::int64_t tl = t != 0 ? overlap : 0, br = t != t_lim - 1 ? overlap : 0;
  Axis axis;
  // With 254-pixel tiles, overlap 1 and a 1000-pixel axis, tile 1 is 254 + 2 = 256 and the last,
  // tile 3, is 238 + 1 = 239.
  axis.nominal = std::min(tile_size, z_lim - tile_size * t) + tl + br;
  const double l = l_z_downsample * static_cast<double>(tile_size * t - tl);
  axis.l0 = truncated(l0_l_downsample * l + static_cast<double>(l0_offset));
  // Halving rounds up, so a Deep Zoom level can reach past the slide level: 5 pixels become 3,
  // which would read 6 at scale 2, and the limit cuts that to 5.
  axis.read =
      std::min(ceiling(l_z_downsample * static_cast<double>(axis.nominal)), l_lim - ceiling(l));
  axis.read = std::max<std::int64_t>(axis.read, 0);
  return axis;
}

}  // namespace

void Geometry::init(const SlideLevels& slide, std::int64_t tile_size, std::int64_t overlap,
                    bool limit_bounds) {
  if (tile_size < 1)
    throw std::invalid_argument("deepzoom: tile_size must be at least 1, not " +
                                std::to_string(tile_size));
  if (overlap < 0)
    throw std::invalid_argument("deepzoom: overlap must not be negative, not " +
                                std::to_string(overlap));
  if (slide.dimensions.empty() || slide.dimensions.size() != slide.downsamples.size())
    throw std::invalid_argument("deepzoom: the slide has no levels");
  tile_size_ = tile_size;
  overlap_ = overlap;
  limit_bounds_ = limit_bounds;
  l0_l_downsamples_ = slide.downsamples;
  l_dimensions_ = slide.dimensions;
  if (limit_bounds) {
    l0_offset_x_ = slide.bounds_x;
    l0_offset_y_ = slide.bounds_y;
    // Every slide level shrinks by the fraction of level 0 that the bounds cover: 600 of 1000
    // turns a 251-pixel level into 151. An unknown bound gives a fraction of 1.
    const Size base = slide.dimensions[0];
    const double scale_x =
        static_cast<double>(slide.bounds_width < 0 ? base.width : slide.bounds_width) /
        static_cast<double>(base.width);
    const double scale_y =
        static_cast<double>(slide.bounds_height < 0 ? base.height : slide.bounds_height) /
        static_cast<double>(base.height);
    for (Size& size : l_dimensions_)
      size = {ceiling(static_cast<double>(size.width) * scale_x),
              ceiling(static_cast<double>(size.height) * scale_y)};
  }
  Size z = l_dimensions_[0];
  std::vector<Size> sizes{z};
  // A 5 x 3 slide gives 5 x 3, 3 x 2, 2 x 1 and 1 x 1; a side that reaches 1 stays there while the
  // other shrinks.
  while (z.width > 1 || z.height > 1) {
    z = {std::max<std::int64_t>(1, ceil_div(z.width, 2)),
         std::max<std::int64_t>(1, ceil_div(z.height, 2))};
    sizes.push_back(z);
  }
  // Reversed so that index 0 is the smallest level.
  z_dimensions_.assign(sizes.rbegin(), sizes.rend());
  for (const Size& size : z_dimensions_)
    t_dimensions_.push_back({ceil_div(size.width, tile_size), ceil_div(size.height, tile_size)});
}

void Geometry::finish() {
  for (std::size_t level = 0; level < z_dimensions_.size(); ++level) {
    // This check lets tile index the slide-level tables without one of its own.
    if (slide_from_z_[level] >= l0_l_downsamples_.size())
      throw std::invalid_argument("deepzoom: the best level for a downsample is no level");
    // Slide-level pixels per Deep Zoom pixel: downsample 8 read from a slide level of 4 gives 2.
    l_z_downsamples_.push_back(z_downsample(level) / l0_l_downsamples_[slide_from_z_[level]]);
  }
}

double Geometry::z_downsample(std::size_t level) const noexcept {
  // Depends on the final number of levels, so it is valid only once init has filled z_dimensions_.
  return std::ldexp(1.0, static_cast<int>(z_dimensions_.size() - level - 1));
}

std::int64_t Geometry::tile_count() const noexcept {
  std::int64_t count = 0;
  for (const Size& tiles : t_dimensions_) count += tiles.width * tiles.height;
  return count;
}

TileRequest Geometry::tile(std::size_t level, std::int64_t col, std::int64_t row) const {
  // A level out of range throws std::out_of_range here; col and row are not checked.
  const std::size_t slide_level = slide_from_z_.at(level);
  const Size z = z_dimensions_.at(level), tiles = t_dimensions_.at(level);
  const Size l_lim = l_dimensions_[slide_level];
  const double l_z = l_z_downsamples_[level], l0_l = l0_l_downsamples_[slide_level];
  const Axis x = axis_of(col, tiles.width, z.width, tile_size_, overlap_, l_z, l0_l, l0_offset_x_,
                         l_lim.width);
  const Axis y = axis_of(row, tiles.height, z.height, tile_size_, overlap_, l_z, l0_l, l0_offset_y_,
                         l_lim.height);
  TileRequest request;
  request.slide_level = slide_level;
  request.l0_x = x.l0;
  request.l0_y = y.l0;
  request.read = {x.read, y.read};
  request.nominal = {x.nominal, y.nominal};
  request.final = thumbnail_size(request.read, request.nominal);
  return request;
}

std::string Geometry::dzi(const std::string& format) const {
  // Level 0 after any limiting to the bounds, which is also the size of the largest Deep Zoom
  // level.
  const Size size = l_dimensions_[0];
  return "<Image TileSize=\"" + std::to_string(tile_size_) + "\" Overlap=\"" +
         std::to_string(overlap_) + "\" Format=\"" + escaped_attribute(format) +
         "\" xmlns=\"http://schemas.microsoft.com/deepzoom/2008\"><Size Width=\"" +
         std::to_string(size.width) + "\" Height=\"" + std::to_string(size.height) +
         "\" /></Image>";
}

Size thumbnail_size(Size from, Size within) {
  if (within.width >= from.width && within.height >= from.height) return from;
  // An empty side has no aspect to keep and would divide by zero below.
  if (from.width <= 0 || from.height <= 0) return from;
  // Of floor(number) and ceil(number), the one `key` likes best (floor on
  // a tie), and at least 1.
  auto round_aspect = [](double number, auto key) {
    const auto low = static_cast<std::int64_t>(std::floor(number));
    const auto high = static_cast<std::int64_t>(std::ceil(number));
    return std::max<std::int64_t>(key(high) < key(low) ? high : low, 1);
  };
  const double aspect = static_cast<double>(from.width) / static_cast<double>(from.height);
  const auto x = static_cast<double>(within.width), y = static_cast<double>(within.height);
  // The side that limits the fit is taken whole and the other follows from the aspect. For 500 x
  // 300 within 256 x 256 the width stays 256 and the height is 153.6; 154 wins over 153 because
  // 256 / 154 is nearer to 5 / 3.
  if (x / y >= aspect)
    return {round_aspect(
                y * aspect,
                [&](std::int64_t n) { return std::fabs(aspect - static_cast<double>(n) / y); }),
            within.height};
  return {within.width, round_aspect(x / aspect, [&](std::int64_t n) {
            // Avoids dividing by zero when the floor is 0; that candidate then wins and is raised
            // to 1.
            return n == 0 ? 0.0 : std::fabs(aspect - x / static_cast<double>(n));
          })};
}

}  // namespace qv::deepzoom
