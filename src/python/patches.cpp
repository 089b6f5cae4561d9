// image.read_patches and Image.Level.read_patches: many patches of one
// level in one read, with one release of the interpreter lock.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/messages.hpp"
#include "python/arrays.hpp"
#include "python/patches.hpp"
#include "python/slide.hpp"
#include "read/region_read.hpp"

namespace py = pybind11;

namespace qv {
namespace {

std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t i = 0; i < array.ndim(); ++i)
    text += (i ? ", " : "") + std::to_string(array.shape(i));
  return text + (array.ndim() == 1 ? ",)" : ")");
}

}  // namespace

// `origins` as an array, its kind and shape checked: an (N, 2) array-like
// of integers, or empty: [] or (0, 2) of any kind.
py::array origins_array(const py::handle& given) {
  const py::array array = py::module_::import("numpy").attr("asarray")(given);
  const char kind = array.dtype().kind();
  const bool empty =
      array.size() == 0 && (array.ndim() == 1 || (array.ndim() == 2 && array.shape(1) == 2));
  if (!empty && kind != 'i' && kind != 'u')
    throw py::type_error("origins must be integers, not " +
                         py::str(array.dtype()).cast<std::string>());
  if (!empty && (array.ndim() != 2 || array.shape(1) != 2))
    throw py::value_error("origins must have the shape (N, 2), not " + shape_text(array));
  return array;
}

std::uint64_t count_of(const py::array& origins) {
  return origins.size() == 0 ? 0 : static_cast<std::uint64_t>(origins.shape(0));
}

std::string negative_origin(std::uint64_t patch, std::int64_t y, std::int64_t x) {
  return "origins must not be negative: patch " + std::to_string(patch) + " is at (" +
         std::to_string(y) + ", " + std::to_string(x) + ")";
}

// The (y, x) pairs of an array origins_array checked, each non-negative;
// `first` is the number of the first pair among all the call's patches.
std::vector<Origin> origins_of(const py::array& array, std::uint64_t first,
                               NegativeOrigin* negative) {
  std::vector<Origin> origins(count_of(array));
  if (origins.empty()) return origins;
  const char kind = array.dtype().kind();
  if (kind == 'i') {
    const auto values = py::array_t < std::int64_t,
               py::array::c_style | py::array::forcecast > (array);
    const std::int64_t* v = values.data();
    for (std::size_t i = 0; i < origins.size(); ++i) {
      if (v[2 * i] < 0 || v[2 * i + 1] < 0) {
        if (!negative) throw py::value_error(negative_origin(first + i, v[2 * i], v[2 * i + 1]));
        if (!negative->found) *negative = {true, first + i, v[2 * i], v[2 * i + 1]};
        origins[i] = {0, 0};
        continue;
      }
      origins[i] = {static_cast<std::uint64_t>(v[2 * i]), static_cast<std::uint64_t>(v[2 * i + 1])};
    }
  } else {
    const auto values = py::array_t < std::uint64_t,
               py::array::c_style | py::array::forcecast > (array);
    const std::uint64_t* v = values.data();
    for (std::size_t i = 0; i < origins.size(); ++i) origins[i] = {v[2 * i], v[2 * i + 1]};
  }
  return origins;
}

namespace {

// The region of the patch at `origin` (full-resolution pixels): its start
// converted to the level, `rows` x `cols` pixels of the level from there.
// A start so far that its end would pass 2^64 is moved back to 2^64 - size,
// still past every tile (a size is below 2^63): such a patch reads zeros.
Region patch_region(std::uint16_t key, std::uint64_t scale, const Origin& origin,
                    std::uint64_t rows, std::uint64_t cols) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  Region region;
  region.level = key;
  region.y0 = std::min(origin[0] / scale, top - rows);
  region.x0 = std::min(origin[1] / scale, top - cols);
  region.y1 = region.y0 + rows;
  region.x1 = region.x0 + cols;
  return region;
}

[[noreturn]] void too_big() { throw std::domain_error(messages::array_too_big); }

// `out` checked against the patches.
py::array checked_out(const py::object& out, const py::dtype& dtype,
                      const std::vector<py::ssize_t>& shape) {
  if (!py::isinstance<py::array>(out))
    throw py::type_error("out must be a NumPy array, not " +
                         py::str(py::type::handle_of(out).attr("__name__")).cast<std::string>());
  const auto array = py::reinterpret_borrow<py::array>(out);
  if (!array.dtype().equal(dtype))  // equal, as dtypes with metadata are
    throw py::type_error("out must have the image's dtype " + py::str(dtype).cast<std::string>() +
                         ", not " + py::str(array.dtype()).cast<std::string>());
  bool same = array.ndim() == 4;
  for (std::size_t i = 0; same && i < 4; ++i) same = array.shape(i) == shape[i];
  if (!same)
    throw py::value_error("out must have the shape (" + std::to_string(shape[0]) + ", " +
                          std::to_string(shape[1]) + ", " + std::to_string(shape[2]) + ", " +
                          std::to_string(shape[3]) + "), not " + shape_text(array));
  if (!(array.flags() & py::array::c_style)) throw py::value_error("out must be C-contiguous");
  if (!array.writeable()) throw py::value_error("out must be writeable");
  return array;
}

// The strides of `result`'s C order, from its shape alone: NumPy calls an
// array C-contiguous whatever the stride of an axis of one element (an
// `out` of one patch may be batch[::10] or batch[::-10]), and the stride of
// such an axis addresses nothing, so it is never used.
std::array<std::uint64_t, 3> dense_strides(const py::array& result) {
  const auto pixel = static_cast<std::uint64_t>(result.shape(3) * result.itemsize());
  const std::uint64_t row = static_cast<std::uint64_t>(result.shape(2)) * pixel;
  return {static_cast<std::uint64_t>(result.shape(1)) * row, row, pixel};
}

// Reads the patches into the C-contiguous memory at `base`, `strides` bytes
// apart on each axis: the caller's `out` when `callers` holds it (cells no
// tile writes are zeroed there first), else a new result's, already zero.
template <class Sample>
void read_into(const TileBackend& backend, const std::vector<RegionPlan>& plans, std::uint8_t* base,
               const std::array<std::uint64_t, 3>& strides, std::uint64_t channels,
               py::object* callers) {
  std::vector<Output<Sample>> outs(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i)
    outs[i] = {base + i * strides[0], strides[1], strides[2], channels};
  bool finished = true;
  auto work = [&](const Poll& interrupted) {
    if (callers)  // the caller's memory: cells no tile writes read as zero
      for (std::size_t i = 0; i < plans.size(); ++i)
        if (!plans[i].covered) std::memset(outs[i].data, 0, strides[0]);
    finished = read_regions<Sample>(backend, plans, outs, interrupted);
  };
  if (callers)
    fill_without_interpreter_lock(*callers, work);
  else
    without_interpreter_lock(work);
  if (!finished) throw py::error_already_set();  // the signal handler's exception
}

}  // namespace

std::string outside_level(std::uint64_t patch, const Origin& origin, const Level& level,
                          std::uint64_t scale) {
  std::string text = "patch " + std::to_string(patch) + " at (y, x) = (" +
                     std::to_string(origin[0]) + ", " + std::to_string(origin[1]) +
                     ") lies wholly outside its level, of " + std::to_string(level.rows) +
                     " rows and " + std::to_string(level.cols) + " columns";
  if (scale > 1)
    text += " at scale " + std::to_string(scale) + " (origins are full-resolution pixels)";
  return text + "; origins are (y, x) pairs, the row first (OpenSlide's locations are (x, y))";
}

PatchShape patch_shape(const Self& image, std::uint16_t key, std::uint64_t scale,
                       std::pair<std::uint64_t, std::uint64_t> size,
                       const py::object& channels_given, std::uint64_t count) {
  const auto* backend = dynamic_cast<const TileBackend*>(image.image.get());
  if (!backend) throw std::runtime_error("This image's format has no read_patches");
  const Level& level = backend->grid(key);
  if (count && scale == 0)
    throw std::runtime_error("Level " + std::to_string(key) +
                             " has scale 0 (it is more than twice as tall as level 0), so "
                             "patch origins cannot be converted to it; read it through "
                             "image.levels");
  PatchShape shape{backend, key, scale, size.first, size.second, level.channels};
  if (!channels_given.is_none()) {
    const auto wanted = channels_given.cast<std::int64_t>();
    if (wanted < 1 || static_cast<std::uint64_t>(wanted) > level.channels)
      throw py::value_error("channels must be from 1 to the image's " +
                            std::to_string(level.channels) + ", not " + std::to_string(wanted));
    shape.channels = static_cast<std::uint64_t>(wanted);
  }
  // The result's extents, refused where NumPy could not see the fault.
  const std::uint64_t item = static_cast<std::uint64_t>(dtype_of(*image).itemsize());
  constexpr auto limit = static_cast<std::uint64_t>(PTRDIFF_MAX);
  const std::uint64_t rows = shape.rows, cols = shape.cols;
  if (rows > limit || cols > limit / (shape.channels * item)) too_big();
  const std::uint64_t row_bytes = cols * shape.channels * item;  // at most limit
  if (row_bytes && rows > limit / row_bytes) too_big();
  const std::uint64_t patch_bytes = rows * row_bytes;  // at most limit
  if (patch_bytes && count > limit / patch_bytes) too_big();
  return shape;
}

// Each patch is the region slicing would read: its start converted to the
// level, `rows` x `cols` pixels of the level from there. One that lies
// wholly outside the level is refused.
std::vector<RegionPlan> plans_of(const PatchShape& shape, const Origin* origins, std::size_t count,
                                 std::uint64_t first) {
  const Level& level = shape.backend->grid(shape.key);
  const bool empty = shape.rows == 0 || shape.cols == 0;
  std::vector<RegionPlan> plans;
  plans.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Region region = patch_region(shape.key, shape.scale, origins[i], shape.rows, shape.cols);
    if (!empty && (region.y0 >= level.rows || region.x0 >= level.cols))
      throw py::value_error(outside_level(first + i, origins[i], level, shape.scale));
    plans.push_back(plan_region(*shape.backend, region));
  }
  return plans;
}

py::array read_patches_of(const Self& image, std::uint16_t key, std::uint64_t scale,
                          const py::handle& origins_given,
                          std::pair<std::uint64_t, std::uint64_t> size, const py::object& out,
                          const py::object& channels) {
  const py::array origins_given_array = origins_array(origins_given);
  const std::uint64_t count = count_of(origins_given_array);
  const PatchShape shape = patch_shape(image, key, scale, size, channels, count);
  const TileBackend& backend = *shape.backend;
  const auto plans = [&] {
    const std::vector<Origin> origins = origins_of(origins_given_array, 0, nullptr);
    return plans_of(shape, origins.data(), origins.size(), 0);
  };
  // The result before the plans, which cost memory per origin: a result that
  // cannot be had is refused as NumPy refuses it, before any is spent. A new
  // one is allocated without the interpreter, zeroed (which patches leave
  // the tiles is known only once they are planned; a large zeroed result
  // comes from fresh pages, which cost nothing until they are written).
  if (out.is_none())
    return visit_dtype(
        [&](auto sample) -> py::array {
          using Sample = decltype(sample);
          ResultMemory result =
              result_memory<Sample>({count, shape.rows, shape.cols, shape.channels}, true);
          const std::vector<RegionPlan> planned = plans();
          if (result.bytes())
            read_into<Sample>(backend, planned, result.data(),
                              {result.strides()[0], result.strides()[1], result.strides()[2]},
                              shape.channels, nullptr);
          return result.to_numpy(dtype_of(*image));
        },
        image->dtype);
  const std::vector<py::ssize_t> dims{
      static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(shape.rows),
      static_cast<py::ssize_t>(shape.cols), static_cast<py::ssize_t>(shape.channels)};
  py::object result = checked_out(out, dtype_of(*image), dims);
  auto array = py::reinterpret_borrow<py::array>(result);
  const std::vector<RegionPlan> planned = plans();
  if (array.size() == 0) return array;
  auto* base = static_cast<std::uint8_t*>(array.mutable_data());
  visit_dtype(
      [&](auto sample) {
        read_into<decltype(sample)>(backend, planned, base, dense_strides(array), shape.channels,
                                    &result);
      },
      image->dtype);
  return array;
}

void define_patches(py::class_<Slide>& image_class) {
  image_class.def(
      "read_patches",
      [](Self self, const py::object& origins, std::pair<std::uint64_t, std::uint64_t> size,
         std::uint64_t step, const py::object& out, const py::object& channels) {
        const auto [key, scale] = self->level_for_step(step);
        return read_patches_of(self, key, scale, origins, size, out, channels);
      },
      py::arg("origins"), py::arg("size"), py::arg("step") = 1, py::arg("out") = py::none(),
      py::arg("channels") = py::none(),
      "Many patches in one read: an (N, rows, columns, channels) array whose patch i is "
      "image[y:y + rows * s:step, x:x + columns * s:step] for the i-th (y, x) of `origins` "
      "(full-resolution pixels), s the scale of the level `step` picks; `size` is (rows, "
      "columns) in that level's pixels. Tiles shared by patches are decoded once. `out`: a "
      "C-contiguous array of that shape and the image's dtype to fill instead of a new one. "
      "`channels`: the first that many channels of each pixel (3: RGB of an RGBA image), "
      "written contiguously. A patch wholly outside its level raises ValueError; one partly "
      "outside reads zeros past the level's tiles.");
  define_patch_stream(image_class);
}

}  // namespace qv
