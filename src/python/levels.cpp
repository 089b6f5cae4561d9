// image.levels: a NumPy-style view of each level, indexed in the level's own
// pixels. The type is Image.Level, reached only through Image.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/messages.hpp"
#include "python/arrays.hpp"
#include "python/patches.hpp"
#include "python/slide.hpp"

namespace py = pybind11;

namespace qv {
namespace {

// np.asarray(level) reads the whole level; above this many bytes it is
// refused, so that a gigapixel level is sliced or wrapped by dask instead.
constexpr std::uint64_t array_limit = std::uint64_t{1} << 30;
// A read that skips pixels reads the rectangle covering what it keeps in
// pieces of at most about this many bytes.
constexpr std::uint64_t band_limit = std::uint64_t{64} << 20;

// A view stores the Python image and a position, not a pointer to a Level. Accessors that need the
// level look it up again through self_of and level_by_index, and the stored reference keeps the
// Image object alive as long as the view.
struct LevelView {
  py::object image;  // the Image; each call goes through it
  // Already non-negative: make_view wraps negative indices before storing them, and the levels
  // property counts up from 0.
  std::size_t index = 0;
};

// One axis of a key: `count` positions from `start` by `step`; `drop` when
// the key was an integer, which removes the axis from the result.
struct Axis {
  // Resolved against the axis size, but in the key's own direction: step may be negative, and
  // start may be -1 when nothing is selected.
  Py_ssize_t start = 0, step = 1, count = 0;
  bool drop = false;
};

py::object numpy() { return py::module_::import("numpy"); }

// PySlice_New returns a new reference, so the result is stolen rather than borrowed; on null the
// Python error is already set and is rethrown.
py::object make_slice(const py::object& start, const py::object& stop, const py::object& step) {
  PyObject* slice = PySlice_New(start.ptr(), stop.ptr(), step.ptr());
  if (!slice) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(slice);
}

// Start and stop stay None so that a step of -1 covers the whole axis; a written stop of -1 would
// mean the last element instead.
py::object every(Py_ssize_t step) { return make_slice(py::none(), py::none(), py::int_(step)); }

py::object span(std::uint64_t start, std::uint64_t stop) {
  return make_slice(py::int_(start), py::int_(stop), py::none());
}

[[noreturn]] void index_error(const std::string& text) { throw py::index_error(text); }

// Accepts whatever implements __index__, NumPy integers included. The bool test has to come first,
// because bool is a subclass of int and True would otherwise select position 1.
Axis integer_axis(py::handle item, Py_ssize_t size, int axis) {
  if (PyBool_Check(item.ptr()))
    index_error(
        "Image.Level indices must be integers, slices (`:`) or an ellipsis (`...`), "
        "not bool");
  PyObject* number = PyNumber_Index(item.ptr());
  if (!number) {
    // The error set by PyNumber_Index is dropped in favour of an IndexError that names the
    // offending type.
    PyErr_Clear();
    index_error(
        "Image.Level indices must be integers, slices (`:`) or an ellipsis (`...`), "
        "not " +
        py::str(py::type::handle_of(item).attr("__name__")).cast<std::string>());
  }
  const Py_ssize_t value = PyNumber_AsSsize_t(number, nullptr);  // clamped on overflow
  Py_DECREF(number);
  // With size 100, -1 becomes 99, while -101 becomes -1 and is rejected. A huge integer such as
  // 2**100 was clamped above, so it also fails the bounds test and raises IndexError rather than
  // an overflow error.
  const Py_ssize_t position = value < 0 ? value + size : value;
  if (position < 0 || position >= size)
    index_error("index " + py::str(item).cast<std::string>() + " is out of bounds for axis " +
                std::to_string(axis) + " with size " + std::to_string(size));
  return {position, 1, 1, true};
}

// PySlice_Unpack fills in the None fields and raises ValueError for a step of 0.
// PySlice_AdjustIndices then clamps start and stop to the axis and returns the count: on size 10,
// [::-3] gives start 9, step -3, count 4, the positions 9, 6, 3, 0. The stop is not kept, since
// start, step and count already fix the positions.
Axis slice_axis(py::handle item, Py_ssize_t size) {
  Axis out;
  Py_ssize_t stop = 0;
  if (PySlice_Unpack(item.ptr(), &out.start, &stop, &out.step) < 0) throw py::error_already_set();
  out.count = PySlice_AdjustIndices(size, &out.start, &stop, out.step);
  return out;
}

// NumPy's basic indexing of a (rows, cols, channels) array: one to three
// integers or slices, with at most one ellipsis.
std::vector<Axis> parse_key(const py::object& key, const Level& level) {
  // Only a tuple is spread over the axes; another key, a list for example, counts as one item and
  // is rejected later by integer_axis unless it is a slice, an integer or an ellipsis.
  std::vector<py::object> items;
  if (py::isinstance<py::tuple>(key))
    for (py::handle item : key) items.push_back(py::reinterpret_borrow<py::object>(item));
  else
    items.push_back(key);
  const auto ellipses = std::count_if(
      items.begin(), items.end(), [](const py::object& item) { return item.is(py::ellipsis()); });
  if (ellipses > 1) index_error("an index can only have a single ellipsis ('...')");
  const std::size_t given = items.size() - static_cast<std::size_t>(ellipses);
  if (given > 3)
    index_error("too many indices for array: array is 3-dimensional, but " + std::to_string(given) +
                " were indexed");
  std::vector<py::object> full;
  for (const py::object& item : items) {
    if (!item.is(py::ellipsis())) {
      full.push_back(item);
      continue;
    }
    // The ellipsis stands for as many full slices as there are axes left over: (..., 0) has one
    // given item, so two slices go in front and the 0 lands on the channels. With three given
    // items it expands to nothing.
    for (std::size_t i = given; i < 3; ++i) full.push_back(every(1));
  }
  while (full.size() < 3) full.push_back(every(1));

  const Py_ssize_t sizes[3] = {static_cast<Py_ssize_t>(level.rows),
                               static_cast<Py_ssize_t>(level.cols),
                               static_cast<Py_ssize_t>(level.channels)};
  std::vector<Axis> axes;
  for (int i = 0; i < 3; ++i)
    axes.push_back(PySlice_Check(full[i].ptr()) ? slice_axis(full[i], sizes[i])
                                                : integer_axis(full[i], sizes[i], i));
  return axes;
}

// The positions of an axis in ascending order: first, step > 0, count.
struct Run {
  std::uint64_t first = 0, step = 1, count = 0;
  bool reversed = false;
  // Consecutive pixels from the first kept one to the last: count 4 and step 3 cover 10. The zero
  // case is separate because count - 1 would wrap around in unsigned arithmetic.
  std::uint64_t span() const { return count ? (count - 1) * step + 1 : 0; }
};

// Turns a key's direction into the ascending form that read_grid needs, and leaves the flip for
// getitem to apply afterwards. Start 9, step -3, count 4 becomes first 0, step 3, count 4,
// reversed.
Run ascending(const Axis& axis) {
  Run run;
  run.count = static_cast<std::uint64_t>(axis.count);
  if (run.count == 0) return run;  // its start may be -1, its step any
  if (axis.step > 0) {
    run.first = static_cast<std::uint64_t>(axis.start);
    run.step = static_cast<std::uint64_t>(axis.step);
  } else {
    run.first = static_cast<std::uint64_t>(axis.start + (axis.count - 1) * axis.step);
    run.step = static_cast<std::uint64_t>(-axis.step);
    run.reversed = axis.count > 1;
  }
  // The step of a single position has no effect, so it is set to 1; a key like level[5:6:100] then
  // takes the direct read in read_grid instead of the path that skips pixels.
  if (run.count <= 1) run.step = 1;
  return run;
}

// The rows `ys` and columns `xs` of level `key`, all channels. A read that
// keeps every pixel is one read of the backend; one that skips pixels reads
// the rectangle covering what it keeps in bands of rows (and, for rows too
// wide, in pieces of a row) so that a large step over a large level never
// reads the level whole.
py::object read_grid(const Self& image, std::uint16_t key, const Level& level, const Run& ys,
                     const Run& xs) {
  const std::uint64_t pixel =
      level.channels * static_cast<std::uint64_t>(dtype_of(*image).itemsize());
  // Bounds are half-open and in the level's own pixels.
  auto read = [&](std::uint64_t y0, std::uint64_t y1, std::uint64_t x0, std::uint64_t x1) {
    Region region;
    region.level = key;
    region.y0 = y0;
    region.y1 = y1;
    region.x0 = x0;
    region.x1 = x1;
    return py::object(image->read(region));
  };
  // An empty selection keeps the other axis's count, as NumPy does (not the
  // span that covers it).
  if (ys.count == 0 || xs.count == 0)
    return read(ys.first, ys.first + ys.count, xs.first, xs.first + xs.count);
  // Direction plays no part here: a reversed run with step 1 is still one plain read, and getitem
  // flips it.
  if (ys.step == 1 && xs.step == 1)
    return read(ys.first, ys.first + ys.span(), xs.first, xs.first + xs.span());

  // Bytes of one covering row, from the first kept column to the last, skipped pixels included.
  const std::uint64_t row_bytes = xs.span() * pixel;
  if (ys.span() * row_bytes <= band_limit) {
    py::object covering = read(ys.first, ys.first + ys.span(), xs.first, xs.first + xs.span());
    // The covering array starts on a kept pixel, so slicing by step from its origin hits exactly
    // the selected ones.
    const py::object kept = covering[py::make_tuple(every(static_cast<Py_ssize_t>(ys.step)),
                                                    every(static_cast<Py_ssize_t>(xs.step)))];
    // The slice is a strided view that would hold the whole covering array in memory; the
    // contiguous copy keeps only the selected pixels.
    return exit_safe_call(numpy().attr("ascontiguousarray"), {kept});
  }
  // Selected rows per band and selected columns per piece, at least one.
  std::uint64_t band_rows = 1, piece_cols = xs.count;
  if (row_bytes <= band_limit) {
    // k selected rows cover (k - 1) * step + 1 rows, so this is the largest k whose cover fits the
    // limit. With rows of 1 MiB and step 10, 64 rows fit and (64 - 1) / 10 + 1 = 7, which covers
    // 61 rows. The quotient is at least 1 in this branch, so subtracting 1 cannot wrap.
    band_rows = std::max<std::uint64_t>(1, (band_limit / row_bytes - 1) / ys.step + 1);
  } else {
    // Not even one covering row fits, so band_rows stays 1 and the row itself is split by the same
    // formula. With 3-byte pixels and step 100, 22369621 pixels fit, giving 223697 columns per
    // piece.
    piece_cols = std::max<std::uint64_t>(1, (band_limit / pixel - 1) / xs.step + 1);
  }
  // Allocated in C++, as every result of a read; each band is copied in.
  const py::dtype dtype = dtype_of(*image);
  const std::string type = py::str(dtype);
  // Sized by the counts, not the spans: only selected pixels are stored.
  ResultMemory memory({ys.count, xs.count, level.channels},
                      static_cast<std::uint64_t>(dtype.itemsize()), type.c_str(), false);
  const py::object result = memory.to_numpy(dtype);
  // r and c count selected rows and columns, while y0 and x0 are the matching level pixels: with
  // first 5 and step 10, r = 7 starts at row 75. The last band or piece may be shorter.
  for (std::uint64_t r = 0; r < ys.count; r += band_rows) {
    const std::uint64_t rows = std::min(band_rows, ys.count - r);
    const std::uint64_t y0 = ys.first + r * ys.step;
    for (std::uint64_t c = 0; c < xs.count; c += piece_cols) {
      const std::uint64_t cols = std::min(piece_cols, xs.count - c);
      const std::uint64_t x0 = xs.first + c * xs.step;
      // Each rectangle ends just past its last selected row and column, so the skipped pixels
      // between two bands or pieces are not read.
      py::object covering =
          read(y0, y0 + (rows - 1) * ys.step + 1, x0, x0 + (cols - 1) * xs.step + 1);
      const py::object kept = covering[py::make_tuple(every(static_cast<Py_ssize_t>(ys.step)),
                                                      every(static_cast<Py_ssize_t>(xs.step)))];
      exit_safe_setitem(result, py::make_tuple(span(r, r + rows), span(c, c + cols)), kept);
    }
  }
  return result;
}

// The channel key again, with the bounds NumPy resolved; a stop before 0
// (a negative step through channel 0) is None. A selection of no channel
// stays one: its resolved start may be -1, which a key would read as the
// last channel.
py::object channel_key_of(const Axis& channels) {
  if (channels.drop) return py::int_(channels.start);
  if (channels.count == 0) return make_slice(py::int_(0), py::int_(0), py::none());
  // One step past the last selected channel. For three channels, [::-1] gives 2 - 3 = -1, which as
  // a key would mean the last channel and select nothing, hence None. [::2] gives 4, which NumPy
  // clamps to 3.
  const Py_ssize_t stop = channels.start + channels.step * channels.count;
  return make_slice(py::int_(channels.start),
                    stop < 0 ? py::object(py::none()) : py::object(py::int_(stop)),
                    py::int_(channels.step));
}

// Works in two stages: read_grid loads the selected rows and columns in ascending order with all
// channels, then one NumPy index flips, drops axes and selects channels. On 10 rows, level[::-3,
// 4] reads rows 0, 3, 6, 9 of column 4 as (4, 1, channels), then reverses the rows and removes the
// column axis.
py::object getitem(const LevelView& view, const py::object& key) {
  const Self image = self_of(view.image);
  const auto [level_key, level] = level_by_index(*image, view.index);
  const std::vector<Axis> axes = parse_key(key, *level);
  const Run ys = ascending(axes[0]), xs = ascending(axes[1]);
  py::object pixels = read_grid(image, level_key, *level, ys, xs);

  // Reversed steps, integer keys and the channel key, as NumPy applies them.
  auto pick = [](const Axis& axis, const Run& run) -> py::object {
    // An integer key had just its one row or column read, so it sits at 0 in pixels whatever its
    // position in the level.
    if (axis.drop) return py::int_(0);
    // read_grid has already applied the step; applying it again would thin the result twice.
    return every(run.reversed ? -1 : 1);
  };
  py::object channel_key = channel_key_of(axes[2]);
  py::object picked = pixels[py::make_tuple(pick(axes[0], ys), pick(axes[1], xs), channel_key)];
  if (!py::isinstance<py::array>(picked)) return picked;  // three integers: a NumPy scalar
  // A flip or a channel selection can leave a strided view, which is copied here; an array that is
  // already contiguous is returned without a copy.
  return exit_safe_call(numpy().attr("ascontiguousarray"), {picked});
}

// The reference comes from the looked-up image, so callers pass keep to hold that Self while they
// use the level.
const Level& level_of(const LevelView& view, Self* keep = nullptr) {
  Self image = self_of(view.image);
  const Level& level = *level_by_index(*image, view.index).second;
  if (keep) *keep = image;
  return level;
}

py::tuple shape_of(const LevelView& view) {
  Self image;
  const Level& level = level_of(view, &image);
  return py::make_tuple(level.rows, level.cols, level.channels);
}

std::uint64_t size_of(const LevelView& view) {
  Self image;
  const Level& level = level_of(view, &image);
  return level.rows * level.cols * level.channels;
}

std::uint64_t nbytes_of(const LevelView& view) {
  Self image = self_of(view.image);
  return size_of(view) * static_cast<std::uint64_t>(dtype_of(*image).itemsize());
}

// Both refusals come before any pixel is read. A copy of None or True goes on, since the read
// makes a new array anyway.
py::object array_of(const LevelView& view, const py::object& dtype, const py::object& copy) {
  if (!copy.is_none() && !py::bool_(copy))
    throw py::value_error(
        "Image.Level.__array__(copy=False): a level is read from the file into a new array, so "
        "a copy cannot be avoided");
  const std::uint64_t bytes = nbytes_of(view);
  // Measured in the level's own sample type, before any dtype conversion. Exactly 1 GiB still
  // passes; 20000 x 20000 pixels of three one-byte channels, 1200000000 bytes, do not.
  if (bytes > array_limit) {
    const py::tuple shape = shape_of(view);
    throw py::value_error(
        "Image.Level.__array__: level " + std::to_string(view.index) + " of shape " +
        py::str(shape).cast<std::string>() + " takes " + std::to_string(bytes) +
        " bytes, more than the " + std::to_string(array_limit) +
        " bytes that np.asarray may read at once; slice it (level[y0:y1, x0:x1]) or wrap it "
        "with dask.array.from_array");
  }
  py::object pixels = getitem(view, py::ellipsis());
  if (dtype.is_none()) return pixels;
  py::dict no_copy;
  // The pixels are already a fresh array, so astype need not copy again when the dtype matches.
  no_copy["copy"] = false;
  return exit_safe_call(pixels.attr("astype"), {dtype}, no_copy);
}

py::str repr_of(const LevelView& view) {
  const Slide* slide = slide_of(view.image);
  std::string text = "<quorvane.Image.Level " + std::to_string(view.index);
  if (slide) text += " of " + path_repr(slide->path_text);
  // The backend is tested before self_of and the level lookup, so a closed image still gets a
  // repr, without shape, dtype or scale.
  if (slide && slide->backend) {
    const Self image = self_of(view.image);
    const Level& level = *level_by_index(*image, view.index).second;
    text += " shape=(" + std::to_string(level.rows) + ", " + std::to_string(level.cols) + ", " +
            std::to_string(level.channels) +
            ") dtype=" + py::str(dtype_of(*image)).cast<std::string>() +
            " scale=" + std::to_string(image->scale(level));
  } else if (slide) {
    text += " (closed)";
  }
  return py::str(text + ">");
}

// Accepts -count to count - 1 as a Python sequence does: with four levels, -1 becomes 3, and -5 or
// 4 raises IndexError.
LevelView make_view(py::object image, Py_ssize_t index) {
  const Self self = self_of(image);
  const auto count = static_cast<Py_ssize_t>(self->levels.size());
  if (index < -count || index >= count)
    index_error(messages::level_out_of_range(index, static_cast<std::size_t>(count)));
  return {std::move(image), static_cast<std::size_t>(index < 0 ? index + count : index)};
}

}  // namespace

void define_levels(py::class_<Slide>& image_class) {
  py::class_<LevelView>(image_class, "Level",
                        "One level of an Image as a read-only NumPy-style array (rows, columns, "
                        "channels) in the level's own pixels; image.levels[k] is the level of "
                        "image.scales[k]. Indexing reads from the file.")
      .def(py::init([](py::object owner, Py_ssize_t index) {
             // The owner is taken as a plain object and checked here, so a wrong type gets this
             // message instead of pybind11's overload error.
             if (!py::isinstance<Slide>(owner))
               throw py::type_error("Image.Level(image, index) takes a quorvane.Image");
             return make_view(std::move(owner), index);
           }),
           py::arg("image"), py::arg("index"))
      .def_property_readonly(
          "image", [](const LevelView& view) { return view.image; }, "The Image of this level")
      .def_property_readonly(
          "index", [](const LevelView& view) { return view.index; },
          "The level's position in image.levels and image.scales")
      .def_property_readonly("shape", &shape_of, "(rows, columns, channels) of the level")
      .def_property_readonly(
          "dtype", [](const LevelView& view) { return dtype_of(*self_of(view.image)); },
          "Data type")
      .def_property_readonly(
          "ndim", [](const LevelView&) { return 3; }, "3")
      .def_property_readonly("size", &size_of, "rows x columns x channels")
      .def_property_readonly("nbytes", &nbytes_of, "size x the sample's bytes")
      .def_property_readonly(
          "scale",
          [](const LevelView& view) {
            Self image;
            const Level& level = level_of(view, &image);
            return image->scale(level);
          },
          "The level's scale, as in image.scales")
      .def("__len__",
           [](const LevelView& view) {
             Self image;
             // The length of the first axis, as len gives for a NumPy array.
             return level_of(view, &image).rows;
           })
      .def("__getitem__", &getitem, py::arg("key"))
      .def("__array__", &array_of, py::arg("dtype") = py::none(), py::arg("copy") = py::none())
      .def(
          "read_patches",
          [](const LevelView& view, const py::object& origins,
             std::pair<std::uint64_t, std::uint64_t> size, const py::object& out,
             const py::object& channels) {
            const Self image = self_of(view.image);
            // The view's index is a position in image.levels; the reads take the level's key,
            // which level_by_index returns alongside the level.
            const std::uint16_t key = level_by_index(*image, view.index).first;
            return read_patches_of(image, key, 1, origins, size, out, channels);
          },
          py::arg("origins"), py::arg("size"), py::arg("out") = py::none(),
          py::arg("channels") = py::none(),
          "Many patches of this level in one read: an (N, rows, columns, channels) array whose "
          "patch i is view[y:y + rows, x:x + columns] for the i-th (y, x) of `origins` (this "
          "level's pixels); cells past the level's edge read as slicing the image reads them. "
          "`out` and `channels` as for Image.read_patches.")
      .def(
          "iter_patches",
          [](const LevelView& view, const py::object& origins,
             std::pair<std::uint64_t, std::uint64_t> size, std::uint64_t batch_size,
             std::uint64_t prefetch, const py::object& channels) {
            // Only the key is copied out of the lookup; iter_patches_of receives the Python image,
            // where read_patches_of takes the Self.
            const std::uint16_t key = level_by_index(*self_of(view.image), view.index).first;
            return iter_patches_of(view.image, key, 1, origins, size, batch_size, prefetch,
                                   channels);
          },
          py::arg("origins"), py::arg("size"), py::arg("batch_size") = 64, py::arg("prefetch") = 2,
          py::arg("channels") = py::none(),
          "Image.iter_patches on this level, `origins` in this level's pixels")
      .def("__repr__", &repr_of)
      .def("__reduce__", [](const LevelView& view) {
        // Pickling stores the image and the index and rebuilds the view by calling Image.Level on
        // them, so it works only if the image itself can be pickled. The type is found through the
        // image's class because it is nested there.
        return py::make_tuple(py::type::handle_of(view.image).attr("Level"),
                              py::make_tuple(view.image, view.index));
      });

  image_class.def_property_readonly(
      "levels",
      [](py::object self) {
        // Builds new views on each access and reads no pixels; each view holds its own reference
        // to the image.
        const Self image = self_of(self);
        py::tuple views(image->levels.size());
        for (std::size_t i = 0; i < image->levels.size(); ++i)
          views[i] = py::cast(LevelView{self, i});
        return views;
      },
      "A NumPy-style view of every level, in the order of scales (Image.Level)");
}

}  // namespace qv
