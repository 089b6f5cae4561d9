// What the read path needs of a file format: the tile grid of each level,
// a reader per thread, and the decode of one window of one tile.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/byte_source.hpp"
#include "core/image.hpp"
#include "read/tile_buffer.hpp"

namespace qv {

// The working state one thread of a read holds on the file (a handle of its
// own). A backend hands them out; the read path only passes them back.
class TileReader {
 public:
  virtual ~TileReader() = default;
};

// The tile of a level whose top-left pixel is (y, x), in pixels of that level.
struct TileAt {
  std::uint16_t level = 0;
  std::uint64_t y = 0;
  std::uint64_t x = 0;
};

// Decodes tiles into buffers of one sample type.
template <class Sample>
class TileDecoder {
 public:
  virtual ~TileDecoder() = default;
  // Decodes at least the window `need` of `tile` into `buffer` on `reader`
  // (`buffer.held` then says what it holds), or throws naming the tile.
  // Called without the interpreter lock, from any thread, each thread
  // with a reader of its own.
  virtual void decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                           TileBuffer<Sample>& buffer) const = 0;
  // Decodes the whole of `tile`, which lies wholly inside its level,
  // straight into tile_rows rows of tile_cols pixels, `stride` bytes apart
  // from `first` (the first `channels` of each pixel's channels, adjacent),
  // where the tiles of its level decode so; returns false, the rows
  // unspecified, where they do not, for decode_tile to do instead. Throws
  // as decode_tile does.
  virtual bool decode_tile_into(TileReader& reader, const TileAt& tile, Sample* first,
                                std::uint64_t stride, std::uint64_t channels) const = 0;
};

class TileBackend : public TileDecoder<std::uint8_t>,
                    public TileDecoder<std::uint16_t>,
                    public TileDecoder<std::uint32_t>,
                    public TileDecoder<float> {
 public:
  // The tile grid of `level`; throws "invalid map<K, T> key" for a level
  // the image does not have.
  virtual const Level& grid(std::uint16_t level) const = 0;
  // A reader for a thread of a read. The calling thread of a read asks
  // with `wait` and may wait for one; a worker asks without and gets null
  // when none can be had now, and then leaves the tiles to the others.
  virtual std::unique_ptr<TileReader> reader(bool wait) const = 0;
  // Throws when the file is no longer the one the image was opened on;
  // called after a tile fails (a changed file is the better reason) and
  // after the last tile, so that no result mixes two states of the file.
  // Readers need not check it themselves.
  virtual void check_unchanged() const = 0;
  // The image's number in the cache of decoded tiles.
  virtual std::uint64_t cache_id() const = 0;

  // Whether the file's bytes come over a network: then a read first tells
  // prefetch the tiles it will decode.
  virtual bool fetches_ahead() const noexcept { return false; }
  // "These tiles will be needed": starts fetching their bytes at once, on
  // the caller's `reader`; what it returns keeps them coming while it lives.
  virtual std::shared_ptr<Prefetch> prefetch(TileReader& reader,
                                             const std::vector<TileAt>& tiles) const {
    (void)reader;
    (void)tiles;
    return nullptr;
  }

  template <class Sample>
  const TileDecoder<Sample>& decoder() const noexcept {
    return *this;
  }
};

}  // namespace qv
