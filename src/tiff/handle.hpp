// Owned libtiff handles, their error messages, and a pool of handles on one
// file so that reads can run at the same time, each on a handle of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <tiffio.h>

namespace qv {

struct TiffCloser {
  void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Opens `path` with libtiff in `mode`. libtiff's process-wide error handler
// is set to none, once per process; messages about this handle go to the
// calling thread's error log (below) instead. Throws "Failed to open: " + path.
// Whether a libtiff warning, of `module` with `text`, says that the pixels
// read are not the image's, so that the read fails as on an error.
using WarningCheck = bool (*)(const char* module, const char* text);

// With `fails` (which must outlive the handle), warnings it picks fail the
// read that caused them; without, every warning is dropped.
TiffPtr open_tiff(const std::filesystem::path& path, const char* mode,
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
  // when libtiff cannot read a directory there.
  bool select(std::uint16_t key, std::uint64_t offset);
};

// What tells one state of a file from another: the file (device and inode)
// and its size and modification time, from fstat of an open descriptor.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_seconds = 0, mtime_nanoseconds = 0;

  // Of the file open on `descriptor`; throws "Failed to inspect the open
  // file: " + path + ": " + the system's reason when fstat fails.
  static FileIdentity of(int descriptor, const std::filesystem::path& path);
  bool same_file(const FileIdentity& other) const noexcept;     // device and inode
  bool same_content(const FileIdentity& other) const noexcept;  // size and mtime
};

// Handles on one file, lent out one read at a time. New handles are opened
// on demand, up to `capacity`. The identity of the file is taken from the
// first handle: a new handle on another file, or a file whose size or
// modification time changed since, is refused with "The file has changed
// since it was opened: " + path, and so is every lease while the open file
// differs from that identity. A new handle is then also checked by
// `verify`, which throws when its directories are not the ones the pool was
// made for.
class HandlePool {
 public:
  using Verifier = std::function<void(TIFF*)>;

  // New handles are opened like `first`, with `mode` and the warning check
  // `fails` (see open_tiff).
  HandlePool(std::filesystem::path path, const char* mode, const WarningCheck* fails, Handle first,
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

  // The size of the file when the pool was made, which check_unchanged
  // compares with.
  std::uint64_t file_size() const noexcept { return identity_.size; }
  // The whole identity recorded then.
  const FileIdentity& identity() const noexcept { return identity_; }

  // Throws "The file has changed since it was opened: " + path when the
  // open file's size or modification time differs from those recorded when
  // the pool was made: one fstat. Every handle of the pool is on that same
  // file, so this holds for all of them. Call it before serving pixels that
  // come from the file, and after reading them to know that they were read
  // from one unchanged file. Thread-safe.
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
  // In a forked child, drops the handles inherited from the parent; call
  // with the mutex held.
  void leave_parent_handles() noexcept;

  std::filesystem::path path_;
  std::string mode_;
  const WarningCheck* fails_;
  Verifier verify_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Handle>> idle_;
  Handle* first_;
  int first_descriptor_;
  FileIdentity identity_;
  std::size_t opened_ = 1;  // handles that exist or are being opened
  std::size_t lent_ = 0;
  // The most handles lent at once in the current and the previous window
  // of time; idle handles beyond that are closed.
  static constexpr std::chrono::milliseconds window{100};
  std::size_t peak_ = 0, previous_peak_ = 0;
  std::chrono::steady_clock::time_point window_start_ = std::chrono::steady_clock::now();
  bool forked_ = false;                   // the handles in idle_ are a parent process's
  std::unique_ptr<Handle> parent_first_;  // in a forked child: see leave_parent_handles
};

}  // namespace qv
