"""Requests whose result cannot exist fail before any tile is read."""

import subprocess
import sys

import numpy as np
import pytest
import quorvane
import tiffbytes as tb

# Every tile of this file lies past its end, so any tile read would raise
# RuntimeError; MemoryError or ValueError shows that none was attempted.
PIXELS = np.zeros((40, 50, 3), np.uint8)


@pytest.fixture(scope="module")
def unreadable(tmp_path_factory):
    ifds = [tb.image_ifd(PIXELS, 16, 16), tb.image_ifd(PIXELS[::2, ::2].copy(), 16, 16)]
    for ifd in ifds:
        ifd.offsets = [2**31] * len(ifd.tiles)
    path = tmp_path_factory.mktemp("huge") / "unreadable.tif"
    path.write_bytes(tb.write(ifds))
    return str(path)


@pytest.fixture(scope="module")
def image(unreadable):
    return quorvane.Image(unreadable)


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


# Results of terabytes, and past the address space of any machine (under
# the refusal of too big at PTRDIFF_MAX bytes): refused as NumPy refuses
# them before the patches are planned, which costs memory per origin, also
# under a memory limit. The origins cost none.
CANNOT_EXIST = [(2 * 10**7, (256, 256)), (10**8, (4096, 4096)), (2**20, (2**15, 2**15))]


@pytest.mark.parametrize("count, size", CANNOT_EXIST[1:])
def test_read_patches_whose_result_cannot_exist(image, count, size):
    origins = np.broadcast_to(np.zeros(2, np.int64), (count, 2))
    with pytest.raises(MemoryError, match=r"^Unable to allocate "):
        image.read_patches(origins, size)


@pytest.mark.parametrize("count, size", CANNOT_EXIST)
def test_read_patches_past_a_memory_limit_is_numpys_refusal(unreadable, count, size):
    code = f"""
import resource, re, numpy as np, quorvane
image = quorvane.Image({unreadable!r})
with open("/proc/self/status") as f:
    held = int(re.search(r"VmSize:\\s+(\\d+)", f.read()).group(1)) * 1024
resource.setrlimit(resource.RLIMIT_AS, (held + 2**30, resource.RLIM_INFINITY))
origins = np.broadcast_to(np.zeros(2, np.int64), ({count}, 2))
try:
    image.read_patches(origins, {size})
except MemoryError as error:
    print(error)
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Unable to allocate "), done.stdout


# A location near 2^63 (and past it once divided by a downsample) is past the
# slide: transparent, zero samples, and no tile read; also where the end of
# the region would pass 2^63.
@pytest.mark.parametrize(
    "location, level, size",
    [
        ((2**63 - 1, 2**63 - 1), 0, (6, 4)),
        ((2**63 - 1, 0), 1, (6, 4)),
        ((0, 2**63 - 2), 1, (6, 4)),
        ((-(2**63), -(2**63)), 0, (6, 4)),
        ((-(2**63), 5), 1, (6, 4)),
        ((0, 2**63 - 1024), 0, (6, 2048)),
        ((2**63 - 1024, 0), 0, (2048, 6)),
    ],
)
def test_read_region_far_past_the_slide(image, location, level, size):
    samples = image.read_region(location, level, size, as_array=True)
    assert samples.shape == (size[1], size[0], 3) and not samples.any()
    pytest.importorskip("PIL")
    picture = image.read_region(location, level, size)
    assert picture.size == size and not np.asarray(picture).any()
