#include "python/arrays.hpp"

#include <unistd.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>

#include "core/messages.hpp"
#include "read/region_read.hpp"

namespace qv {
namespace py = pybind11;
namespace {

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// Waits for the process to end, holding nothing.
[[noreturn]] void wait_for_exit() noexcept {
  for (;;) pause();
}

// Takes the interpreter lock back for `state`. At interpreter exit CPython
// ends a thread other than the exiting one that would take it (a daemon
// thread still reading) with a forced unwind (abi::__forced_unwind). That
// unwind would destroy the Python objects the read's frames hold without
// the lock, racing the exiting thread on their reference counts, so such a
// thread waits here for the process to end instead: before exit has begun
// when it sees exit under way, and inside the unwind, which is never let go
// on, when exit begins while it waits for the lock. CPython lets go of its
// own locks before it ends the thread.
void retake(PyThreadState* state) {
  if (finalizing()) wait_for_exit();
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    wait_for_exit();
  }
}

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
    throw std::domain_error(messages::array_too_big);
  return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols),
          static_cast<py::ssize_t>(channels)};
}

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

void without_interpreter_lock(const std::function<void(const Poll& interrupted)>& work) {
  PyThreadState* state = PyEval_SaveThread();
  // Takes the lock back briefly to run the handlers of signals that arrived
  // meanwhile; true when one raised (Ctrl-C's KeyboardInterrupt), its
  // exception left set.
  const Poll interrupted = [state] {
    retake(state);
    const bool raised = PyErr_CheckSignals() != 0;
    PyEval_SaveThread();
    return raised;
  };
  std::exception_ptr failure;
  try {
    work(interrupted);
  } catch (...) {
    failure = std::current_exception();
    // No C++ exception: the thread is being ended (a forced unwind, caught
    // here without naming its type), without the lock: let it go.
    if (!failure) throw;
  }
  retake(state);
  if (failure) std::rethrow_exception(failure);
}

void fill_without_interpreter_lock(py::object& result,
                                   const std::function<void(const Poll& interrupted)>& work) {
  try {
    without_interpreter_lock(work);
  } catch (...) {
    // Ended at exit without the lock: the result may not be released now.
    if (!std::current_exception()) result.release();
    throw;
  }
}

template <class Sample>
py::array_t<Sample> read_array(const TileBackend& backend, const Region& region) {
  const RegionPlan plan = plan_region(backend, region);
  const auto shape = result_shape<Sample>(region, plan.level->channels);
  py::array_t<Sample> result = plan.covered ? py::array_t<Sample>(shape) : zeros<Sample>(shape);
  Output<Sample> out;
  out.data = reinterpret_cast<std::uint8_t*>(result.mutable_data());
  out.row_stride = static_cast<std::uint64_t>(result.strides(0));
  out.col_stride = static_cast<std::uint64_t>(result.strides(1));

  bool finished = true;
  fill_without_interpreter_lock(result, [&](const Poll& interrupted) {
    finished = read_region<Sample>(backend, plan, out, interrupted);
  });
  if (!finished) throw py::error_already_set();  // the signal handler's exception
  return result;
}

template py::array_t<std::uint8_t> read_array<std::uint8_t>(const TileBackend&, const Region&);
template py::array_t<std::uint16_t> read_array<std::uint16_t>(const TileBackend&, const Region&);
template py::array_t<std::uint32_t> read_array<std::uint32_t>(const TileBackend&, const Region&);
template py::array_t<float> read_array<float>(const TileBackend&, const Region&);

py::array_t<std::uint8_t> as_array(std::vector<std::uint8_t>&& bytes,
                                   const std::array<std::uint64_t, 3>& shape) {
  if (shape[0] * shape[1] * shape[2] != bytes.size())
    throw std::runtime_error(messages::container_mismatch);
  auto owned = std::make_unique<std::vector<std::uint8_t>>(std::move(bytes));
  py::capsule base(owned.get(), [](void* p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  auto* storage = owned.release();
  const auto s0 = static_cast<py::ssize_t>(shape[0]), s1 = static_cast<py::ssize_t>(shape[1]),
             s2 = static_cast<py::ssize_t>(shape[2]);
  return py::array_t<std::uint8_t>({s0, s1, s2}, {s1 * s2, s2, py::ssize_t{1}}, storage->data(),
                                   base);
}

}  // namespace qv
