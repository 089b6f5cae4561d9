#include "core/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;
using Participate = std::function<void(JobUnits&, bool)>;

struct Job final : JobUnits {
  Job(std::size_t units, const Participate& work) : count(units), participate(work) {}

  bool next(std::size_t& unit) override {
    if (stop.load(std::memory_order_relaxed)) return false;
    const std::size_t taken = next_unit.fetch_add(1, std::memory_order_relaxed);
    if (taken >= count) return false;
    unit = taken;
    return true;
  }

  const std::size_t count;
  const Participate& participate;
  std::atomic<std::size_t> next_unit{0};
  std::atomic<bool> stop{false};
  // Guarded by the pool's mutex.
  std::size_t tickets = 0;  // workers asked for and not yet arrived
  std::size_t running = 0;  // workers inside `participate`
  std::condition_variable left;
  std::exception_ptr error;
  std::size_t error_unit = 0;  // the unit `error` came from

  // Keeps the failure of the earliest unit. Units are handed out in order
  // and every unit handed out is finished, so once the job stops, every
  // unit before a failed one has run: the error kept is the one of the
  // first failing unit, as if the units had run one after another.
  void fail(std::exception_ptr failure, std::size_t unit) noexcept {
    if (!error || unit < error_unit) {
      error = std::move(failure);
      error_unit = unit;
    }
    stop.store(true, std::memory_order_relaxed);
  }
};

constexpr std::size_t no_unit = static_cast<std::size_t>(-1);

// One thread's view of its job: the same units, the one it is on, and on
// the caller the poll between them.
class ThreadUnits final : public JobUnits {
 public:
  ThreadUnits(Job& job, const Poll* poll, std::chrono::milliseconds every)
      : job_(job), poll_(poll), every_(every), next_poll_(Clock::now() + every) {}

  bool next(std::size_t& unit) override {
    current_ = no_unit;
    if (poll_ && *poll_ && !stopped_) {
      const auto now = Clock::now();
      if (now >= next_poll_) {
        next_poll_ = now + every_;
        if ((*poll_)()) {
          stopped_ = true;
          job_.stop.store(true, std::memory_order_relaxed);
        }
      }
    }
    if (stopped_ || !job_.next(unit)) return false;
    current_ = unit;
    return true;
  }

  // The unit the thread is on, for its failure.
  std::size_t current() const noexcept { return current_; }
  // Whether the poll stopped the job.
  bool stopped() const noexcept { return stopped_; }

 private:
  Job& job_;
  const Poll* poll_;
  const std::chrono::milliseconds every_;
  Clock::time_point next_poll_;
  std::size_t current_ = no_unit;
  bool stopped_ = false;
};

// The workers of one process. It is never destroyed: a worker may be on a
// unit, or waiting for one, when the process exits, and destroying the
// mutex or the queue under it would crash the exit; idle workers hold
// nothing but this object, and the process ending ends them.
class Pool {
 public:
  // `most_workers`: the most workers the pool starts, for every job together.
  Pool(std::size_t hardware, std::size_t most_workers)
      : capacity_(hardware), most_workers_(std::min(most_workers, hardware - 1)) {}

  // Counts the calling thread as busy for the lifetime of the guard.
  struct Busy {
    explicit Busy(Pool& pool) noexcept : pool_(pool) {
      pool_.busy_.fetch_add(1, std::memory_order_relaxed);
      pool_.callers_.fetch_add(1, std::memory_order_relaxed);
    }
    ~Busy() {
      pool_.callers_.fetch_sub(1, std::memory_order_relaxed);
      pool_.busy_.fetch_sub(1, std::memory_order_relaxed);
    }
    Pool& pool_;
  };

  // Asks idle workers, up to what the machine has free, to join `job`.
  void recruit(Job& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every other caller counts twice: between its reads it runs Python, on
    // a core that a worker started now would compete for when that caller
    // returns. This caller does not: it decodes in the job until the job is
    // done, and no worker of the job is left running when it returns.
    const std::size_t busy =
        busy_.load(std::memory_order_relaxed) + callers_.load(std::memory_order_relaxed) - 1;
    if (busy >= capacity_) return;
    const std::size_t want = std::min(job.count - 1, capacity_ - busy);
    // Idle workers not yet called by another job, then new ones on first need.
    std::size_t available = idle_ > unclaimed_ ? idle_ - unclaimed_ : 0;
    while (available < want && threads_ < most_workers_ && start_worker()) ++available;
    const std::size_t coming = std::min(want, available);
    if (!coming) return;
    job.tickets = coming;
    unclaimed_ += coming;
    busy_.fetch_add(coming, std::memory_order_relaxed);  // reserved now
    queue_.push_back(&job);
    if (coming == 1)
      work_.notify_one();
    else
      work_.notify_all();
  }

  // Takes the job out of the queue and waits until no worker is inside it.
  // After this no worker touches the job.
  void finish(Job& job) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    job.stop.store(true, std::memory_order_relaxed);
    if (job.tickets) {
      busy_.fetch_sub(job.tickets, std::memory_order_relaxed);
      unclaimed_ -= job.tickets;
      job.tickets = 0;
      queue_.erase(std::find(queue_.begin(), queue_.end(), &job));
    }
    job.left.wait(lock, [&] { return job.running == 0; });
  }

  void fail(Job& job, std::exception_ptr error, std::size_t unit) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    job.fail(std::move(error), unit);
  }

  std::size_t capacity() const noexcept { return capacity_; }

  std::size_t started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  bool start_worker() noexcept {
    // Workers take no signals: they go to the threads that run Python, and
    // a worker's file reads are not interrupted by them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
      std::thread([this] {
        pthread_setname_np(pthread_self(), "quorvane-pool");  // not its starter's name
        work();
      }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      started = false;  // no more threads: the job runs on those it has
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
  }

  void work() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [&] { return !queue_.empty(); });
      --idle_;
      Job& job = *queue_.front();
      --unclaimed_;
      if (--job.tickets == 0) queue_.pop_front();
      ++job.running;
      lock.unlock();
      std::exception_ptr error;
      ThreadUnits units(job, nullptr, std::chrono::milliseconds(0));
      try {
        job.participate(units, false);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      if (error) job.fail(std::move(error), units.current());
      busy_.fetch_sub(1, std::memory_order_relaxed);
      // Notified under the lock: the caller may destroy the job as soon as
      // it sees no worker inside, which it cannot before this unlocks.
      if (--job.running == 0) job.left.notify_all();
    }
  }

  const std::size_t capacity_;           // the CPUs the process may use
  const std::size_t most_workers_;       // of QUORVANE_THREADS, at most capacity_ - 1
  std::atomic<std::size_t> busy_{0};     // callers in jobs, workers in or bound for jobs
  std::atomic<std::size_t> callers_{0};  // callers in jobs
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<Job*> queue_;  // jobs that still want workers
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t unclaimed_ = 0;  // tickets of the queued jobs
};

// The CPUs that a cgroup quota (`quota` µs of CPU time every `period` µs)
// allows, rounded up; 0 for no quota.
std::size_t quota_cpus(double quota, double period) noexcept {
  if (!(quota > 0) || !(period > 0)) return 0;
  return static_cast<std::size_t>(std::ceil(quota / period));
}

// The first line of a small file, "" when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// The CPUs the cgroup quotas of this process allow (v2's cpu.max along its
// cgroup's path, v1's cpu.cfs_quota_us), 0 when none applies.
std::size_t cgroup_cpus() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  std::size_t most = 0;
  const auto least = [&](std::size_t cpus) {
    if (cpus && (!most || cpus < most)) most = cpus;
  };
  while (std::getline(cgroups, line)) {
    const std::size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (controllers.empty()) {  // v2: each ancestor's cpu.max may bound it
      for (;;) {
        std::istringstream max(first_line("/sys/fs/cgroup" + path + "/cpu.max"));
        std::string quota;
        double period = 0;
        if (max >> quota >> period && quota != "max")
          least(quota_cpus(std::atof(quota.c_str()), period));
        if (path.empty() || path == "/") break;
        path = path.substr(0, path.rfind('/'));
      }
    } else if (("," + controllers + ",").find(",cpu,") != std::string::npos) {
      for (const std::string& root : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"})
        for (const std::string& at : {path, std::string()}) {
          const std::string quota = first_line(root + at + "/cpu.cfs_quota_us");
          const std::string period = first_line(root + at + "/cpu.cfs_period_us");
          if (!quota.empty() && !period.empty())
            least(quota_cpus(std::atof(quota.c_str()), std::atof(period.c_str())));
        }
    }
  }
  return most;
}

// The CPUs this process may run on: those of its affinity mask, bounded by
// its cgroup's quota; the hardware threads where neither can be read.
std::size_t usable_cpus() noexcept {
  std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  try {
    const std::size_t quota = cgroup_cpus();
    if (quota) cpus = std::min(cpus, quota);
  } catch (...) {
    // unreadable: the affinity alone
  }
  return std::max<std::size_t>(cpus, 1);
}

std::atomic<Pool*> current_pool{nullptr};

// A forked child has only the thread that forked: the workers of the
// parent's pool are not there, and its mutex may have been held by one of
// them. The child leaves that pool behind, untouched, and makes its own on
// first need.
void forget_pool_in_child() { current_pool.store(nullptr, std::memory_order_relaxed); }
const int fork_handler = pthread_atfork(nullptr, nullptr, forget_pool_in_child);

Pool& process_pool() {
  Pool* pool = current_pool.load(std::memory_order_acquire);
  if (pool) return *pool;
  const std::size_t threads = threads_from(std::getenv("QUORVANE_THREADS"));
  auto* fresh = new Pool(usable_cpus(), threads > 1 ? threads - 1 : 0);
  if (current_pool.compare_exchange_strong(pool, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first; no thread refers to this one
  return *pool;
}

}  // namespace

std::size_t threads_from(const char* text) {
  if (!text) return std::numeric_limits<std::size_t>::max();
  const std::string value(text);
  std::size_t begin = 0, end = value.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(value[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(value[end - 1]))) --end;
  bool valid = begin < end && end - begin <= 6;
  std::size_t threads = 0;
  for (std::size_t i = begin; valid && i < end; ++i) {
    valid = value[i] >= '0' && value[i] <= '9';
    threads = threads * 10 + static_cast<std::size_t>(value[i] - '0');
  }
  if (!valid)
    throw std::runtime_error("Invalid QUORVANE_THREADS: \"" + value +
                             "\" (expected a whole number of threads a read may use, the "
                             "calling one included; 0 or 1 decodes on the calling thread only)");
  return threads;
}

bool run_job(std::size_t units, const Participate& participate, const Poll& poll,
             std::chrono::milliseconds poll_every) {
  (void)fork_handler;
  if (units == 0) return true;
  Pool& pool = process_pool();
  Pool::Busy busy(pool);
  Job job(units, participate);
  ThreadUnits mine(job, &poll, poll_every);
  if (units > 1 && pool.capacity() > 1) pool.recruit(job);
  try {
    participate(mine, true);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (!error) {
      // No C++ exception: the thread is being ended (pthread_exit at
      // interpreter shutdown). The job lives on this stack, so no worker
      // may still be inside it.
      pool.finish(job);
      throw;
    }
    pool.fail(job, std::move(error), mine.current());
  }
  pool.finish(job);
  if (mine.stopped()) return false;
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

std::size_t job_threads() noexcept {
  try {
    return process_pool().capacity();
  } catch (...) {
    return usable_cpus();  // QUORVANE_THREADS malformed: no pool
  }
}

std::size_t usable_cpu_count() noexcept { return usable_cpus(); }

std::size_t started_workers() noexcept {
  Pool* pool = current_pool.load(std::memory_order_acquire);
  return pool ? pool->started() : 0;
}

}  // namespace qv
