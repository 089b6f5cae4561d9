// Assembling a region of one level from its tiles.
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <vector>

#include "core/worker_pool.hpp"

#include "tiff/tiff_image.hpp"

namespace qv {
namespace py = pybind11;
namespace {

// The extents of a region's result, refused with NumPy's own messages where
// NumPy could not see the fault. They are unsigned differences: a stop more
// than 2^63 before its start would wrap around to a small, plausible extent.
// pybind11 computes the row stride as a signed product, which must not
// overflow, and an extent past 2^63 would reach NumPy negative.
template <class Sample>
std::vector<py::ssize_t> result_shape(const Region& region, std::uint64_t channels) {
  if (region.y1 < region.y0 || region.x1 < region.x0)
    throw std::domain_error("negative dimensions are not allowed");
  const std::uint64_t rows = region.y1 - region.y0, cols = region.x1 - region.x0;
  constexpr auto limit = static_cast<std::uint64_t>(PTRDIFF_MAX);
  if (rows > limit || cols > limit / (channels * sizeof(Sample)))
    throw std::domain_error(
        "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
        "possible size.");
  return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols),
          static_cast<py::ssize_t>(channels)};
}

// The interpreter lock released for the lifetime of the object, retaken
// briefly to run pending signal handlers.
class Unlocked {
 public:
  Unlocked() noexcept : state_(PyEval_SaveThread()) {}
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() {
    if (state_) PyEval_RestoreThread(state_);
  }

  // Runs the handlers of signals that arrived meanwhile (Ctrl-C's raises
  // KeyboardInterrupt), and throws the exception one of them raised.
  void check_signals() {
    PyThreadState* state = state_;
    state_ = nullptr;  // held from here on, also if the thread ends inside
    PyEval_RestoreThread(state);
    if (PyErr_CheckSignals() != 0) {
      py::error_already_set raised;
      state_ = PyEval_SaveThread();
      throw raised;
    }
    state_ = PyEval_SaveThread();
  }

 private:
  PyThreadState* state_;
};

// A new array of `shape` whose every sample is zero, from NumPy's zeroed
// allocation: a large one comes from fresh pages that stay unmapped until
// something writes to them.
template <class Sample>
py::array_t<Sample> zeros(const std::vector<py::ssize_t>& shape) {
  const py::object made = py::module_::import("numpy").attr("zeros")(
      py::make_tuple(shape[0], shape[1], shape[2]), py::dtype::of<Sample>());
  return py::reinterpret_borrow<py::array_t<Sample>>(made);
}

}  // namespace

template <class Sample>
py::array_t<Sample> TiffImage::read(const Region& region) const {
  const Level& level = level_at(levels, region.level);
  const std::uint64_t tr = level.tile_rows, tc = level.tile_cols;
  const auto round_up = [](std::uint64_t m, std::uint64_t step) {
    return (m + step - 1) - ((m + step - 1) % step);
  };
  const std::uint64_t ty_first = region.y0 - region.y0 % tr;
  const std::uint64_t tx_first = region.x0 - region.x0 % tc;
  const std::uint64_t ty_end = round_up(std::min(level.rows, region.y1), tr);
  const std::uint64_t tx_end = round_up(std::min(level.cols, region.x1), tc);
  // The tiles the region meets, rows outer; each covers at least one cell.
  const std::uint64_t tiles_down = ty_first < ty_end ? (ty_end - ty_first) / tr : 0;
  const std::uint64_t tiles_across = tx_first < tx_end ? (tx_end - tx_first) / tc : 0;
  const bool empty = region.y1 <= region.y0 || region.x1 <= region.x0;
  const std::uint64_t tiles = empty ? 0 : tiles_down * tiles_across;

  // Cells past the level's tile grid are never written by a tile: such a
  // result starts as zeros, of which only the covered part is ever touched.
  const auto shape = result_shape<Sample>(region, channels);
  const bool covered = tiles && region.y1 <= ty_end && region.x1 <= tx_end;
  py::array_t<Sample> result = covered ? py::array_t<Sample>(shape) : zeros<Sample>(shape);
  const auto row_stride = static_cast<std::uint64_t>(result.strides(0));
  const auto col_stride = static_cast<std::uint64_t>(result.strides(1));
  auto* out = reinterpret_cast<std::uint8_t*>(result.mutable_data());
  const std::uint64_t ch = level.tile_channels;

  // Takes tile `unit` from the cache of decoded tiles or decodes it into
  // `source`, and copies its part of the region, cells no other tile writes.
  const auto copy_tile = [&](Handle& handle, std::size_t unit, TileSource<Sample>& source) {
    const std::uint64_t ty = ty_first + (unit / tiles_across) * tr;
    const std::uint64_t tx = tx_first + (unit % tiles_across) * tc;
    const std::uint64_t r0 = std::max(region.y0, ty), r1 = std::min(ty + tr, region.y1);
    const std::uint64_t c0 = std::max(region.x0, tx), c1 = std::min(tx + tc, region.x1);
    const TileWindow need{r0 - ty, c0 - tx, r1 - r0, c1 - c0};
    const TileBuffer<Sample>* buffer = nullptr;
    try {
      buffer = &fetch_tile<Sample>(handle, region.level, ty, tx, need, source);
    } catch (const std::runtime_error&) {
      tiff.check_unchanged();  // a file changed under the read is the reason
      throw;
    }
    for (std::uint64_t r = r0; r < r1; ++r)
      buffer->copy_row(r - ty, c0 - tx, c1 - c0, ch,
                       reinterpret_cast<Sample*>(out + (r - region.y0) * row_stride +
                                                 (c0 - region.x0) * col_stride));
  };

  // The tiles decode on the calling thread and on idle workers, each with a
  // handle and one tile buffer of its own (or a cached tile it copies from),
  // all without the interpreter lock.
  // The caller takes its handle first, so that it can read with the one
  // the image has; a worker that finds no handle to spare (or is refused
  // one) leaves the tiles to the others.
  Unlocked unlocked;
  if (!tiles) return result;
  std::optional<HandlePool::Lease> own(tiff.acquire());
  const auto lease_for = [&](bool caller) -> std::optional<HandlePool::Lease> {
    if (caller) return std::move(own);
    try {
      return tiff.try_acquire();
    } catch (const std::exception&) {
      return std::nullopt;  // the caller's checks name the change
    }
  };
  run_job(
      tiles,
      [&](JobUnits& units, bool caller) {
        std::optional<HandlePool::Lease> lease = lease_for(caller);
        if (!lease) return;
        TileSource<Sample> source;
        std::size_t unit = 0;
        while (units.next(unit)) copy_tile(**lease, unit, source);
      },
      [&] { unlocked.check_signals(); });
  tiff.check_unchanged();  // no result mixes two states of the file
  return result;
}

template py::array_t<std::uint8_t> TiffImage::read<std::uint8_t>(const Region&) const;
template py::array_t<std::uint16_t> TiffImage::read<std::uint16_t>(const Region&) const;
template py::array_t<std::uint32_t> TiffImage::read<std::uint32_t>(const Region&) const;
template py::array_t<float> TiffImage::read<float>(const Region&) const;

}  // namespace qv
