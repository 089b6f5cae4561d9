"""close() and the context manager: every later use fails cleanly, and reads
running in other threads finish before the file goes."""

import pickle
import threading

import numpy as np
import pytest
import quorvane
from conftest import fd_count, pattern, write_pyramid


@pytest.fixture
def slide(tmp_path):
    level = pattern((256, 320, 3))
    return str(write_pyramid(tmp_path / "s.tif", [level, level[::2, ::2]], photometric="rgb"))


USES = {
    "shape": lambda image: image.shape,
    "dtype": lambda image: image.dtype,
    "scales": lambda image: image.scales,
    "slicing": lambda image: image[0:8, 0:8],
    "levels": lambda image: image.levels,
    "properties": lambda image: image.properties,
    "associated": lambda image: image.associated,
    "read_region": lambda image: image.read_region((0, 0), 0, (4, 4)),
    "level_dimensions": lambda image: image.level_dimensions,
    "pickle": lambda image: pickle.dumps(image),
    "with": lambda image: image.__enter__(),
}


@pytest.mark.parametrize("use", list(USES))
def test_every_use_after_close_raises(slide, use):
    image = quorvane.Image(slide)
    view = image.levels[1]
    image.close()
    for call in (USES[use], lambda _: view[0:2, 0:2], lambda _: np.asarray(view)):
        with pytest.raises(quorvane.Image.ClosedError, match="^I/O operation on a closed image: "):
            call(image)
    # Caught as a closed file's error and as the module's other refusals.
    assert issubclass(quorvane.Image.ClosedError, ValueError)
    assert issubclass(quorvane.Image.ClosedError, RuntimeError)


def test_close_releases_the_file_once(slide):
    image = quorvane.Image(slide)
    image[0:64, 0:64]
    assert fd_count(slide) >= 1 and not image.closed
    image.close()
    assert fd_count(slide) == 0 and image.closed
    image.close()  # a second close does nothing
    assert repr(image) == f"<quorvane.Image {slide!r} (closed)>"
    view = quorvane.Image(slide).levels[0]
    view.image.close()
    assert repr(view) == f"<quorvane.Image.Level 0 of {slide!r} (closed)>"


def test_with_closes_on_exit_and_on_errors(slide):
    with quorvane.Image(slide) as image:
        assert image[0:4, 0:4].shape == (4, 4, 3)
    assert image.closed and fd_count(slide) == 0
    with pytest.raises(KeyError), quorvane.Image(slide) as image:
        raise KeyError("inside")
    assert image.closed


def test_closed_error_pickles_as_raised_in_a_worker(slide):
    image = quorvane.Image(slide)
    image.close()
    with pytest.raises(quorvane.Image.ClosedError) as caught:
        image.shape
    again = pickle.loads(pickle.dumps(caught.value))
    assert type(again) is quorvane.Image.ClosedError and str(again) == str(caught.value)


def test_close_while_threads_read(slide):
    """Readers see whole, correct regions or ClosedError; the file closes when
    the last read ends."""
    image = quorvane.Image(slide)
    expected = image[0:200, 0:300]
    reading = threading.Barrier(5)
    outcomes = []

    def read():
        ok = closed = 0
        while True:
            try:
                region = image[0:200, 0:300]
                view = image.levels[1][::3, ::2]
            except quorvane.Image.ClosedError:
                closed += 1
                break
            assert np.array_equal(region, expected) and view.shape == (43, 80, 3)
            ok += 1
            if ok == 1:
                reading.wait()
        outcomes.append((ok, closed))

    threads = [threading.Thread(target=read) for _ in range(4)]
    for thread in threads:
        thread.start()
    reading.wait()  # every reader has read once and goes on
    image.close()
    for thread in threads:
        thread.join()
    assert len(outcomes) == 4 and all(closed == 1 for _, closed in outcomes)
    assert fd_count(slide) == 0
