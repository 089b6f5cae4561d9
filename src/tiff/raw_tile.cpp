#include "tiff/raw_tile.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv {

bool read_raw_tile(TIFF* tiff, std::uint32_t index, std::uint64_t file_size,
                   std::vector<std::uint8_t>& bytes) {
  const std::uint64_t count = TIFFGetStrileByteCount(tiff, index);
  const std::uint64_t offset = TIFFGetStrileOffset(tiff, index);
  const int descriptor = TIFFFileno(tiff);
  if (count > 0 && offset <= file_size && count <= file_size - offset && descriptor >= 0) {
    bytes.resize(static_cast<std::size_t>(count));
    std::uint64_t done = 0;
    while (done < count) {
      const ssize_t got =
          pread(descriptor, bytes.data() + done, count - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;  // cut short since it was opened: libtiff says so below
      done += static_cast<std::uint64_t>(got);
    }
    if (done == count) return true;
  }
  bytes.resize(static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)));
  const tmsize_t read =
      TIFFReadRawTile(tiff, index, bytes.data(), static_cast<tmsize_t>(bytes.size()));
  if (read < 0) return false;
  bytes.resize(static_cast<std::size_t>(read));
  return true;
}

}  // namespace qv
