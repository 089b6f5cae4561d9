"""Random access to pyramidal tiled TIFF slides as NumPy arrays."""

from typing import Any, ClassVar, SupportsIndex, SupportsInt

import numpy
import numpy.typing

__all__ = ("Bitstream", "Interpolation", "Image")
__version__: str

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

    ``image[y0:y1:step, x0:x1:step]`` reads a region: the step picks the first
    level whose scale is at least the step (else the last level), the bounds
    are full-resolution pixels divided by that level's scale, and the array
    comes back at that level's resolution, shaped (rows, columns, channels).
    """

    def __init__(self, path: str | bytes) -> None: ...
    @property
    def dtype(self) -> numpy.dtype[Any]:
        """Data type"""
    @property
    def shape(self) -> tuple[int, int, int]:
        """Shape"""
    @property
    def scales(self) -> list[int]:
        """Scales"""
    @property
    def level_shapes(self) -> list[tuple[int, int]]:
        """(rows, columns) of every level, in the order of scales"""
    @property
    def properties(self) -> dict[str, str]:
        """The slide's metadata as a new dict of str: TIFF tags of directory 0 (tiff.*),
        Aperio's description fields (aperio.*), and microns per pixel and objective
        power where the file gives them (quorvane.mpp-x, quorvane.mpp-y,
        quorvane.objective-power)"""
    @property
    def associated(self) -> dict[str, numpy.typing.NDArray[numpy.uint8]]:
        """The slide's associated images (Aperio's thumbnail, label, macro), decoded on
        each access into a new dict of (rows, columns, 3) uint8 RGB arrays"""
    def __getitem__(self, slices: tuple[slice, slice]) -> numpy.typing.NDArray[Any]: ...
    def __repr__(self) -> str: ...
