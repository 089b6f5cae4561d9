#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/tile_cache.hpp"

// Every allocation of this test program is counted, so that a test can
// tell that a call allocated nothing. (GCC takes the malloc and free below
// for a mismatch with the new and delete they implement.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
std::atomic<std::uint64_t> allocations{0};

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using qv::TileCache;
using qv::TileKey;
using Tile = std::vector<std::uint64_t>;

constexpr std::size_t overhead = TileCache::entry_overhead;

// A tile whose every sample tells which key it belongs to.
std::uint64_t mark(const TileKey& key) {
  return key.image * 1000003u + key.level * 7919u + key.tile;
}
std::shared_ptr<const Tile> tile_of(const TileKey& key, std::size_t samples = 16) {
  return std::make_shared<const Tile>(samples, mark(key));
}

// Touches `key` twice, as two overlapping reads would, and inserts it.
std::shared_ptr<const Tile> cache_it(TileCache& cache, const TileKey& key, std::size_t bytes) {
  EXPECT_FALSE(cache.lookup<Tile>(key, bytes).keep);
  EXPECT_TRUE(cache.lookup<Tile>(key, bytes).keep);
  auto tile = tile_of(key);
  cache.insert(key, tile, bytes);
  return tile;
}

TEST(CacheBound, ComesFromTheVariableInWholeMebibytes) {
  constexpr std::size_t mib = TileCache::mebibyte;
  EXPECT_EQ(TileCache::capacity_from(nullptr), 32 * mib);
  EXPECT_EQ(TileCache::capacity_from("0"), 0u);
  EXPECT_EQ(TileCache::capacity_from("64"), 64 * mib);
  EXPECT_EQ(TileCache::capacity_from(" 8\n"), 8 * mib);
  EXPECT_EQ(TileCache::capacity_from("007"), 7 * mib);
}

TEST(CacheBound, RefusesAnythingElseNamingTheValue) {
  for (const char* bad :
       {"", " ", "-1", "1.5", "32MB", "0x10", "abc", "1 2", "99999999999999999999999999"}) {
    try {
      TileCache::capacity_from(bad);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Invalid QUORVANE_CACHE_MB: \"") + bad +
                    "\" (expected a whole number of mebibytes; 0 turns the tile cache off)");
    }
  }
}

TEST(ImageIds, AreNeverHandedOutTwiceAcrossThreads) {
  std::vector<std::vector<std::uint64_t>> ids(8);
  std::vector<std::thread> threads;
  for (auto& mine : ids)
    threads.emplace_back([&mine] {
      for (int i = 0; i < 1000; ++i) mine.push_back(TileCache::new_image_id());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::uint64_t> all;
  for (const auto& mine : ids) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 8000u);
  EXPECT_EQ(all.count(0), 0u);
}

TEST(CachePolicy, KeepsATileOnlyWhenItIsTouchedAgainWhileRemembered) {
  TileCache cache(1 << 20);
  const TileKey key{1, 5, 0};
  auto first = cache.lookup<Tile>(key, 1000);
  EXPECT_FALSE(first.tile);
  EXPECT_FALSE(first.keep);  // first touch: decode the part needed only
  auto second = cache.lookup<Tile>(key, 1000);
  EXPECT_FALSE(second.tile);
  EXPECT_TRUE(second.keep);  // touched again: decode whole and insert
  auto tile = tile_of(key);
  cache.insert(key, tile, 1000);
  auto third = cache.lookup<Tile>(key, 1000);
  EXPECT_EQ(third.tile, tile);
  EXPECT_FALSE(third.keep);
  const auto stats = cache.stats();
  EXPECT_EQ(stats.entries, 1u);
  EXPECT_EQ(stats.bytes, 1000 + overhead);
  EXPECT_EQ(stats.seen, 0u);  // an inserted tile is no longer only "seen"
  EXPECT_EQ(stats.hits, 1u);
  EXPECT_EQ(stats.misses, 2u);
}

TEST(CachePolicy, AKeptTileThatWasNotInsertedStartsOver) {
  // A read told to keep a tile whose decode then failed inserts nothing.
  TileCache cache(1 << 20);
  const TileKey key{1, 5, 0};
  cache.lookup<Tile>(key, 1000);
  EXPECT_TRUE(cache.lookup<Tile>(key, 1000).keep);
  EXPECT_FALSE(cache.lookup<Tile>(key, 1000).keep);
  EXPECT_TRUE(cache.lookup<Tile>(key, 1000).keep);
}

TEST(CacheClaims, OneThreadDecodesATileTheOthersWaitForItsEntry) {
  TileCache cache(1 << 20);
  const TileKey key{1, 5, 0};
  std::atomic<int> decodes{0}, found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r)
    readers.emplace_back([&] {
      TileCache::Claim claim(cache, key);
      if (!claim.held()) {
        if (cache.lookup<Tile>(key, 1000).tile) ++found;
        return;
      }
      ++decodes;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a decode under way
      cache.insert(key, tile_of(key), 1000);
    });
  for (std::thread& reader : readers) reader.join();
  // Each reader either held the claim (one at a time: a reader that came
  // after a release claims anew, which a read that found the entry would
  // never ask for) or waited and found the holder's entry.
  EXPECT_GE(decodes, 1);
  EXPECT_EQ(decodes + found, 8);
  // Other keys are not held up, and a claim released is free again.
  TileCache::Claim other(cache, TileKey{1, 6, 0});
  EXPECT_TRUE(other.held());
  TileCache::Claim again(cache, key);
  EXPECT_TRUE(again.held());
}

TEST(CacheClaims, AClaimNeverReleasedHoldsUpOthersOnlyBriefly) {
  // As a forked child finds the claim of a parent's thread it lacks.
  TileCache cache(1 << 20);
  const TileKey key{1, 5, 0};
  ASSERT_TRUE(cache.claim(key));
  EXPECT_FALSE(cache.claim(key));  // after a short wait: decode it unclaimed
  cache.release(key);
  EXPECT_TRUE(cache.claim(key));
  cache.release(key);
}

TEST(CacheKeys, NeverServeATileOfAnotherImageLevelOrIndex) {
  TileCache cache(1 << 20);
  const TileKey key{7, 3, 2};
  cache_it(cache, key, 100);
  for (const TileKey other :
       {TileKey{8, 3, 2}, TileKey{7, 4, 2}, TileKey{7, 3, 3}, TileKey{6, 3, 2}, TileKey{7, 3, 1}}) {
    const auto found = cache.lookup<Tile>(other, 100);
    EXPECT_FALSE(found.tile) << other.image << " " << other.tile << " " << other.level;
  }
  ASSERT_TRUE(cache.lookup<Tile>(key, 100).tile);
  EXPECT_EQ(cache.lookup<Tile>(key, 100).tile->front(), mark(key));
}

TEST(CacheKeys, ATileOfAnotherSampleTypeIsAMiss) {
  TileCache cache(1 << 20);
  const TileKey key{7, 3, 2};
  cache_it(cache, key, 100);
  EXPECT_FALSE(cache.lookup<std::vector<float>>(key, 100).tile);
  EXPECT_TRUE(cache.lookup<Tile>(key, 100).tile);
}

TEST(CacheEviction, DropsTheLeastRecentlyUsedFirst) {
  const std::size_t bytes = 1000;
  TileCache cache(3 * (bytes + overhead));
  const TileKey a{1, 0, 0}, b{1, 1, 0}, c{1, 2, 0}, d{1, 3, 0};
  cache_it(cache, a, bytes);
  cache_it(cache, b, bytes);
  cache_it(cache, c, bytes);
  EXPECT_TRUE(cache.lookup<Tile>(a, bytes).tile);  // a is now the most recent; b the least
  cache_it(cache, d, bytes);
  EXPECT_TRUE(cache.lookup<Tile>(a, bytes).tile);
  EXPECT_FALSE(cache.lookup<Tile>(b, bytes).tile);
  EXPECT_TRUE(cache.lookup<Tile>(c, bytes).tile);
  EXPECT_TRUE(cache.lookup<Tile>(d, bytes).tile);
  const auto stats = cache.stats();
  EXPECT_EQ(stats.entries, 3u);
  EXPECT_EQ(stats.evictions, 1u);
  EXPECT_LE(stats.bytes, cache.capacity());
}

TEST(CacheEviction, NeverExceedsItsBoundWithTilesOfMixedSizes) {
  TileCache cache(10000);
  std::mt19937 random(5);
  for (std::uint64_t i = 0; i < 500; ++i) {
    const std::size_t bytes = random() % 4000;
    const TileKey key{1 + i % 3, i, 0};
    cache.lookup<Tile>(key, bytes);
    if (cache.lookup<Tile>(key, bytes).keep) cache.insert(key, tile_of(key), bytes);
    ASSERT_LE(cache.stats().bytes, 10000u);
  }
  EXPECT_GT(cache.stats().evictions, 0u);
}

TEST(CacheEviction, EvictsAsManyAsABigTileNeedsLeastRecentlyUsedFirst) {
  // Sizes as charged (entry_overhead included), into a cache of 4000.
  TileCache cache(4000);
  const auto key = [](std::uint64_t tile) { return TileKey{1, tile, 0}; };
  const auto put = [&](std::uint64_t tile, std::size_t charged) {
    cache_it(cache, key(tile), charged - overhead);
  };
  // A look-up of a size that never fits: a hit as any, a miss remembers nothing.
  const auto find = [&](std::uint64_t tile) {
    return cache.lookup<Tile>(key(tile), std::size_t{1} << 40).tile != nullptr;
  };
  // The bound holds and the cache has `expected`, looked up in ascending
  // order (which becomes the order of use, the first the least recent).
  const auto holds = [&](const std::set<std::uint64_t>& expected, std::uint64_t evictions) {
    const auto stats = cache.stats();
    EXPECT_LE(stats.bytes, cache.capacity());
    EXPECT_EQ(stats.entries, expected.size());
    EXPECT_EQ(stats.evictions, evictions);
    for (std::uint64_t tile = 0; tile < 10; ++tile)
      EXPECT_EQ(find(tile), expected.count(tile) == 1) << "tile " << tile;
  };
  put(0, 500);
  put(1, 500);
  put(2, 1000);
  put(3, 1000);
  holds({0, 1, 2, 3}, 0);
  EXPECT_TRUE(find(0));  // used: 1, 2, 3, 0 from the least recent
  put(4, 2500);          // 5500: 1 and 2 go, 0 stays
  holds({0, 3, 4}, 2);
  put(5, 3000);  // 7000: 0, 3 and 4 go
  holds({5}, 5);
  put(6, 1000);  // 4000: fits beside 5
  holds({5, 6}, 5);
  EXPECT_TRUE(find(5));  // used: 6, 5
  put(7, 500);           // 4500: 6 goes, 5 stays
  holds({5, 7}, 6);
  put(8, 4000);  // the whole cache: 5 and 7 go
  holds({8}, 8);
}

TEST(CacheEviction, ATileBiggerThanTheCacheIsNeitherKeptNorInserted) {
  TileCache cache(10000);
  const TileKey key{1, 0, 0};
  const std::size_t bytes = 10000 - overhead + 1;
  EXPECT_FALSE(cache.lookup<Tile>(key, bytes).keep);
  EXPECT_FALSE(cache.lookup<Tile>(key, bytes).keep);
  cache.insert(key, tile_of(key), bytes);
  EXPECT_EQ(cache.stats().entries, 0u);
  EXPECT_EQ(cache.stats().seen, 0u);
  // The largest tile that fits does.
  const TileKey fits{1, 1, 0};
  cache_it(cache, fits, 10000 - overhead);
  EXPECT_TRUE(cache.lookup<Tile>(fits, 10000 - overhead).tile);
}

TEST(CacheEviction, AnEvictedTileLivesUntilItsLastReaderLetsGo) {
  const std::size_t bytes = 1000;
  TileCache cache(bytes + overhead);
  const TileKey a{1, 0, 0}, b{1, 1, 0};
  cache_it(cache, a, bytes);
  std::shared_ptr<const Tile> reading = cache.lookup<Tile>(a, bytes).tile;
  ASSERT_TRUE(reading);
  std::weak_ptr<const Tile> watch = reading;
  cache_it(cache, b, bytes);  // evicts a
  EXPECT_FALSE(cache.lookup<Tile>(a, bytes).tile);
  EXPECT_EQ(reading->size(), 16u);
  EXPECT_EQ(reading->back(), mark(a));
  reading.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(CacheSeen, ForgetsTheOldestTouchesBeyondItsBound) {
  const std::size_t bytes = 1000;
  TileCache cache(1 << 20, 4 * (bytes + overhead));
  const TileKey first{1, 0, 0};
  cache.lookup<Tile>(first, bytes);
  for (std::uint64_t i = 1; i <= 3; ++i) cache.lookup<Tile>(TileKey{1, i, 0}, bytes);
  EXPECT_EQ(cache.stats().seen, 4u);
  cache.lookup<Tile>(TileKey{1, 4, 0}, bytes);  // pushes `first` out
  EXPECT_EQ(cache.stats().seen, 4u);
  EXPECT_FALSE(cache.lookup<Tile>(first, bytes).keep);
  // The most recent touches are still remembered.
  EXPECT_TRUE(cache.lookup<Tile>(TileKey{1, 4, 0}, bytes).keep);
}

TEST(CacheSeen, MissesAllocateNothing) {
  // First touches, touches again (told to keep), touches of tiles that
  // could never fit, over a table of touches that is full many times over,
  // with entries present whose neighbours miss.
  const std::size_t bytes = 1000;
  TileCache cache(64 * (bytes + overhead), 64 * (bytes + overhead));
  for (std::uint64_t i = 0; i < 32; ++i) cache_it(cache, TileKey{2, i, 0}, bytes);
  std::mt19937 random(3);
  const std::uint64_t before = allocations.load();
  std::size_t keeps = 0;
  for (int i = 0; i < 20000; ++i) {
    const TileKey key{1, random() % 5000, static_cast<std::uint16_t>(random() % 2)};
    keeps += cache.lookup<Tile>(key, i % 97 == 0 ? 1u << 30 : bytes).keep;
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(keeps, 0u);
  EXPECT_EQ(cache.stats().entries, 32u);
}

TEST(CacheImages, ErasingAnImageDropsItsEntriesAndTouchesOnly) {
  TileCache cache(1 << 20);
  for (std::uint64_t image : {1, 2})
    for (std::uint64_t t = 0; t < 3; ++t) cache_it(cache, TileKey{image, t, 0}, 100);
  cache.lookup<Tile>(TileKey{1, 9, 0}, 100);  // remembered only
  cache.lookup<Tile>(TileKey{2, 9, 0}, 100);
  cache.erase_image(1);
  const auto stats = cache.stats();
  EXPECT_EQ(stats.entries, 3u);
  EXPECT_EQ(stats.bytes, 3 * (100 + overhead));
  EXPECT_EQ(stats.seen, 1u);
  for (std::uint64_t t = 0; t < 3; ++t) {
    EXPECT_FALSE(cache.lookup<Tile>(TileKey{1, t, 0}, 100).tile);
    EXPECT_TRUE(cache.lookup<Tile>(TileKey{2, t, 0}, 100).tile);
  }
  EXPECT_FALSE(cache.lookup<Tile>(TileKey{1, 9, 0}, 100).keep);
  EXPECT_TRUE(cache.lookup<Tile>(TileKey{2, 9, 0}, 100).keep);
}

TEST(CacheOff, AZeroBoundKeepsNothing) {
  TileCache cache(0);
  EXPECT_FALSE(cache.enabled());
  const TileKey key{1, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto found = cache.lookup<Tile>(key, 10);
    EXPECT_FALSE(found.tile);
    EXPECT_FALSE(found.keep);
  }
  cache.insert(key, tile_of(key), 10);
  const auto stats = cache.stats();
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.seen, 0u);
  EXPECT_EQ(stats.misses, 0u);
}

// Readers on many threads share a small cache over three images, with
// evictions all the time and an image erased now and then; every tile
// served must be the one asked for, whole. Run under ThreadSanitizer and
// AddressSanitizer too.
TEST(CacheThreads, ConcurrentReadersAlwaysGetTheirOwnTiles) {
  constexpr std::size_t samples = 64, bytes = samples * sizeof(std::uint64_t);
  TileCache cache(40 * (bytes + overhead), 40 * (bytes + overhead));
  std::atomic<bool> wrong{false};
  std::atomic<std::uint64_t> served{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < 20000; ++i) {
        const TileKey key{1 + random() % 3, random() % 60,
                          static_cast<std::uint16_t>(random() % 2)};
        auto found = cache.lookup<Tile>(key, bytes);
        if (found.tile) {
          served.fetch_add(1, std::memory_order_relaxed);
          if (found.tile->size() != samples) wrong = true;
          for (std::uint64_t value : *found.tile)
            if (value != mark(key)) wrong = true;
        } else if (found.keep) {
          cache.insert(key, tile_of(key, samples), bytes);
        }
        if (t == 0 && i % 1000 == 999) cache.erase_image(1 + random() % 3);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong);
  EXPECT_GT(served.load(), 0u);
  const auto stats = cache.stats();
  EXPECT_LE(stats.bytes, cache.capacity());
  EXPECT_EQ(stats.hits, served.load());
}

}  // namespace
