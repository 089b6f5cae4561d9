#include "core/regular_file.hpp"

#include <cerrno>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messages.hpp"

namespace qv {

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

Descriptor open_regular_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  Descriptor file(fd);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    throw std::runtime_error(messages::failed_to_open + path.string());
  // Reads of a regular file never wait for data anyway; clear the flag so
  // that the descriptor behaves like one opened plainly.
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace qv
