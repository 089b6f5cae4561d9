// image[ys, xs]: the step picks the level, bounds are full-resolution pixels.
#include <stdexcept>
#include <string>
#include <tuple>

#include <pybind11/pybind11.h>

#include "core/image.hpp"
#include "core/messages.hpp"

namespace py = pybind11;

namespace qv {
namespace {

// Turns a pair of Python slices, rows first, into one region of one level and reads it. Both steps
// must agree before a level is picked, because the key and scale that come with it are needed to
// convert the four bounds.
std::uint64_t step_of(const py::slice& slice) {
  const py::object step = slice.attr("step");
  return step.is_none() ? 1 : step.cast<std::uint64_t>();
}

// A bound converted to the chosen level, or `fallback` (already in level
// pixels) when it is None.
std::uint64_t bound_of(const py::object& bound, std::uint64_t scale, std::uint16_t key,
                       std::uint64_t fallback) {
  // Tested before the scale, so open bounds still work on a level of scale 0.
  if (bound.is_none()) return fallback;
  // A negative bound fails this cast; it does not count from the end as in Python.
  const auto value = bound.cast<std::uint64_t>();
  if (scale == 0)
    throw std::runtime_error("Level " + std::to_string(key) +
                             " has scale 0 (it is more than twice as tall as level 0), so "
                             "slice bounds cannot be converted to it; slice it with "
                             "None bounds to read it whole");
  // Starts and stops both round down: at scale 4, 10:21 becomes level pixels 2 to 5, the stop
  // excluded.
  return value / scale;
}

}  // namespace

py::buffer getitem(const _Image& image, const std::tuple<py::slice, py::slice>& slices) {
  const py::slice& ys = std::get<0>(slices);
  const py::slice& xs = std::get<1>(slices);
  const std::uint64_t y_step = step_of(ys);
  const std::uint64_t x_step = step_of(xs);
  if (y_step != x_step) throw std::runtime_error(messages::steps_differ);

  const auto [key, scale] = image.level_for_step(y_step);
  const py::object y_stop = ys.attr("stop"), x_stop = xs.attr("stop");
  Region region;
  region.level = key;
  region.y0 = bound_of(ys.attr("start"), scale, key, 0);
  region.x0 = bound_of(xs.attr("start"), scale, key, 0);
  // The fallback is evaluated even for a given stop, so the level is looked up only for None; the
  // 0 is then never used.
  region.y1 = bound_of(y_stop, scale, key, y_stop.is_none() ? level_at(image.levels, key).rows : 0);
  region.x1 = bound_of(x_stop, scale, key, x_stop.is_none() ? level_at(image.levels, key).cols : 0);
  return image.read(region);
}

}  // namespace qv
