// One pool of worker threads per process, shared by every read.
//
// A job is a count of independent units (the tiles of one read). The thread
// that runs the job works on it itself and is joined by those workers of the
// pool that are idle at that moment, never more than the process has CPUs
// (job_threads) busy with jobs in all: when every core is already taken
// by callers and workers, a job runs on its caller alone, as it would
// without a pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace qv {

// What a thread that joined a job sees of it.
class JobUnits {
 public:
  virtual ~JobUnits() = default;
  // Takes the next unit to do into `unit`; false when none is left or the
  // job stops (a unit failed, or the caller's poll asked it to stop).
  virtual bool next(std::size_t& unit) = 0;
};

// Answers, on the calling thread of a job, whether the job should stop
// (an interruption is pending).
using Poll = std::function<bool()>;

// Runs a job of `units` units. Every thread that joins the job, the caller
// first, calls `participate(units, caller)` once, which takes units with
// `units.next` until it returns false; `caller` is true only on the calling
// thread. Per-thread state (a buffer, a file handle) lives in that call.
//
// An exception that leaves a `participate` stops the job: the other threads
// finish the unit they are on and take no more, and `run_job` rethrows, on
// the calling thread once every thread has left the job, the exception of
// the earliest unit that failed, the one a serial run would have met first.
// `poll`, when set, is called on the calling thread between its units once
// the job has run for `poll_every`, and again every `poll_every`; when it
// answers true the job stops the same way, and `run_job` returns false
// without rethrowing anything: an interruption outranks the failures of
// the units it cut short. Returns true when the job ran to its end.
//
// Call without the interpreter lock: the workers never touch Python.
bool run_job(std::size_t units, const std::function<void(JobUnits&, bool caller)>& participate,
             const Poll& poll = {},
             std::chrono::milliseconds poll_every = std::chrono::milliseconds(50));

// The most threads the reads of a process may use, the caller included, from
// QUORVANE_THREADS (`text`, nullptr when unset: no bound but the machine's;
// 0 and 1: the calling thread only). The variable is read when the first job
// runs; a malformed value throws std::runtime_error, then and on every later
// job, so every read fails alike.
std::size_t threads_from(const char* text);

// The most threads a job may run on, the caller included: the CPUs the
// process may use when its pool was made (its affinity mask, bounded by its
// cgroup's CPU quota), not the machine's hardware threads.
std::size_t job_threads() noexcept;

// The CPUs the process may use now, as job_threads counts them.
std::size_t usable_cpu_count() noexcept;

// How many worker threads this process has started (for tests).
std::size_t started_workers() noexcept;

}  // namespace qv
