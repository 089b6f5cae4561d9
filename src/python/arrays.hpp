// NumPy arrays from the module's pixels: the one place where a read meets
// the interpreter (its lock, its signals, the allocation of the result).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "core/image.hpp"
#include "core/worker_pool.hpp"
#include "read/region_read.hpp"
#include "read/tile_backend.hpp"

namespace qv {

// The memory of a read's result, C-contiguous, allocated by C++ and never
// by the interpreter: a read fills it without the interpreter lock, and only
// then, with the lock taken back, is it handed to NumPy (`to_numpy`) without
// a copy. Until then this owns it, so a failed or interrupted read frees it.
class ResultMemory {
 public:
  // Memory for `shape` of samples of `item` bytes, zero when `zeroed` (from
  // calloc: a large result comes from fresh pages that stay unmapped until
  // written). Refuses what NumPy refuses, with its messages: "array is too
  // big; ..." (std::domain_error, ValueError in Python) when the size does
  // not fit in a signed size, MemoryError "Unable to allocate ..." when the
  // memory cannot be had. Call with the interpreter lock held.
  // `type` is NumPy's name of the sample type, for its message.
  ResultMemory(std::vector<std::uint64_t> shape, std::uint64_t item, const char* type, bool zeroed);

  std::uint8_t* data() const noexcept { return memory_.get(); }
  // The byte stride of each axis.
  const std::vector<std::uint64_t>& strides() const noexcept { return strides_; }
  const std::vector<std::uint64_t>& shape() const noexcept { return shape_; }
  std::uint64_t bytes() const noexcept { return bytes_; }

  // A writable array of `dtype` over the memory, whose base is a capsule
  // that frees it; this no longer owns it. Call with the lock held.
  pybind11::array to_numpy(const pybind11::dtype& dtype);

 private:
  struct Free {
    void operator()(std::uint8_t* memory) const noexcept;
  };
  std::unique_ptr<std::uint8_t, Free> memory_;
  std::vector<std::uint64_t> shape_, strides_;
  std::uint64_t bytes_ = 0;
};

// NumPy's name of a sample type.
template <class Sample>
constexpr const char* numpy_name() {
  if constexpr (std::is_same_v<Sample, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<Sample, std::uint16_t>) return "uint16";
  if constexpr (std::is_same_v<Sample, std::uint32_t>) return "uint32";
  if constexpr (std::is_same_v<Sample, float>) return "float32";
}

// ResultMemory for samples of type Sample.
template <class Sample>
ResultMemory result_memory(std::vector<std::uint64_t> shape, bool zeroed) {
  return ResultMemory(std::move(shape), sizeof(Sample), numpy_name<Sample>(), zeroed);
}

// Where a read puts the cells of a (rows, cols, channels) result, from its
// cell (row, col) on.
template <class Sample>
Output<Sample> output_of(const ResultMemory& result, std::uint64_t row = 0, std::uint64_t col = 0);

// Reads `region` of `backend` into a new (rows, cols, channels) array, with
// the interpreter lock released while tiles are read and decoded; cells no
// tile covers are zero. Ctrl-C (any signal handler that raises) stops the
// read and raises its exception. Call with the interpreter lock held.
template <class Sample>
pybind11::array_t<Sample> read_array(const TileBackend& backend, const Region& region);

// Whether the interpreter is being finalized (its exit has begun).
bool finalizing() noexcept;

// Calls `callable(*args, **kwargs)`, a call that may let go of the
// interpreter lock inside (NumPy's copies and casts, Pillow's pasting and
// resampling). Should CPython end this thread at exit inside it (a daemon
// thread), the thread waits there for the process to end instead of
// unwinding its callers' frames, whose Python objects must not be released
// without the lock. Returns the call's result, or throws its exception.
pybind11::object exit_safe_call(pybind11::handle callable,
                                std::initializer_list<pybind11::handle> args,
                                pybind11::handle kwargs = pybind11::handle());

// target[key] = value, the same way.
void exit_safe_setitem(pybind11::handle target, pybind11::handle key, pybind11::handle value);

// Wraps `bytes` as a writable uint8 array of `shape` without copying; the
// array owns the bytes through a capsule.
pybind11::array_t<std::uint8_t> as_array(std::vector<std::uint8_t>&& bytes,
                                         const std::array<std::uint64_t, 3>& shape);

// Runs `work` without the interpreter lock, which the caller holds, and
// takes it back afterwards, also when `work` throws. At interpreter exit a
// thread that would be ended on taking it back (a daemon thread still
// reading) waits there for the process to end instead: ending it would
// unwind frames that must not be unwound.
// `work` may call `interrupted` between steps of its work: it runs the
// handlers of signals that arrived meanwhile and answers true when one
// raised (Ctrl-C's KeyboardInterrupt), whose exception is then left set for
// the caller to raise once `work` has stopped.
void without_interpreter_lock(const std::function<void(const Poll& interrupted)>& work);

// without_interpreter_lock for work that fills `result`, an array the call
// holds (read_patches' `out=`; a read's own result is a ResultMemory): should
// the thread be ended at exit meanwhile, the array is left unreleased, since
// it cannot be released without the lock.
void fill_without_interpreter_lock(pybind11::object& result,
                                   const std::function<void(const Poll& interrupted)>& work);

}  // namespace qv
