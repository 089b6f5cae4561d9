"""Reads whose tiles decode on several threads: large regions equal to an
independent decode, one failing tile among many raised once, a forked
child reading with the image of its parent, Ctrl-C stopping a long read,
and regions mostly outside the level mapping no pages for their zeros."""

import multiprocessing
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tiffbytes
from conftest import ROOT, fd_count, gradients, threads_after_fork, write_pyramid

quorvane = pytest.importorskip("quorvane")
tifffile = pytest.importorskip("tifffile")
imagecodecs = pytest.importorskip("imagecodecs")

TILE = 128


LAYOUTS = {
    "deflate-rgb": {"compression": "zlib", "photometric": "rgb"},
    "jpeg-rgb": {"compression": "jpeg", "photometric": "rgb"},
    "jpeg-ycbcr": {"compression": "jpeg", "photometric": "ycbcr", "subsampling": (2, 2)},
    "jpeg2000-rgb": None,  # raw lossless code-streams (compression 33005)
}
SHAPE = (1300, 1700)  # 11 x 14 tiles, the last row and column partial


@pytest.fixture(scope="module", params=list(LAYOUTS))
def slide(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("parallel") / f"{request.param}.tif"
    level = gradients(*SHAPE)
    if LAYOUTS[request.param] is None:
        streams = [
            imagecodecs.jpeg2k_encode(tile.reshape(TILE, TILE, 3), level=0, codecformat="J2K")
            for tile in map(
                np.frombuffer, tiffbytes.split_tiles(level, TILE, TILE), [np.uint8] * 10**4
            )
        ]
        with tifffile.TiffWriter(path) as tif:
            tif.write(
                iter(streams),
                shape=level.shape,
                dtype=np.uint8,
                tile=(TILE, TILE),
                compression=33005,
                photometric="rgb",
                metadata=None,
            )
        return request.param, path, level  # lossless: the pixels themselves
    write_pyramid(path, [level], tile=(TILE, TILE), **LAYOUTS[request.param])
    with tifffile.TiffFile(path) as tif:
        want = tif.pages[0].asarray()
    return request.param, path, want


@pytest.mark.parametrize(
    "y0, y1, x0, x1",
    [
        (0, SHAPE[0], 0, SHAPE[1]),  # the whole level, edge tiles included
        (37, 1211, 301, 1650),  # unaligned on every side
        (128, 1152, 256, 1280),  # on tile boundaries
        (1000, 2000, 1500, 2500),  # past the bottom and right edges
    ],
    ids=["whole", "unaligned", "aligned", "past-edges"],
)
def test_large_region_matches_tifffile(slide, y0, y1, x0, x1):
    name, path, want = slide
    got = quorvane.Image(str(path))[y0:y1, x0:x1]
    assert got.shape[:2] == (y1 - y0, x1 - x0)
    inside = got[: max(0, SHAPE[0] - y0), : max(0, SHAPE[1] - x0)]
    expected = want[y0:y1, x0:x1]
    if got.shape[2] == 4:  # YCbCr through the RGBA layout: opaque alpha
        assert (inside[..., 3] == 255).all()
        inside = inside[..., :3]
    if name.startswith("jpeg-"):  # two builds of libjpeg-turbo may round apart
        assert np.abs(inside.astype(int) - expected).max() <= 2
    else:
        np.testing.assert_array_equal(inside, expected)
    assert not got[SHAPE[0] - y0 :].any() and not got[:, SHAPE[1] - x0 :].any()


def test_many_threads_of_parallel_reads_equal_serial(slide):
    """Whole-level reads (many tiles) and patches (few) from many callers
    at once, all equal to the same reads one at a time."""
    import concurrent.futures

    _, path, _ = slide
    image = quorvane.Image(str(path))
    regions = [
        (0, SHAPE[0], 0, SHAPE[1]),
        (100, 356, 200, 456),
        (5, 6, 7, 8),
        (900, 1300, 0, 1700),
        (0, 1300, 1500, 1700),
    ]
    serial = [image[y0:y1, x0:x1] for y0, y1, x0, x1 in regions]

    def work(i):
        k = i % len(regions)
        y0, y1, x0, x1 = regions[k]
        return k, image[y0:y1, x0:x1]

    with concurrent.futures.ThreadPoolExecutor(24) as pool:
        for k, got in pool.map(work, range(50)):
            assert got.tobytes() == serial[k].tobytes(), regions[k]


def damaged_slide(path, broken):
    """A deflate slide of 16 x 16 tiles whose tiles at `broken` (tile row,
    tile column) hold garbage instead of a deflate stream."""
    write_pyramid(path, [gradients(16 * 64, 16 * 64)], tile=(64, 64), compression="zlib")
    with tifffile.TiffFile(path) as tif:
        offsets, counts = tif.pages[0].dataoffsets, tif.pages[0].databytecounts
    with open(path, "r+b") as f:
        for row, col in broken:
            f.seek(offsets[row * 16 + col])
            f.write(bytes(range(256)) * (counts[row * 16 + col] // 256) + b"\xff" * 8)


def test_failing_tile_among_many_raises_once(tmp_path):
    path = tmp_path / "damaged.tif"
    broken = [(3, 5), (12, 9)]
    damaged_slide(path, broken)
    image = quorvane.Image(str(path))
    named = re.compile(r"Failed to read tile \(y=(\d+), x=(\d+)\) of level 0: .+")
    for _ in range(10):
        with pytest.raises(RuntimeError) as raised:
            image[:, :]
        found = named.fullmatch(str(raised.value))
        assert found, str(raised.value)  # one message, about one tile:
        # the first broken one in row order, as a serial read meets it
        assert (int(found[1]) // 64, int(found[2]) // 64) == broken[0]
        # the first failure is the read's only exception: nothing chained
        assert raised.value.__cause__ is None and raised.value.__context__ is None
    # the tiles around them still read, on the handles the failed reads gave back
    np.testing.assert_array_equal(image[0 : 3 * 64, :], gradients(1024, 1024)[0 : 3 * 64])
    assert 1 <= fd_count(path) <= (os.cpu_count() or 1)
    del image, raised
    assert fd_count(path) == 0


def read_in_child(regions, out):
    """In a forked child: the parent's image, read again, region by region."""
    import hashlib

    image = CHILD_IMAGE[0]
    digests = []
    for _ in range(3):
        for y0, y1, x0, x1 in regions:
            try:
                digests.append(hashlib.sha256(image[y0:y1, x0:x1].tobytes()).hexdigest())
            except RuntimeError as error:
                digests.append(str(error))
    out.put(digests)


CHILD_IMAGE = []


@threads_after_fork
@pytest.mark.skipif(sys.platform != "linux", reason="fork")
def test_forked_children_read_with_handles_and_workers_of_their_own(tmp_path):
    """Children forked after the parent's parallel reads, reading at once:
    the parent's descriptors share their file offsets with every child."""
    import hashlib

    path = tmp_path / "fork.tif"
    write_pyramid(path, [gradients(2048, 2048)], tile=(64, 64), compression="zlib")
    image = quorvane.Image(str(path))
    regions = [(y, y + 700, x, x + 900) for y in range(0, 1400, 350) for x in range(0, 1100, 550)]
    want = [
        hashlib.sha256(image[y0:y1, x0:x1].tobytes()).hexdigest() for y0, y1, x0, x1 in regions
    ]  # the parent's workers and handles exist now
    CHILD_IMAGE[:] = [image]
    context = multiprocessing.get_context("fork")
    out = context.Queue()
    children = [context.Process(target=read_in_child, args=(regions, out)) for _ in range(6)]
    for child in children:
        child.start()
    outcomes = [out.get(timeout=120) for _ in children]
    for child in children:
        child.join(60)
        assert child.exitcode == 0
    for digests in outcomes:
        assert digests == want * 3
    assert hashlib.sha256(image[:700, :900].tobytes()).hexdigest() == want[0]
    CHILD_IMAGE.clear()


def run_python(code, timeout=120, **kwargs):
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        cwd=ROOT / "tests",
        **kwargs,
    )


@pytest.mark.parametrize(
    "read",
    [
        "image[:, :]",
        "image.read_patches([(0, 0)], image.shape[:2])[0]",
        "next(image.iter_patches([(0, 0)], image.shape[:2]))[0]",
    ],
)
def test_ctrl_c_stops_a_long_read(tmp_path, read):
    """One stored JPEG 2000 tile of noise behind all 144 tiles of a level:
    seconds of decoding on one core, for a small file. The child reads it
    whole on one core, and sends itself SIGINT once the read has run as long
    as a twelfth of it takes. Without the interruption the read would end
    first and KeyboardInterrupt follow."""
    tile = np.random.default_rng(0).integers(0, 256, (512, 512), dtype=np.uint8)
    stream = imagecodecs.jpeg2k_encode(tile, level=0, codecformat="j2k")
    across = 12
    ifd = tiffbytes.tiled(512 * across, 512 * across, 512, 512, [stream], compression=33005)
    ifd.offsets = [8] * across * across  # where write() puts the one tile
    ifd.counts = [len(stream)] * across * across
    path = tmp_path / "long.tif"
    path.write_bytes(tiffbytes.write([ifd]))
    child = subprocess.Popen(
        [
            sys.executable,
            "-c",
            textwrap.dedent(f"""
        import os, signal, sys, threading, time
        # Ctrl-C's KeyboardInterrupt even where SIGINT came ignored (a run
        # started in the background), which Python then leaves ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        os.sched_setaffinity(0, {{sorted(os.sched_getaffinity(0))[0]}})
        import quorvane
        image = quorvane.Image({str(path)!r})
        image[0:512, 0:512]  # the first read's own costs (NumPy, the decoder) paid
        start = time.monotonic()
        image[512:1024, :]  # one row of tiles, a twelfth of the read
        row = time.monotonic() - start
        print("reading", flush=True)
        threading.Timer(row, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.monotonic()
        try:
            pixels = {read}
            print("finished", pixels.shape, flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - start, row, flush=True)
            print("then", image[0:600, 0:600].shape, flush=True)
        """),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stdout.readline().strip() == "reading"
    out, err = child.communicate(timeout=120)
    assert child.returncode == 0, err
    lines = out.splitlines()
    # KeyboardInterrupt, not the pixels: the read stopped before its end
    assert lines[0].startswith("interrupted"), out
    assert lines[1] == "then (600, 600, 1)"


RSS_PROBE = """
    import numpy as np, quorvane
    def rss():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))
    image = quorvane.Image({path!r})
    image[0:1, 0:1]  # NumPy imported, the first handle warm
    before = rss()
    region = image[{y0}:{y1}, {x0}:{x1}]
    rise = rss() - before
    corner = region[:600, :900].copy()
    print(rise, region.shape, region.nbytes, region[-1, -1].tolist(),
          region[{y1} - {y0} - 7, {x1} - {x0} - 1000].tolist(), flush=True)
    np.save({out!r}, corner)
"""


@pytest.mark.parametrize(
    "y0, y1, x0, x1",
    [
        (40000, 90000, 0, 50000),  # wholly outside the level: 7 GiB of zeros
        (256, 30256, 100, 30100),  # mostly outside: 2.5 GiB, a corner covered
    ],
    ids=["outside", "mostly-outside"],
)
def test_zero_region_maps_no_pages(tmp_path, y0, y1, x0, x1):
    path = tmp_path / "small.tif"
    level = gradients(512, 768)
    write_pyramid(path, [level], tile=(TILE, TILE), compression="zlib")
    out = tmp_path / "corner.npy"
    done = run_python(RSS_PROBE.format(path=str(path), y0=y0, y1=y1, x0=x0, x1=x1, out=str(out)))
    assert done.returncode == 0, done.stderr
    rise, *_ = done.stdout.split()
    shape = (y1 - y0, x1 - x0, 3)
    assert f"{shape}" in done.stdout
    assert done.stdout.rstrip().endswith("[0, 0, 0] [0, 0, 0]")
    nbytes = shape[0] * shape[1] * 3
    # the covered cells and page rounding, nowhere near the result's size;
    # a sanitizer's allocator writes every byte it hands out
    if "san" not in os.environ.get("LD_PRELOAD", ""):
        assert int(rise) < 64 * 2**20 < nbytes // 16
    corner = np.load(out)
    want = np.zeros_like(corner)
    covered = level[y0 : y0 + 600, x0 : x0 + 900]
    want[: covered.shape[0], : covered.shape[1]] = covered
    np.testing.assert_array_equal(corner, want)


THREADS_PROBE = """
import os, sys
import quorvane
image = quorvane.Image(sys.argv[1])
before = len(os.listdir("/proc/self/task"))
for _ in range(2):
    try:
        image[:, :]
        image.read_patches([(0, 0), (300, 300)], (200, 200))
    except RuntimeError as e:
        print("refused", e)
print(len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.parametrize(
    "value, workers",
    [("0", 0), ("1", 0), (" 3 ", 2), ("", None), ("two", None), ("-1", None), ("2.5", None)],
)
def test_quorvane_threads_caps_the_workers(tmp_path, value, workers):
    path = write_pyramid(tmp_path / "wide.tif", [gradients(1024, 1024)], compression="zlib")
    if os.cpu_count() < 4 and workers:
        workers = min(workers, os.cpu_count() - 1)
    done = subprocess.run(
        [sys.executable, "-c", THREADS_PROBE, str(path)],
        env=dict(os.environ, QUORVANE_THREADS=value),
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    lines = done.stdout.splitlines()
    if workers is None:  # every read fails alike
        message = f'refused Invalid QUORVANE_THREADS: "{value}" (expected a whole number'
        assert [line[: len(message)] for line in lines[:2]] == [message] * 2
    else:
        assert int(lines[-1]) <= workers, done.stdout
        assert not any(line.startswith("refused") for line in lines)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs 3 CPUs")
def test_the_pool_counts_the_cpus_the_process_may_run_on(tmp_path):
    """Under an affinity mask of 2 CPUs (taskset's), reads start one worker."""
    path = write_pyramid(tmp_path / "wide.tif", [gradients(1024, 1024)], compression="zlib")
    pin = "import os; os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])\n"
    env = {k: v for k, v in os.environ.items() if k != "QUORVANE_THREADS"}
    done = subprocess.run(
        [sys.executable, "-c", pin + THREADS_PROBE, str(path)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    assert int(done.stdout.splitlines()[-1]) == 1, done.stdout
