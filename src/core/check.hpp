// Checks of internal invariants: conditions that only a fault of this code
// can make false, never bad input (bad input raises an exception with a
// message). On where QUORVANE_CHECKS is defined (the sanitizer, ThreadSanitizer
// and fuzz builds and the C++ tests, which are RelWithDebInfo or Release and
// so have plain assert off), where a broken one prints its file, line and
// condition and aborts; compiled out elsewhere, the condition not evaluated.
#pragma once

#ifdef QUORVANE_CHECKS
#include <cstdio>
#include <cstdlib>

namespace qv::detail {

[[noreturn]] inline void invariant_broken(const char* file, int line,
                                          const char* condition) noexcept {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace qv::detail

#define QV_ASSERT(condition) \
  ((condition) ? void(0) : ::qv::detail::invariant_broken(__FILE__, __LINE__, #condition))
#else
// Still compiled, so that it cannot rot, but never evaluated.
#define QV_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
