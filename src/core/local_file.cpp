/*
 * Serves positioned reads from one descriptor opened at construction, and tells whether the path
 * still leads to that file. Identity comes from fstat on the descriptor, so it follows the open
 * file through a rename; only replaced() looks the path up again. Members stay unchanged after
 * construction, so concurrent reads share no position or buffer here.
 */
#include "core/local_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace qv {
namespace {

SourceIdentity identity_of(const struct stat& status) {
  SourceIdentity identity;
  identity.size = static_cast<std::uint64_t>(status.st_size);
  identity.device = static_cast<std::uint64_t>(status.st_dev);
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  identity.mtime_seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  identity.mtime_nanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  return identity;
}

}  // namespace

LocalFile::LocalFile(const std::filesystem::path& path)
    : path_(path), name_(path.string()), file_(open_regular_file(path)) {
  // Taken once: size() keeps this value if the file later grows or shrinks, and read() does not
  // consult it.
  size_ = identity().size;
}

std::size_t LocalFile::read(std::uint64_t offset, std::size_t length, void* destination) const {
  constexpr auto last = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  auto* out = static_cast<unsigned char*>(destination);
  std::size_t done = 0;
  while (done < length) {
    // Subtracting avoids the wrap that offset + done could have: with offset = last - 2, done = 2
    // goes on and done = 3 stops, so the cast to off_t stays in range.
    if (offset > last || done > last - offset) break;  // past the end of any file
    // pread moves at most SSIZE_MAX bytes at once
    const std::size_t want =
        std::min<std::size_t>(length - done, std::numeric_limits<ssize_t>::max());
    const ssize_t got = pread(file_.get(), out + done, want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw std::runtime_error("Failed to read " + std::to_string(length) + " bytes at offset " +
                               std::to_string(offset) + " of " + name_ + ": " +
                               std::strerror(errno));
    if (got == 0) break;  // the end of the file
    done += static_cast<std::size_t>(got);
  }
  // A count below length means the file ended first, which does not throw; the caller must
  // compare.
  return done;
}

SourceIdentity LocalFile::identity() const {
  struct stat status;
  if (fstat(file_.get(), &status) != 0)
    throw std::runtime_error("Failed to inspect the open file: " + name_ + ": " +
                             std::strerror(errno));
  return identity_of(status);
}

bool LocalFile::replaced() const {
  struct stat named;
  if (stat(path_.c_str(), &named) != 0) return false;  // removed: the open file reads on
  // A file rewritten in place keeps its device and inode, so it gives false.
  const SourceIdentity open = identity();
  return static_cast<std::uint64_t>(named.st_dev) != open.device ||
         static_cast<std::uint64_t>(named.st_ino) != open.inode;
}

}  // namespace qv
