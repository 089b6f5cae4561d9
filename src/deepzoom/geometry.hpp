// The geometry of a Deep Zoom image over a slide's levels: its levels from
// 1 x 1 up to the slide's size, each halving the next, cut into square tiles
// that overlap their neighbours, and for each tile the slide level and the
// rectangle of it to read. The arithmetic is OpenSlide's DeepZoomGenerator's,
// operation for operation in double precision, so that the same slide gives
// the same tiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::deepzoom {

struct Size {
  std::int64_t width = 0, height = 0;
  bool operator==(const Size& other) const noexcept {
    return width == other.width && height == other.height;
  }
};

// What the geometry is made from: the slide's levels as the reader sees
// them, and the Deep Zoom parameters.
struct SlideLevels {
  std::vector<Size> dimensions;     // (width, height) of every slide level
  std::vector<double> downsamples;  // of every slide level against level 0
  // Level 0's offset and size of the slide's non-empty area, when known
  // (OpenSlide's bounds properties); used with limit_bounds.
  std::int64_t bounds_x = 0, bounds_y = 0;
  std::int64_t bounds_width = -1, bounds_height = -1;  // -1: the whole level
};

// A tile, as its reading needs it.
struct TileRequest {
  std::size_t slide_level = 0;      // index into SlideLevels
  std::int64_t l0_x = 0, l0_y = 0;  // its top-left corner in level-0 pixels
  Size read;                        // the rectangle of the slide level read
  Size nominal;                     // the tile's size with its overlaps
  Size final;                       // the size the read is resampled to
};

class Geometry {
 public:
  // `best_level(downsample)` is the slide level to read for a Deep Zoom
  // downsample (OpenSlide's get_best_level_for_downsample), asked once per
  // Deep Zoom level. Throws std::invalid_argument for a tile size below 1
  // or a negative overlap.
  template <class BestLevel>
  Geometry(const SlideLevels& slide, std::int64_t tile_size, std::int64_t overlap,
           bool limit_bounds, BestLevel&& best_level) {
    init(slide, tile_size, overlap, limit_bounds);
    for (std::size_t level = 0; level < z_dimensions_.size(); ++level)
      slide_from_z_.push_back(best_level(z_downsample(level)));
    finish();
  }

  std::size_t level_count() const noexcept { return z_dimensions_.size(); }
  const std::vector<Size>& level_dimensions() const noexcept { return z_dimensions_; }
  const std::vector<Size>& level_tiles() const noexcept { return t_dimensions_; }
  std::int64_t tile_count() const noexcept;
  std::int64_t tile_size() const noexcept { return tile_size_; }
  std::int64_t overlap() const noexcept { return overlap_; }
  bool limit_bounds() const noexcept { return limit_bounds_; }
  // The slide level each Deep Zoom level reads.
  std::size_t slide_level(std::size_t level) const { return slide_from_z_.at(level); }
  // The Deep Zoom level's downsample against level 0: 2^(count - 1 - level).
  double z_downsample(std::size_t level) const noexcept;

  // The tile at (col, row) of `level`; the address must be in range.
  TileRequest tile(std::size_t level, std::int64_t col, std::int64_t row) const;

  // The DZI document, as DeepZoomGenerator.get_dzi writes it.
  std::string dzi(const std::string& format) const;

 private:
  void init(const SlideLevels& slide, std::int64_t tile_size, std::int64_t overlap,
            bool limit_bounds);
  void finish();

  std::int64_t tile_size_ = 0, overlap_ = 0;
  bool limit_bounds_ = false;
  std::int64_t l0_offset_x_ = 0, l0_offset_y_ = 0;
  std::vector<Size> l_dimensions_;  // slide levels, within the bounds when limited
  std::vector<double> l0_l_downsamples_;
  std::vector<Size> z_dimensions_, t_dimensions_;
  std::vector<std::size_t> slide_from_z_;
  std::vector<double> l_z_downsamples_;
};

// The size Pillow's thumbnail() gives a picture of `from` asked to fit
// `within`: unchanged when it fits, else within it with its aspect kept.
Size thumbnail_size(Size from, Size within);

}  // namespace qv::deepzoom
