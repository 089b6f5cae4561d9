// Level-0 coordinates to the pixels of a level, as read_region and the
// Deep Zoom tiles take them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qv {

// The level pixel that the level-0 coordinate `x` names at `downsample`:
// the one nearest to x / downsample (OpenSlide resamples by the fraction,
// quorvane reads whole level pixels), or the one after it when its level-0
// position truncates to x, as a client's int(level_x * downsample) does,
// which below a downsample of 2 lies more than half a level pixel back. A
// position up to 1e-9 (relative) past x + 1 counts as landing on x + 1 with
// the float error of the client's product, whose own may fall short of it;
// one exactly on x + 1 truncates to x + 1. So x = int(level_x * downsample)
// gives level_x back at every downsample, x = round(level_x * downsample)
// at every downsample from 1.5 (below, the two overlap).
inline std::int64_t level_pixel(std::int64_t x, double downsample) {
  constexpr double limit = 4611686018427387904.0;  // 2^62: beyond any level, within int64
  const double nearest = std::floor(static_cast<double>(x) / downsample + 0.5);
  const double next = (nearest + 1) * downsample, end = static_cast<double>(x) + 1;
  const bool next_truncates_to_x =
      next < end || (next != end && next - end <= 1e-9 * std::fabs(end));
  const double pixel = next_truncates_to_x ? nearest + 1 : nearest;
  return static_cast<std::int64_t>(std::min(std::max(pixel, -limit), limit));
}

}  // namespace qv
