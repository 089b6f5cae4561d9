// The tiled TIFF backend: one level per tiled directory.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "core/image.hpp"
#include "core/tile_cache.hpp"
#include "tiff/handle.hpp"
#include "tiff/tile_buffer.hpp"
#include "tiff/tile_source.hpp"

namespace qv {

// How a directory stores its samples. libtiff's direct tile read hands the
// stored samples over as they are, so a level is read that way only when
// it stores them like directory 0.
struct SampleLayout {
  std::uint16_t photometric = 0;
  std::uint16_t samples = 0;
  std::uint16_t bits = 0;
  std::uint16_t format = 0;  // SampleFormat, 1 when absent

  bool operator==(const SampleLayout& other) const noexcept;
  std::string text() const;
};

// The layout of the current directory of `tiff`.
SampleLayout sample_layout(TIFF* tiff);

class TiffImage : public Image<TiffImage> {
 public:
  static constexpr std::array<const char*, 3> extensions{".svs", ".tif", ".tiff"};

  // Opens and validates the file; throws std::runtime_error naming the
  // first reason for refusing it.
  explicit TiffImage(const std::filesystem::path& path);
  // Drops the image's tiles from the cache of decoded tiles.
  ~TiffImage() override;

  // The pixels of `region` as a new (rows, cols, channels) array; cells that
  // no tile of the level covers are zero.
  template <class Sample>
  pybind11::array_t<Sample> read(const Region& region) const;

  // The tile of `level` whose top-left pixel is (y, x), read on `handle`.
  template <class Sample>
  pybind11::array_t<Sample> tile(Handle& handle, std::uint16_t level, std::uint64_t y,
                                 std::uint64_t x) const;

  // Decodes the part `need` of the tile of `level` whose top-left pixel is
  // (y, x) on `handle` into `buffer`; `buffer.held` then contains `need`.
  // Touches no Python object: call it without the interpreter lock.
  template <class Sample>
  void decode_tile(Handle& handle, std::uint16_t level, std::uint64_t y, std::uint64_t x,
                   const TileWindow& need, TileBuffer<Sample>& buffer) const;

  // Tags of directory 0, Aperio's fields and the values derived from them
  // (tiff/metadata.cpp).
  Properties properties() const override;
  // Aperio's thumbnail, label and macro directories, decoded.
  std::vector<AssociatedImage> associated() const override;

  // The tile of `level` whose top-left pixel is (y, x), holding at least
  // `need`, for a read on `handle`: a whole tile from the cache of decoded
  // tiles when it is there, else decoded by decode_tile into
  // `source.buffer`. A tile that reads come back to is decoded whole and
  // cached. The result stays valid until the next call with `source`.
  // Touches no Python object: call it without the interpreter lock.
  template <class Sample>
  const TileBuffer<Sample>& fetch_tile(Handle& handle, std::uint16_t level, std::uint64_t y,
                                       std::uint64_t x, const TileWindow& need,
                                       TileSource<Sample>& source) const;

 private:
  // Throws when `tiff` no longer holds the directories found at construction.
  void verify(TIFF* tiff) const;

  mutable HandlePool tiff;
  std::uint16_t compression = 0;
  SampleLayout layout;                             // of directory 0
  std::uint64_t directories = 0;                   // in the main chain
  std::map<std::uint16_t, std::uint64_t> offsets;  // of each level's directory
  std::uint64_t cache_id =
      TileCache::new_image_id();  // this image's tiles in the cache of decoded tiles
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

// Wraps `bytes` as a writable uint8 array of `shape` without copying; the
// array owns the bytes through a capsule.
pybind11::array_t<std::uint8_t> as_array(std::vector<std::uint8_t>&& bytes,
                                         const std::array<std::uint64_t, 3>& shape);

}  // namespace qv
