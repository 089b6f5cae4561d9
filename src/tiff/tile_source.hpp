// Where the tiles of a read come from: the process-wide cache of decoded
// tiles, or a decode into the read's own buffer.
#pragma once

#include <memory>

#include "tiff/tile_buffer.hpp"

namespace qv {

// The working state of one thread of a read: its tile buffer, and the cached
// tile it is copying from, held so that an eviction meanwhile cannot free it.
template <class Sample>
struct TileSource {
  TileBuffer<Sample> buffer;
  std::shared_ptr<const TileBuffer<Sample>> cached;
};

}  // namespace qv
