// The process-wide worker pool: every unit done once, the first failure
// raised alone, concurrent jobs never starting more workers than the machine
// has threads, and a forked child running jobs of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/worker_pool.hpp"

namespace qv {
namespace {

void spin(std::chrono::microseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < end) {
  }
}

TEST(WorkerPool, EveryUnitOnce) {
  for (std::size_t units : {0u, 1u, 2u, 7u, 1000u}) {
    std::vector<std::atomic<int>> done(units);
    std::atomic<int> callers{0};
    run_job(units, [&](JobUnits& job, bool caller) {
      callers += caller;
      std::size_t unit;
      while (job.next(unit)) {
        spin(std::chrono::microseconds(20));
        ++done[unit];
      }
    });
    for (auto& count : done) EXPECT_EQ(count.load(), 1);
    EXPECT_EQ(callers.load(), units ? 1 : 0);
  }
  EXPECT_LE(started_workers(), job_threads() - 1);
}

TEST(WorkerPool, FirstFailureStopsTheJobAndIsRaisedAlone) {
  constexpr std::size_t units = 100000;  // seconds of work on every thread
  std::atomic<std::size_t> done{0};
  try {
    run_job(units, [&](JobUnits& job, bool) {
      std::size_t unit;
      while (job.next(unit)) {
        if (unit == 6) throw std::runtime_error("unit 6");
        if (unit == 5) {
          spin(std::chrono::milliseconds(20));  // fails after unit 6 has
          throw std::runtime_error("unit 5");
        }
        spin(std::chrono::microseconds(50));
        ++done;
      }
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    const std::string what = error.what();
    EXPECT_EQ(what, "unit 5");  // the earliest failing unit, whichever failed first
  }
  // The others finished the unit they were on and took few more.
  EXPECT_LT(done.load(), units / 2);
}

TEST(WorkerPool, PollStopsTheJobOnTheCaller) {
  std::atomic<std::size_t> done{0};
  std::thread::id caller_thread;
  EXPECT_FALSE(run_job(
      100000,
      [&](JobUnits& job, bool caller) {
        if (caller) caller_thread = std::this_thread::get_id();
        std::size_t unit;
        while (job.next(unit)) {
          spin(std::chrono::microseconds(100));
          ++done;
        }
      },
      [&] {
        EXPECT_EQ(std::this_thread::get_id(), caller_thread);
        return true;
      },
      std::chrono::milliseconds(20)));
  EXPECT_LT(done.load(), 100000u);
}

TEST(WorkerPool, ManyCallersShareTheWorkers) {
  std::vector<std::thread> callers;
  std::atomic<std::size_t> total{0};
  std::atomic<int> inside{0}, most{0};
  for (int c = 0; c < 32; ++c)
    callers.emplace_back([&] {
      for (int r = 0; r < 20; ++r)
        run_job(16, [&](JobUnits& job, bool) {
          const int now = ++inside;
          for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          std::size_t unit;
          while (job.next(unit)) {
            spin(std::chrono::microseconds(30));
            ++total;
          }
          --inside;
        });
    });
  for (auto& thread : callers) thread.join();
  EXPECT_EQ(total.load(), 32u * 20u * 16u);
  EXPECT_LE(started_workers(), job_threads() - 1);
  // callers, plus at most the workers that the pool has
  EXPECT_LE(most.load(), static_cast<int>(32 + job_threads() - 1));
}

TEST(WorkerPool, ForkedChildRunsJobsOfItsOwn) {
  std::atomic<std::size_t> done{0};
  const auto count = [&](JobUnits& job, bool) {
    std::size_t unit;
    while (job.next(unit)) {
      spin(std::chrono::microseconds(20));
      ++done;
    }
  };
  run_job(500, count);  // the parent's workers exist now
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    done = 0;
    run_job(500, count);
    _exit(done == 500 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace qv
