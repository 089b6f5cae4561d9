/*
 * Looks up one tile's offset and byte count through libtiff, stopping at the first that rules out
 * a left-out tile.
 */
#include "tiff/sparse_tile.hpp"

namespace qv {

bool is_sparse_tile(TIFF* tiff, std::uint64_t y, std::uint64_t x) {
  const std::uint32_t index =
      TIFFComputeTile(tiff, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 0, 0);
  if (index >= TIFFNumberOfTiles(tiff)) return false;
  int failed = 0;
  const std::uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, index, &failed);
  // libtiff also returns 0 for an entry it could not load, so only the flag tells the two apart.
  if (failed || offset != 0) return false;
  const std::uint64_t count = TIFFGetStrileByteCountWithErr(tiff, index, &failed);
  return !failed && count == 0;
}

}  // namespace qv
