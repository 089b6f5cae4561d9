#include "tiff/raw_tile.hpp"

#include <algorithm>
#include <exception>

namespace qv {

bool read_raw_tile(TIFF* tiff, const ByteSource& source, std::uint32_t index,
                   std::vector<std::uint8_t>& bytes) {
  int count_failed = 0, offset_failed = 0;
  const std::uint64_t count = TIFFGetStrileByteCountWithErr(tiff, index, &count_failed);
  const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, index, &offset_failed);
  const std::uint64_t file_size = source.size();
  // Entries libtiff could not load are left to its own read, which says why.
  if (!count_failed && !offset_failed && count > 0 && offset <= file_size &&
      count <= file_size - offset) {
    bytes.resize(static_cast<std::size_t>(count));
    try {
      if (source.read(offset, bytes.size(), bytes.data()) == count) return true;
    } catch (const std::exception&) {
      // libtiff's read below meets the same failure and records its reason
    }
    // else cut short since it was opened: libtiff says so below
  }
  bytes.resize(static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)));
  const tmsize_t read =
      TIFFReadRawTile(tiff, index, bytes.data(), static_cast<tmsize_t>(bytes.size()));
  if (read < 0) return false;
  bytes.resize(static_cast<std::size_t>(read));
  return true;
}

}  // namespace qv
