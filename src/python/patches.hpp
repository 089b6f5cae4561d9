// What read_patches and the patch stream share (python/patches.cpp): the
// origins taken from Python, the checked shape of a batch, its plans.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "python/slide.hpp"
#include "read/region_read.hpp"

namespace qv {

using Origin = std::array<std::uint64_t, 2>;  // (y, x)

// The patches of one call: the level, its scale, the size and the channels
// of each patch, every extent checked against what an array can hold.
struct PatchShape {
  const TileBackend* backend = nullptr;
  std::uint16_t key = 0;
  std::uint64_t scale = 1;
  std::uint64_t rows = 0, cols = 0, channels = 0;
};

// The shape of `count` patches of `size` on level `key`; `channels_given`
// is None (all the level's) or a count from 1 to the level's.
PatchShape patch_shape(const Self& image, std::uint16_t key, std::uint64_t scale,
                       std::pair<std::uint64_t, std::uint64_t> size,
                       const pybind11::object& channels_given, std::uint64_t count);

// `origins` as an array, its kind and shape checked: an (N, 2) array-like
// of integers, or empty: [] or (0, 2) of any kind.
pybind11::array origins_array(const pybind11::handle& given);
std::uint64_t count_of(const pybind11::array& origins);

// The first negative origin found, when the caller raises it later.
struct NegativeOrigin {
  bool found = false;
  std::uint64_t patch = 0;
  std::int64_t y = 0, x = 0;
};
std::string negative_origin(std::uint64_t patch, std::int64_t y, std::int64_t x);

// The (y, x) pairs of an array origins_array checked; `first` is the number
// of the first among all the call's patches. A negative one raises
// ValueError, or with `negative` is recorded there (and read as (0, 0)).
std::vector<Origin> origins_of(const pybind11::array& array, std::uint64_t first,
                               NegativeOrigin* negative);

// The plans of `count` patches at `origins`, the first being patch `first`;
// a patch wholly outside its level raises ValueError naming it.
std::vector<RegionPlan> plans_of(const PatchShape& shape, const Origin* origins, std::size_t count,
                                 std::uint64_t first);

// Image.iter_patches and Image.Level.iter_patches (python/patch_stream.cpp).
pybind11::object iter_patches_of(const pybind11::object& image, std::uint16_t key,
                                 std::uint64_t scale, const pybind11::object& origins,
                                 std::pair<std::uint64_t, std::uint64_t> size,
                                 std::uint64_t batch_size, std::uint64_t prefetch,
                                 const pybind11::object& channels);
void define_patch_stream(pybind11::class_<Slide>& image);

}  // namespace qv
