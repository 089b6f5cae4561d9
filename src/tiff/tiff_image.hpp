// The tiled TIFF backend: one level per tiled directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/image.hpp"
#include "core/tile_cache.hpp"
#include "read/tile_backend.hpp"
#include "tiff/handle.hpp"
#include "tiff/tile_decoding.hpp"

namespace qv {

class TiffImage : public Image<TiffImage>, public TileBackend {
 public:
  static constexpr std::array<const char*, 3> extensions{".svs", ".tif", ".tiff"};

  // Opens and validates the file and chooses how each level's tiles decode;
  // throws std::runtime_error naming the first reason for refusing it.
  explicit TiffImage(const std::filesystem::path& path);
  // The same over a byte source of one's own (the tests' failing sources).
  explicit TiffImage(std::shared_ptr<const ByteSource> source);
  // Drops the image's tiles from the cache of decoded tiles.
  ~TiffImage() override;

  // Decodes at least the part `need` of `tile` on `handle` into `buffer`;
  // `buffer.held` then contains `need`. Touches no Python object.
  template <class Sample>
  void decode(Handle& handle, const TileAt& tile, const TileWindow& need,
              TileBuffer<Sample>& buffer) const;

  // Decodes the whole of `tile` straight into the rows at `first`, where its
  // level's tiles decode so (read/tile_backend.hpp, decode_tile_into).
  template <class Sample>
  bool decode_into(Handle& handle, const TileAt& tile, Sample* first, std::uint64_t stride,
                   std::uint64_t channels) const;

  // Tags of directory 0, Aperio's fields and the values derived from them
  // (tiff/metadata.cpp).
  Properties properties() const override;
  // Directory 0's ICC profile (tag 34675).
  bool icc_profile(std::string& profile) const override;
  // Aperio's thumbnail, label and macro directories, decoded.
  std::vector<AssociatedImage> associated() const override;
  std::vector<AssociatedImage> associated_sizes() const override;
  // The size and modification time the handle pool recorded at open.
  bool stamp(FileStamp& stamp) const override;
  void stop_reads() const noexcept override { tiff.source().stop(); }

  // The read path's view of the file (read/tile_backend.hpp).
  const Level& grid(std::uint16_t level) const override { return level_at(levels, level); }
  std::unique_ptr<TileReader> reader(bool wait) const override;
  void check_unchanged() const override { tiff.check_unchanged(); }
  std::uint64_t cache_id() const override { return cache_id_; }
  bool fetches_ahead() const noexcept override;
  std::shared_ptr<Prefetch> prefetch(TileReader& reader,
                                     const std::vector<TileAt>& tiles) const override;
  void decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                   TileBuffer<std::uint8_t>& buffer) const override;
  void decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                   TileBuffer<std::uint16_t>& buffer) const override;
  void decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                   TileBuffer<std::uint32_t>& buffer) const override;
  void decode_tile(TileReader& reader, const TileAt& tile, const TileWindow& need,
                   TileBuffer<float>& buffer) const override;
  bool decode_tile_into(TileReader& reader, const TileAt& tile, std::uint8_t* first,
                        std::uint64_t stride, std::uint64_t channels) const override;
  bool decode_tile_into(TileReader& reader, const TileAt& tile, std::uint16_t* first,
                        std::uint64_t stride, std::uint64_t channels) const override;
  bool decode_tile_into(TileReader& reader, const TileAt& tile, std::uint32_t* first,
                        std::uint64_t stride, std::uint64_t channels) const override;
  bool decode_tile_into(TileReader& reader, const TileAt& tile, float* first, std::uint64_t stride,
                        std::uint64_t channels) const override;

 private:
  // Throws when `tiff` no longer holds the directories found at construction.
  void verify(TIFF* tiff) const;
  // The associated images, decoded or (without `decode`) their sizes alone.
  std::vector<AssociatedImage> find_associated(bool decode) const;
  // Chooses how the tiles of every level decode, on the first handle.
  void choose_decodings();

  mutable HandlePool tiff;
  std::uint16_t compression = 0;
  SampleLayout layout;                                  // of directory 0
  std::uint64_t directories = 0;                        // in the main chain
  std::map<std::uint16_t, std::uint64_t> offsets;       // of each level's directory
  std::map<std::uint16_t, LevelDecoding> decodings;     // of each level
  std::uint64_t cache_id_ = TileCache::new_image_id();  // this image's tiles in the cache
};

// The levels of a file and where their directories are.
struct Directories {
  LevelMap levels;
  std::map<std::uint16_t, std::uint64_t> offsets;  // file offset of each level's directory
  std::uint64_t count = 0;                         // directories in the main chain
};

// Lists the levels of `handle`, leaving directory 0 current: the tiled
// directories of the main chain under their index, then the tiled SubIFDs
// of directory 0 under count + their position in its SubIFDs tag.
// Transparency masks are no levels, nor are directories whose key would not
// fit in 16 bits.
Directories read_levels(TIFF* handle, std::uint64_t channels);

}  // namespace qv
