"""Shared fixtures: slides written at test time, and the real slides of others."""

import os
import pathlib
import struct

import numpy as np
import pytest
import tifffile

ROOT = pathlib.Path(__file__).resolve().parents[1]
REAL = ROOT.parent / "shared" / "fixtures"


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
