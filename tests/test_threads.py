"""Reads of one image from many threads at once: equal to the serial read,
byte for byte; handles closed with the image; a removed or replaced file
failing the reads that need a new handle, never returning wrong pixels."""
import concurrent.futures
import gc
import os
import threading

import numpy as np
import pytest

from conftest import fd_count, write_pyramid

quorvane = pytest.importorskip("quorvane")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("imagecodecs")

THREADS = 32  # more than the pool can hold on most machines: reads also wait
TILE = 256


def pixels(rows, cols, seed):
    """Smooth colour gradients with noise: every tile differs, JPEG keeps detail."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    image = np.stack([(x * 255) // max(cols - 1, 1), (y * 255) // max(rows - 1, 1),
                      ((x + y) * 127) // max(rows + cols, 1)], axis=-1)
    image = image + rng.integers(0, 40, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


def write_slide(path, sizes, compression, photometric, seed=1):
    """A tiled pyramid of `sizes`, one directory per level, written by tifffile."""
    extra = {"subsampling": (2, 2)} if photometric == "ycbcr" else {}
    levels = [pixels(rows, cols, seed + level) for level, (rows, cols) in enumerate(sizes)]
    write_pyramid(path, levels, tile=(TILE, TILE), compression=compression,
                  photometric=photometric, **extra)


LAYOUTS = {
    "jpeg-rgb": ("jpeg", "rgb"),
    "deflate-rgb": ("zlib", "rgb"),
    "jpeg-ycbcr": ("jpeg", "ycbcr"),  # libtiff's RGBA interface
}
SIZES = [(1536, 2048), (384, 512), (96, 128)]  # scales 1, 4, 16

# (y0, y1, x0, x1, step) in full-resolution pixels
REGIONS = [
    (0, 256, 0, 256, 1),  # exactly one tile
    (100, 612, 300, 812, 1),  # 3 x 3 tiles
    (1400, 1700, 1900, 2100, 1),  # past the bottom and right edges
    (0, 1536, 0, 2048, 1),  # the whole level
    (0, 1536, 0, 2048, 4),
    (256, 1024, 512, 2048, 16),
]


@pytest.fixture(params=list(LAYOUTS))
def slide(request, tmp_path):
    path = tmp_path / f"{request.param}.tif"
    write_slide(path, SIZES, *LAYOUTS[request.param])
    return path


def read(image, region):
    y0, y1, x0, x1, step = region
    return image[y0:y1:step, x0:x1:step]


def burst(function, count=THREADS):
    """Runs `function(i)` for i < count on as many threads, released at once;
    returns each result or the exception it raised."""
    barrier = threading.Barrier(count)

    def run(i):
        barrier.wait()
        try:
            return function(i)
        except Exception as error:  # the caller inspects it
            return error

    with concurrent.futures.ThreadPoolExecutor(count) as pool:
        return list(pool.map(run, range(count)))


def test_serial_read_matches_tifffile(slide):
    image = quorvane.Image(str(slide))
    with tifffile.TiffFile(slide) as tif:
        for y0, y1, x0, x1, _ in REGIONS[:3]:
            want = tif.pages[0].asarray()[y0:y1, x0:x1]
            got = read(image, (y0, y1, x0, x1, 1))[: want.shape[0], : want.shape[1], :3]
            if "jpeg" in slide.name:  # two builds of libjpeg-turbo may round apart
                assert np.abs(got.astype(int) - want).max() <= 2
            else:
                np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("pattern", ["same", "different"])
def test_threads_equal_serial_then_handles_close(slide, pattern):
    image = quorvane.Image(str(slide))
    serial = [read(image, region) for region in REGIONS]

    def work(i):
        picks = [i % len(REGIONS)] * 3 if pattern == "same" else \
            [(i + k) % len(REGIONS) for k in range(len(REGIONS))]
        return [(k, read(image, REGIONS[k])) for k in picks]

    for outcome in burst(work):
        assert not isinstance(outcome, Exception), outcome
        for k, got in outcome:
            assert got.dtype == serial[k].dtype and got.shape == serial[k].shape
            assert got.tobytes() == serial[k].tobytes(), REGIONS[k]

    assert 1 <= fd_count(slide) <= max(os.cpu_count() or 1, 1)
    del image, work
    gc.collect()
    assert fd_count(slide) == 0


def until_refused(image, region, attempts=25):
    """Bursts of whole-level reads until some read needs a new handle: the
    outcomes of every burst, and whether one of them raised."""
    outcomes = []
    for _ in range(attempts):
        outcomes += burst(lambda i: read(image, region), count=16)
        if any(isinstance(o, Exception) for o in outcomes):
            return outcomes, True
    return outcomes, False


def test_removed_file_fails_new_handles_only(tmp_path):
    path = tmp_path / "removed.tif"
    write_slide(path, SIZES, "zlib", "rgb")
    image = quorvane.Image(str(path))
    whole = REGIONS[3]
    # read through another image: a read of this one would leave it handles
    # to spare, and the reads below would need no new one
    serial = read(quorvane.Image(str(path)), whole)
    os.remove(path)

    outcomes, refused = until_refused(image, whole)
    assert refused, "no read needed a second handle"
    for outcome in outcomes:
        if isinstance(outcome, Exception):
            assert isinstance(outcome, RuntimeError)
            assert str(outcome) == f"Failed to open: {path}"
        else:
            assert outcome.tobytes() == serial.tobytes()
    # the handle it has still reads
    assert read(image, whole).tobytes() == serial.tobytes()


@pytest.mark.parametrize("replacement", [
    [(2048, 1536), (512, 384), (128, 96)],  # as many levels, other sizes
    [(1536, 2048), (768, 1024)],  # fewer levels
    [(1536, 2048), (384, 512), (96, 128), (24, 32)],  # more levels
], ids=["other-sizes", "fewer-levels", "more-levels"])
def test_replaced_file_is_refused(tmp_path, replacement):
    path = tmp_path / "replaced.tif"
    write_slide(path, SIZES, "zlib", "rgb")
    image = quorvane.Image(str(path))
    whole = REGIONS[3]
    serial = read(quorvane.Image(str(path)), whole)  # as above
    other = tmp_path / "other.tif"
    write_slide(other, replacement, "zlib", "rgb", seed=7)
    os.replace(other, path)

    outcomes, refused = until_refused(image, whole)
    assert refused, "no read needed a second handle"
    for outcome in outcomes:
        if isinstance(outcome, Exception):
            assert isinstance(outcome, RuntimeError), outcome
        else:
            assert outcome.tobytes() == serial.tobytes()
    assert read(image, whole).tobytes() == serial.tobytes()
