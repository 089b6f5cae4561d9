// The object behind a Python Image: the backend, shared with the calls that
// are using it, and the path as the caller gave it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/image.hpp"

namespace qv {

// Work an Image's close() stops: the reads in flight of its patch streams.
struct Stoppable {
  virtual ~Stoppable() = default;
  virtual void stop() noexcept = 0;  // without the interpreter lock
};

// A Python Image. Every bound call takes a copy of `backend` (see Self)
// while it holds the interpreter lock, so close() can drop the image's own
// reference at any time: a read running without the lock keeps the backend
// alive until it returns, and the backend goes with the last copy.
struct Slide {
  std::shared_ptr<const _Image> backend;  // empty once closed
  pybind11::object path;                  // the str or bytes given to Image()
  pybind11::object absolute_path;         // of the same type, made absolute at open; pickled
  mutable pybind11::object icc;           // the ICC profile (bytes or None), read on first use
  std::string path_text;                  // the path's bytes, for messages
  mutable std::vector<std::weak_ptr<Stoppable>> streams;  // iter_patches' (python/patch_stream.cpp)
};

// Stops the patch streams of `slide` (its close()); `watch_streams` adds one.
void stop_streams(Slide& slide);
void watch_streams(const Slide& slide, const std::shared_ptr<Stoppable>& stream);

// The backend of an Image instance for the length of one bound call.
struct Self {
  std::shared_ptr<const _Image> image;
  const Slide* slide = nullptr;

  const _Image& operator*() const noexcept { return *image; }
  const _Image* operator->() const noexcept { return image.get(); }
};

// The Slide of an Image instance, null while its __init__ never ran.
Slide* slide_of(pybind11::handle image);

// The backend of `image` for one call. Throws RuntimeError with an empty
// message for an instance whose __init__ never ran, and Image.ClosedError
// for a closed one.
Self self_of(pybind11::handle image);

// Image.ClosedError: both a ValueError, as for a closed file, and a
// RuntimeError, as for the module's other refusals. Made by define_closed_error.
[[noreturn]] void throw_closed(const Slide& slide);
void define_closed_error(pybind11::object image_class);

// The repr of a path as Python shows it, undecodable bytes escaped.
std::string path_repr(const std::string& path);

// Members defined in files of their own.
void define_deepzoom(pybind11::class_<Slide>& image);  // python/deepzoom.cpp
void define_levels(pybind11::class_<Slide>& image);
void define_openslide(pybind11::class_<Slide>& image);
void define_patches(pybind11::class_<Slide>& image);
void define_pickling(pybind11::class_<Slide>& image);  // __setstate__ (python/pickling.cpp)

// `path` (str or bytes) joined to the working directory when it is relative.
pybind11::object absolute_path(const pybind11::object& path);
// Image.__reduce__: the absolute path and the file's state at open.
pybind11::tuple reduce_of(const pybind11::object& self);

// read_patches on the level `key` of `image`, whose scale is `scale`:
// `origins` in full-resolution pixels, `size` in the level's (python/patches.cpp).
pybind11::array read_patches_of(const Self& image, std::uint16_t key, std::uint64_t scale,
                                const pybind11::handle& origins,
                                std::pair<std::uint64_t, std::uint64_t> size,
                                const pybind11::object& out, const pybind11::object& channels);

// The level of `image` at `index` in scales order: its key and description.
std::pair<std::uint16_t, const Level*> level_by_index(const _Image& image, std::size_t index);

pybind11::dtype dtype_of(const _Image& image);

}  // namespace qv

namespace pybind11::detail {
template <>
struct type_caster<qv::Self> {
  PYBIND11_TYPE_CASTER(qv::Self, const_name("quorvane.Image"));

  bool load(handle source, bool) {
    if (!isinstance<qv::Slide>(source)) return false;
    value = qv::self_of(source);
    return true;
  }
};
}  // namespace pybind11::detail
