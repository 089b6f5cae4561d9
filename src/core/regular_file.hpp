// Opening a path only when it names a regular file, without blocking on
// anything else (a FIFO without a writer, a device, a socket).
#pragma once

#include <filesystem>

namespace qv {

// An open descriptor, closed by the destructor unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const noexcept { return fd_; }
  // Hands the descriptor over to a new owner.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// `path` opened read-only. The open itself does not wait (O_NONBLOCK), and
// the descriptor's own file type is checked, so a path that is swapped for
// another kind of file meanwhile cannot slip through. Throws
// std::runtime_error "Failed to open: " + path when the path cannot be
// opened or is anything but a regular file.
Descriptor open_regular_file(const std::filesystem::path& path);

}  // namespace qv
