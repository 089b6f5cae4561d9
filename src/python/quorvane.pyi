"""Random access to pyramidal tiled TIFF slides as NumPy arrays."""

import os
from collections.abc import Iterable, Iterator
from types import TracebackType
from typing import Any, ClassVar, Literal, SupportsFloat, SupportsIndex, SupportsInt, overload

import numpy
import numpy.typing
import PIL.Image
import PIL.ImageCms

__all__ = ("Bitstream", "Interpolation", "Image")
__version__: str

# Wherever the module takes an integer, it takes anything with __index__
# (NumPy's integers too); a float, anything with __float__ or __index__.
_Int = SupportsIndex
_Float = SupportsFloat | SupportsIndex

class Bitstream:
    """Tile bitstream kinds. Exported for callers; no operation takes one."""

    RAW: ClassVar[Bitstream]
    LZW: ClassVar[Bitstream]
    JPEG: ClassVar[Bitstream]
    JPEG2000: ClassVar[Bitstream]
    __members__: ClassVar[dict[str, Bitstream]]
    def __init__(self, value: SupportsInt | SupportsIndex) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self, /) -> int: ...
    def __int__(self, /) -> int: ...
    def __index__(self, /) -> int: ...
    def __getstate__(self, /) -> int: ...
    def __setstate__(self, state: SupportsInt | SupportsIndex, /) -> None: ...
    @property
    def name(self, /) -> str: ...
    @property
    def value(self, /) -> int: ...

class Interpolation:
    """Interpolation kinds. Exported for callers; no operation takes one."""

    Nearest: ClassVar[Interpolation]
    Linear: ClassVar[Interpolation]
    __members__: ClassVar[dict[str, Interpolation]]
    def __init__(self, value: SupportsInt | SupportsIndex) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self, /) -> int: ...
    def __int__(self, /) -> int: ...
    def __index__(self, /) -> int: ...
    def __getstate__(self, /) -> int: ...
    def __setstate__(self, state: SupportsInt | SupportsIndex, /) -> None: ...
    @property
    def name(self, /) -> str: ...
    @property
    def value(self, /) -> int: ...

class Image:
    """A pyramidal tiled TIFF slide (.svs, .tif, .tiff), opened read-only.

    Image(path) opens the file named by a str or bytes path and reads its
    directories; close(), or the end of a with block, closes it. No level is
    ever loaded whole: a read decodes only the tiles the rectangle touches, into
    a new NumPy array. shape, dtype and scales describe the pyramid.

    image[y0:y1:step, x0:x1:step] reads a region, rows first. The step is not
    NumPy's: it never skips pixels but picks a level, the first (in file order)
    whose scale is at least the step, else the last; None, 0 and 1 pick level 0,
    and both steps must be equal. The bounds are full-resolution pixels, divided
    (rounding down) by the chosen level's scale; None bounds mean the start or
    the end of that level. The result is a new (rows, columns, channels) array
    of the image's dtype at that level's resolution.

    image.levels[k] reads level k with NumPy's own indexing; read_patches reads
    many patches in one call; read_region, get_thumbnail, properties and the
    level_* properties are OpenSlide's.

    Example, on a slide of scales [1, 4, 16]:

        >>> image = quorvane.Image("slide.svs")
        >>> image.shape, image.scales
        ((30000, 40000, 3), [1, 4, 16])
        >>> image[1000:1256, 2000:2256].shape    # level 0
        (256, 256, 3)
        >>> image[0:4000:4, 0:3000:4].shape      # the level of scale 4
        (1000, 750, 3)
        >>> image.close()
    """

    class ClosedError(ValueError, RuntimeError):
        """Raised by every use of a closed Image (after close() or the end of its with
        block): a ValueError, as for a closed file, and a RuntimeError."""

    class Level:
        """One level of an Image as a read-only NumPy-style array (rows, columns,
        channels) in the level's own pixels; image.levels[k] is the level of
        image.scales[k]. Indexing reads from the file."""

        def __init__(self, image: Image, index: _Int) -> None: ...
        @property
        def image(self) -> Image:
            """The Image of this level"""
        @property
        def index(self) -> int:
            """The level's position in image.levels and image.scales"""
        @property
        def shape(self) -> tuple[int, int, int]:
            """(rows, columns, channels) of the level"""
        @property
        def dtype(self) -> numpy.dtype[Any]:
            """Data type"""
        @property
        def ndim(self) -> int:
            """3"""
        @property
        def size(self) -> int:
            """rows x columns x channels"""
        @property
        def nbytes(self) -> int:
            """size x the sample's bytes"""
        @property
        def scale(self) -> int:
            """The level's scale, as in image.scales"""
        def __len__(self) -> int: ...
        def __getitem__(self, key: Any) -> Any: ...
        def __array__(
            self, dtype: numpy.typing.DTypeLike | None = None, copy: bool | None = None
        ) -> numpy.typing.NDArray[Any]: ...
        def __reduce__(self) -> tuple[Any, ...]: ...
        def read_patches(
            self,
            origins: numpy.typing.ArrayLike,
            size: tuple[_Int, _Int],
            out: numpy.typing.NDArray[Any] | None = None,
            channels: _Int | None = None,
        ) -> numpy.typing.NDArray[Any]:
            """Many patches of this level in one read: an (N, rows, columns, channels) array
            whose patch i is view[y:y + rows, x:x + columns] for the i-th (y, x) of `origins`
            (this level's pixels); cells past the level's edge read as slicing the image
            reads them. `out` and `channels` as for Image.read_patches."""
        def iter_patches(
            self,
            origins: numpy.typing.ArrayLike | Iterable[tuple[_Int, _Int]],
            size: tuple[_Int, _Int],
            batch_size: _Int = 64,
            prefetch: _Int = 2,
            channels: _Int | None = None,
        ) -> Image.PatchIterator:
            """Image.iter_patches on this level, `origins` in this level's pixels"""

    class PatchIterator(Iterator[numpy.typing.NDArray[Any]]):
        """The batches of Image.iter_patches, read ahead on the worker pool"""

        def __iter__(self) -> Image.PatchIterator: ...
        def __next__(self) -> numpy.typing.NDArray[Any]: ...
        def close(self) -> None:
            """Stops the reads in flight and frees their memory; the iterator then ends"""
        def __enter__(self) -> Image.PatchIterator:
            """Returns the iterator"""
        def __exit__(self, *args: object) -> None:
            """Closes the iterator"""

    class DeepZoom:
        """Deep Zoom tiles of an Image, made by image.deepzoom(): the levels, tiles and DZI
        of openslide-python's DeepZoomGenerator over the same slide, each tile read,
        resampled (Lanczos) and encoded without the interpreter lock"""

        @property
        def level_count(self) -> int:
            """The number of Deep Zoom levels, from 1 x 1 (level 0) up to the slide's size"""
        @property
        def level_tiles(self) -> tuple[tuple[int, int], ...]:
            """(columns, rows) of tiles of every Deep Zoom level"""
        @property
        def level_dimensions(self) -> tuple[tuple[int, int], ...]:
            """(width, height) in pixels of every Deep Zoom level"""
        @property
        def tile_count(self) -> int:
            """The number of tiles of all levels"""
        def get_dzi(self, format: str) -> str:
            """The XML of the .dzi file for tiles of `format` ('jpeg' or 'png')"""
        def get_tile(self, level: _Int, address: tuple[_Int, _Int]) -> PIL.Image.Image:
            """The tile at `address` (col, row) of Deep Zoom `level` as an RGB PIL.Image,
            with the slide's ICC profile in its info where it has one"""
        def get_tile_bytes(
            self,
            level: _Int,
            address: tuple[_Int, _Int],
            format: Literal["jpeg", "jpg", "png"] = "jpeg",
            quality: _Int = 75,
        ) -> bytes:
            """The tile at `address` (col, row) of Deep Zoom `level` encoded as `format`:
            'jpeg' (baseline, 4:2:0, of `quality` 1 to 100) or 'png'; made without the
            interpreter lock, so that many threads make tiles at once"""
        def get_tile_coordinates(
            self, level: _Int, address: tuple[_Int, _Int]
        ) -> tuple[tuple[int, int], int, tuple[int, int]]:
            """The read_region arguments ((x, y), level, (width, height)) the tile reads"""
        def get_tile_dimensions(self, level: _Int, address: tuple[_Int, _Int]) -> tuple[int, int]:
            """(width, height) of the tile with its overlaps"""

    def __init__(self, path: str | bytes) -> None:
        """Opens the slide at `path`, a str or bytes path ending in .svs, .tif or .tiff
        (or an http://, https:// or s3:// URL whose path ends so), read-only; only its
        directories are read. A file that cannot be read raises
        RuntimeError with the reason (e.g. 'Failed to open: <path>', 'Tiff is not tiled')."""
    @property
    def dtype(self) -> numpy.dtype[Any]:
        """Data type of the samples (a numpy.dtype: uint8, uint16, uint32 or float32), that
        of every array a read returns"""
    @property
    def shape(self) -> tuple[int, int, int]:
        """Shape (rows, columns, channels) of level 0, the full resolution: 1 channel for
        grey, 3 for RGB, 4 for RGBA and for YCbCr (read as RGBA)"""
    @property
    def scales(self) -> list[int]:
        """Scales of the levels, in file order: each level's down-sampling factor against
        level 0 (the ratio of rows, rounded), e.g. [1, 4, 16]. The step of a slice picks the
        first level whose scale is at least the step."""
    @property
    def level_shapes(self) -> list[tuple[int, int]]:
        """(rows, columns) of every level, in the order of scales"""
    @property
    def properties(self) -> dict[str, str]:
        """The slide's metadata as a new dict of str: TIFF tags of directory 0 (tiff.*),
        Aperio's description fields (aperio.*), microns per pixel and objective
        power where the file gives them (quorvane.mpp-x, quorvane.mpp-y,
        quorvane.objective-power), and OpenSlide's standard keys (openslide.*)"""
    @property
    def associated(self) -> dict[str, numpy.typing.NDArray[numpy.uint8]]:
        """The slide's associated images (Aperio's thumbnail, label, macro), decoded on
        each access into a new dict of (rows, columns, 3) uint8 RGB arrays"""
    def __getitem__(self, slices: tuple[slice, slice]) -> numpy.typing.NDArray[Any]:
        """image[y0:y1:step, x0:x1:step]: the region of rows y0..y1 and columns x0..x1
        (full-resolution pixels) from the level the step picks (the first whose scale is at
        least the step, else the last; both steps equal; None, 0 and 1 read level 0), as a
        new (rows, columns, channels) array at that level's resolution. The bounds are
        divided by the level's scale, rounding down; None bounds are the level's start and
        end. The step never skips pixels: use image.levels[k] for NumPy's slicing."""
    def read_patches(
        self,
        origins: numpy.typing.ArrayLike,
        size: tuple[_Int, _Int],
        step: _Int = 1,
        out: numpy.typing.NDArray[Any] | None = None,
        channels: _Int | None = None,
    ) -> numpy.typing.NDArray[Any]:
        """Many patches in one read: an (N, rows, columns, channels) array whose patch i is
        image[y:y + rows * s:step, x:x + columns * s:step] for the i-th (y, x) of `origins`
        (full-resolution pixels), s the scale of the level `step` picks; `size` is (rows,
        columns) in that level's pixels. Tiles shared by patches are decoded once. `out`: a
        C-contiguous array of that shape and the image's dtype to fill instead of a new one.
        `channels`: the first that many channels of each pixel (3: RGB of an RGBA image),
        written contiguously. A patch wholly outside its level raises ValueError; one partly
        outside reads zeros past the level's tiles."""
    def iter_patches(
        self,
        origins: numpy.typing.ArrayLike | Iterable[tuple[_Int, _Int]],
        size: tuple[_Int, _Int],
        step: _Int = 1,
        batch_size: _Int = 64,
        prefetch: _Int = 2,
        channels: _Int | None = None,
    ) -> Image.PatchIterator:
        """The patches of read_patches in batches: an iterator whose batch i is
        read_patches(origins[i * batch_size:(i + 1) * batch_size], size, step,
        channels=channels), read and decoded on the worker pool `prefetch` batches ahead of
        the caller. `origins` is an array-like of (y, x) pairs or any iterable of them (a
        generator is read lazily, as batches are scheduled). A failure is raised at its batch,
        in order, and ends the iterator. close(), the end of a loop or of a with block, and
        Image.close() stop the reads in flight."""
    def __repr__(self) -> str: ...
    @property
    def levels(self) -> tuple[Image.Level, ...]:
        """A NumPy-style view of every level, in the order of scales (Image.Level)"""
    def close(self) -> None:
        """Closes the file and drops the image's cached tiles; reads running in other
        threads finish first. Every later use raises Image.ClosedError; closing again
        does nothing."""
    @property
    def closed(self) -> bool:
        """True once close() ran (or the with block ended); every use but close() then
        raises Image.ClosedError"""
    def __enter__(self) -> Image: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
        /,
    ) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: Any) -> None: ...
    @property
    def dimensions(self) -> tuple[int, int]:
        """(width, height) of level 0, as OpenSlide's dimensions"""
    @property
    def level_count(self) -> int:
        """The number of levels, as OpenSlide's level_count"""
    @property
    def level_dimensions(self) -> tuple[tuple[int, int], ...]:
        """(width, height) of every level, in the order of scales, as OpenSlide's
        level_dimensions"""
    @property
    def level_downsamples(self) -> tuple[float, ...]:
        """The downsample of every level against level 0, the mean of its width's and
        height's, as OpenSlide's level_downsamples"""
    @staticmethod
    def detect_format(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str | None:
        """OpenSlide's detect_format: the format's name ("aperio", "generic-tiff") of a file
        Image() opens, as far as its header and first directory tell, else None"""
    def get_best_level_for_downsample(self, downsample: _Float) -> int:
        """The level to read for `downsample`, as OpenSlide picks it: the one of the
        largest downsample not above it, else level 0"""
    @overload
    def read_region(
        self,
        location: tuple[_Int, _Int],
        level: _Int,
        size: tuple[_Int, _Int],
        as_array: Literal[False] = False,
    ) -> PIL.Image.Image: ...
    @overload
    def read_region(
        self,
        location: tuple[_Int, _Int],
        level: _Int,
        size: tuple[_Int, _Int],
        as_array: Literal[True],
    ) -> numpy.typing.NDArray[Any]: ...
    @overload
    def read_region(
        self,
        location: tuple[_Int, _Int],
        level: _Int,
        size: tuple[_Int, _Int],
        as_array: bool,
    ) -> PIL.Image.Image | numpy.typing.NDArray[Any]:
        """OpenSlide's read_region: `location` (x, y) in level-0 pixels, `size` (width,
        height) in pixels of `level`. An RGBA PIL.Image, transparent black outside the
        level; with as_array=True the samples as a (height, width, channels) array, zero
        outside"""
    def deepzoom(
        self, tile_size: _Int = 254, overlap: _Int = 1, limit_bounds: bool = False
    ) -> Image.DeepZoom:
        """Deep Zoom tiles of the slide (an Image.DeepZoom), as openslide-python's
        DeepZoomGenerator(slide, tile_size, overlap, limit_bounds) makes them: tiles of
        tile_size pixels plus `overlap` on each inner edge; limit_bounds keeps to the
        slide's non-empty area where its properties give one (openslide.bounds-*)"""
    def get_thumbnail(self, size: tuple[_Float, _Float]) -> PIL.Image.Image:
        """OpenSlide's get_thumbnail: an RGB PIL.Image of the whole slide within `size`
        (width, height), aspect kept, from the level get_best_level_for_downsample picks"""
    @property
    def associated_images(self) -> dict[str, PIL.Image.Image]:
        """OpenSlide's associated_images: a new dict of RGBA PIL.Image (see associated)"""
    @property
    def color_profile(self) -> PIL.ImageCms.ImageCmsProfile | None:
        """The ICC profile of the file (tag 34675) as a PIL.ImageCms.ImageCmsProfile, or
        None"""
