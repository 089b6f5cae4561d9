// The calls of OpenSlide's Python interface on Image, so that code written
// for OpenSlide (or tiffslide) runs on an Image as it stands: dimensions,
// level_count, level_dimensions, level_downsamples,
// get_best_level_for_downsample, read_region, get_thumbnail,
// associated_images, color_profile, and OpenSlide's standard properties.
// Pillow is imported only by the calls that return pictures.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/level_pixel.hpp"
#include "core/messages.hpp"
#include "python/slide.hpp"
#include "python/arrays.hpp"
#include "read/region_read.hpp"
#include "read/tile_backend.hpp"

namespace py = pybind11;

namespace qv {

py::str text(const std::string& value);

[[noreturn]] void index_error_for(std::int64_t index, std::size_t count) {
  throw py::index_error(messages::level_out_of_range(index, count));
}

namespace {

// (width, height) of every level, in the order of scales.
std::vector<std::tuple<std::uint64_t, std::uint64_t>> dimensions_of(const _Image& image) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t>> result;
  for (const auto& entry : image.levels) result.emplace_back(entry.second.cols, entry.second.rows);
  return result;
}

// As OpenSlide computes them: the mean of the two axes' ratios to level 0.
std::vector<double> downsamples_of(const _Image& image) {
  const Level& base = level_at(image.levels, 0);
  std::vector<double> result;
  for (const auto& entry : image.levels) {
    const Level& level = entry.second;
    result.push_back((static_cast<double>(base.cols) / static_cast<double>(level.cols) +
                      static_cast<double>(base.rows) / static_cast<double>(level.rows)) /
                     2);
  }
  return result;
}

// OpenSlide's rule for levels sorted by downsample: the last level whose
// downsample does not exceed `wanted`, else level 0. Levels stored in another
// order get the level of the largest such downsample (the last of equal ones).
// NaN is answered the last level, as OpenSlide's comparisons answer it.
// With `shrinking`, only levels whose width and height both shrink by the
// level's downsample (to rounding) count: a damaged directory of 64 x 10^7
// pixels beside a slide of 128 x 96 has a downsample of about 1.
std::size_t best_level_of(const _Image& image, double wanted, bool shrinking = false) {
  const std::vector<double> downsamples = downsamples_of(image);
  if (std::isnan(wanted) && !shrinking) return downsamples.size() - 1;
  const Level& base = level_at(image.levels, 0);
  auto shrinks = [&](const Level& level, double downsample) {
    return static_cast<double>(level.cols) <= static_cast<double>(base.cols) / downsample + 1 &&
           static_cast<double>(level.rows) <= static_cast<double>(base.rows) / downsample + 1;
  };
  std::optional<std::size_t> best;
  std::size_t i = 0;
  for (auto entry = image.levels.begin(); entry != image.levels.end(); ++entry, ++i)
    if (downsamples[i] <= wanted && (!best || downsamples[i] >= downsamples[*best]) &&
        (!shrinking || shrinks(entry->second, downsamples[i])))
      best = i;
  return best.value_or(0);
}

// A number as OpenSlide writes it in properties: 15 significant digits when
// they give the value back, else 17.
std::string number_text(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", value);
  if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// A property's number rewritten as OpenSlide writes it; unchanged when it is
// not a number.
py::str number_text(const py::handle& value) {
  const std::string given = py::str(value).cast<std::string>();
  char* end = nullptr;
  const double number = std::strtod(given.c_str(), &end);
  if (given.empty() || *end != '\0' || !std::isfinite(number)) return py::str(given);
  return py::str(number_text(number));
}

}  // namespace

py::dict properties_of(const _Image& image) {
  Properties properties;
  std::vector<AssociatedImage> associated;  // sizes only
  without_interpreter_lock([&](const Poll&) {
    properties = image.properties();
    associated = image.associated_sizes();
  });
  py::dict result;
  bool aperio = false;
  for (const auto& [key, value] : properties) {
    result[text(key)] = text(value);
    aperio = aperio || key.rfind("aperio.", 0) == 0;
  }
  // OpenSlide's standard keys, from the values above.
  result["openslide.vendor"] = aperio ? "aperio" : "generic-tiff";
  if (result.contains("tiff.ImageDescription"))
    result["openslide.comment"] = result["tiff.ImageDescription"];
  const std::pair<const char*, const char*> numbers[] = {
      {"quorvane.mpp-x", "openslide.mpp-x"},
      {"quorvane.mpp-y", "openslide.mpp-y"},
      {"quorvane.objective-power", "openslide.objective-power"}};
  for (const auto& [from, to] : numbers)
    if (result.contains(from)) result[to] = number_text(result[from]);
  for (const AssociatedImage& picture : associated) {
    const std::string prefix = "openslide.associated." + picture.name + ".";
    result[text(prefix + "width")] = std::to_string(picture.cols);
    result[text(prefix + "height")] = std::to_string(picture.rows);
  }
  result["openslide.level-count"] = std::to_string(image.levels.size());
  const std::vector<double> downsamples = downsamples_of(image);
  std::size_t i = 0;
  for (const auto& [key, level] : image.levels) {
    const std::string prefix = "openslide.level[" + std::to_string(i) + "].";
    result[py::str(prefix + "width")] = std::to_string(level.cols);
    result[py::str(prefix + "height")] = std::to_string(level.rows);
    result[py::str(prefix + "downsample")] = number_text(downsamples[i]);
    result[py::str(prefix + "tile-width")] = std::to_string(level.tile_cols);
    result[py::str(prefix + "tile-height")] = std::to_string(level.tile_rows);
    ++i;
  }
  return result;
}

namespace {

// PIL.Image. Its first import runs Python code (the import system's) on the
// calling thread, which interpreter exit may end there: exit_safe_call.
py::object pillow() {
  static const char* const name = "PIL.Image";
  return exit_safe_call(py::module_::import("importlib").attr("import_module"), {py::str(name)});
}

// The ICC profile of directory 0 (tag 34675) as bytes, or None; read once.
py::object icc_of(const Self& image) {
  if (image.slide->icc) return image.slide->icc;
  std::string profile;
  bool found = false;
  without_interpreter_lock([&](const Poll&) { found = image->icc_profile(profile); });
  image.slide->icc = found ? py::object(py::bytes(profile)) : py::object(py::none());
  return image.slide->icc;
}

py::object with_profile(py::object picture, const Self& image) {
  const py::object icc = icc_of(image);
  if (!icc.is_none()) picture.attr("info")["icc_profile"] = icc;
  return picture;
}

// A region as read_region asks for it: the samples, zero outside the level,
// and, when asked for, the same as RGBA uint8 (grey repeated into R, G and
// B; alpha 255 where the level is, 0 outside; four channels, RGBA or YCbCr
// read as RGBA, as they are).
struct Window {
  py::object samples;  // (height, width, channels), the image's dtype
  py::object rgba;     // (height, width, 4) uint8, or None
};

// The RGBA of the 8-bit `samples` (zero outside the level) whose cells
// [y0, y1) x [x0, x1) are in the level, into `rgba` (zeroed).
void rgba_into(const ResultMemory& samples, std::uint64_t channels, const ResultMemory& rgba,
               std::uint64_t y0, std::uint64_t y1, std::uint64_t x0, std::uint64_t x1) {
  for (std::uint64_t y = y0; y < y1; ++y) {
    const std::uint8_t* from = samples.data() + y * samples.strides()[0] + x0 * channels;
    std::uint8_t* to = rgba.data() + y * rgba.strides()[0] + x0 * 4;
    for (std::uint64_t x = x0; x < x1; ++x, from += channels, to += 4) {
      for (std::uint64_t c = 0; c < 3; ++c) to[c] = from[channels == 1 ? 0 : c];
      to[3] = 255;
    }
  }
}

// The cells [lo, hi) of an axis of `size` cells that a run of `length`
// cells from `start` covers (start: the level position of the run's first
// cell, as level_pixel gives it), and `offset`, where in
// the run `lo` is. Empty (lo == hi) when the run misses the axis; the sums
// are kept inside 64 bits, also for a start near 2^63 or past it.
struct Overlap {
  std::int64_t lo = 0, hi = 0, offset = 0;
};

Overlap overlap_of(double start, std::int64_t length, std::uint64_t size) {
  constexpr double two_63 = 9223372036854775808.0;
  constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
  // Past the axis, or so far before it that no length reaches it.
  if (!(start < static_cast<double>(size)) || !(start < two_63) || start < -two_63) return {};
  const auto first = static_cast<std::int64_t>(start);
  const std::int64_t end = first > 0 && length > top - first ? top : first + length;
  const std::int64_t lo = std::max<std::int64_t>(first, 0);
  const std::int64_t hi =
      std::min<std::int64_t>(end, static_cast<std::int64_t>(std::min<std::uint64_t>(size, top)));
  if (lo >= hi) return {};
  return {lo, hi, lo - first};  // lo - first < length
}

// The region of level `index` whose top-left corner is the level-0 pixel
// (x, y), in pixels of that level. Its memory is allocated, read into and
// converted without the interpreter, and handed to NumPy afterwards.
Window window_of(const Self& image, std::int64_t x, std::int64_t y, std::int64_t index,
                 std::int64_t width, std::int64_t height, bool rgba) {
  if (width < 0 || height < 0)
    throw py::value_error("read_region: negative width or height (" + std::to_string(width) +
                          " x " + std::to_string(height) + ")");
  if (index < 0) index_error_for(index, image->levels.size());
  const auto [key, level] = level_by_index(*image, static_cast<std::size_t>(index));
  const double downsample = downsamples_of(*image)[static_cast<std::size_t>(index)];
  const Overlap ys =
      overlap_of(static_cast<double>(level_pixel(y, downsample)), height, level->rows);
  const Overlap xs =
      overlap_of(static_cast<double>(level_pixel(x, downsample)), width, level->cols);
  const auto* backend = dynamic_cast<const TileBackend*>(image.image.get());
  if (!backend) throw std::runtime_error("This image's format has no read_region");
  const auto h = static_cast<std::uint64_t>(height), w = static_cast<std::uint64_t>(width);
  const std::uint64_t channels = level->channels;
  const bool inside = ys.lo < ys.hi && xs.lo < xs.hi;
  // Cells of the window that are in the level, as offsets into it.
  const auto in_y0 = static_cast<std::uint64_t>(inside ? ys.offset : 0);
  const auto in_y1 = static_cast<std::uint64_t>(inside ? ys.offset + (ys.hi - ys.lo) : 0);
  const auto in_x0 = static_cast<std::uint64_t>(inside ? xs.offset : 0);
  const auto in_x1 = static_cast<std::uint64_t>(inside ? xs.offset + (xs.hi - xs.lo) : 0);
  Region region;
  region.level = key;
  region.y0 = static_cast<std::uint64_t>(ys.lo);
  region.y1 = static_cast<std::uint64_t>(ys.hi);
  region.x0 = static_cast<std::uint64_t>(xs.lo);
  region.x1 = static_cast<std::uint64_t>(xs.hi);
  return visit_dtype(
      [&](auto sample) {
        using Sample = decltype(sample);
        const RegionPlan plan = plan_region(*backend, region);
        ResultMemory samples = result_memory<Sample>({h, w, channels}, true);
        const bool convert = rgba && channels != 4;
        std::optional<ResultMemory> converted;
        if (convert) converted.emplace(result_memory<std::uint8_t>({h, w, 4}, true));
        const Output<Sample> out = output_of<Sample>(samples, in_y0, in_x0);
        bool finished = true;
        without_interpreter_lock([&](const Poll& interrupted) {
          if (inside) finished = read_region<Sample>(*backend, plan, out, interrupted);
          if constexpr (std::is_same_v<Sample, std::uint8_t>)
            if (finished && convert)
              rgba_into(samples, channels, *converted, in_y0, in_y1, in_x0, in_x1);
        });
        if (!finished) throw py::error_already_set();  // the signal handler's exception
        Window window;
        window.samples = samples.to_numpy(dtype_of(*image));
        window.rgba = !rgba     ? py::none()
                      : convert ? py::object(converted->to_numpy(py::dtype::of<std::uint8_t>()))
                                : window.samples;
        return window;
      },
      image->dtype);
}

// The samples as tiffslide's as_array gives them: the file's channels,
// without the alpha that YCbCr levels are read with.
py::object stored_samples(const Window& window, const _Image& image) {
  if (!image.alpha_added) return window.samples;
  const py::object colours = window.samples[py::make_tuple(py::ellipsis(), py::slice(0, 3, 1))];
  return exit_safe_call(py::module_::import("numpy").attr("ascontiguousarray"), {colours});
}

py::object read_region_of(Self image, std::tuple<std::int64_t, std::int64_t> location,
                          std::int64_t level, std::tuple<std::int64_t, std::int64_t> size,
                          bool as_array) {
  const auto [x, y] = location;
  const auto [width, height] = size;
  if (!as_array && !dtype_of(*image).is(py::dtype::of<std::uint8_t>()))
    throw py::value_error("read_region returns a picture only for 8-bit samples, not " +
                          py::str(dtype_of(*image)).cast<std::string>() +
                          "; pass as_array=True for the samples");
  const Window window = window_of(image, x, y, level, width, height, !as_array);
  if (as_array) return stored_samples(window, *image);
  const py::object pil = pillow();
  py::object picture =
      width == 0 || height == 0
          ? exit_safe_call(pil.attr("new"), {py::str("RGBA"), py::make_tuple(width, height)})
          : exit_safe_call(pil.attr("fromarray"), {window.rgba});
  return with_profile(picture, image);
}

// The downsample of level 0 that a thumbnail within `size` stands for;
// refuses a size that is no size, and one so small that it is infinite.
double thumbnail_downsample(const _Image& image, double width, double height) {
  const std::string given = py::str(py::make_tuple(width, height)).cast<std::string>();
  if (!(width > 0 && height > 0 && std::isfinite(width) && std::isfinite(height)))
    throw py::value_error("get_thumbnail: size must be a positive, finite width and height, not " +
                          given);
  const Level& base = level_at(image.levels, 0);
  const double downsample =
      std::max(static_cast<double>(base.cols) / width, static_cast<double>(base.rows) / height);
  if (!std::isfinite(downsample))
    throw py::value_error(
        "get_thumbnail: size must be a width and height whose downsample of "
        "level 0 is finite, not " +
        given);
  return downsample;
}

py::object thumbnail_of(Self image, std::tuple<double, double> size) {
  const auto [width, height] = size;
  const double downsample = thumbnail_downsample(*image, width, height);
  const std::size_t index = best_level_of(*image, downsample, true);
  const Level& level = *level_by_index(*image, index).second;
  py::object tile = read_region_of(
      image, {0, 0}, static_cast<std::int64_t>(index),
      {static_cast<std::int64_t>(level.cols), static_cast<std::int64_t>(level.rows)}, false);
  // On a white background, as OpenSlide does for slides without a colour.
  // Pillow lets go of the interpreter lock inside these: exit_safe_call.
  const py::object pil = pillow();
  const py::object tile_size = tile.attr("size");
  py::object picture =
      exit_safe_call(pil.attr("new"), {py::str("RGB"), tile_size, py::str("#ffffff")});
  exit_safe_call(picture.attr("paste"), {tile, py::none(), tile});
  const py::object resampling = py::getattr(pil, "Resampling", pil);
  exit_safe_call(picture.attr("thumbnail"), {py::cast(size), resampling.attr("LANCZOS")});
  return with_profile(picture, image);
}

py::dict associated_images_of(Self image, const py::object& self) {
  py::dict result;
  const py::dict arrays = self.attr("associated");
  for (const auto& [name, rgb] : arrays)
    result[name] = with_profile(pillow().attr("fromarray")(rgb).attr("convert")("RGBA"), image);
  return result;
}

// OpenSlide's detect_format: "aperio", "generic-tiff" or None.
py::object detect_format_of(const py::object& path) {
  const std::string bytes = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
  std::string name;
  without_interpreter_lock([&](const Poll&) { name = detect_format(bytes); });
  return name.empty() ? py::object(py::none()) : py::object(py::str(name));
}

py::object color_profile_of(Self image) {
  const py::object icc = icc_of(image);
  if (icc.is_none()) return icc;
  py::object stream = py::module_::import("io").attr("BytesIO")(icc);
  return py::module_::import("PIL.ImageCms").attr("ImageCmsProfile")(stream);
}

}  // namespace

void define_openslide(py::class_<Slide>& image) {
  image
      .def_static("detect_format", &detect_format_of, py::arg("path"),
                  "OpenSlide's detect_format: the format's name (\"aperio\", "
                  "\"generic-tiff\") of a file Image() opens, as far as its header and "
                  "first directory tell, else None")
      .def_property_readonly(
          "properties",
          [](Self self) {
            py::dict result = properties_of(*self);
            const py::object icc = icc_of(self);
            if (!icc.is_none()) result["openslide.icc-size"] = std::to_string(py::len(icc));
            return result;
          },
          "The slide's metadata as a new dict of str: TIFF tags of directory 0 (tiff.*), "
          "Aperio's description fields (aperio.*), microns per pixel and objective "
          "power where the file gives them (quorvane.mpp-x, quorvane.mpp-y, "
          "quorvane.objective-power), and OpenSlide's standard keys (openslide.*)")
      .def_property_readonly(
          "dimensions",
          [](Self self) {
            const Level& base = level_at(self->levels, 0);
            return std::make_tuple(base.cols, base.rows);
          },
          "(width, height) of level 0, as OpenSlide's dimensions")
      .def_property_readonly(
          "level_count", [](Self self) { return self->levels.size(); },
          "The number of levels, as OpenSlide's level_count")
      .def_property_readonly(
          "level_dimensions", [](Self self) { return py::tuple(py::cast(dimensions_of(*self))); },
          "(width, height) of every level, in the order of scales, as OpenSlide's "
          "level_dimensions")
      .def_property_readonly(
          "level_downsamples", [](Self self) { return py::tuple(py::cast(downsamples_of(*self))); },
          "The downsample of every level against level 0, the mean of its width's and "
          "height's, as OpenSlide's level_downsamples")
      .def(
          "get_best_level_for_downsample",
          [](Self self, double downsample) { return best_level_of(*self, downsample); },
          py::arg("downsample"),
          "The level to read for `downsample`, as OpenSlide picks it: the one of the largest "
          "downsample not above it, else level 0; for NaN the last level")
      .def("read_region", &read_region_of, py::arg("location"), py::arg("level"), py::arg("size"),
           py::arg("as_array") = false,
           "OpenSlide's read_region: `location` (x, y) in level-0 pixels, `size` (width, height) "
           "in pixels of `level`. An RGBA PIL.Image, transparent black outside the level; with "
           "as_array=True the samples as a (height, width, channels) array, zero outside")
      .def("get_thumbnail", &thumbnail_of, py::arg("size"),
           "OpenSlide's get_thumbnail: an RGB PIL.Image of the whole slide within `size` "
           "(width, height), aspect kept, from the level get_best_level_for_downsample picks "
           "among those whose width and height both shrink by their downsample")
      .def_property_readonly(
          "associated_images",
          [](const py::object& self) { return associated_images_of(self_of(self), self); },
          "OpenSlide's associated_images: a new dict of RGBA PIL.Image (see associated)")
      .def_property_readonly("color_profile", &color_profile_of,
                             "The ICC profile of the file (tag 34675) as a "
                             "PIL.ImageCms.ImageCmsProfile, or None");
}

}  // namespace qv
