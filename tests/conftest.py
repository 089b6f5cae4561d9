"""Shared helpers: pictures and slides written at test time, tifffile's
reference decodes of them, and the real slides of others."""

import os
import pathlib
import struct

import numpy as np
import pytest
import tifffile

ROOT = pathlib.Path(__file__).resolve().parents[1]
REAL = ROOT.parent / "shared" / "fixtures"

# Forking a process whose threads are running is beyond two of the sanitizer
# runtimes: ThreadSanitizer ends a child that starts a thread after such a
# fork, and AddressSanitizer's allocator takes a lock of its own that fork()
# does not, so a child can wait there whatever the module does.
PRELOADED = os.environ.get("LD_PRELOAD", "")
threads_after_fork = pytest.mark.skipif(
    "libtsan" in PRELOADED,
    reason="ThreadSanitizer ends a child that starts threads after a fork of a process with threads",
)
fork_under_load = pytest.mark.skipif(
    "libtsan" in PRELOADED or "libasan" in PRELOADED,
    reason="the sanitizer runtimes are not fork-safe while threads run",
)


@pytest.fixture
def real():
    """Path of a real slide made by other software; skips when it is absent."""

    def path(name):
        found = REAL / name
        if not found.is_file():
            pytest.skip(f"{found} is not present")
        return found

    return path


def pytest_terminal_summary(terminalreporter):
    """One line when the real slides are absent, so that their skips show."""
    if not REAL.is_dir():
        terminalreporter.write_line(
            f"real slides: {REAL} is absent; the tests that read them are skipped"
        )


def pattern(shape, dtype=np.uint8, seed=0):
    """Noise with structure, in the range of `dtype` (0..1000 for floats)."""
    rng = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "f":
        return (rng.random(shape) * 1000).astype(dtype)
    top = min(np.iinfo(dtype).max, 2**31)
    return rng.integers(0, top, size=shape, dtype=np.int64).astype(dtype)


def smooth(shape, seed=0, noise=0):
    """Smooth colour that lossy codecs keep well, in another phase in every
    channel, as uint8 of `shape` (rows, columns, channels). `noise`, the
    deviation of added normal noise, makes every tile differ and any error of
    chroma upsampling or cropping show."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[: shape[0], : shape[1]]
    planes = [
        128 + 90 * np.sin(y / (9 + 4 * k) + 6 * rng.random()) * np.cos(x / (13 + k))
        for k in range(shape[2])
    ]
    image = np.stack(planes, -1)
    if noise:
        image = image + rng.normal(0, noise, image.shape)
    return np.clip(image, 0, 255).astype(np.uint8)


def gradients(rows, cols, channels=3, seed=0):
    """Colour gradients with noise as uint8 (rows, cols, channels): every tile
    differs, and JPEG keeps the detail."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    planes = [
        (x * 255) // max(cols - 1, 1),
        (y * 255) // max(rows - 1, 1),
        ((x + y) * 127) // max(rows + cols, 1),
    ][:channels]
    image = np.stack(planes, axis=-1) + rng.integers(0, 40, (rows, cols, channels))
    return np.clip(image, 0, 255).astype(np.uint8)


def tifffile_levels(path, masks=True):
    """The tiled directories of the file as tifffile decodes them, each as
    (rows, columns, samples): those of the main chain, then the SubIFDs of
    directory 0. With masks=False, transparency masks (the mask flag in
    NewSubfileType, or photometric 4) are left out, as they are no levels."""
    with tifffile.TiffFile(path) as tif:
        pages = list(tif.pages) + list(tif.pages[0].pages or [])
        return [
            page.asarray().reshape(page.shaped[-3:])
            for page in pages
            if page.is_tiled and (masks or not (page.subfiletype & 4 or page.photometric == 4))
        ]


def tifffile_level(path, page=0):
    """Directory `page` as tifffile decodes it, always (rows, columns, samples)."""
    with tifffile.TiffFile(path) as tif:
        data = tif.pages[page].asarray()
    return data[..., None] if data.ndim == 2 else data


def write_pyramid(path, levels, tile=(64, 64), **options):
    """A tiled TIFF whose directories hold `levels` (arrays), in order."""
    options.setdefault("metadata", None)
    with tifffile.TiffWriter(path) as tif:
        for i, level in enumerate(levels):
            tif.write(level, tile=tile, subfiletype=1 if i else 0, **options)
    return path


def fd_count(path):
    """How many descriptors of this process are open on `path`."""
    target = os.path.realpath(path)
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == target
        except OSError:
            pass
    return count


def patch_tag(path, code, value=None, page=0):
    """Sets a SHORT tag of directory `page` to `value`, or hides it (value None)
    by renaming the entry to a private tag that readers ignore."""
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages[page].tags[code]
        entry, where = tag.offset, tag.valueoffset
    with open(path, "r+b") as f:
        if value is None:
            f.seek(entry)
            f.write(struct.pack("<H", 65000))
        else:
            f.seek(where)
            f.write(struct.pack("<H", value))
