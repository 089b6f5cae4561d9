#include "core/tile_cache.hpp"

#include <pthread.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace qv {

std::size_t TileKeyHash::operator()(const TileKey& key) const noexcept {
  // splitmix64's finaliser over the three fields.
  std::uint64_t h = key.image * 0x9e3779b97f4a7c15ull;
  h ^= key.tile + 0x632be59bd9b4e019ull + (h << 6) + (h >> 2);
  h ^= std::uint64_t{key.level} + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

std::size_t TileCache::capacity_from(const char* text) {
  if (!text) return default_megabytes * mebibyte;
  const std::string value(text);
  std::size_t begin = 0, end = value.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(value[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(value[end - 1]))) --end;
  bool valid = begin < end;
  std::size_t megabytes = 0;
  constexpr std::size_t most = std::numeric_limits<std::size_t>::max() / mebibyte;
  for (std::size_t i = begin; valid && i < end; ++i) {
    const char c = value[i];
    const auto digit = static_cast<std::size_t>(c - '0');
    valid = c >= '0' && c <= '9' && megabytes <= (most - digit) / 10;
    if (valid) megabytes = megabytes * 10 + digit;
  }
  if (!valid)
    throw std::runtime_error("Invalid QUORVANE_CACHE_MB: \"" + value +
                             "\" (expected a whole number of mebibytes; 0 turns the tile "
                             "cache off)");
  return megabytes * mebibyte;
}

namespace {

// The process-wide cache once made. It is never destroyed: a thread may
// still be reading through it while the process exits.
std::atomic<TileCache*> process_cache{nullptr};

// A fork takes the cache's lock first, so that no other thread holds it
// in the child, whose copy of it the forking thread then releases.
void lock_process_cache() {
  if (TileCache* cache = process_cache.load(std::memory_order_acquire)) cache->lock_for_fork();
}
void unlock_process_cache() {
  if (TileCache* cache = process_cache.load(std::memory_order_acquire)) cache->unlock_after_fork();
}

}  // namespace

TileCache& TileCache::instance() {
  static const int handlers =
      pthread_atfork(lock_process_cache, unlock_process_cache, unlock_process_cache);
  (void)handlers;
  // A throwing initialiser leaves the static uninitialised: the next call
  // tries again and throws again.
  static TileCache* const cache = [] {
    auto* made = new TileCache(capacity_from(std::getenv("QUORVANE_CACHE_MB")));
    process_cache.store(made, std::memory_order_release);
    return made;
  }();
  return *cache;
}

void TileCache::lock_for_fork() { mutex_.lock(); }
void TileCache::unlock_after_fork() { mutex_.unlock(); }

std::uint64_t TileCache::new_image_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

TileCache::TileCache(std::size_t capacity, std::size_t seen_capacity)
    : capacity_(capacity), seen_capacity_(seen_capacity) {}

TileCache::~TileCache() = default;

void TileCache::forget_seen(
    std::unordered_map<TileKey, std::list<Seen>::iterator, TileKeyHash>::iterator at) {
  seen_bytes_ -= at->second->bytes;
  seen_.erase(at->second);
  seen_index_.erase(at);
}

bool TileCache::lookup_erased(const TileKey& key, std::size_t bytes, const std::type_info& type,
                              std::shared_ptr<const void>& value) {
  const std::size_t charged = bytes + entry_overhead;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found != index_.end() && *found->second->type == type) {
    entries_.splice(entries_.begin(), entries_, found->second);
    value = found->second->value;
    ++hits_;
    return false;
  }
  ++misses_;
  if (capacity_ < entry_overhead || bytes > capacity_ - entry_overhead) return false;
  const auto seen = seen_index_.find(key);
  if (seen != seen_index_.end()) {
    forget_seen(seen);
    return true;
  }
  if (charged > seen_capacity_) return false;
  // Remember the touch, forgetting the oldest ones beyond the bound. The
  // list nodes are allocated before anything is changed, so a failed
  // allocation leaves the lists as they were.
  seen_.push_front(Seen{key, charged});
  try {
    seen_index_.emplace(key, seen_.begin());
  } catch (...) {
    seen_.pop_front();
    throw;
  }
  seen_bytes_ += charged;
  while (seen_bytes_ > seen_capacity_) forget_seen(seen_index_.find(seen_.back().key));
  return false;
}

void TileCache::insert_erased(const TileKey& key, std::shared_ptr<const void> value,
                              const std::type_info& type, std::size_t bytes) {
  if (capacity_ < entry_overhead || bytes > capacity_ - entry_overhead) return;
  const std::size_t charged = bytes + entry_overhead;
  // Evicted tiles are freed after the lock is released, when this goes.
  std::vector<std::shared_ptr<const void>> evicted;
  evicted.reserve(8);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    if (*found->second->type == type) return;  // another read inserted it first
    bytes_ -= found->second->bytes;
    evicted.push_back(std::move(found->second->value));
    entries_.erase(found->second);
    index_.erase(found);
  }
  entries_.push_front(Entry{key, std::move(value), &type, charged});
  try {
    index_.emplace(key, entries_.begin());
  } catch (...) {
    entries_.pop_front();
    throw;
  }
  bytes_ += charged;
  const auto seen = seen_index_.find(key);
  if (seen != seen_index_.end()) forget_seen(seen);
  while (bytes_ > capacity_) {
    Entry& last = entries_.back();
    bytes_ -= last.bytes;
    ++evictions_;
    try {
      evicted.push_back(std::move(last.value));
    } catch (...) {
      // No room to defer the release: free it here, under the lock.
    }
    index_.erase(last.key);
    entries_.pop_back();
  }
}

void TileCache::erase_image(std::uint64_t image) {
  std::list<Entry> gone;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto at = entries_.begin(); at != entries_.end();) {
    const auto next = std::next(at);
    if (at->key.image == image) {
      bytes_ -= at->bytes;
      index_.erase(at->key);
      gone.splice(gone.end(), entries_, at);
    }
    at = next;
  }
  for (auto at = seen_.begin(); at != seen_.end();) {
    const auto next = std::next(at);
    if (at->key.image == image) forget_seen(seen_index_.find(at->key));
    at = next;
  }
}

TileCache::Stats TileCache::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats stats;
  stats.entries = entries_.size();
  stats.bytes = bytes_;
  stats.seen = seen_.size();
  stats.hits = hits_;
  stats.misses = misses_;
  stats.evictions = evictions_;
  return stats;
}

}  // namespace qv
