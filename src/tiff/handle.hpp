// Owned libtiff handles over a byte source, their error messages, and a pool
// of handles on one source so that reads can run at the same time, each on a
// handle of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tiffio.h>

#include "core/byte_source.hpp"

namespace qv {

struct TiffCloser {
  void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Whether a libtiff warning, of `module` with `text`, says that the pixels
// read are not the image's, so that the read fails as on an error.
using WarningCheck = bool (*)(const char* module, const char* text);

// Opens a libtiff handle in `mode` (a read mode) over `source`, which the
// handle shares: it reads through its own position, with no memory map, and
// refuses writes. libtiff's process-wide error handler is set to none, once
// per process; messages about this handle go to the calling thread's error
// log (below) instead, a failed read of the source's with its reason. With
// `fails` (which must outlive the handle), warnings it picks fail the read
// that caused them; without, every warning is dropped. Throws "Failed to
// open: " + the source's name.
TiffPtr open_tiff(std::shared_ptr<const ByteSource> source, const char* mode,
                  const WarningCheck* fails = nullptr);

// The first libtiff error reported on this thread since the last clear.
// Every handle opened by open_tiff reports here, so a read learns the reason
// for a failure of the handle it is using.
class TiffErrors {
 public:
  static void clear() noexcept;
  static bool any() noexcept;
  static const std::string& first() noexcept;
  static void record(const char* module, const char* fmt, va_list args) noexcept;
};

// The libtiff errors of the calls made on this thread while it lives: the
// record is cleared when it is made, so a failure is told from an earlier
// one.
class TiffErrorScope {
 public:
  TiffErrorScope() noexcept { TiffErrors::clear(); }
  TiffErrorScope(const TiffErrorScope&) = delete;
  TiffErrorScope& operator=(const TiffErrorScope&) = delete;

  // Whether libtiff reported an error since the scope began.
  bool failed() const noexcept { return TiffErrors::any(); }
  // libtiff's first message since, or a note that it gave none.
  std::string reason() const {
    const std::string& first = TiffErrors::first();
    return first.empty() ? "libtiff gave no reason" : first;
  }
};

// A handle with the level whose directory is known to be current on it.
struct Handle {
  TiffPtr tiff;
  long directory = -1;  // the key of that level; -1: unknown

  // Makes the directory of level `key`, found at file offset `offset`, current,
  // reading it only when it is not. Directories are reached by their offset,
  // those of the main chain and those that a SubIFDs tag lists alike; false
  // when libtiff cannot read a directory there. After a read of the source
  // failed on this handle, the directory is read again even when current.
  bool select(std::uint16_t key, std::uint64_t offset);

  // Whether a read of the source failed on this handle since its directory
  // was last read by select.
  bool read_failed() const noexcept;

  // Makes directory `index` of the main chain current, one that is no level
  // (an associated image): the handle then knows of no level as current.
  // False when libtiff cannot select it.
  bool select_directory(tdir_t index) {
    directory = -1;
    return TIFFSetDirectory(tiff.get(), index) != 0;
  }
};

// Handles on one source, lent out one read at a time; all of them read
// through that one source (for a file, one descriptor). The first is opened
// with the pool, the others on demand, up to `capacity`. The identity of the
// source is taken when the pool is made: a new handle while the source's
// name names another object, or while the source differs from that
// identity, is refused with "The file has changed since it was opened: " +
// the name, and so is every lease while the source differs from it. A new
// handle is then also checked by `verify`, which throws when its directories
// are not the ones the pool was made for.
class HandlePool {
 public:
  using Verifier = std::function<void(TIFF*)>;

  // Handles are opened over `source` with `mode` and the warning check
  // `fails` (see open_tiff); throws as open_tiff does when the first cannot
  // be.
  HandlePool(std::shared_ptr<const ByteSource> source, const char* mode, const WarningCheck* fails,
             Verifier verify);
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  class Lease {
   public:
    Lease(HandlePool& pool, std::unique_ptr<Handle> handle) noexcept
        : pool_(&pool), handle_(std::move(handle)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (handle_) pool_->give_back(std::move(handle_));
    }
    Handle& operator*() const noexcept { return *handle_; }

   private:
    HandlePool* pool_;
    std::unique_ptr<Handle> handle_;
  };

  // An idle handle, or a new one; when no new handle can be opened (the
  // process is out of descriptors, the file is gone), waits for an idle one.
  // With `check`, the lease is checked with check_unchanged before it is
  // returned; without, the caller checks once it has read (a read of tiles
  // does after its last tile, and after a tile fails). Call without the
  // interpreter lock: the wait may last until another read finishes; and
  // never while this thread holds a lease of the same pool, which that wait
  // could be waiting for (try_acquire is for more handles).
  Lease acquire(bool check = true);

  // Like acquire, but never waits: empty when no handle is idle and no new
  // one may or can be opened.
  std::optional<Lease> try_acquire(bool check = true);

  // The source every handle reads, of the size it had when it was opened.
  const ByteSource& source() const noexcept { return *source_; }
  // The identity recorded when the pool was made, which check_unchanged
  // compares with.
  const SourceIdentity& identity() const noexcept { return identity_; }

  // Throws "The file has changed since it was opened: " + the name when the
  // source's identity differs from the one recorded when the pool was made
  // (for a file, one fstat). Every handle of the pool reads that one source,
  // so this holds for all of them. Call it before serving pixels that come
  // from the file, and after reading them to know that they were read from
  // one unchanged file. Thread-safe.
  void check_unchanged() const;

  // The handle made at construction, for use before any read can run.
  Handle& first() noexcept { return *first_; }

 private:
  Lease lend(std::unique_ptr<Handle> handle) noexcept;
  std::optional<Lease> take_idle() noexcept;
  std::unique_ptr<Handle> open_handle();
  void give_back(std::unique_ptr<Handle> handle) noexcept;
  [[noreturn]] void changed() const;

  struct Pools {
    std::mutex mutex;
    std::set<HandlePool*> members;
  };
  static Pools& pools();
  static void lock_all();
  static void unlock_all();
  static void renew_in_child();
  // In a forked child, forgets the handles that the parent's other threads
  // held at the fork; call with the mutex held.
  void leave_parent_handles() noexcept;

  std::shared_ptr<const ByteSource> source_;
  std::string mode_;
  const WarningCheck* fails_;
  Verifier verify_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Handle>> idle_;
  Handle* first_ = nullptr;
  SourceIdentity identity_;
  std::size_t opened_ = 1;  // handles that exist or are being opened
  std::size_t lent_ = 0;
  // The most handles lent at once in the current and the previous window
  // of time; idle handles beyond that are closed.
  static constexpr std::chrono::milliseconds window{100};
  std::size_t peak_ = 0, previous_peak_ = 0;
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  bool forked_ = false;  // the counts above are a parent process's
};

}  // namespace qv
