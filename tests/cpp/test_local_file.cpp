// A local file as a byte source: positioned reads from many threads at once
// against the bytes written, reads that meet the end, paths that are no
// regular file, and the identity across changes to the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/local_file.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> some_bytes(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

class LocalFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() /
             ("quorvane-local-file-" + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
    path = folder / "slide.tif";
    write_file(path, bytes);
  }
  void TearDown() override { fs::remove_all(folder); }

  std::vector<std::uint8_t> bytes = some_bytes(1 << 20, 1);
  fs::path folder, path;
};

// 16 threads read one source at once, each its own offsets and lengths, some
// of them running past the end: every read returns the file's bytes there.
TEST_F(LocalFileTest, ThreadsReadTheBytesAtTheirOffsets) {
  const LocalFile file(path);
  ASSERT_EQ(file.size(), bytes.size());
  EXPECT_EQ(file.name(), path.string());
  std::vector<std::string> failures(16);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t)
    threads.emplace_back([&, t] {
      std::mt19937_64 random(t);
      std::vector<std::uint8_t> got;
      for (int i = 0; i < 2000 && failures[t].empty(); ++i) {
        const std::uint64_t offset = random() % (bytes.size() + 64);
        const std::size_t length = random() % 70000;
        got.assign(length, 0xAA);
        const std::size_t read = file.read(offset, length, got.data());
        const std::size_t want =
            offset >= bytes.size() ? 0 : std::min<std::size_t>(length, bytes.size() - offset);
        if (read != want ||
            !std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want),
                        bytes.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(offset, std::uint64_t(bytes.size())))))
          failures[t] = "read of " + std::to_string(length) + " at " + std::to_string(offset) +
                        " gave " + std::to_string(read) + " bytes, or other bytes";
        // nothing written beyond what was read
        else if (std::any_of(got.begin() + static_cast<std::ptrdiff_t>(want), got.end(),
                             [](std::uint8_t b) { return b != 0xAA; }))
          failures[t] = "bytes written past the end of a short read at " + std::to_string(offset);
      }
    });
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

struct PastTheEnd {
  const char* name;
  std::int64_t from_end;  // the offset from the end of the file, unless
  std::uint64_t offset;   // this is not 0
  std::size_t length, expected;
};
void PrintTo(const PastTheEnd& c, std::ostream* out) { *out << c.name; }

class ReadsAtTheEnd : public LocalFileTest, public ::testing::WithParamInterface<PastTheEnd> {};

TEST_P(ReadsAtTheEnd, AreShortNeverFailed) {
  const LocalFile file(path);
  const PastTheEnd c = GetParam();
  const std::uint64_t offset =
      c.offset ? c.offset
               : static_cast<std::uint64_t>(static_cast<std::int64_t>(bytes.size()) + c.from_end);
  std::vector<std::uint8_t> got(c.length + 1, 0xAA);
  EXPECT_EQ(file.read(offset, c.length, got.data()), c.expected);
  if (c.expected) {
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(c.expected),
                           bytes.end() - static_cast<std::ptrdiff_t>(c.expected)));
  }
  EXPECT_EQ(got[c.expected], 0xAA);
}

constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
INSTANTIATE_TEST_SUITE_P(
    LocalFile, ReadsAtTheEnd,
    ::testing::Values(PastTheEnd{"across_the_end", -10, 0, 100, 10},
                      PastTheEnd{"at_the_end", 0, 0, 100, 0},
                      PastTheEnd{"past_the_end", 1000, 0, 100, 0},
                      PastTheEnd{"nothing_asked", -10, 0, 0, 0},
                      PastTheEnd{"beyond_any_file", 0, std::uint64_t{1} << 63, 100, 0},
                      PastTheEnd{"at_the_largest_offset", 0, largest, 100, 0}),
    [](const testing::TestParamInfo<PastTheEnd>& row) { return std::string(row.param.name); });

// A FIFO without a writer would block an open for reading; a device or a
// folder is no slide. Each is refused at once with the usual message.
TEST_F(LocalFileTest, OnlyRegularFilesOpen) {
  const fs::path fifo = folder / "fifo.tif";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& other : {fifo, fs::path("/dev/null"), folder, folder / "missing.tif"}) {
    try {
      LocalFile file(other);
      ADD_FAILURE() << other << " opened";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "Failed to open: " + other.string());
    }
  }
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// How the file is changed after it was opened, and whether its identity and
// its name still are those of the open file.
struct Change {
  const char* name;
  void (*apply)(const fs::path& path, const std::vector<std::uint8_t>& bytes);
  bool same_identity, replaced;
};
void PrintTo(const Change& c, std::ostream* out) { *out << c.name; }

class Changes : public LocalFileTest, public ::testing::WithParamInterface<Change> {};

TEST_P(Changes, ShowInTheIdentity) {
  set_mtime(path, 1'000'000'000);
  const LocalFile file(path);
  const SourceIdentity opened = file.identity();
  EXPECT_EQ(opened.size, bytes.size());
  EXPECT_EQ(opened.mtime_seconds, 1'000'000'000);
  GetParam().apply(path, bytes);
  EXPECT_EQ(file.identity() == opened, GetParam().same_identity);
  EXPECT_EQ(file.replaced(), GetParam().replaced);
  EXPECT_EQ(file.size(), bytes.size());  // the size it was opened with
  // whatever became of the path, the open file reads as it is now
  std::vector<std::uint8_t> got(16);
  EXPECT_EQ(file.read(0, got.size(), got.data()), std::min<std::size_t>(16, file.identity().size));
}

INSTANTIATE_TEST_SUITE_P(
    LocalFile, Changes,
    ::testing::Values(
        Change{"unchanged", [](const fs::path&, const std::vector<std::uint8_t>&) {}, true, false},
        Change{"read_again",
               [](const fs::path& path, const std::vector<std::uint8_t>&) {
                 std::ifstream in(path, std::ios::binary);
                 in.get();
               },
               true, false},
        // the same bytes written over it in place: only the time says so
        Change{"rewritten_in_place",
               [](const fs::path& path, const std::vector<std::uint8_t>& bytes) {
                 std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
                 out.write(reinterpret_cast<const char*>(bytes.data()), 1);
                 out.close();
                 set_mtime(path, 1'000'000'001);
               },
               false, false},
        Change{"truncated",
               [](const fs::path& path, const std::vector<std::uint8_t>& bytes) {
                 fs::resize_file(path, bytes.size() / 2);
                 set_mtime(path, 1'000'000'000);
               },
               false, false},
        Change{"grown",
               [](const fs::path& path, const std::vector<std::uint8_t>& bytes) {
                 fs::resize_file(path, bytes.size() + 1);
                 set_mtime(path, 1'000'000'000);
               },
               false, false},
        // another file renamed over the path: the open one is unchanged
        Change{"renamed_over",
               [](const fs::path& path, const std::vector<std::uint8_t>& bytes) {
                 const fs::path other = path.parent_path() / "other.tif";
                 write_file(other, bytes);
                 set_mtime(other, 1'000'000'000);
                 fs::rename(other, path);
               },
               true, true},
        Change{"removed",
               [](const fs::path& path, const std::vector<std::uint8_t>&) { fs::remove(path); },
               true, false}),
    [](const testing::TestParamInfo<Change>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qv
