// A process-wide cache of decoded tiles, bounded in bytes, shared by every
// image of the process.
//
// Entries are immutable and shared: a reader holds a shared_ptr to the tile
// it copies from, so an entry evicted meanwhile stays alive until that
// reader lets it go. The cache's mutex guards only its entries (a hit, an
// insertion, an eviction); no tile is ever decoded under it, and evicted
// tiles are freed after it is released.
//
// What to keep: a tile is worth caching only when reads come back to it.
// The first touch of a tile is remembered in a bounded table of touches
// (keys and sizes only, no pixels); a touch of a tile while it is still
// remembered tells the caller to decode it whole and insert it. Reads that
// touch each tile once (random patches, large regions) thus never fill the
// cache, and keep decoding only the part they need.
//
// A miss costs no allocation and no global lock: a table of counters, kept
// with the entries, tells most tiles that have no entry without the mutex,
// and the touches live in a table made once, in small buckets of a few
// touches with a lock each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qv {

// A tile of one image: the image's process-wide number (see
// TileCache::new_image_id), the level and the tile's index in that level.
struct TileKey {
  std::uint64_t image = 0;
  std::uint64_t tile = 0;
  std::uint16_t level = 0;

  bool operator==(const TileKey& other) const noexcept {
    return image == other.image && tile == other.tile && level == other.level;
  }
};

struct TileKeyHash {
  std::size_t operator()(const TileKey& key) const noexcept;
};

class TileCache {
 public:
  static constexpr std::size_t default_megabytes = 32;
  static constexpr std::size_t mebibyte = std::size_t{1} << 20;
  // Bookkeeping charged to every entry and remembered touch besides its
  // own bytes, so that a cache of tiny tiles still has a bound in memory.
  static constexpr std::size_t entry_overhead = 128;
  // Bytes of `seen_capacity` per touch the table of touches has room for.
  static constexpr std::size_t seen_bytes_per_touch = 8192;

  // The process-wide cache. Its bound is read from QUORVANE_CACHE_MB (whole
  // mebibytes, 0 turns the cache off) on the first call; without the
  // variable it is default_megabytes. A value that is not a whole number of
  // mebibytes throws std::runtime_error, on this call and every later one.
  // It lives until the process ends, and a fork() takes its lock first, so
  // that a forked child never finds it held by a thread it does not have.
  static TileCache& instance();

  // The fork handlers' hold on the lock (see instance).
  void lock_for_fork();
  void unlock_after_fork();

  // The bound of the process-wide cache from the variable's `text`
  // (nullptr: unset). Throws for a malformed value.
  static std::size_t capacity_from(const char* text);

  // A number for a new image, never handed out before in this process.
  static std::uint64_t new_image_id() noexcept;

  // A cache of at most `capacity` bytes. A touch is remembered until tiles
  // of `seen_capacity` bytes in all (itself included) have been touched for
  // the first time, unless another touch of its bucket takes its place
  // first: the table holds about one touch per seen_bytes_per_touch bytes
  // of the bound, and at least 64 touches.
  explicit TileCache(std::size_t capacity, std::size_t seen_capacity);
  explicit TileCache(std::size_t capacity) : TileCache(capacity, capacity) {}
  TileCache(const TileCache&) = delete;
  TileCache& operator=(const TileCache&) = delete;
  ~TileCache();

  bool enabled() const noexcept { return capacity_ > 0; }
  std::size_t capacity() const noexcept { return capacity_; }

  // What a read should do with a tile.
  template <class T>
  struct Lookup {
    std::shared_ptr<const T> tile;  // set: copy from it, decode nothing
    bool keep = false;              // no tile, but decode it whole and insert it
  };

  // Looks `key` up. A hit marks it most recently used. A miss of a tile that
  // was touched recently sets `keep`; any other miss remembers the touch.
  // `bytes` is what the tile would take once decoded whole; a tile that
  // could never fit in the cache is neither remembered nor kept.
  template <class T>
  Lookup<T> lookup(const TileKey& key, std::size_t bytes) {
    Lookup<T> found;
    if (!enabled()) return found;
    std::shared_ptr<const void> value;
    found.keep = lookup_erased(key, bytes, typeid(T), value);
    found.tile = std::static_pointer_cast<const T>(std::move(value));
    return found;
  }

  // Inserts the whole decoded tile `tile` of `bytes` bytes under `key`,
  // evicting least recently used entries until it fits. A tile already
  // present stays; one bigger than the whole cache is not inserted.
  template <class T>
  void insert(const TileKey& key, std::shared_ptr<const T> tile, std::size_t bytes) {
    if (!enabled() || !tile) return;
    insert_erased(key, std::shared_ptr<const void>(std::move(tile)), typeid(T), bytes);
  }

  // Whether `key` is in the cache now; changes nothing.
  bool holds(const TileKey& key) const;

  // A tile several reads want at the same moment, decoded by one of them:
  // the others wait for its entry instead of decoding it too. claim() is
  // true when no other thread is decoding `key`: the caller decodes it and
  // then release()s it, inserted or failed. Else it waits until that other
  // decoding ends, or at most a short while (a thread may have left it
  // unfinished across a fork), and is false: a lookup may find it now.
  bool claim(const TileKey& key);
  void release(const TileKey& key);

  // A claim, released when it goes out of scope.
  class Claim {
   public:
    Claim(TileCache& cache, const TileKey& key) : cache_(cache), key_(key) {
      held_ = cache_.claim(key_);
    }
    ~Claim() {
      if (held_) cache_.release(key_);
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    bool held() const noexcept { return held_; }

   private:
    TileCache& cache_;
    TileKey key_;
    bool held_ = false;
  };

  // Forgets every entry and remembered touch of `image`.
  void erase_image(std::uint64_t image);

  struct Stats {
    std::size_t entries = 0;
    std::size_t bytes = 0;  // including entry_overhead per entry
    std::size_t seen = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
  };
  Stats stats() const;

 private:
  struct Entry {
    TileKey key;
    std::shared_ptr<const void> value;
    const std::type_info* type;
    std::size_t bytes;
  };
  // A remembered first touch: `bytes` as charged (0: the slot is free) and
  // the touch clock once it counted them.
  struct Touch {
    TileKey key;
    std::size_t bytes = 0;
    std::uint64_t stamp = 0;
  };
  static constexpr std::size_t ways = 4;
  struct alignas(64) Bucket {
    std::atomic<bool> busy{false};
    Touch touches[ways];
  };
  class BucketLock;

  bool lookup_erased(const TileKey& key, std::size_t bytes, const std::type_info& type,
                     std::shared_ptr<const void>& value);
  void insert_erased(const TileKey& key, std::shared_ptr<const void> value,
                     const std::type_info& type, std::size_t bytes);
  // Remembers a first touch of `key`, or forgets it when it is remembered;
  // true in that case.
  bool touch(const TileKey& key, std::size_t hash, std::size_t charged);
  void forget_touch(const TileKey& key, std::size_t hash);
  bool remembered(const Touch& touch, std::uint64_t now) const noexcept;
  std::atomic<std::uint32_t>& present(std::size_t hash) noexcept;
  Bucket& bucket(std::size_t hash) noexcept;
  void drop_entry(std::list<Entry>::iterator at);  // with the mutex held

  const std::size_t capacity_;
  const std::size_t seen_capacity_;
  mutable std::mutex mutex_;
  // Most recently used first.
  std::list<Entry> entries_;
  std::unordered_map<TileKey, std::list<Entry>::iterator, TileKeyHash> index_;
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0, evictions_ = 0;
  // The tiles being decoded for an entry under a claim.
  std::unordered_set<TileKey, TileKeyHash> decoding_;
  // The entries whose hash falls on each counter, changed with the mutex
  // held and read without it: a zero there is a miss for certain, but for
  // an insertion under way, which a reader may miss as it would a moment
  // earlier.
  const std::size_t present_mask_;
  const std::unique_ptr<std::atomic<std::uint32_t>[]> present_;
  // The remembered touches; the clock counts the bytes charged by every
  // first touch so far.
  const std::size_t bucket_mask_;
  const std::unique_ptr<Bucket[]> buckets_;
  alignas(64) std::atomic<std::uint64_t> clock_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace qv
