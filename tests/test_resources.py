"""Opening, reading and dropping images many times leaves the process's
open descriptors where they were."""

import gc
import os
import sys
import threading

import pytest
import quorvane
import tiffbytes as tb
import tifffile
from conftest import pattern

pytestmark = pytest.mark.skipif(
    not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc"
)

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
RGB = pattern((40, 50, 3))


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("resources")
    good = tb.write([tb.image_ifd(RGB, 16, 16), tb.image_ifd(RGB[::2, ::2].copy(), 16, 16)])
    broken = [tb.image_ifd(RGB, 16, 16)]
    broken[0].offsets = [2**31] * len(broken[0].tiles)
    paths = {}
    for name, data in (("good", good), ("broken", tb.write(broken))):
        paths[name] = folder / f"{name}.tif"
        paths[name].write_bytes(data)
    paths["stripped"] = folder / "stripped.tif"
    tifffile.imwrite(paths["stripped"], RGB)
    return paths


def cycle(files):
    """One open, read and drop of each kind: good, failing read, refused."""
    image = quorvane.Image(str(files["good"]))
    assert image[5:35, 7:43].shape == (30, 36, 3)
    assert image[::2, ::2].shape == (20, 25, 3)
    del image
    image = quorvane.Image(str(files["broken"]))
    with pytest.raises(RuntimeError):
        image[0:16, 0:16]
    del image
    with pytest.raises(RuntimeError, match="^Tiff is not tiled$"):
        quorvane.Image(str(files["stripped"]))


def threaded_cycle(files):
    """Reads from several threads at once, which opens more handles."""
    image = quorvane.Image(str(files["good"]))
    threads = [threading.Thread(target=lambda: image[0:40, 0:50]) for _ in range(8)]  # noqa: F821
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    del image


def test_descriptors_and_memory_stay_flat(files):
    for _ in range(50):  # warm up caches of NumPy, libtiff and the allocator
        cycle(files)
        threaded_cycle(files)
    gc.collect()  # descriptors that earlier tests left to the collector close now, not below
    fds, rss = descriptors(), resident_bytes()
    n = 3000
    for i in range(n):
        cycle(files)
        if i % 10 == 0:
            threaded_cycle(files)
    grown = resident_bytes() - rss
    print(
        f"\n{n} cycles: descriptors {fds} -> {descriptors()}, "
        f"resident {rss / 2**20:.1f} -> {(rss + grown) / 2**20:.1f} MiB",
        file=sys.stderr,
    )
    assert descriptors() == fds
    if SANITIZED:
        return  # AddressSanitizer holds freed memory in quarantine
    # A leak of one tile (768 bytes) or one handle per cycle would show as
    # more than this; allocator noise stays far below it.
    assert grown < 2 * 2**20
