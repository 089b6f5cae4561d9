#include "tiff/handle.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "core/check.hpp"
#include "core/messages.hpp"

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

// A libtiff handle's view of the shared source: its own position, moved by
// libtiff's seek and read calls, never shared with another handle.
// `failed` notes a read of the source that failed since the handle last
// read its directory (Handle::select).
struct Cursor {
  std::shared_ptr<const ByteSource> source;
  std::uint64_t offset = 0;
  bool failed = false;
};

Cursor& cursor_of(thandle_t handle) { return *static_cast<Cursor*>(handle); }

// A read that fails records the source's reason first, so that libtiff's
// own message about the failure comes after it, marks the cursor failed,
// and returns 0 bytes: libtiff
// clears the rest of its buffer from the count returned, and -1 would clear
// the byte before it.
tmsize_t read_at_cursor(thandle_t handle, void* destination, tmsize_t length) {
  Cursor& cursor = cursor_of(handle);
  if (length < 0) return -1;
  try {
    const std::size_t got =
        cursor.source->read(cursor.offset, static_cast<std::size_t>(length), destination);
    cursor.offset += got;
    return static_cast<tmsize_t>(got);
  } catch (const std::exception& error) {
    record_error("%s", error.what());
  } catch (...) {
    record_error("Failed to read %s", cursor.source->name().c_str());
  }
  cursor.failed = true;
  return 0;
}

tmsize_t refuse_write(thandle_t, void*, tmsize_t) { return -1; }

// As lseek does: a position past the end is allowed, one before the start
// or beyond the largest file offset is not. libtiff passes the signed
// offset of SEEK_CUR and SEEK_END in its unsigned type.
toff_t seek_cursor(thandle_t handle, toff_t offset, int whence) {
  Cursor& cursor = cursor_of(handle);
  constexpr auto last = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  constexpr auto refused = static_cast<toff_t>(-1);
  if (whence == SEEK_SET) {
    if (offset > last) return refused;
    return cursor.offset = offset;
  }
  if (whence != SEEK_CUR && whence != SEEK_END) return refused;
  const std::uint64_t base = whence == SEEK_CUR ? cursor.offset : cursor.source->size();
  if (static_cast<std::int64_t>(offset) < 0) {
    const std::uint64_t back = std::uint64_t{0} - offset;  // the magnitude, in unsigned arithmetic
    if (back > base) return refused;
    return cursor.offset = base - back;
  }
  if (base > last || offset > last - base) return refused;
  return cursor.offset = base + offset;
}

int close_cursor(thandle_t handle) {
  delete &cursor_of(handle);
  return 0;
}

toff_t source_size(thandle_t handle) { return cursor_of(handle).source->size(); }

// Never mapped (the handles open with "m"): a file cut short under a map
// would raise SIGBUS instead of failing the read.
int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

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

TiffPtr open_tiff(std::shared_ptr<const ByteSource> source, const char* mode,
                  const WarningCheck* fails) {
  silence_process_handler();
  const std::string& name = source->name();
  // The handle owns its cursor once it exists: libtiff's close deletes it.
  auto cursor = std::make_unique<Cursor>(Cursor{std::move(source), 0});
#if TIFFLIB_VERSION >= 20221213  // per-handle handlers came with libtiff 4.5
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, const_cast<WarningCheck*>(fails));
  TIFF* tiff = TIFFClientOpenExt(name.c_str(), mode, cursor.get(), read_at_cursor, refuse_write,
                                 seek_cursor, close_cursor, source_size, no_map, no_unmap, options);
  TIFFOpenOptionsFree(options);
#else
  TIFF* tiff = TIFFClientOpen(name.c_str(), mode, cursor.get(), read_at_cursor, refuse_write,
                              seek_cursor, close_cursor, source_size, no_map, no_unmap);
#endif
  if (!tiff) throw std::runtime_error(messages::failed_to_open + cursor->source->name());
  cursor.release();
  return TiffPtr(tiff);
}

bool Handle::select(std::uint16_t key, std::uint64_t offset) {
  TIFF* file = tiff.get();
  // A tile offset or byte count that libtiff failed to load on demand stays
  // 0 on this handle, with no error the next time: after a failed read of
  // the source, the directory is read afresh, which gives new tables.
  Cursor& cursor = cursor_of(TIFFClientdata(file));
  if (cursor.failed) {
    cursor.failed = false;
    directory = -1;
  }
  if (directory == key) return true;
  const bool read = TIFFSetSubDirectory(file, offset) && TIFFCurrentDirOffset(file) == offset;
  directory = read ? key : -1;
  return read;
}

bool Handle::read_failed() const noexcept { return cursor_of(TIFFClientdata(tiff.get())).failed; }

HandlePool::HandlePool(std::shared_ptr<const ByteSource> source, const char* mode,
                       const WarningCheck* fails, Verifier verify)
    : source_(std::move(source)),
      mode_(mode),
      fails_(fails),
      verify_(std::move(verify)),
      capacity_(std::max(1u, std::thread::hardware_concurrency())),
      identity_(source_->identity()) {
  // The size libtiff is told is the one at the source's open.
  if (identity_.size != source_->size()) changed();
  idle_.reserve(capacity_);  // so that give_back never allocates
  idle_.push_back(std::make_unique<Handle>());
  idle_.back()->tiff = open_tiff(source_, mode, fails);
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
  throw std::runtime_error(messages::file_changed + source_->name());
}

void HandlePool::check_unchanged() const {
  if (source_->identity() != identity_) changed();
}

// A forked child has the parent's handles as they were at the fork. Those
// that other threads of the parent held then are not in the child at all:
// their leases ended with those threads, so the child stops counting them.
// The idle ones read on in the child: each handle keeps its own position
// and the source reads at positions, so the parent and the other children,
// which share the descriptor and its offset, never move a read of the
// child's. Leases go on checking the identity the parent recorded. Called
// with the lock held.
void HandlePool::leave_parent_handles() noexcept {
  if (!forked_) return;
  forked_ = false;
  opened_ = idle_.size();
  lent_ = peak_ = previous_peak_ = 0;
  if (std::none_of(idle_.begin(), idle_.end(),
                   [&](const auto& idle) { return idle.get() == first_; }))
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
// open the source at all. Throws when the source's name now names another
// object than the one read, or the source has changed since the pool was
// made: then reads through another handle might meet another state of it.
std::unique_ptr<Handle> HandlePool::open_handle() {
  auto handle = std::make_unique<Handle>();
  try {
    handle->tiff = open_tiff(source_, mode_.c_str(), fails_);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
  if (source_->replaced() || source_->identity() != identity_) changed();
  verify_(handle->tiff.get());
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
  // comes back; only a forked child whose handles the parent's other threads
  // all held at the fork, and that could not open one, has none to wait for.
  std::unique_lock<std::mutex> lock(mutex_);
  if (opened_ == 0) throw std::runtime_error(messages::failed_to_open + source_->name());
  returned_.wait(lock, [&] { return !idle_.empty(); });
  std::optional<Lease> lease = take_idle();
  QV_ASSERT(lease);  // the wait ends only with a handle idle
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
    // Keep no more handles than recent reads have used at once: each holds
    // the directory state of the file (its tile tables). The idle handle used
    // least recently goes, never the first, which first() lends out.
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
