#include "tiff/handle.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

thread_local std::string first_error;
thread_local bool has_error = false;

int on_error(TIFF*, void*, const char* module, const char* fmt, va_list args) {
  TiffErrors::record(module, fmt, args);
  return 1;  // handled: nothing reaches the process-wide handler
}

int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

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

TiffPtr open_tiff(const std::filesystem::path& path, const char* mode) {
  TIFFSetErrorHandler(nullptr);
#if TIFFLIB_VERSION >= 20221213  // per-handle handlers came with libtiff 4.5
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, on_error, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, on_warning, nullptr);
  TIFF* tiff = TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
#else
  TIFF* tiff = TIFFOpen(path.c_str(), mode);
#endif
  if (!tiff) throw std::runtime_error("Failed to open: " + path.string());
  return TiffPtr(tiff);
}

bool Handle::select(std::uint16_t index) {
  if (directory == index) return true;
  directory = TIFFSetDirectory(tiff.get(), index) ? index : -1;
  return directory == index;
}

HandlePool::HandlePool(std::filesystem::path path, const char* mode, Handle first,
                       Verifier verify)
    : path_(std::move(path)),
      mode_(mode),
      verify_(std::move(verify)),
      capacity_(std::max(1u, std::thread::hardware_concurrency())) {
  idle_.reserve(capacity_);  // so that give_back never allocates
  idle_.push_back(std::make_unique<Handle>(std::move(first)));
  first_ = idle_.back().get();
}

HandlePool::Lease HandlePool::acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  returned_.wait(lock, [&] { return !idle_.empty() || opened_ < capacity_; });
  if (!idle_.empty()) {
    auto handle = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(handle));
  }
  ++opened_;  // reserve the slot, then open without holding the lock
  lock.unlock();
  try {
    auto handle = std::make_unique<Handle>();
    handle->tiff = open_tiff(path_, mode_.c_str());
    verify_(handle->tiff.get());
    handle->directory = -1;
    return Lease(*this, std::move(handle));
  } catch (...) {
    lock.lock();
    --opened_;
    returned_.notify_one();
    throw;
  }
}

std::optional<HandlePool::Lease> HandlePool::try_acquire() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      auto handle = std::move(idle_.back());
      idle_.pop_back();
      return Lease(*this, std::move(handle));
    }
    if (opened_ >= capacity_) return std::nullopt;
    ++opened_;
  }
  try {
    auto handle = std::make_unique<Handle>();
    handle->tiff = open_tiff(path_, mode_.c_str());
    verify_(handle->tiff.get());
    handle->directory = -1;
    return Lease(*this, std::move(handle));
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --opened_;
    returned_.notify_one();
    return std::nullopt;
  }
}

void HandlePool::give_back(std::unique_ptr<Handle> handle) noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(handle));
  }
  returned_.notify_one();
}

}  // namespace qv
