#include "core/tile_cache.hpp"

#include <pthread.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/check.hpp"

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

// A bucket's lock: held for a few loads and stores, never while taking
// another lock.
class TileCache::BucketLock {
 public:
  explicit BucketLock(Bucket& bucket) noexcept : busy_(bucket.busy) {
    while (busy_.exchange(true, std::memory_order_acquire))
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  ~BucketLock() { busy_.store(false, std::memory_order_release); }
  BucketLock(const BucketLock&) = delete;
  BucketLock& operator=(const BucketLock&) = delete;

 private:
  std::atomic<bool>& busy_;
};

// A fork takes the mutex, then every bucket's lock, the order in which a
// thread may hold them.
void TileCache::lock_for_fork() {
  mutex_.lock();
  for (std::size_t b = 0; b <= bucket_mask_; ++b)
    while (buckets_[b].busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
}

void TileCache::unlock_after_fork() {
  for (std::size_t b = 0; b <= bucket_mask_; ++b)
    buckets_[b].busy.store(false, std::memory_order_release);
  mutex_.unlock();
}

bool TileCache::claim(const TileKey& key) {
  // About a hundred tiles' decoding: a wait only ever outlasts it when the
  // claim's holder is gone (a thread of the parent, in a forked child).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  for (bool waited = false;; waited = true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool busy = decoding_.count(key) != 0;
      if (!busy && !waited) {
        decoding_.insert(key);
        return true;
      }
      if (!busy) return false;
    }
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // Polled, not waited on a condition: no condition variable to find in
    // a forked child with waiters it does not have.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void TileCache::release(const TileKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  decoding_.erase(key);
}

std::uint64_t TileCache::new_image_id() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The power of two nearest above `wanted` within [least, most].
std::size_t table_size(std::size_t wanted, std::size_t least, std::size_t most) {
  std::size_t size = least;
  while (size < wanted && size < most) size *= 2;
  return size;
}

}  // namespace

TileCache::TileCache(std::size_t capacity, std::size_t seen_capacity)
    : capacity_(capacity),
      seen_capacity_(seen_capacity),
      present_mask_(table_size(capacity / 4096, 256, 65536) - 1),
      present_(new std::atomic<std::uint32_t>[present_mask_ + 1]()),
      bucket_mask_(table_size(seen_capacity / (seen_bytes_per_touch * ways), 16, 4096) - 1),
      buckets_(new Bucket[bucket_mask_ + 1]) {}

TileCache::~TileCache() = default;

std::atomic<std::uint32_t>& TileCache::present(std::size_t hash) noexcept {
  return present_[hash & present_mask_];
}

// Other bits of the hash than the counters use, so that the keys of one
// counter spread over the buckets.
TileCache::Bucket& TileCache::bucket(std::size_t hash) noexcept {
  return buckets_[(hash >> (sizeof(std::size_t) * 4)) & bucket_mask_];
}

bool TileCache::remembered(const Touch& touch, std::uint64_t now) const noexcept {
  // The bytes first touched since just before this touch, its own included.
  const std::uint64_t before = touch.stamp - touch.bytes;
  return touch.bytes != 0 && now >= before && now - before <= seen_capacity_;
}

bool TileCache::touch(const TileKey& key, std::size_t hash, std::size_t charged) {
  Bucket& place = bucket(hash);
  const BucketLock lock(place);
  const std::uint64_t now = clock_.load(std::memory_order_relaxed);
  Touch* free = nullptr;
  Touch* oldest = nullptr;
  for (Touch& touch : place.touches) {
    if (touch.bytes != 0 && touch.key == key) {
      const bool again = remembered(touch, now);
      touch.bytes = 0;
      if (again) return true;
    }
    if (!remembered(touch, now)) {
      if (!free) free = &touch;
    } else if (!oldest || touch.stamp < oldest->stamp) {
      oldest = &touch;
    }
  }
  // A full bucket forgets its oldest touch first.
  Touch& slot = free ? *free : *oldest;
  slot.key = key;
  slot.bytes = charged;
  slot.stamp = clock_.fetch_add(charged, std::memory_order_relaxed) + charged;
  return false;
}

void TileCache::forget_touch(const TileKey& key, std::size_t hash) {
  Bucket& place = bucket(hash);
  const BucketLock lock(place);
  for (Touch& touch : place.touches)
    if (touch.bytes != 0 && touch.key == key) touch.bytes = 0;
}

bool TileCache::lookup_erased(const TileKey& key, std::size_t bytes, const std::type_info& type,
                              std::shared_ptr<const void>& value) {
  const std::size_t hash = TileKeyHash()(key);
  if (present(hash).load(std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = index_.find(key);
    if (found != index_.end() && *found->second->type == type) {
      entries_.splice(entries_.begin(), entries_, found->second);
      value = found->second->value;
      ++hits_;
      return false;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  if (capacity_ < entry_overhead || bytes > capacity_ - entry_overhead) return false;
  const std::size_t charged = bytes + entry_overhead;
  if (charged > seen_capacity_) return false;
  return touch(key, hash, charged);
}

void TileCache::drop_entry(std::list<Entry>::iterator at) {
  QV_ASSERT(bytes_ >= at->bytes);
  bytes_ -= at->bytes;
  present(TileKeyHash()(at->key)).fetch_sub(1, std::memory_order_relaxed);
  index_.erase(at->key);
}

void TileCache::insert_erased(const TileKey& key, std::shared_ptr<const void> value,
                              const std::type_info& type, std::size_t bytes) {
  if (capacity_ < entry_overhead || bytes > capacity_ - entry_overhead) return;
  const std::size_t charged = bytes + entry_overhead;
  const std::size_t hash = TileKeyHash()(key);
  // Evicted tiles are freed after the lock is released, when this goes.
  std::vector<std::shared_ptr<const void>> evicted;
  evicted.reserve(8);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = index_.find(key);
  if (found != index_.end()) {
    if (*found->second->type == type) return;  // another read inserted it first
    evicted.push_back(std::move(found->second->value));
    const auto at = found->second;
    drop_entry(at);
    entries_.erase(at);
  }
  entries_.push_front(Entry{key, std::move(value), &type, charged});
  try {
    index_.emplace(key, entries_.begin());
  } catch (...) {
    entries_.pop_front();
    throw;
  }
  bytes_ += charged;
  present(hash).fetch_add(1, std::memory_order_relaxed);
  forget_touch(key, hash);
  while (bytes_ > capacity_) {
    const auto last = std::prev(entries_.end());
    // The new entry fits on its own (charged <= capacity_), so it never goes.
    QV_ASSERT(last != entries_.begin());
    ++evictions_;
    try {
      evicted.push_back(std::move(last->value));
    } catch (...) {
      // No room to defer the release: free it here, under the lock.
    }
    drop_entry(last);
    entries_.erase(last);
  }
}

bool TileCache::holds(const TileKey& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_.count(key) != 0;
}

void TileCache::erase_image(std::uint64_t image) {
  std::list<Entry> gone;  // freed after the lock is released
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto at = entries_.begin(); at != entries_.end();) {
    const auto next = std::next(at);
    if (at->key.image == image) {
      drop_entry(at);
      gone.splice(gone.end(), entries_, at);
    }
    at = next;
  }
  for (std::size_t b = 0; b <= bucket_mask_; ++b) {
    const BucketLock hold(buckets_[b]);
    for (Touch& touch : buckets_[b].touches)
      if (touch.key.image == image) touch.bytes = 0;
  }
}

TileCache::Stats TileCache::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  Stats stats;
  stats.entries = entries_.size();
  stats.bytes = bytes_;
  const std::uint64_t now = clock_.load(std::memory_order_relaxed);
  for (std::size_t b = 0; b <= bucket_mask_; ++b) {
    const BucketLock hold(buckets_[b]);
    for (const Touch& touch : buckets_[b].touches) stats.seen += remembered(touch, now);
  }
  stats.hits = hits_;
  stats.misses = misses_.load(std::memory_order_relaxed);
  stats.evictions = evictions_;
  return stats;
}

}  // namespace qv
