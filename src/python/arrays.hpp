// NumPy arrays from the module's pixels: the one place where a read meets
// the interpreter (its lock, its signals, the allocation of the result).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include <pybind11/numpy.h>

#include "core/image.hpp"
#include "core/worker_pool.hpp"
#include "read/tile_backend.hpp"

namespace qv {

// Reads `region` of `backend` into a new (rows, cols, channels) array, with
// the interpreter lock released while tiles are read and decoded; cells no
// tile covers are zero. Ctrl-C (any signal handler that raises) stops the
// read and raises its exception. Call with the interpreter lock held.
template <class Sample>
pybind11::array_t<Sample> read_array(const TileBackend& backend, const Region& region);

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

// without_interpreter_lock for work that fills `result`, a new array of the
// call's: should the thread be ended at exit meanwhile, the array is left
// unreleased, since it cannot be released without the lock.
void fill_without_interpreter_lock(pybind11::object& result,
                                   const std::function<void(const Poll& interrupted)>& work);

}  // namespace qv
