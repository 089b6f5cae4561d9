// libtiff handles over one shared byte source: each reads through its own
// position while others read at once, the pool keeps as many as recent reads
// used, and a new handle on a changed or replaced file is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/local_file.hpp"
#include "tiff/handle.hpp"
#include "tiff/raw_tile.hpp"
#include "tiled_tiff.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t side = 256, tile_side = 64, tiles = (side / tile_side) * (side / tile_side);

// The byte of tile `t` at `i`: every tile differs from every other.
std::uint8_t sample(std::uint32_t t, std::uint32_t i) {
  return static_cast<std::uint8_t>(t * 37 + i * 11 + (i >> 8));
}

// The test's file, its tiles offset by `seed`.
void write_tiled(const fs::path& path, std::uint32_t seed) {
  test::write_tiled(path, side, tile_side,
                    [seed](std::uint32_t t, std::uint32_t i) { return sample(t + seed, i); });
}

class HandlePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("quorvane-handle-pool-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = folder / "slide.tif";
    write_tiled(path, 0);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::unique_ptr<HandlePool> pool_on(const std::shared_ptr<const ByteSource>& source) {
    return std::make_unique<HandlePool>(source, "rm", nullptr, [](TIFF*) {});
  }

  // The handles open on `source`: each holds it once, as does the pool.
  static long handles(const std::shared_ptr<const ByteSource>& source) {
    return source.use_count() - 2;  // this test's and the pool's
  }

  std::string changed() const {
    return "The file has changed since it was opened: " + path.string();
  }

  fs::path folder, path;
};

// Every thread reads the tiles on a handle of its own, through libtiff's
// seek and read calls and through the raw read of the source, in an order
// of its own: each gets the bytes written, so no handle moves another's
// position.
TEST_F(HandlePoolTest, ThreadsReadTilesThroughTheirOwnPositions) {
  const std::shared_ptr<const ByteSource> source = std::make_shared<LocalFile>(path);
  auto pool = pool_on(source);
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < failures.size(); ++k)
    threads.emplace_back([&, k] {
      std::vector<std::uint8_t> tile(tile_side * tile_side), raw;
      for (int round = 0; round < 50 && failures[k].empty(); ++round) {
        HandlePool::Lease lease = pool->acquire();
        TIFF* tiff = (*lease).tiff.get();
        for (std::uint32_t n = 0; n < tiles; ++n) {
          const std::uint32_t t = (n * 7 + static_cast<std::uint32_t>(k + round)) % tiles;
          const bool raw_read = (n + k) % 2 == 0;
          bool read;
          if (raw_read) {
            read = read_raw_tile(tiff, pool->source(), t, raw) && raw.size() == tile.size();
            tile.assign(raw.begin(), raw.end());
          } else {
            read = TIFFReadEncodedTile(tiff, t, tile.data(), static_cast<tmsize_t>(tile.size())) ==
                   static_cast<tmsize_t>(tile.size());
          }
          for (std::uint32_t i = 0; read && i < tile.size(); ++i) read = tile[i] == sample(t, i);
          if (!read) failures[k] = (raw_read ? "raw tile " : "tile ") + std::to_string(t);
        }
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_GE(handles(source), 1);
  EXPECT_LE(handles(source), static_cast<long>(std::max(1u, std::thread::hardware_concurrency())));
  pool.reset();
  EXPECT_EQ(source.use_count(), 1);  // every handle closed, and its position with it
}

// Handles beyond the most leases held at once in the last two windows of
// 100 ms are closed as leases come back; the first stays.
TEST_F(HandlePoolTest, IdleHandlesFollowRecentConcurrency) {
  const std::shared_ptr<const ByteSource> source = std::make_shared<LocalFile>(path);
  auto pool = pool_on(source);
  const long at_once = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  {
    std::vector<HandlePool::Lease> leases;
    for (long i = 0; i < at_once; ++i) leases.push_back(pool->acquire());
    EXPECT_EQ(handles(source), at_once);
  }
  EXPECT_EQ(handles(source), at_once);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(350);
  while (std::chrono::steady_clock::now() < until) {
    pool->acquire();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(handles(source), 1);
}

// How the file is changed while the pool holds one handle, and what a new
// handle meets then: nullopt, a handle that reads the file as opened.
struct Change {
  const char* name;
  void (*apply)(const fs::path& path);
  bool refused;
};
void PrintTo(const Change& c, std::ostream* out) { *out << c.name; }

class Changes : public HandlePoolTest, public ::testing::WithParamInterface<Change> {};

TEST_P(Changes, ReachANewHandle) {
  const std::shared_ptr<const ByteSource> source = std::make_shared<LocalFile>(path);
  auto pool = pool_on(source);
  HandlePool::Lease first = pool->acquire();
  GetParam().apply(path);
  if (GetParam().refused) {
    try {
      pool->try_acquire(false);
      ADD_FAILURE() << "a new handle opened";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), changed());
    }
    return;
  }
  std::optional<HandlePool::Lease> second = pool->try_acquire();
  ASSERT_TRUE(second);
  std::vector<std::uint8_t> tile(tile_side * tile_side);
  ASSERT_EQ(TIFFReadEncodedTile((**second).tiff.get(), 5, tile.data(),
                                static_cast<tmsize_t>(tile.size())),
            static_cast<tmsize_t>(tile.size()));
  EXPECT_EQ(tile[100], sample(5, 100));
}

INSTANTIATE_TEST_SUITE_P(
    HandlePool, Changes,
    ::testing::Values(Change{"unchanged", [](const fs::path&) {}, false},
                      Change{"removed", [](const fs::path& path) { fs::remove(path); }, false},
                      Change{"renamed_over",
                             [](const fs::path& path) {
                               const fs::path other = path.parent_path() / "other.tif";
                               write_tiled(other, 1);
                               fs::rename(other, path);
                             },
                             true},
                      Change{"touched",
                             [](const fs::path& path) {
                               const timespec times[2] = {{0, 0}, {12345, 0}};
                               ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
                             },
                             true}),
    [](const testing::TestParamInfo<Change>& row) { return std::string(row.param.name); });

// A changed file fails every check of a lease, on handles old and new alike.
TEST_F(HandlePoolTest, ChangedFileFailsTheCheck) {
  const std::shared_ptr<const ByteSource> source = std::make_shared<LocalFile>(path);
  auto pool = pool_on(source);
  pool->check_unchanged();
  fs::resize_file(path, fs::file_size(path) - 1);
  try {
    pool->check_unchanged();
    ADD_FAILURE() << "a truncated file passed";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), changed());
  }
  EXPECT_THROW(pool->acquire(), std::runtime_error);
}

}  // namespace
}  // namespace qv
