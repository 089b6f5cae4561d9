"""The cache of decoded tiles: overlapping reads equal with it, without it and
with an independent decoder; a changed file never served from it; many
readers at once; QUORVANE_CACHE_MB bounds it and 0 turns it off.

The bound is read once per process, so each configuration runs in a
subprocess of its own."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest
import tifffile
from conftest import pattern, smooth, tifffile_levels, write_pyramid

quorvane = pytest.importorskip("quorvane")
imagecodecs = pytest.importorskip("imagecodecs")

TILE = 128
SHAPE = (600, 720)  # 5 x 6 tiles of level 0, the last row and column partly outside

# Reads `regions` ([y0, y1, x0, x1, step]) of the slide at argv[1], in order,
# and saves them to argv[3]; with a thread count in argv[4], reads them on
# that many threads at once, each thread all regions from another start.
READER = """
import json, sys, concurrent.futures
import numpy as np
import quorvane
path, regions, out = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
threads = int(sys.argv[4]) if len(sys.argv) > 4 else 0
image = quorvane.Image(path)
read = lambda r: image[r[0]:r[1]:r[4], r[2]:r[3]:r[4]]
if not threads:
    np.savez(out, *[read(r) for r in regions])
else:
    def work(t):
        n = len(regions)
        return [(k, read(regions[k])) for k in ((t * 7 + i) % n for i in range(n))]
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        done = list(pool.map(work, range(threads)))
    first = {}
    for outcome in done:
        for k, got in outcome:
            if first.setdefault(k, got).tobytes() != got.tobytes():
                sys.exit("threads disagree on region %d" % k)
    np.savez(out, *[first[k] for k in range(len(regions))])
"""


def run_reader(path, regions, out, bound, threads=0):
    """The regions as a process with QUORVANE_CACHE_MB=`bound` reads them."""
    env = dict(os.environ, QUORVANE_CACHE_MB=bound)
    command = [sys.executable, "-c", READER, str(path), json.dumps(regions), str(out)]
    if threads:
        command.append(str(threads))
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    with np.load(out) as saved:
        return [saved[f"arr_{i}"] for i in range(len(regions))]


def sliding(stride, size=TILE, area=(0, SHAPE[0], 0, SHAPE[1])):
    y0, y1, x0, x1 = area
    return [
        [y, y + size, x, x + size, 1]
        for y in range(y0, y1 - size + 1, stride)
        for x in range(x0, x1 - size + 1, stride)
    ]


# Overlapping reads: windows of a tile's size at strides of half and a
# quarter tile, then again (every tile cached by then); windows across the
# edge tiles and past the level's edge; single pixels; a level-1 pass.
READS = (
    sliding(TILE // 2)
    + sliding(TILE // 4, area=(100, 356, 200, 520))
    + sliding(TILE // 2)
    + [
        [500, 640, 650, 760, 1],
        [520, 600, 600, 720, 1],
        [599, 600, 719, 720, 1],
        [0, 1, 0, 1, 1],
        [127, 129, 127, 129, 1],
        [30, 580, 20, 700, 1],
    ]
    + [[0, 600, 0, 720, 2], [64, 320, 100, 400, 2], [0, 600, 0, 720, 2]]
)


def jpeg2000_pyramid(path, levels):
    """Levels whose tiles are bare JPEG 2000 code-streams (lossy), and what
    OpenJPEG decodes them to through imagecodecs."""
    decoded = []
    with tifffile.TiffWriter(path) as tif:
        for i, level in enumerate(levels):
            rows = -(-level.shape[0] // TILE) * TILE
            cols = -(-level.shape[1] // TILE) * TILE
            padded = np.zeros((rows, cols, 3), np.uint8)
            padded[: level.shape[0], : level.shape[1]] = level
            tiles = [
                padded[y : y + TILE, x : x + TILE]
                for y in range(0, rows, TILE)
                for x in range(0, cols, TILE)
            ]
            streams = [imagecodecs.jpeg2k_encode(t, level=40, codecformat="J2K") for t in tiles]
            tif.write(
                iter(streams),
                shape=level.shape,
                dtype=np.uint8,
                tile=(TILE, TILE),
                compression=33005,
                photometric="rgb",
                metadata=None,
                subfiletype=1 if i else 0,
            )
            out = np.zeros_like(padded)
            for k, s in enumerate(streams):
                y, x = divmod(k, cols // TILE)
                out[y * TILE : (y + 1) * TILE, x * TILE : (x + 1) * TILE] = (
                    imagecodecs.jpeg2k_decode(s)
                )
            decoded.append((out, level.shape[0], level.shape[1]))
    return decoded


def padded_levels(path):
    """Every level as tifffile decodes it, padded with zeros to whole tiles."""
    out = []
    for data in tifffile_levels(path):
        rows = -(-data.shape[0] // TILE) * TILE
        cols = -(-data.shape[1] // TILE) * TILE
        padded = np.zeros((rows, cols, data.shape[2]), data.dtype)
        padded[: data.shape[0], : data.shape[1]] = data
        out.append((padded, data.shape[0], data.shape[1]))
    return out


# name -> (writer options or "j2k", largest difference allowed from the
# independent decode: libtiff's RGBA conversion of YCbCr JPEG against
# imagecodecs' libjpeg may round a step apart)
LAYOUTS = {
    "jpeg-rgb": (
        dict(
            photometric="rgb",
            compression="jpeg",
            compressionargs={"outcolorspace": "rgb"},
            subsampling=(1, 1),
        ),
        0,
    ),
    "jpeg-ycbcr-420": (dict(photometric="rgb", compression="jpeg"), 1),
    "j2k-rgb": ("j2k", 0),
    "gray-u16-deflate": (dict(compression="zlib", dtype=np.uint16), 0),
    "rgba-u8-deflate": (dict(photometric="rgb", compression="zlib", extrasamples=[1]), 0),
    "rgb-f32-lzw": (dict(photometric="rgb", compression="lzw", dtype=np.float32), 0),
}


def write_layout(path, name):
    options, _ = LAYOUTS[name]
    if options == "j2k":
        data = smooth(SHAPE + (3,), noise=6)
        return jpeg2000_pyramid(path, [data, data[::2, ::2]])
    options = dict(options)
    dtype = options.pop("dtype", np.uint8)
    channels = {"gray": 1, "rgba": 4}.get(name.split("-")[0], 3)
    shape = SHAPE + ((channels,) if channels > 1 else ())
    data = smooth(SHAPE + (3,), noise=6) if "jpeg" in name else pattern(shape, dtype)
    write_pyramid(path, [data, data[::2, ::2]], tile=(TILE, TILE), **options)
    return padded_levels(path)


def expected(levels, region, channels):
    """What a read of `region` returns inside the level (rows, columns), from
    whole decoded levels (padded to whole tiles, with their true sizes)."""
    y0, y1, x0, x1, step = region
    level, rows, cols = levels[0 if step == 1 else 1]
    y0, y1, x0, x1 = (v // step for v in (y0, y1, x0, x1))
    part = level[y0 : min(y1, rows), x0 : min(x1, cols)]
    out = np.zeros(part.shape[:2] + (channels,), level.dtype)
    out[..., : part.shape[2]] = part
    if channels == 4 and level.shape[2] == 3:  # YCbCr read as RGBA: opaque
        out[..., 3] = 255
    return out


@pytest.fixture(scope="module")
def layouts(tmp_path_factory):
    """Each layout's slide, written on first use: (path, its decoded levels)."""
    made = {}

    def get(name):
        if name not in made:
            path = tmp_path_factory.mktemp(name) / f"{name}.tif"
            made[name] = (path, write_layout(path, name))
        return made[name]

    return get


@pytest.mark.parametrize("layout", LAYOUTS)
def test_overlapping_reads_equal_with_without_and_with_a_small_cache(tmp_path, layouts, layout):
    path, levels = layouts(layout)
    uncached = run_reader(path, READS, tmp_path / "off.npz", "0")
    cached = run_reader(path, READS, tmp_path / "on.npz", "32")
    evicting = run_reader(path, READS, tmp_path / "small.npz", "1")  # holds a few tiles
    channels = uncached[0].shape[2]
    tolerance = LAYOUTS[layout][1]
    for region, off, on, small in zip(READS, uncached, cached, evicting):
        assert on.dtype == off.dtype and on.shape == off.shape, region
        assert on.tobytes() == off.tobytes(), region
        assert small.tobytes() == off.tobytes(), region
        want = expected(levels, region, channels)
        inside = on[: want.shape[0], : want.shape[1]]
        if tolerance:
            assert np.abs(inside.astype(np.int64) - want).max() <= tolerance, region
        else:
            np.testing.assert_array_equal(inside, want, err_msg=str(region))


@pytest.mark.parametrize("layout", ["jpeg-rgb", "j2k-rgb", "rgba-u8-deflate"])
@pytest.mark.parametrize("bound", ["1", "32"])
def test_concurrent_readers_of_overlapping_windows(tmp_path, layouts, layout, bound):
    path, _ = layouts(layout)
    regions = sliding(TILE // 4, area=(0, 300, 0, 400)) + sliding(TILE // 2)
    serial = run_reader(path, regions, tmp_path / "off.npz", "0")
    together = run_reader(path, regions, tmp_path / "on.npz", bound, threads=16)
    for region, want, got in zip(regions, serial, together):
        assert got.tobytes() == want.tobytes(), region


def rewrite_in_place(path, other):
    """Writes the bytes of `other` over `path` through the same inode, with a
    modification time that differs from the old one."""
    before = os.stat(path).st_mtime_ns
    data = other.read_bytes()
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate(len(data))
    os.utime(path, ns=(before + 10**9, before + 10**9))


@pytest.mark.parametrize("replacement", ["same-layout", "other-layout"])
def test_a_file_changed_in_place_is_never_served_from_the_cache(tmp_path, replacement):
    path = tmp_path / "slide.tif"
    data = pattern(SHAPE + (3,), seed=1)
    write_pyramid(
        path, [data, data[::2, ::2]], tile=(TILE, TILE), photometric="rgb", compression="zlib"
    )
    other = tmp_path / "other.tif"
    new = pattern(SHAPE + (3,), seed=2)
    if replacement == "same-layout":
        write_pyramid(
            other, [new, new[::2, ::2]], tile=(TILE, TILE), photometric="rgb", compression="zlib"
        )
    else:
        write_pyramid(other, [new[:500]], tile=(64, 64), photometric="rgb", compression="lzw")
    regions = sliding(TILE // 2)
    image = quorvane.Image(str(path))
    for _ in range(2):  # the second pass finds the tiles cached
        for y0, y1, x0, x1, _ in regions:
            np.testing.assert_array_equal(image[y0:y1, x0:x1], data[y0:y1, x0:x1])
    rewrite_in_place(path, other)
    for y0, y1, x0, x1, _ in regions:
        with pytest.raises(RuntimeError) as raised:
            image[y0:y1, x0:x1]
        assert str(raised.value) == f"The file has changed since it was opened: {path}"


def test_a_file_renamed_over_keeps_serving_the_open_file(tmp_path):
    # The image's descriptors still read the file it opened, which has not
    # changed: reads return its pixels, from the cache or not, or refuse a
    # new handle on the other file; never the other file's pixels.
    path = tmp_path / "slide.tif"
    data = pattern(SHAPE + (3,), seed=1)
    write_pyramid(path, [data], tile=(TILE, TILE), photometric="rgb", compression="zlib")
    other = tmp_path / "other.tif"
    write_pyramid(
        other,
        [pattern(SHAPE + (3,), seed=2)],
        tile=(TILE, TILE),
        photometric="rgb",
        compression="zlib",
    )
    regions = sliding(TILE // 2)
    image = quorvane.Image(str(path))
    for y0, y1, x0, x1, _ in regions * 2:
        image[y0:y1, x0:x1]
    os.replace(other, path)
    for y0, y1, x0, x1, _ in regions:
        try:
            got = image[y0:y1, x0:x1]
        except RuntimeError as error:
            assert str(error) == f"The file has changed since it was opened: {path}"
        else:
            np.testing.assert_array_equal(got, data[y0:y1, x0:x1])


# The rise of the peak resident size over two passes of overlapping windows
# across 144 tiles of 256 x 256 RGB (27 MiB decoded), in MiB.
FOOTPRINT = """
import sys
import quorvane
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
image = quorvane.Image(sys.argv[1])
image[0:256, 0:256]
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS")
for _ in range(2):
    for y in range(0, 3072 - 256 + 1, 128):
        for x in range(0, 3072 - 256 + 1, 128):
            image[y:y + 256, x:x + 256]
print((status("VmHWM") - before) / 2**20)
"""


def test_the_variable_bounds_the_cache_and_zero_turns_it_off(tmp_path):
    if not os.access("/proc/self/clear_refs", os.W_OK):
        pytest.skip("no /proc/self/clear_refs to reset the peak resident size")
    if any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libtsan")):
        pytest.skip("a sanitizer's own memory (shadow, quarantine) swamps the figures")
    path = tmp_path / "big.tif"
    write_pyramid(
        path,
        [smooth((3072, 3072, 3), noise=6)],
        tile=(256, 256),
        photometric="rgb",
        compression="zlib",
    )

    def rise(bound):
        env = dict(os.environ, QUORVANE_CACHE_MB=bound)
        done = subprocess.run(
            [sys.executable, "-c", FOOTPRINT, str(path)],
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
        )
        assert done.returncode == 0, done.stderr
        return float(done.stdout)

    # Besides the cache, a read holds a tile buffer per thread that joins it
    # and its result; the allocator keeps some of what was freed.
    off, small, large = rise("0"), rise("4"), rise("64")
    assert off < 6, off
    assert large > 24, large  # every tile, kept
    assert small < large - 12, (small, large)  # no more than its bound


@pytest.mark.parametrize("value", ["lots", "-1", "1.5", ""])
def test_a_malformed_bound_fails_the_reads_with_its_value(tmp_path, value):
    path = write_pyramid(tmp_path / "slide.tif", [pattern((64, 64, 3))], photometric="rgb")
    code = (
        "import sys, quorvane\nimage = quorvane.Image(sys.argv[1])\n"
        "for _ in range(2):\n"
        "    try:\n        image[0:10, 0:10]\n"
        "    except RuntimeError as error:\n        print(error)\n"
    )
    env = dict(os.environ, QUORVANE_CACHE_MB=value)
    done = subprocess.run(
        [sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
    message = (
        f'Invalid QUORVANE_CACHE_MB: "{value}" (expected a whole number of mebibytes; '
        "0 turns the tile cache off)"
    )
    assert done.stdout.splitlines() == [message, message]
