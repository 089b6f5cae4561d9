#include "python/arrays.hpp"

#include <unistd.h>

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/messages.hpp"
#include "read/region_read.hpp"

namespace qv {
namespace py = pybind11;

bool finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

namespace {

[[noreturn]] void too_big() { throw std::domain_error(messages::array_too_big); }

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
// than 2^63 before its start would wrap around to a small, plausible extent;
// an extent past 2^63 would reach NumPy negative.
template <class Sample>
std::vector<std::uint64_t> result_shape(const Region& region, std::uint64_t channels) {
  if (region.y1 < region.y0 || region.x1 < region.x0)
    throw std::domain_error("negative dimensions are not allowed");
  const std::uint64_t rows = region.y1 - region.y0, cols = region.x1 - region.x0;
  constexpr auto limit = static_cast<std::uint64_t>(PTRDIFF_MAX);
  if (rows > limit || cols > limit / (channels * sizeof(Sample))) too_big();
  return {rows, cols, channels};
}

// NumPy's text for a size in bytes (numpy's _ArrayMemoryError): binary
// units, about three significant digits.
std::string size_text(std::uint64_t bytes) {
  static const char* const units[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int bit_length = 0;
  for (std::uint64_t v = bytes; v; v >>= 1) ++bit_length;
  int unit = std::max(bit_length - 1, 1) / 10;
  double count = static_cast<double>(bytes) / std::ldexp(1.0, 10 * unit);
  if (std::nearbyint(count) == 1024) {
    ++unit;
    count /= 1024;
  }
  if (unit == 0) return std::to_string(bytes) + " bytes";
  const double rounded = std::nearbyint(count);
  const char* format = rounded < 10 ? "%.2f %s" : rounded < 100 ? "%.1f %s" : "%.0f %s";
  char text[64];
  std::snprintf(text, sizeof text, format, count, units[unit]);
  return text;
}

// NumPy's MemoryError for an array of `shape` of `bytes` bytes.
[[noreturn]] void unable_to_allocate(const std::vector<std::uint64_t>& shape, const char* type,
                                     std::uint64_t bytes) {
  std::string dims = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(shape[i]);
  dims += shape.size() == 1 ? ",)" : ")";
  const std::string text = "Unable to allocate " + size_text(bytes) + " for an array with shape " +
                           dims + " and data type " + type;
  PyErr_SetString(PyExc_MemoryError, text.c_str());
  throw py::error_already_set();
}

// As NumPy does for its own large arrays: huge pages where the system gives
// them on request.
void advise_huge_pages(std::uint8_t* memory, std::uint64_t bytes) noexcept {
  constexpr std::uint64_t page = 4096, threshold = std::uint64_t{1} << 22;
  if (bytes < threshold) return;
  const std::uint64_t offset = page - reinterpret_cast<std::uintptr_t>(memory) % page;
  madvise(memory + offset, bytes - offset, MADV_HUGEPAGE);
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

py::object exit_safe_call(py::handle callable, std::initializer_list<py::handle> args,
                          py::handle kwargs) {
  // Raw references only from here to the call's end: nothing between the
  // call and the handler below has a Python object to release.
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(args.size()));
  if (!tuple) throw py::error_already_set();
  Py_ssize_t i = 0;
  for (const py::handle arg : args) PyTuple_SET_ITEM(tuple, i++, py::handle(arg).inc_ref().ptr());
  PyObject* result = nullptr;
  try {
    result = PyObject_Call(callable.ptr(), tuple, kwargs.ptr());
  } catch (...) {
    // Nothing of C throws: this is the thread being ended at exit (a forced
    // unwind). It is not let go on: a C++ runtime other than libstdc++
    // (libc++abi in the wheels) would rethrow it as an exception that
    // pybind11 catches and drops, and glibc ends the process for that.
    wait_for_exit();
  }
  Py_DECREF(tuple);
  if (!result) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

void exit_safe_setitem(py::handle target, py::handle key, py::handle value) {
  int status = 0;
  try {
    status = PyObject_SetItem(target.ptr(), key.ptr(), value.ptr());
  } catch (...) {
    wait_for_exit();  // as in exit_safe_call
  }
  if (status < 0) throw py::error_already_set();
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
  ResultMemory result =
      result_memory<Sample>(result_shape<Sample>(region, plan.level->channels), !plan.covered);
  const Output<Sample> out = output_of<Sample>(result);
  bool finished = true;
  without_interpreter_lock([&](const Poll& interrupted) {
    finished = read_region<Sample>(backend, plan, out, interrupted);
  });
  if (!finished) throw py::error_already_set();  // the signal handler's exception
  return py::reinterpret_steal<py::array_t<Sample>>(
      result.to_numpy(py::dtype::of<Sample>()).release());
}

template py::array_t<std::uint8_t> read_array<std::uint8_t>(const TileBackend&, const Region&);
template py::array_t<std::uint16_t> read_array<std::uint16_t>(const TileBackend&, const Region&);
template py::array_t<std::uint32_t> read_array<std::uint32_t>(const TileBackend&, const Region&);
template py::array_t<float> read_array<float>(const TileBackend&, const Region&);

void ResultMemory::Free::operator()(std::uint8_t* memory) const noexcept { std::free(memory); }

ResultMemory::ResultMemory(std::vector<std::uint64_t> shape, std::uint64_t item, const char* type,
                           bool zeroed)
    : shape_(std::move(shape)), strides_(shape_.size()) {
  // NumPy's check: the product of the nonzero extents and the item size
  // must fit in a signed size.
  constexpr auto limit = static_cast<std::uint64_t>(PTRDIFF_MAX);
  std::uint64_t bytes = item;
  bool empty = false;
  for (const std::uint64_t extent : shape_) {
    if (extent == 0) {
      empty = true;
      continue;
    }
    if (extent > limit / bytes) too_big();
    bytes *= extent;
  }
  bytes_ = empty ? 0 : bytes;
  std::uint64_t stride = item;
  for (std::size_t i = shape_.size(); i-- > 0;) {
    strides_[i] = stride;
    stride *= std::max<std::uint64_t>(shape_[i], 1);
  }
  // At least one byte, so that an empty result has memory of its own too.
  const std::size_t size = static_cast<std::size_t>(std::max<std::uint64_t>(bytes_, 1));
  void* memory = zeroed ? std::calloc(size, 1) : std::malloc(size);
  if (!memory) unable_to_allocate(shape_, type, bytes_);
  memory_.reset(static_cast<std::uint8_t*>(memory));
  advise_huge_pages(memory_.get(), bytes_);
}

py::array ResultMemory::to_numpy(const py::dtype& dtype) {
  const py::capsule base(memory_.get(), [](void* memory) { std::free(memory); });
  std::uint8_t* memory = memory_.release();  // the capsule's from here on
  std::vector<py::ssize_t> shape(shape_.begin(), shape_.end()),
      strides(strides_.begin(), strides_.end());
  return py::array(dtype, std::move(shape), std::move(strides), memory, base);
}

template <class Sample>
Output<Sample> output_of(const ResultMemory& result, std::uint64_t row, std::uint64_t col) {
  Output<Sample> out;
  out.row_stride = result.strides()[0];
  out.col_stride = result.strides()[1];
  out.data = result.data() + row * out.row_stride + col * out.col_stride;
  return out;
}

template Output<std::uint8_t> output_of(const ResultMemory&, std::uint64_t, std::uint64_t);
template Output<std::uint16_t> output_of(const ResultMemory&, std::uint64_t, std::uint64_t);
template Output<std::uint32_t> output_of(const ResultMemory&, std::uint64_t, std::uint64_t);
template Output<float> output_of(const ResultMemory&, std::uint64_t, std::uint64_t);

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
