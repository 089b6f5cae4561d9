"""Requests whose result cannot exist fail before any tile is read."""

import numpy as np
import pytest
import quorvane
import tiffbytes as tb

# Every tile of this file lies past its end, so any tile read would raise
# RuntimeError; MemoryError or ValueError shows that none was attempted.
PIXELS = np.zeros((40, 50, 3), np.uint8)


@pytest.fixture(scope="module")
def image(tmp_path_factory):
    ifds = [tb.image_ifd(PIXELS, 16, 16), tb.image_ifd(PIXELS[::2, ::2].copy(), 16, 16)]
    for ifd in ifds:
        ifd.offsets = [2**31] * len(ifd.tiles)
    path = tmp_path_factory.mktemp("huge") / "unreadable.tif"
    path.write_bytes(tb.write(ifds))
    return quorvane.Image(str(path))


@pytest.mark.parametrize(
    "ys, xs",
    [
        pytest.param(slice(0, 2**63), slice(0, 2**63), id="2^63-square"),
        pytest.param(slice(0, 2**64 - 1), slice(0, 10), id="2^64-rows"),
        pytest.param(slice(0, 10), slice(0, 2**64 - 1), id="2^64-cols"),
        pytest.param(slice(2**63, 2**64 - 1), slice(0, 1), id="2^63-from-2^63"),
        pytest.param(slice(0, 2**62), slice(0, 2), id="2^62-by-2"),
        pytest.param(slice(0, 2**32), slice(0, 2**32), id="2^32-square"),
        pytest.param(slice(0, 2**21), slice(0, 2**21), id="2^21-square"),
        pytest.param(slice(0, 2**64 - 1, 2), slice(0, 2**64 - 1, 2), id="2^64-level-1"),
    ],
)
def test_huge_request(image, ys, xs):
    with pytest.raises((MemoryError, ValueError)):
        image[ys, xs]


@pytest.mark.parametrize(
    "ys, xs",
    [
        pytest.param(slice(10, 5), slice(0, 10), id="rows"),
        pytest.param(slice(0, 10), slice(2**64 - 1, 0), id="cols-2^64-before"),
        pytest.param(slice(2**64 - 2, 2**63 - 2), slice(0, 10), id="rows-2^63-before"),
    ],
)
def test_stop_before_start(image, ys, xs):
    with pytest.raises(ValueError, match=r"^negative dimensions are not allowed$"):
        image[ys, xs]


def test_the_file_is_unreadable(image):
    with pytest.raises(RuntimeError, match=r"^Failed to read tile"):
        image[0:1, 0:1]


@pytest.mark.parametrize(
    "ys, xs",
    [
        pytest.param(slice(0, 2**63), slice(0, 2**63), id="2^63-square"),
        pytest.param(slice(0, 2**64 - 1), slice(0, 0), id="2^64-rows-no-cols"),
        pytest.param(slice(0, 0), slice(0, 2**62), id="no-rows-2^62-cols"),
        pytest.param(slice(0, 2**62), slice(0, 2), id="2^62-by-2"),
    ],
)
def test_too_big(image, ys, xs):
    with pytest.raises(ValueError, match=r"^array is too big; "):
        image[ys, xs]


@pytest.mark.parametrize(
    "read, shape",
    [
        pytest.param(lambda im: im[0 : 2**21, 0 : 2**21], (2**21, 2**21, 3), id="slicing"),
        pytest.param(lambda im: im[0 : 2**40, 0:1024], (2**40, 1024, 3), id="slicing-PiB"),
        pytest.param(
            lambda im: im.read_patches([(0, 0), (8, 8)], (2**20, 2**20)),
            (2, 2**20, 2**20, 3),
            id="read_patches",
        ),
        pytest.param(
            lambda im: im.read_region((0, 0), 0, (2**21, 2**21), as_array=True),
            (2**21, 2**21, 3),
            id="read_region",
        ),
    ],
)
def test_unallocatable_result_raises_numpys_memory_error(image, read, shape):
    with pytest.raises(MemoryError) as numpys:
        np.empty(shape, np.uint8)
    with pytest.raises(MemoryError) as ours:
        read(image)
    assert str(ours.value) == str(numpys.value)
