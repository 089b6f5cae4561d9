#include "tiff/handle.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/messages.hpp"
#include "core/regular_file.hpp"

namespace qv {
namespace {

thread_local std::string first_error;
thread_local bool has_error = false;

int on_error(TIFF*, void*, const char* module, const char* fmt, va_list args) {
  TiffErrors::record(module, fmt, args);
  return 1;  // handled: nothing reaches the process-wide handler
}

void record_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  TiffErrors::record(nullptr, fmt, args);
  va_end(args);
}

// A warning that means the pixels are not the image's fails the read, as
// an error would; which those are, the handle's WarningCheck decides. Other
// warnings are dropped.
int on_warning(TIFF*, void* check, const char* module, const char* fmt, va_list args) {
  const WarningCheck fails = check ? *static_cast<const WarningCheck*>(check) : nullptr;
  if (!fails) return 1;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  if (fails(module, text)) record_error("%s", text);
  return 1;
}

// libtiff's process-wide error handler is one unguarded global: set it once,
// before the first handle, never while another thread may be opening one.
void silence_process_handler() {
  static std::once_flag once;
  std::call_once(once, [] { TIFFSetErrorHandler(nullptr); });
}

}  // namespace

void TiffErrors::clear() noexcept {
  has_error = false;
  first_error.clear();
}
bool TiffErrors::any() noexcept { return has_error; }
const std::string& TiffErrors::first() noexcept { return first_error; }

void TiffErrors::record(const char* module, const char* fmt, va_list args) noexcept {
  if (has_error) return;
  has_error = true;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  try {
    first_error = module && *module ? std::string(module) + ": " + text : std::string(text);
  } catch (...) {
    // keep the flag without the text
  }
}

TiffPtr open_tiff(const std::filesystem::path& path, const char* mode, const WarningCheck* fails) {
  silence_process_handler();
  // Only a regular file, opened without waiting: libtiff's own open would
  // block on a FIFO. The handle owns the descriptor once it exists.
  Descriptor file = open_regular_file(path);
#if TIFFLIB_VERSION >= 20221213  // per-handle handlers came with libtiff 4.5
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, const_cast<WarningCheck*>(fails));
  TIFF* tiff = TIFFFdOpenExt(file.get(), path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
#else
  TIFF* tiff = TIFFFdOpen(file.get(), path.c_str(), mode);
#endif
  if (!tiff) throw std::runtime_error(messages::failed_to_open + path.string());
  file.release();
  return TiffPtr(tiff);
}

bool Handle::select(std::uint16_t key, std::uint64_t offset) {
  if (directory == key) return true;
  TIFF* file = tiff.get();
  const bool read = TIFFSetSubDirectory(file, offset) && TIFFCurrentDirOffset(file) == offset;
  directory = read ? key : -1;
  return read;
}

FileIdentity FileIdentity::of(int descriptor, const std::filesystem::path& path) {
  struct stat status;
  if (fstat(descriptor, &status) != 0)
    throw std::runtime_error("Failed to inspect the open file: " + path.string() + ": " +
                             std::strerror(errno));
  FileIdentity identity;
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.size = static_cast<std::uint64_t>(status.st_size);
  identity.mtime_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  identity.mtime_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  return identity;
}

bool FileIdentity::same_file(const FileIdentity& other) const noexcept {
  return device == other.device && inode == other.inode;
}

bool FileIdentity::same_content(const FileIdentity& other) const noexcept {
  return size == other.size && mtime_seconds == other.mtime_seconds &&
         mtime_nanoseconds == other.mtime_nanoseconds;
}

HandlePool::HandlePool(std::filesystem::path path, const char* mode, const WarningCheck* fails,
                       Handle first, Verifier verify)
    : path_(std::move(path)),
      mode_(mode),
      fails_(fails),
      verify_(std::move(verify)),
      capacity_(std::max(1u, std::thread::hardware_concurrency())),
      first_descriptor_(TIFFFileno(first.tiff.get())),
      identity_(FileIdentity::of(first_descriptor_, path_)) {
  idle_.reserve(capacity_);  // so that give_back never allocates
  idle_.push_back(std::make_unique<Handle>(std::move(first)));
  first_ = idle_.back().get();
  Pools& all = pools();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.members.insert(this);
}

HandlePool::~HandlePool() {
  Pools& all = pools();
  std::lock_guard<std::mutex> lock(all.mutex);
  all.members.erase(this);
}

// Every pool of the process, so that a fork() can take their locks first:
// then no other thread holds one in the child, whose copies the forking
// thread releases. Neither lock is ever held while taking the other the
// other way round, nor while waiting for the interpreter lock.
HandlePool::Pools& HandlePool::pools() {
  static Pools* const all = [] {
    pthread_atfork(lock_all, unlock_all, renew_in_child);
    return new Pools;  // never destroyed: pools may outlive static destruction
  }();
  return *all;
}

void HandlePool::lock_all() {
  Pools& all = pools();
  all.mutex.lock();
  for (HandlePool* pool : all.members) pool->mutex_.lock();
}

// In the child, threads of the parent that waited for a handle are gone,
// but the condition variable still counts them, and signalling it could
// wait for them forever: each pool gets a fresh one (the old one is left as
// it is, since destroying it would wait for them too).
// Each pool also learns there that it is in a child, instead of every lease
// asking the system for the process's id.
void HandlePool::renew_in_child() {
  for (HandlePool* pool : pools().members) {
    new (&pool->returned_) std::condition_variable;
    pool->forked_ = true;
  }
  unlock_all();
}

void HandlePool::unlock_all() {
  Pools& all = pools();
  for (HandlePool* pool : all.members) pool->mutex_.unlock();
  all.mutex.unlock();
}

void HandlePool::changed() const {
  throw std::runtime_error(messages::file_changed + path_.string());
}

void HandlePool::check_unchanged() const {
  // The first handle lives as long as the pool, so its descriptor stays
  // open, whichever read holds the handle meanwhile.
  if (!FileIdentity::of(first_descriptor_, path_).same_content(identity_)) changed();
}

// A forked child shares the parent's descriptors and with them their file
// offsets: libtiff's seek-then-read on an inherited handle races the
// parent's and the other children's, and reads other bytes than it asked
// for. The child closes its copies (the parent's stay open) and opens its
// own, each checked against the identity the parent recorded. The first
// handle is kept, never read through again, so that its descriptor still
// tells the file's identity: fstat does not use the shared offset. Handles
// that other threads of the parent held at the fork are not in the child
// at all. Called with the lock held.
void HandlePool::leave_parent_handles() noexcept {
  if (!forked_) return;
  forked_ = false;
  for (auto& handle : idle_)
    if (!parent_first_ && handle.get() == first_) parent_first_ = std::move(handle);
  idle_.clear();
  opened_ = 0;
  lent_ = peak_ = previous_peak_ = 0;
  first_ = nullptr;
}

// Lends `handle`, counting the handles lent at once; called with the lock
// held. Windows are spans of time, not counts of leases: many readers at
// once, whose number wavers as they take turns at the interpreter lock,
// would otherwise close a handle and open it again every few milliseconds.
HandlePool::Lease HandlePool::lend(std::unique_ptr<Handle> handle) noexcept {
  ++lent_;
  peak_ = std::max(peak_, lent_);
  const auto now = std::chrono::steady_clock::now();
  if (now - window_start_ >= window) {
    previous_peak_ = peak_;
    peak_ = lent_;
    window_start_ = now;
  }
  return Lease(*this, std::move(handle));
}

std::optional<HandlePool::Lease> HandlePool::take_idle() noexcept {
  if (idle_.empty()) return std::nullopt;
  auto handle = std::move(idle_.back());
  idle_.pop_back();
  return lend(std::move(handle));
}

// Opens a handle for a slot reserved in `opened_`; null when libtiff cannot
// open the file at all. Throws when it opens another file or another state
// of it than the pool's.
std::unique_ptr<Handle> HandlePool::open_handle() {
  auto handle = std::make_unique<Handle>();
  try {
    handle->tiff = open_tiff(path_, mode_.c_str(), fails_);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  const FileIdentity identity = FileIdentity::of(TIFFFileno(handle->tiff.get()), path_);
  if (!identity.same_file(identity_) || !identity.same_content(identity_)) changed();
  verify_(handle->tiff.get());
  handle->directory = -1;
  return handle;
}

std::optional<HandlePool::Lease> HandlePool::try_acquire(bool check) {
  std::unique_lock<std::mutex> lock(mutex_);
  leave_parent_handles();
  std::optional<Lease> lease = take_idle();
  if (!lease && opened_ < capacity_) {
    ++opened_;  // reserve the slot, then open without holding the lock
    lock.unlock();
    std::unique_ptr<Handle> handle;
    try {
      handle = open_handle();
    } catch (...) {
      lock.lock();
      --opened_;
      throw;
    }
    lock.lock();
    if (handle) {
      lease.emplace(lend(std::move(handle)));
    } else {
      --opened_;
    }
  }
  lock.unlock();
  if (lease && check) check_unchanged();
  return lease;
}

HandlePool::Lease HandlePool::acquire(bool check) {
  if (std::optional<Lease> lease = try_acquire(check)) return std::move(*lease);
  // Every handle is lent, and no new one may or can be opened: wait for one
  // of those the pool has. There is always one, the first, and every lease
  // comes back; only a forked child that could not open one of its own has
  // none to wait for.
  std::unique_lock<std::mutex> lock(mutex_);
  if (opened_ == 0) throw std::runtime_error(messages::failed_to_open + path_.string());
  returned_.wait(lock, [&] { return !idle_.empty(); });
  std::optional<Lease> lease = take_idle();
  lock.unlock();
  if (check) check_unchanged();
  return std::move(*lease);
}

void HandlePool::give_back(std::unique_ptr<Handle> handle) noexcept {
  std::unique_ptr<Handle> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --lent_;
    idle_.push_back(std::move(handle));
    // Keep no more handles than recent reads have used at once: each holds a
    // descriptor and the directory state of the file. The idle handle used
    // least recently goes, never the first.
    const std::size_t wanted = std::max<std::size_t>({peak_, previous_peak_, 1});
    if (opened_ > wanted) {
      auto oldest = idle_.begin();
      if (oldest->get() == first_) ++oldest;
      if (oldest != idle_.end()) {
        closing = std::move(*oldest);
        idle_.erase(oldest);
        --opened_;
      }
    }
  }
  returned_.notify_one();
  // `closing` closes its handle here, outside the lock.
}

}  // namespace qv
