// image.deepzoom(): Deep Zoom tiles of an Image (Image.DeepZoom), with the
// geometry of openslide-python's DeepZoomGenerator; each tile is read,
// resampled and encoded without the interpreter lock.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "deepzoom/encode.hpp"
#include "deepzoom/geometry.hpp"
#include "deepzoom/tile.hpp"
#include "python/arrays.hpp"
#include "python/slide.hpp"
#include "read/tile_backend.hpp"

namespace py = pybind11;

namespace qv {
namespace {

// The state behind one Image.DeepZoom, filled once by make_deepzoom and passed as const from then
// on. `keys` and `downsamples` go to render_tile together, so entry i of both must mean the same
// slide level.
struct DeepZoom {
  // A counted Python reference: it keeps the Image alive as long as this object, and copying or
  // releasing it needs the interpreter lock.
  py::object image;  // the Image; each call goes through it
  deepzoom::Geometry geometry;
  std::vector<std::uint16_t> keys;  // the slide levels' keys, in the order of scales
  std::vector<double> downsamples;  // as level_downsamples gives them
  // White stays in force when the slide has no openslide.background-color property.
  std::array<std::uint8_t, 3> background{255, 255, 255};
};

// Runs Python's repr, so the interpreter lock must be held; if the object's own __repr__ raises,
// that exception takes the place of the message being built.
std::string repr_text(py::handle value) { return py::repr(value).cast<std::string>(); }

// OpenSlide's bounds and background properties, as DeepZoomGenerator reads
// them from the slide's properties.
std::int64_t integer_property(const py::dict& properties, const char* name,
                              std::int64_t otherwise) {
  // The callers choose what absence means: 0 for the two offsets, -1 for the two sizes.
  if (!properties.contains(name)) return otherwise;
  try {
    // Python's int() does the parsing, so the text "1024" gives 1024, while "12.5" raises and ends
    // in the handler below.
    return py::int_(py::module_::import("builtins").attr("int")(properties[name]))
        .cast<std::int64_t>();
  } catch (py::error_already_set&) {
    // error_already_set has taken the Python error out of the interpreter, so repr may be called
    // here with no exception pending.
    throw py::value_error(std::string("deepzoom: the property ") + name +
                          " is not an integer: " + repr_text(properties[name]));
  }
}

// The value 0 to 15 of a hex digit in either case; -1 for other characters, so that colour_of can
// tell them from the digit 0.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "rrggbb" or "rgb", as Pillow reads "#" + the value.
std::array<std::uint8_t, 3> colour_of(const std::string& text) {
  std::array<std::uint8_t, 3> colour{};
  // Exactly 6 or 3 characters, without a leading "#": "#ffffff" has seven and is refused.
  const bool long_form = text.size() == 6, short_form = text.size() == 3;
  bool valid = long_form || short_form;
  // Testing `valid` first keeps a text of the wrong length from being indexed, and ends the loop
  // at the first bad digit.
  for (int c = 0; valid && c < 3; ++c) {
    // The short form uses one digit for both halves, which doubles it: "f80" gives 15 * 16 + 15 =
    // 255, 8 * 16 + 8 = 136 and 0.
    const int hi = hex_digit(text[long_form ? 2 * c : c]);
    const int lo = hex_digit(text[long_form ? 2 * c + 1 : c]);
    valid = hi >= 0 && lo >= 0;
    // With a bad digit this stores a meaningless value, but the throw below keeps it from being
    // returned.
    colour[c] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  if (!valid)
    throw py::value_error("deepzoom: the property openslide.background-color is not a colour: " +
                          repr_text(py::str(text)));
  return colour;
}

// Collects what the geometry needs from the Image, through its C++ levels and its Python
// attributes, and refuses unsuitable images before the geometry is built. Call with the
// interpreter lock held.
DeepZoom make_deepzoom(const py::object& owner, std::int64_t tile_size, std::int64_t overlap,
                       bool limit_bounds) {
  const Self self = self_of(owner);
  if (!std::holds_alternative<std::uint8_t>(self->dtype))
    throw py::value_error("deepzoom needs 8-bit samples, not " +
                          py::str(dtype_of(*self)).cast<std::string>());
  // render later casts to TileBackend by reference, which throws std::bad_cast on a mismatch;
  // testing the pointer here gives a readable message when the object is made.
  if (!dynamic_cast<const TileBackend*>(self.image.get()))
    throw std::runtime_error("This image's format has no Deep Zoom tiles");
  // What DeepZoomGenerator asks of the slide, asked the same way.
  const py::dict properties = owner.attr("properties");
  deepzoom::SlideLevels slide;
  std::vector<std::uint16_t> keys;
  // One pass fills both `keys` and `slide.dimensions`, so position i is the same slide level in
  // each.
  for (const auto& [key, level] : self->levels) {
    if (level.channels != 1 && level.channels != 3 && level.channels != 4)
      throw py::value_error("deepzoom needs grey, RGB or RGBA levels, not " +
                            std::to_string(level.channels) + " channels");
    keys.push_back(key);
    // Width comes first: a level of 300 rows and 500 columns becomes {500, 300}.
    slide.dimensions.push_back(
        {static_cast<std::int64_t>(level.cols), static_cast<std::int64_t>(level.rows)});
  }
  slide.downsamples = owner.attr("level_downsamples").cast<std::vector<double>>();
  slide.bounds_x = integer_property(properties, "openslide.bounds-x", 0);
  slide.bounds_y = integer_property(properties, "openslide.bounds-y", 0);
  // -1 keeps an absent size distinct from a property that says 0.
  slide.bounds_width = integer_property(properties, "openslide.bounds-width", -1);
  slide.bounds_height = integer_property(properties, "openslide.bounds-height", -1);
  const py::object best = owner.attr("get_best_level_for_downsample");
  // Calls back into Python, so it needs the lock, and it refers to the local `best`, so it must
  // not outlive this function. A Python exception raised in it is no std::invalid_argument and
  // passes the handler below unchanged.
  auto best_level = [&](double downsample) { return best(downsample).cast<std::size_t>(); };
  try {
    DeepZoom zoom{owner,
                  deepzoom::Geometry(slide, tile_size, overlap, limit_bounds, best_level),
                  std::move(keys),
                  slide.downsamples,
                  {255, 255, 255}};
    if (properties.contains("openslide.background-color"))
      zoom.background = colour_of(py::str(properties["openslide.background-color"]));
    return zoom;
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

// An integer argument: an int or anything with __index__ but bool.
std::int64_t integer_of(py::handle value, const char* what) {
  // bool is a subclass of int, so PyNumber_Index would take True as 1; it is sorted out first. A
  // float such as 1.0 has no __index__ and is refused too. On success `number` is a new reference,
  // released below.
  PyObject* number = PyBool_Check(value.ptr()) ? nullptr : PyNumber_Index(value.ptr());
  if (!number) {
    // A failed PyNumber_Index leaves a TypeError set; it must be gone before repr_text runs Python
    // code.
    PyErr_Clear();
    throw py::value_error(std::string("Deep Zoom ") + what + " must be an integer, not " +
                          repr_text(value));
  }
  int overflow = 0;
  // A value beyond 64 bits raises nothing here: the sign of `overflow` tells which end it passed.
  const long long result = PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  // Clamping leaves the refusal to the callers' range checks: 2**70 becomes INT64_MAX, which is
  // above every level, column and row index and above quality 100.
  if (overflow) return overflow < 0 ? INT64_MIN : INT64_MAX;  // out of range below
  return result;
}

// Prints the caller's own object, not the converted number, so a clamped 2**70 appears as it was
// given. A `count` of 0 has its own wording, since the range would otherwise read "from 0 to -1".
[[noreturn]] void out_of_range(const char* what, py::handle value, std::int64_t count,
                               const std::string& where) {
  throw py::value_error(std::string("Deep Zoom ") + what + " " + repr_text(value) +
                        " is out of range" + where + ": " +
                        (count ? "it must be from 0 to " + std::to_string(count - 1)
                               : std::string("there are none")));
}

// The level and the (col, row) address of a tile, checked.
struct Address {
  std::size_t level = 0;
  // Column before row, as in the Python pair and in the arguments of geometry.tile.
  std::int64_t col = 0, row = 0;
};

// The level is checked first because it selects the tile grid the column and row are checked
// against. Negative indices are refused, not counted from the end as in Python sequences.
Address address_of(const DeepZoom& zoom, py::handle level, py::handle address) {
  const std::int64_t z = integer_of(level, "level");
  const auto count = static_cast<std::int64_t>(zoom.geometry.level_count());
  if (z < 0 || z >= count) out_of_range("level", level, count, "");
  // PySequence_Fast_GET_ITEM reads the items' storage directly, which is valid only for a tuple or
  // a list and an index within its length, so both are established first. The items it gives are
  // borrowed.
  if (!(PyTuple_Check(address.ptr()) || PyList_Check(address.ptr())) || py::len(address) != 2)
    throw py::value_error("Deep Zoom address must be a (col, row) pair, not " + repr_text(address));
  const py::handle col = PySequence_Fast_GET_ITEM(address.ptr(), 0);
  const py::handle row = PySequence_Fast_GET_ITEM(address.ptr(), 1);
  const std::int64_t c = integer_of(col, "column"), r = integer_of(row, "row");
  const deepzoom::Size tiles = zoom.geometry.level_tiles()[static_cast<std::size_t>(z)];
  const std::string where = " at level " + std::to_string(z);
  // With tiles of {4, 3} at this level, columns 0 to 3 and rows 0 to 2 pass.
  if (c < 0 || c >= tiles.width) out_of_range("column", col, tiles.width, where);
  if (r < 0 || r >= tiles.height) out_of_range("row", row, tiles.height, where);
  return {static_cast<std::size_t>(z), c, r};
}

// The tile's pixels, read and resampled without the interpreter lock, and
// then `finish` run on them there too.
template <class Finish>
void render(const DeepZoom& zoom, const Address& at, Finish&& finish) {
  // Must live to the end of render: `backend` and the levels used without the lock are reached
  // through it.
  const Self self = self_of(zoom.image);
  const auto& backend = dynamic_cast<const TileBackend&>(*self.image);
  const deepzoom::TileRequest request = zoom.geometry.tile(at.level, at.col, at.row);
  // A slide without the levels between (one huge level) would have a small
  // tile read a whole level at once: refused before anything is allocated.
  constexpr double limit = 1073741824.0;
  // Counts 4 bytes a pixel whatever the level's channels, in double so that the product cannot
  // overflow an integer. 16384 x 16384 pixels come to exactly 1073741824 bytes and pass; one more
  // column is refused.
  const double bytes =
      static_cast<double>(request.read.width) * static_cast<double>(request.read.height) * 4.0;
  if (bytes > limit)
    throw std::runtime_error("Deep Zoom tile (" + std::to_string(at.col) + ", " +
                             std::to_string(at.row) + ") of level " + std::to_string(at.level) +
                             " would read " + std::to_string(request.read.width) + " x " +
                             std::to_string(request.read.height) + " pixels of slide level " +
                             std::to_string(request.slide_level) +
                             ", more than the 1073741824 bytes a tile's read may take");
  bool finished = true;
  // No Python object may be touched in here, nor in `finish`: keys, downsamples and background are
  // plain C++ data. An exception thrown inside is rethrown once the lock is back.
  without_interpreter_lock([&](const Poll& interrupted) {
    // Dies with this call, so `finish` must move out or use up what it needs: get_tile moves the
    // tile, get_tile_bytes encodes it.
    deepzoom::RenderedTile tile;
    finished = deepzoom::render_tile(backend, self->levels, zoom.keys, zoom.downsamples, request,
                                     zoom.background, interrupted, tile);
    if (finished) finish(tile);
  });
  // Must follow the unlocked stretch: error_already_set fetches the pending Python exception,
  // which needs the lock.
  if (!finished) throw py::error_already_set();  // the signal handler's exception
}

py::object pillow() {
  static const char* const name = "PIL.Image";
  // The import goes through exit_safe_call because importing runs Python code that may let go of
  // the lock; py::module_::import would call it without that protection.
  return exit_safe_call(py::module_::import("importlib").attr("import_module"), {py::str(name)});
}

// The ICC profile of the slide (bytes) or None, read once per Image.
py::object icc_of(const DeepZoom& zoom) {
  const Self self = self_of(zoom.image);
  // Three states: a null object means not read yet, None means read and absent, bytes is the
  // profile. The test is for null, so None counts as an answer and is not looked up again.
  if (self.slide->icc) return self.slide->icc;
  std::string profile;
  bool found = false;
  // Fills a std::string because a Python bytes object cannot be made without the lock. The poll is
  // unused, so Ctrl-C takes effect after this read, not during it.
  without_interpreter_lock([&](const Poll&) { found = self->icc_profile(profile); });
  self.slide->icc = found ? py::object(py::bytes(profile)) : py::object(py::none());
  return self.slide->icc;
}

// Checks the address, renders without the lock, and only then builds the Pillow image from the
// finished pixels, with the lock held.
py::object get_tile(const DeepZoom& zoom, py::handle level, py::handle address) {
  const Address at = address_of(zoom, level, address);
  deepzoom::RenderedTile tile;
  // Moves C++ memory only, as it runs without the lock.
  render(zoom, at, [&](deepzoom::RenderedTile& rendered) { tile = std::move(rendered); });
  const py::object pil = pillow();
  const py::tuple size = py::make_tuple(tile.size.width, tile.size.height);
  // A tile without pixels has no bytes to unpack, so its image is made from the size alone.
  // Otherwise frombytes needs three bytes a pixel: 254 x 254 takes 193548. The temporary Python
  // arguments live until the call returns, which exit_safe_call's borrowed handles rely on.
  py::object picture =
      tile.rgb.empty()
          ? exit_safe_call(pil.attr("new"), {py::str("RGB"), size})
          : exit_safe_call(
                pil.attr("frombytes"),
                {py::str("RGB"), size,
                 py::bytes(reinterpret_cast<const char*>(tile.rgb.data()), tile.rgb.size())});
  const py::object icc = icc_of(zoom);
  // Without a profile the key is left out, not set to None.
  if (!icc.is_none()) picture.attr("info")["icc_profile"] = icc;
  return picture;
}

// Checks every argument before reading, then renders and encodes in one stretch without the lock.
// The encoders are given pixels, size and quality only; the ICC profile is not passed to them.
py::bytes get_tile_bytes(const DeepZoom& zoom, py::handle level, py::handle address,
                         const std::string& format, py::handle quality) {
  const Address at = address_of(zoom, level, address);
  // The comparison is case-sensitive: "jpg" is accepted beside "jpeg", "JPEG" is not.
  const bool jpeg = format == "jpeg" || format == "jpg";
  if (!jpeg && format != "png")
    throw py::value_error("Deep Zoom tile format must be \"jpeg\" or \"png\", not " +
                          repr_text(py::str(format)));
  // Checked for PNG as well, which does not use it: quality 0 is refused with either format. The
  // range also makes the later cast to int lossless.
  const std::int64_t q = integer_of(quality, "JPEG quality");
  if (q < 1 || q > 100)
    throw py::value_error("Deep Zoom JPEG quality must be from 1 to 100, not " +
                          repr_text(quality));
  std::vector<std::uint8_t> encoded;
  bool empty = false;
  // An empty tile is only noted here and reported after render, when the lock is held again.
  render(zoom, at, [&](const deepzoom::RenderedTile& tile) {
    empty = tile.rgb.empty();
    if (empty) return;
    encoded = jpeg ? deepzoom::encode_jpeg(tile.rgb.data(), tile.size.width, tile.size.height,
                                           static_cast<int>(q))
                   : deepzoom::encode_png(tile.rgb.data(), tile.size.width, tile.size.height);
  });
  // get_tile returns an image for such a tile; here there is nothing to encode, so it is an error.
  if (empty)
    throw py::value_error("Deep Zoom tile (" + std::to_string(at.col) + ", " +
                          std::to_string(at.row) + ") of level " + std::to_string(at.level) +
                          " has no pixels to encode");
  return py::bytes(reinterpret_cast<const char*>(encoded.data()), encoded.size());
}

// Keeps the order of `sizes`, so index i of the tuple is Deep Zoom level i.
py::tuple pairs(const std::vector<deepzoom::Size>& sizes) {
  py::tuple result(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i)
    result[i] = py::make_tuple(sizes[i].width, sizes[i].height);
  return result;
}

std::string repr_of(const DeepZoom& zoom) {
  const Slide* slide = slide_of(zoom.image);
  // slide_of may answer null; the repr then shows "?" for the path.
  const std::string path = slide ? path_repr(slide->path_text) : "?";
  return "<quorvane.Image.DeepZoom of " + path +
         " tile_size=" + std::to_string(zoom.geometry.tile_size()) +
         " overlap=" + std::to_string(zoom.geometry.overlap()) +
         " limit_bounds=" + (zoom.geometry.limit_bounds() ? "True" : "False") +
         " levels=" + std::to_string(zoom.geometry.level_count()) + ">";
}

}  // namespace

// The class is nested in the Image class and has no constructor bound, so Python code gets one
// only from image.deepzoom().
void define_deepzoom(py::class_<Slide>& image_class) {
  py::class_<DeepZoom>(image_class, "DeepZoom",
                       "Deep Zoom tiles of an Image, made by image.deepzoom(): the levels, "
                       "tiles and DZI of openslide-python's DeepZoomGenerator over the same "
                       "slide, each tile read, resampled (Lanczos) and encoded without the "
                       "interpreter lock")
      .def_property_readonly(
          "level_count", [](const DeepZoom& z) { return z.geometry.level_count(); },
          "The number of Deep Zoom levels, from 1 x 1 (level 0) up to the slide's size")
      .def_property_readonly(
          "level_tiles", [](const DeepZoom& z) { return pairs(z.geometry.level_tiles()); },
          "(columns, rows) of tiles of every Deep Zoom level")
      .def_property_readonly(
          "level_dimensions",
          [](const DeepZoom& z) { return pairs(z.geometry.level_dimensions()); },
          "(width, height) in pixels of every Deep Zoom level")
      .def_property_readonly(
          "tile_count", [](const DeepZoom& z) { return z.geometry.tile_count(); },
          "The number of tiles of all levels")
      .def(
          "get_dzi",
          [](const DeepZoom& z, const std::string& format) { return z.geometry.dzi(format); },
          py::arg("format"), "The XML of the .dzi file for tiles of `format` ('jpeg' or 'png')")
      .def("get_tile", &get_tile, py::arg("level"), py::arg("address"),
           "The tile at `address` (col, row) of Deep Zoom `level` as an RGB PIL.Image, with "
           "the slide's ICC profile in its info where it has one")
      .def("get_tile_bytes", &get_tile_bytes, py::arg("level"), py::arg("address"),
           py::arg("format") = "jpeg", py::arg("quality") = 75,
           "The tile at `address` (col, row) of Deep Zoom `level` encoded as `format`: "
           "'jpeg' (baseline, 4:2:0, of `quality` 1 to 100) or 'png'; made without the "
           "interpreter lock, so that many threads make tiles at once")
      .def(
          "get_tile_coordinates",
          [](const DeepZoom& z, py::handle level, py::handle address) {
            // Pure geometry, with no pixels read, but the same address checks and errors as
            // get_tile. `r.read` is also the size render holds against its byte limit.
            const Address at = address_of(z, level, address);
            const deepzoom::TileRequest r = z.geometry.tile(at.level, at.col, at.row);
            return py::make_tuple(py::make_tuple(r.l0_x, r.l0_y), r.slide_level,
                                  py::make_tuple(r.read.width, r.read.height));
          },
          py::arg("level"), py::arg("address"),
          "The read_region arguments ((x, y), level, (width, height)) the tile reads")
      .def(
          "get_tile_dimensions",
          [](const DeepZoom& z, py::handle level, py::handle address) {
            const Address at = address_of(z, level, address);
            const deepzoom::TileRequest r = z.geometry.tile(at.level, at.col, at.row);
            // `nominal` is the size of the tile itself, `read` that of the slide area before
            // resampling; the two may differ.
            return py::make_tuple(r.nominal.width, r.nominal.height);
          },
          py::arg("level"), py::arg("address"), "(width, height) of the tile with its overlaps")
      .def("__repr__", &repr_of);

  // Bound after the DeepZoom class, which pybind11 must know to convert the result and to name it
  // in the signature. `self` is taken as a Python object because make_deepzoom reads its Python
  // attributes and the result keeps a reference to it.
  image_class.def(
      "deepzoom",
      [](const py::object& self, std::int64_t tile_size, std::int64_t overlap, bool limit_bounds) {
        return make_deepzoom(self, tile_size, overlap, limit_bounds);
      },
      py::arg("tile_size") = 254, py::arg("overlap") = 1, py::arg("limit_bounds") = false,
      "Deep Zoom tiles of the slide (an Image.DeepZoom), as openslide-python's "
      "DeepZoomGenerator(slide, tile_size, overlap, limit_bounds) makes them: tiles of "
      "tile_size pixels plus `overlap` on each inner edge; limit_bounds keeps to the slide's "
      "non-empty area where its properties give one (openslide.bounds-*)");
}

}  // namespace qv
