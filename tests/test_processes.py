"""Images cross process boundaries by pickling: the receiving process opens
the same path afresh."""

import concurrent.futures
import copy
import multiprocessing
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest
import quorvane
from conftest import pattern, tifffile_level, write_pyramid

METHODS = ["fork", "spawn", "forkserver"]


@pytest.fixture(scope="module")
def slide(tmp_path_factory):
    level = pattern((192, 256, 3), seed=5)
    path = tmp_path_factory.mktemp("slides") / "slide.tif"
    return str(write_pyramid(path, [level, level[::2, ::2]], photometric="rgb"))


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_pickle_and_copies_reopen_the_path_as_given(slide, as_bytes):
    path = os.fsencode(slide) if as_bytes else slide
    image = quorvane.Image(path)
    for again in (pickle.loads(pickle.dumps(image)), copy.copy(image), copy.deepcopy(image)):
        assert type(again) is quorvane.Image and again is not image
        assert again.__reduce__()[1] == (path,)  # str stays str, bytes stay bytes
        np.testing.assert_array_equal(again[10:100:2, 20:200:2], image[10:100:2, 20:200:2])


class Tagged(quorvane.Image):
    pass


def test_subclasses_keep_their_type_and_attributes(slide):
    image = Tagged(slide)
    image.note = "kept"
    again = pickle.loads(pickle.dumps(image))
    assert type(again) is Tagged and again.note == "kept" and again.shape == image.shape


def test_a_vanished_file_fails_on_the_receiving_side(slide, tmp_path):
    moved = tmp_path / "moved.tif"
    moved.write_bytes(pathlib.Path(slide).read_bytes())
    data = pickle.dumps(quorvane.Image(str(moved)))
    moved.unlink()
    with pytest.raises(RuntimeError, match=f"^Failed to open: {moved}$"):
        pickle.loads(data)


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
def test_a_relative_path_pickles_as_the_file_it_opened(slide, tmp_path, monkeypatch, as_bytes):
    # Another file of the same name, of another dtype and shape, where the
    # copies are made.
    write_pyramid(tmp_path / "slide.tif", [pattern((40, 30), dtype=np.uint16)])
    folder = pathlib.Path(slide).parent
    monkeypatch.chdir(folder)
    image = quorvane.Image(b"slide.tif" if as_bytes else "slide.tif")
    monkeypatch.chdir(tmp_path)
    absolute = os.path.join(str(folder), "slide.tif")
    assert image.__reduce__()[1] == (os.fsencode(absolute) if as_bytes else absolute,)
    expected = tifffile_level(slide)
    data = pickle.dumps(image)
    for again in (pickle.loads(data), copy.copy(image), copy.deepcopy(image)):
        np.testing.assert_array_equal(again[:, :], expected)
    # A worker started in another working directory.
    code = (
        "import pickle, sys; image = pickle.load(sys.stdin.buffer); print(image.shape, image.dtype)"
    )
    shown = subprocess.run(
        [sys.executable, "-c", code], cwd=tmp_path, input=data, capture_output=True, check=True
    )
    assert shown.stdout.decode().split() == ["(192,", "256,", "3)", "uint8"]


def replace_with_another(path):
    other = path.with_name("other.tif")
    write_pyramid(other, [pattern((40, 30), dtype=np.uint16)])
    os.replace(other, path)


def touch(path):
    status = path.stat()
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns + 10**9))


@pytest.mark.parametrize("change", [replace_with_another, touch], ids=["replaced", "touched"])
def test_a_file_changed_since_the_image_opened_it_is_refused_on_unpickling(slide, tmp_path, change):
    path = tmp_path / "slide.tif"
    shutil.copy(slide, path)
    image = quorvane.Image(str(path))
    data = pickle.dumps(image)
    change(path)
    refused = f"^{re.escape(f'The file has changed since it was opened: {path}')}$"
    for make in (
        lambda: pickle.loads(data),
        lambda: copy.deepcopy(image),
        lambda: copy.copy(image),
    ):
        with pytest.raises(RuntimeError, match=refused):
            make()


class Earlier:
    """Pickles as images did before the file's state was kept."""

    def __init__(self, kind, path, state):
        self.reduced = (kind, (path,), state)

    def __reduce__(self):
        return self.reduced


def test_pickles_without_the_files_state_still_load(slide):
    plain = pickle.loads(pickle.dumps(Earlier(quorvane.Image, slide, None)))
    tagged = pickle.loads(pickle.dumps(Earlier(Tagged, slide, {"note": "kept"})))
    assert type(plain) is quorvane.Image and type(tagged) is Tagged and tagged.note == "kept"
    np.testing.assert_array_equal(tagged[5:50, 7:90], tifffile_level(slide)[5:50, 7:90])


def region(image, y, x):
    return image[y : y + 32, x : x + 48]


def level_sum(view):
    return int(view[::2, ::3].sum())


@pytest.mark.parametrize("method", METHODS)
def test_process_pools(slide, method):
    image = quorvane.Image(slide)
    image[0:1, 0:1]  # the parent has read before the children start
    context = multiprocessing.get_context(method)
    origins = [(0, 0), (100, 150), (160, 208)]
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=context) as pool:
        got = list(pool.map(region, [image] * 3, *zip(*origins)))
    with context.Pool(2) as pool:
        sums = pool.map(level_sum, image.levels)
    for (y, x), patch in zip(origins, got):
        np.testing.assert_array_equal(patch, region(image, y, x))
    assert sums == [level_sum(view) for view in image.levels]


class Patches:
    """A Dataset that opens its slide in __init__, as users write it."""

    def __init__(self, path, size=32):
        self.image = quorvane.Image(path)
        self.size = size
        rows, cols, _ = self.image.shape
        self.origins = [(y, x) for y in range(0, rows, 64) for x in range(0, cols, 64)]

    def __len__(self):
        return len(self.origins)

    def __getitem__(self, i):
        y, x = self.origins[i]
        return self.image[y : y + self.size, x : x + self.size]


@pytest.mark.parametrize("method", METHODS)
def test_torch_dataloader_workers(slide, method):
    torch = pytest.importorskip("torch", reason="torch is not installed")
    dataset = Patches(slide)
    loader = torch.utils.data.DataLoader(
        dataset, batch_size=4, num_workers=2, multiprocessing_context=method
    )
    batches = [batch.numpy() for batch in loader]
    expected = np.stack([dataset[i] for i in range(len(dataset))])
    np.testing.assert_array_equal(np.concatenate(batches), expected)


# dask moves its diagnostics server to another port when another cluster on
# the machine has the default one, and says so with a warning.
@pytest.mark.filterwarnings("ignore:Port .* is already in use")
def test_dask_distributed_tasks_take_images(slide):
    distributed = pytest.importorskip("dask.distributed")
    da = pytest.importorskip("dask.array")
    image = quorvane.Image(slide)
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        patch = client.submit(region, image, 50, 60).result()
        level = client.compute(da.from_array(image.levels[1], chunks=(40, 50, 3))).result()
    np.testing.assert_array_equal(patch, region(image, 50, 60))
    np.testing.assert_array_equal(level, np.asarray(image.levels[1]))
