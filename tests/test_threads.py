"""Reads of one image from many threads at once: equal to the serial read,
byte for byte; handles closed with the image; a file replaced, rewritten or
truncated while it is open refused, never mixing into the pixels; a removed
one read on through the descriptor the image holds."""

import concurrent.futures
import gc
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from conftest import fd_count, gradients, write_pyramid

quorvane = pytest.importorskip("quorvane")
tifffile = pytest.importorskip("tifffile")
pytest.importorskip("imagecodecs")

THREADS = 32  # more than the pool can hold on most machines: reads also wait
TILE = 256


def write_slide(path, sizes, compression, photometric, seed=1):
    """A tiled pyramid of `sizes`, one directory per level, written by tifffile."""
    extra = {"subsampling": (2, 2)} if photometric == "ycbcr" else {}
    levels = [gradients(rows, cols, seed=seed + level) for level, (rows, cols) in enumerate(sizes)]
    write_pyramid(
        path, levels, tile=(TILE, TILE), compression=compression, photometric=photometric, **extra
    )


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
        picks = (
            [i % len(REGIONS)] * 3
            if pattern == "same"
            else [(i + k) % len(REGIONS) for k in range(len(REGIONS))]
        )
        return [(k, read(image, REGIONS[k])) for k in picks]  # noqa: F821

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


def test_removed_file_reads_on_with_the_handles_it_has(tmp_path):
    path = tmp_path / "removed.tif"
    write_slide(path, SIZES, "zlib", "rgb")
    image = quorvane.Image(str(path))
    whole = REGIONS[3]
    serial = read(image, whole)
    os.remove(path)  # the open descriptor still reaches the unchanged file

    for _ in range(5):
        for outcome in burst(lambda i: read(image, whole), count=16):
            assert not isinstance(outcome, Exception), outcome
            assert outcome.tobytes() == serial.tobytes()
    with pytest.raises(RuntimeError, match="^Failed to open: "):
        quorvane.Image(str(path))


@pytest.mark.parametrize(
    "replacement",
    [
        SIZES,  # the same layout, other pixels
        [(2048, 1536), (512, 384), (128, 96)],  # as many levels, other sizes
        [(1536, 2048), (768, 1024)],  # fewer levels
        [(1536, 2048), (384, 512), (96, 128), (24, 32)],  # more levels
    ],
    ids=["same-layout", "other-sizes", "fewer-levels", "more-levels"],
)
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
            assert str(outcome) == f"The file has changed since it was opened: {path}"
        else:
            assert outcome.tobytes() == serial.tobytes()
    assert read(image, whole).tobytes() == serial.tobytes()


def rewrite_in_place(path, source):
    """Writes the bytes of `source` over `path`, keeping its inode."""
    data = source.read_bytes()
    with open(path, "r+b") as f:
        f.write(data)
        f.truncate(len(data))


# How the open file is changed while 32 threads read it, and the files it
# is changed into: (sizes, compression) of the other file, or None.
MUTATIONS = {
    "renamed-over": (SIZES, "jpeg"),  # the same layout: only its identity differs
    "rewritten": ([(2048, 1536), (512, 384)], "jpeg"),  # the same inode, another layout
    "truncated": None,
    "deleted": None,
}

WINDOWS = [(y, x) for y in range(0, 1536 - 512 + 1, 256) for x in range(0, 2048 - 512 + 1, 256)]


@pytest.mark.parametrize("mutation", list(MUTATIONS))
def test_changed_file_never_mixes_into_reads(tmp_path, mutation):
    path = tmp_path / "slide.tif"
    write_slide(path, SIZES, "jpeg", "rgb")
    other = tmp_path / "other.tif"
    if MUTATIONS[mutation]:
        sizes, compression = MUTATIONS[mutation]
        write_slide(other, sizes, compression, "rgb", seed=7)
        with tifffile.TiffFile(other) as tif:
            new_level = tif.pages[0].asarray()
    image = quorvane.Image(str(path))
    old = [image[y : y + 512, x : x + 512] for y, x in WINDOWS]
    changed = f"The file has changed since it was opened: {path}"

    def kind(k, got):
        if got.shape == old[k].shape and got.tobytes() == old[k].tobytes():
            return "old"
        y, x = WINDOWS[k]
        if MUTATIONS[mutation] and got.shape == old[k].shape:
            want = new_level[y : y + 512, x : x + 512]
            if (
                want.shape == got[..., :3].shape
                and np.abs(got[..., :3].astype(int) - want).max() <= 2
            ):
                return "new"
        return "neither"

    mutated = threading.Event()
    stop = threading.Event()
    counts = {}  # (began after the change, kind) -> reads
    errors = set()  # messages other than the refusal
    started_after = [0]
    lock = threading.Lock()

    def work(i):
        rng = np.random.default_rng(i)
        if i >= 4:  # few handles before the change, so that more are opened after it
            mutated.wait()
        while not stop.is_set():
            after = mutated.is_set()
            k = int(rng.integers(len(WINDOWS)))
            y, x = WINDOWS[k]
            try:
                outcome = kind(k, image[y : y + 512, x : x + 512])
            except RuntimeError as error:
                outcome = "refused" if str(error) == changed else "error"
                if outcome == "error":
                    errors.add(str(error))
            with lock:
                counts[after, outcome] = counts.get((after, outcome), 0) + 1
                started_after[0] += after
                if started_after[0] >= 20 * THREADS:
                    stop.set()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    while sum(counts.values()) < 50:
        time.sleep(0.01)
    if mutation == "renamed-over":
        os.replace(other, path)
    elif mutation == "rewritten":
        rewrite_in_place(path, other)
    elif mutation == "truncated":
        os.truncate(path, path.stat().st_size // 2)
    else:
        os.remove(path)
    mutated.set()
    for thread in threads:
        thread.join()
    print(
        f"\n{mutation}:",
        {
            ("after" if after else "before", outcome): n
            for (after, outcome), n in sorted(counts.items())
        },
        sorted(errors)[:3],
        file=sys.stderr,
    )

    assert not errors
    outcomes = {outcome for _, outcome in counts}
    assert outcomes <= {"old", "refused"}, counts
    assert counts.get((False, "old"), 0) > 0
    if mutation in ("rewritten", "truncated"):
        # every read that began after the change refused it
        assert {outcome for after, outcome in counts if after} == {"refused"}, counts
    if mutation == "deleted":
        # the open descriptors still reach the unchanged, unlinked file
        assert outcomes == {"old"}, counts


def test_handles_share_one_descriptor(tmp_path):
    """However many handles reads open and the pool closes again as they
    end (tests/cpp/test_handle_pool.cpp counts those), the image holds one
    descriptor on its file."""
    path = tmp_path / "slide.tif"
    write_slide(path, SIZES, "zlib", "rgb")
    image = quorvane.Image(str(path))
    whole = REGIONS[3]
    serial = read(image, whole)
    for outcome in burst(lambda i: read(image, whole), count=16):
        assert outcome.tobytes() == serial.tobytes()
    assert fd_count(path) == 1
    # reads one at a time, over a few windows (the pool's are 0.1 s long)
    deadline, reads = time.monotonic() + 0.5, 0
    while time.monotonic() < deadline or reads < 200:
        read(image, REGIONS[0])
        reads += 1
    assert fd_count(path) == 1
    assert read(image, whole).tobytes() == serial.tobytes()


# Reads from many threads with the process out of descriptors but for `spare`
# more: they read on, since the handles they open share the image's one
# descriptor.
AT_DESCRIPTOR_LIMIT = r"""
import concurrent.futures, concurrent.futures.thread, json, os, resource, sys
import quorvane

path, spare = sys.argv[1], int(sys.argv[2])
regions = [(y, x) for y in range(0, 1536, 512) for x in range(0, 2048, 512)]
# Read through another image, which goes with its handles: reads of this one
# would leave it handles for the tiles they decode in parallel.
reference = quorvane.Image(path)
serial = [reference[y:y + 768, x:x + 768].tobytes() for y, x in regions]
del reference
image = quorvane.Image(path)

def open_descriptors():
    return [int(fd) for fd in os.listdir("/proc/self/fd")]

# Descriptors are taken lowest first: with the limit just past the highest
# open one plus `spare`, at most that many more can be opened.
open_now = open_descriptors()[:-1]  # without the one listdir used
limit = max(open_now) + 1 + spare
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
openable = limit - len(open_now)

def work(i):
    k = i % len(regions)
    y, x = regions[k]
    try:
        return "same" if image[y:y + 768, x:x + 768].tobytes() == serial[k] else "other"
    except Exception as error:
        return f"{type(error).__name__}: {error}"

with concurrent.futures.ThreadPoolExecutor(32) as pool:
    outcomes = list(pool.map(work, range(32 * 20)))
resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
target, handles = os.path.realpath(path), 0
for fd in os.listdir("/proc/self/fd"):
    try:
        handles += os.readlink(f"/proc/self/fd/{fd}") == target
    except OSError:  # the descriptor of the listing itself
        pass
print(json.dumps({"openable": openable, "handles": handles,
                  "outcomes": {o: outcomes.count(o) for o in set(outcomes)}}))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors in /proc")
@pytest.mark.parametrize("spare", [0, 2])
def test_reads_at_the_descriptor_limit_read_on(tmp_path, spare):
    path = tmp_path / "slide.tif"
    write_slide(path, SIZES, "zlib", "rgb")
    run = subprocess.run(
        [sys.executable, "-c", AT_DESCRIPTOR_LIMIT, str(path), str(spare)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    print(f"\nspare {spare}: {report}", file=sys.stderr)
    assert report["outcomes"] == {"same": 32 * 20}, report
    assert report["handles"] == 1
