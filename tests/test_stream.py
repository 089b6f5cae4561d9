"""iter_patches: batches of read_patches read ahead on the worker pool."""

import gc
import multiprocessing
import os
import subprocess
import sys

import numpy as np
import pytest
import quorvane
import tifffile
from conftest import threads_after_fork, tifffile_level
from test_patches import COLS, LAYOUTS, ROWS

SIZE = (40, 56)


@pytest.fixture(scope="module")
def slides(tmp_path_factory):
    folder = tmp_path_factory.mktemp("stream")
    return {name: LAYOUTS[name](folder / f"{name}.tif") for name in LAYOUTS}


def origins(count, seed=0, rows=ROWS, cols=COLS):
    rng = np.random.default_rng(seed)
    return np.stack([rng.integers(0, rows - 8, count), rng.integers(0, cols - 8, count)], 1)


def producers():
    """The iterators' producer threads running in this process."""
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().strip() == "quorvane-batch"
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return count


def damaged(path, tiles):
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        offsets, counts = page.dataoffsets, page.databytecounts
    with open(path, "r+b") as f:
        for tile in tiles:
            f.seek(offsets[tile] + counts[tile] // 2)
            f.write(b"\xff" * 16)
    return path


# Every batch is read_patches of its slice of origins, to the byte, for
# several batch sizes (the last batch shorter) and prefetch depths.
@pytest.mark.parametrize("layout", ["jpeg-rgb", "jpeg-ycbcr-420", "jpeg2000", "deflate", "uint16"])
@pytest.mark.parametrize("batch_size, prefetch", [(7, 2), (64, 0), (1, 5)])
def test_batches_are_read_patches_of_their_slices(slides, layout, batch_size, prefetch):
    image = quorvane.Image(str(slides[layout]))
    where = origins(50, seed=batch_size)
    batches = list(image.iter_patches(where, SIZE, batch_size=batch_size, prefetch=prefetch))
    assert [len(b) for b in batches] == [min(batch_size, 50 - i) for i in range(0, 50, batch_size)]
    for i, batch in enumerate(batches):
        want = image.read_patches(where[i * batch_size : (i + 1) * batch_size], SIZE)
        assert batch.dtype == want.dtype and batch.flags.c_contiguous
        np.testing.assert_array_equal(batch, want)


def test_batches_match_an_independent_decode_on_every_level(slides):
    path = slides["deflate"]
    image = quorvane.Image(str(path))
    for page, view in enumerate(image.levels):
        rows, cols = view.shape[:2]
        where = origins(20, seed=page, rows=rows, cols=cols)
        decoded = np.pad(tifffile_level(path, page), ((0, 64), (0, 64), (0, 0)))
        got = np.concatenate(list(view.iter_patches(where, (16, 24), batch_size=6)))
        for patch, (y, x) in zip(got, where):
            want = decoded[y : y + 16, x : x + 24]
            inside = np.zeros_like(want, bool)
            inside[: rows - y, : cols - x] = True
            np.testing.assert_array_equal(patch[inside], want[inside])
    # step: the level it picks, origins in full-resolution pixels
    where = origins(9)
    got = np.concatenate(list(image.iter_patches(where, (8, 8), step=4, batch_size=4)))
    np.testing.assert_array_equal(got, image.read_patches(where, (8, 8), step=4))


def test_channels_are_written_contiguously(slides):
    image = quorvane.Image(str(slides["jpeg-ycbcr-420"]))
    assert image.shape[2] == 4
    where = np.concatenate([origins(30), [(0, 0), (64, 128), (ROWS - 20, COLS - 20)]])
    full = image.read_patches(where, (64, 64))
    rgb = image.read_patches(where, (64, 64), channels=3)
    assert rgb.shape == (33, 64, 64, 3) and rgb.flags.c_contiguous
    np.testing.assert_array_equal(rgb, full[..., :3])
    out = np.full((33, 64, 64, 3), 7, np.uint8)
    assert image.read_patches(where, (64, 64), channels=3, out=out) is out
    np.testing.assert_array_equal(out, rgb)
    streamed = np.concatenate(list(image.iter_patches(where, (64, 64), channels=3)))
    np.testing.assert_array_equal(streamed, rgb)
    grey = quorvane.Image(str(slides["uint16"])).read_patches(where, (8, 8), channels=1)
    assert grey.shape == (33, 8, 8, 1)
    for bad in (0, 5):
        with pytest.raises(
            ValueError, match=f"channels must be from 1 to the image's 4, not {bad}"
        ):
            image.read_patches(where, (8, 8), channels=bad)


def test_a_generator_is_read_lazily(slides):
    image = quorvane.Image(str(slides["jpeg-rgb"]))
    where = origins(40)
    pulled = []

    def sampler():
        for pair in where:
            pulled.append(1)
            yield (int(pair[0]), int(pair[1]))

    batches = image.iter_patches(sampler(), SIZE, batch_size=5, prefetch=2)
    assert len(pulled) <= 2 * 5  # prefetch batches ahead, before the first is asked for
    got = [next(batches)]
    assert len(pulled) == 3 * 5
    got += list(batches)
    np.testing.assert_array_equal(np.concatenate(got), image.read_patches(where, SIZE))
    assert list(image.iter_patches(iter([]), SIZE)) == []
    assert list(image.iter_patches([], SIZE)) == []


def outside_origins():
    where = origins(12).tolist()
    where[9] = [5, COLS + 3]  # wholly outside: (x, y) passed as (y, x), say
    return where


def negative_origins():
    where = origins(12).tolist()
    where[9] = [5, -1]
    return where


def failing_generator():
    yield from origins(9).tolist()
    raise KeyError("the sampler failed")


# Each failure is raised at its batch (the third of four), the batches
# before it whole, with the message read_patches raises; then the iterator
# reads nothing more.
@pytest.mark.parametrize(
    "make, error, message",
    [
        (
            outside_origins,
            ValueError,
            r"patch 9 at \(y, x\) = \(5, 423\) lies wholly outside its level, of 300 rows and "
            r"420 columns; origins are \(y, x\) pairs, the row first",
        ),
        (negative_origins, ValueError, r"origins must not be negative: patch 9 is at \(5, -1\)"),
        (lambda: iter(negative_origins()), ValueError, r"patch 9 is at \(5, -1\)"),
        (failing_generator, KeyError, "the sampler failed"),
        (lambda: iter([(0, 0)] * 8 + [(1, 2, 3)]), ValueError, r"shape \(N, 2\), not \(1, 3\)"),
    ],
    ids=["outside", "negative", "negative-lazy", "generator", "bad-pair"],
)
def test_failures_are_raised_at_their_batch(slides, make, error, message):
    image = quorvane.Image(str(slides["deflate"]))
    batches = image.iter_patches(make(), SIZE, batch_size=4, prefetch=3)
    assert len(next(batches)) == 4 and len(next(batches)) == 4
    with pytest.raises(error, match=message):
        next(batches)
    with pytest.raises(RuntimeError, match="failed or was interrupted before"):
        next(batches)
    if make is outside_origins:
        with pytest.raises(error, match=message):
            image.read_patches(make(), SIZE)


def test_ctrl_c_in_the_sampler_is_raised_at_once(slides):
    def sampler():
        yield from origins(9).tolist()
        raise KeyboardInterrupt

    image = quorvane.Image(str(slides["deflate"]))
    with pytest.raises(KeyboardInterrupt):
        batches = image.iter_patches(sampler(), SIZE, batch_size=4, prefetch=3)
        next(batches)
    assert image[:8, :8].shape == (8, 8, 3)


def test_a_failing_tile_is_raised_as_read_patches_raises_it(tmp_path):
    path = damaged(LAYOUTS["deflate"](tmp_path / "damaged.tif"), (3, 8))
    image = quorvane.Image(str(path))
    where = [(0, 0), (10, 10), (200, 300), (64, 64), (0, 192), (5, 5)]
    with pytest.raises(RuntimeError) as batched:
        image.read_patches(where[2:4], (16, 16))
    batches = image.iter_patches(where, (16, 16), batch_size=2)
    np.testing.assert_array_equal(next(batches), image.read_patches(where[:2], (16, 16)))
    with pytest.raises(RuntimeError) as streamed:
        next(batches)
    assert str(streamed.value) == str(batched.value)
    assert image[200:220, 300:320].shape == (20, 20, 3)  # the image reads on


def test_bad_arguments_are_refused_at_the_call(slides):
    image = quorvane.Image(str(slides["deflate"]))
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        image.iter_patches(origins(3), SIZE, batch_size=0)
    with pytest.raises(TypeError, match="origins must be integers, not float64"):
        image.iter_patches([[1.5, 2.0]], SIZE)
    with pytest.raises(ValueError, match="array is too big"):
        image.iter_patches(np.zeros((2**20, 2), np.int64), (2**22, 2**20))


# Leaving early stops the producer: its thread is gone once close(), the
# end of a with block, the iterator's collection or the image's close()
# returns, and the image reads on.
@pytest.mark.parametrize("leave", ["close", "with", "collect", "image"])
def test_leaving_early_stops_the_reads_in_flight(slides, leave):
    image = quorvane.Image(str(slides["jpeg2000"]))
    batches = image.iter_patches(origins(400), SIZE, batch_size=8, prefetch=4)
    assert producers() == 1
    if leave == "with":
        with batches:
            next(batches)
    else:
        next(batches)
        if leave == "close":
            batches.close()
        elif leave == "image":
            image.close()
            with pytest.raises(quorvane.Image.ClosedError):
                next(batches)
            del batches
        else:
            del batches
            gc.collect()
    assert producers() == 0
    if leave in ("close", "with"):
        with pytest.raises(StopIteration):
            next(batches)
    if leave != "image":
        assert image.read_patches([(0, 0)], SIZE).shape == (1, *SIZE, 3)


def test_breaking_out_of_a_loop_stops_it(slides):
    image = quorvane.Image(str(slides["jpeg-rgb"]))
    for i, _ in enumerate(image.iter_patches(origins(400), SIZE, batch_size=8)):
        if i == 2:
            break
    assert producers() == 0


def continue_in_child(batches, out):
    out.put([b.tobytes() for b in batches])


@threads_after_fork
@pytest.mark.skipif(sys.platform != "linux", reason="fork")
def test_a_forked_child_reads_the_rest_itself(slides):
    image = quorvane.Image(str(slides["jpeg-ycbcr-420"]))
    where = origins(60)
    want = [image.read_patches(where[i : i + 8], SIZE).tobytes() for i in range(0, 60, 8)]
    batches = image.iter_patches(where, SIZE, batch_size=8, prefetch=3)
    assert next(batches).tobytes() == want[0]
    context = multiprocessing.get_context("fork")
    out = context.Queue()
    child = context.Process(target=continue_in_child, args=(batches, out))
    child.start()
    got = out.get(timeout=120)
    child.join(60)
    assert child.exitcode == 0
    assert got == want[1:]
    assert [b.tobytes() for b in batches] == want[1:]  # the parent's own go on


def test_a_process_exits_with_an_iterator_in_flight(slides):
    """A module global still iterating when the interpreter exits."""
    code = (
        "import sys, quorvane\n"
        "image = quorvane.Image(sys.argv[1])\n"
        "batches = image.iter_patches([(0, 0)] * 640, (64, 64), batch_size=8)\n"
        "next(batches)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code, str(slides["jpeg2000"])], capture_output=True, timeout=60
    )
    assert done.returncode == 0, done.stderr
