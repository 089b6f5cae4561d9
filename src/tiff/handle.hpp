// Owned libtiff handles, their error messages, and a pool of handles on one
// file so that reads can run at the same time, each on a handle of its own.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tiffio.h>

namespace qv {

struct TiffCloser {
  void operator()(TIFF* tiff) const noexcept { TIFFClose(tiff); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Opens `path` with libtiff in `mode`. libtiff's process-wide error handler
// is set to none; messages about this handle go to the calling thread's
// error log (below) instead. Throws "Failed to open: " + path.
TiffPtr open_tiff(const std::filesystem::path& path, const char* mode);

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

// A handle with the directory that is known to be current on it.
struct Handle {
  TiffPtr tiff;
  long directory = -1;  // -1: unknown

  // Makes `index` current, reading the directory only when it is not.
  bool select(std::uint16_t index);
};

// Handles on one file, lent out one read at a time. New handles are opened
// on demand, up to `capacity`; a new handle is checked by `verify`, which
// throws when the file no longer is the one the pool was made for.
class HandlePool {
 public:
  using Verifier = std::function<void(TIFF*)>;

  HandlePool(std::filesystem::path path, const char* mode, Handle first, Verifier verify);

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

  // Waits for an idle handle or opens a new one. Call without the
  // interpreter lock: the wait may last until another read finishes.
  Lease acquire();

  // An idle handle, or a new one while the pool is below its capacity;
  // none, without waiting, when neither is to be had or the new handle
  // fails to open. For threads that help a read which already has a handle.
  std::optional<Lease> try_acquire() noexcept;

  // The handle made at construction, for use before any read can run.
  Handle& first() noexcept { return *first_; }

 private:
  void give_back(std::unique_ptr<Handle> handle) noexcept;

  std::filesystem::path path_;
  std::string mode_;
  Verifier verify_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Handle>> idle_;
  Handle* first_;
  std::size_t opened_ = 1;
};

}  // namespace qv
