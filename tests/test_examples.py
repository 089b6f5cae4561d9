"""The programs in examples/ run, on small slides written here, and give the
pixels that tifffile decodes on its own."""

import ast
import doctest
import functools
import multiprocessing
import pathlib
import pickle
import re
import subprocess
import sys
import types

import numpy as np
import pytest
import quorvane
import tifffile

ROOT = pathlib.Path(__file__).resolve().parents[1]
EXAMPLES = ROOT / "examples"
sys.path.insert(0, str(EXAMPLES))

import dask_patches  # noqa: E402
import demo  # noqa: E402
import patch_grid  # noqa: E402
import patch_stream  # noqa: E402
import torch_dataset  # noqa: E402

# Full-resolution (rows, columns) of the slides; each has levels of scale 1, 2, 4.
SIZES = [(384, 512), (400, 520), (256, 320)]


def write_slide(path, rows, cols, seed):
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 256, (rows, cols, 3), dtype=np.uint8)
    with tifffile.TiffWriter(path) as tif:
        for i in range(3):
            tif.write(
                level,
                tile=(64, 64),
                photometric="rgb",
                compression="jpeg",
                compressionargs={"level": 90, "outcolorspace": "rgb"},
                subsampling=(1, 1),
                subfiletype=1 if i else 0,
                metadata=None,
            )
            level = level[::2, ::2]
    return path


@pytest.fixture(scope="module")
def slides(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slides")
    return [
        write_slide(folder / f"slide{i}.tif", rows, cols, seed=i)
        for i, (rows, cols) in enumerate(SIZES)
    ]


def expected_patches(path, level, size, stride=None):
    """Whole patches of one level cut from tifffile's own decode of it."""
    pixels = tifffile.imread(path, key=level)
    scale = 2**level
    with tifffile.TiffFile(path) as tif:
        rows, cols = tif.pages[0].shape[:2]
    rows, cols = rows // scale, cols // scale
    stride = stride or size
    return np.stack(
        [
            pixels[y : y + size, x : x + size]
            for y in range(0, rows - size + 1, stride)
            for x in range(0, cols - size + 1, stride)
        ]
    )


@pytest.mark.parametrize(
    "level, size, stride, threads",
    [
        (0, 64, None, 1),
        (0, 100, 60, 4),  # overlapping patches that straddle tiles
        (1, 64, None, 2),
        (2, 32, 16, 1),
    ],
)
def test_patch_grid(slides, level, size, stride, threads):
    for path in slides:
        patches, origins = patch_grid.extract_grid(path, level, size, stride, threads)
        expected = expected_patches(path, level, size, stride)
        np.testing.assert_array_equal(patches, expected)
        assert len(origins) == len(expected)
        assert all(y % 2**level == 0 and x % 2**level == 0 for y, x in origins)


def test_patch_grid_command(slides, tmp_path):
    out = tmp_path / "patches.npy"
    run = subprocess.run(
        [
            sys.executable,
            str(EXAMPLES / "patch_grid.py"),
            str(slides[1]),
            "--level",
            "1",
            "--size",
            "64",
            "--out",
            str(out),
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    expected = expected_patches(slides[1], 1, 64)
    assert run.stdout.startswith(f"{len(expected)} patches (64, 64, 3) uint8 from level 1")
    np.testing.assert_array_equal(np.load(out), expected)


def test_torch_dataset_in_process(slides):
    dataset = torch_dataset.SlidePatches(slides, size=48, level=1)
    expected = np.concatenate([expected_patches(path, 1, 48) for path in slides])
    assert len(dataset) == len(expected)
    np.testing.assert_array_equal(np.stack([dataset[i] for i in range(len(dataset))]), expected)
    # Used once, the dataset still pickles: its images stay behind.
    assert pickle.loads(pickle.dumps(dataset))._images == {}


# A worker process receives the dataset as DataLoader hands it over: as a
# start argument, inherited under fork (with the images the parent opened)
# and pickled under spawn.
worker_dataset = None


def start_worker(dataset):
    global worker_dataset
    worker_dataset = dataset


def worker_item(index):
    return worker_dataset[index]


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_torch_dataset_in_worker_processes(slides, method):
    dataset = torch_dataset.SlidePatches(
        slides, size=64, level=0, transform=functools.partial(np.mean, axis=(0, 1))
    )
    dataset[0]  # the parent opens a slide before the workers start
    context = multiprocessing.get_context(method)
    with context.Pool(2, initializer=start_worker, initargs=(dataset,)) as pool:
        means = pool.map(worker_item, range(len(dataset)), chunksize=4)
    expected = np.concatenate([expected_patches(path, 0, 64) for path in slides])
    np.testing.assert_array_equal(np.stack(means), expected.mean(axis=(1, 2)))


# What a BatchSampler hands the batch dataset: lists of indices, in order
# (each slide's patches side by side, batches across two slides) or shuffled.
def sampler_batches(count, size, shuffled, seed=0):
    order = np.random.default_rng(seed).permutation(count) if shuffled else np.arange(count)
    return [order[i : i + size].tolist() for i in range(0, count, size)]


@pytest.fixture(scope="module")
def mixed_slides(slides, tmp_path_factory):
    """RGB, YCbCr (read as RGBA) and grey slides in one list, and their
    level-0 patches of 64 as tifffile decodes them (grey repeated to RGB)."""
    folder = tmp_path_factory.mktemp("mixed")
    ycbcr = write_ycbcr_slide(folder / "ycbcr.tif", 256, 320, seed=7)
    grey = folder / "grey.tif"
    with tifffile.TiffWriter(grey) as tif:
        tif.write(
            np.arange(130 * 200, dtype=np.uint8).reshape(130, 200), tile=(64, 64), metadata=None
        )
    paths = [slides[0], ycbcr, grey, slides[2]]
    expected = np.concatenate(
        [
            expected_patches(slides[0], 0, 64),
            expected_patches(ycbcr, 0, 64),
            np.repeat(expected_patches(grey, 0, 64)[..., None], 3, axis=3),
            expected_patches(slides[2], 0, 64),
        ]
    )
    return paths, expected


@pytest.mark.parametrize(
    "which, level, size, batch, shuffled",
    [
        ("rgb", 0, 64, 7, False),  # read straight into the batch, runs across slides
        ("rgb", 0, 64, 5, True),
        ("rgb", 1, 48, 4, False),
        ("rgb", 2, 32, 3, True),
        ("rgb", 0, 64, 1000, False),  # the whole dataset in one batch
        ("mixed", 0, 64, 6, False),
        ("mixed", 0, 64, 9, True),
        ("mixed", 0, 64, 1, True),
    ],
)
def test_torch_batches_equal_the_patches_one_by_one(
    slides, mixed_slides, which, level, size, batch, shuffled
):
    if which == "rgb":
        paths = slides
        expected = np.concatenate([expected_patches(path, level, size) for path in slides])
    else:
        paths, expected = mixed_slides
    single = torch_dataset.SlidePatches(paths, size=size, level=level)
    dataset = torch_dataset.SlidePatchBatches(paths, size=size, level=level)
    assert len(dataset) == len(single) == len(expected)
    for indices in sampler_batches(len(dataset), batch, shuffled):
        got = dataset[indices]
        assert got.shape == (len(indices), size, size, 3) and got.dtype == np.uint8
        np.testing.assert_array_equal(got, expected[indices])
        np.testing.assert_array_equal(got, np.stack([single[i] for i in indices]))


def test_torch_batches_in_worker_processes(slides):
    dataset = torch_dataset.SlidePatchBatches(
        slides, size=64, level=0, transform=functools.partial(np.mean, axis=(1, 2))
    )
    batches = sampler_batches(len(dataset), 6, shuffled=True)
    dataset[batches[0]]  # the parent opens slides before the workers fork
    with multiprocessing.get_context("fork").Pool(
        2, initializer=start_worker, initargs=(dataset,)
    ) as pool:
        means = pool.map(worker_item, batches)
    expected = np.concatenate([expected_patches(path, 0, 64) for path in slides])
    for indices, got in zip(batches, means):
        np.testing.assert_array_equal(got, expected[indices].mean(axis=(1, 2)))


@pytest.mark.parametrize("workers", [0, 2])
def test_torch_batches_through_a_dataloader(mixed_slides, workers):
    data = pytest.importorskip("torch.utils.data")
    paths, expected = mixed_slides
    dataset = torch_dataset.SlidePatchBatches(paths, size=64, level=0)
    sampler = data.BatchSampler(data.SequentialSampler(dataset), batch_size=5, drop_last=False)
    loader = data.DataLoader(dataset, sampler=sampler, batch_size=None, num_workers=workers)
    got = [batch.numpy() for batch in loader]
    assert [len(b) for b in got] == [len(i) for i in sampler]
    np.testing.assert_array_equal(np.concatenate(got), expected)


def stream_expected(dataset, paths):
    """The stream's patches cut from tifffile's own decode, slide by slide
    (grey repeated to RGB), at the origins its samplers draw."""
    want = []
    for number, path in enumerate(paths):
        pixels = tifffile.imread(path, key=dataset.level)
        if pixels.ndim == 2:
            pixels = np.repeat(pixels[..., None], 3, axis=2)
        with quorvane.Image(str(path)) as image:
            scale = image.scales[dataset.level]
            origins = list(dataset.origins(number, image))
        size = dataset.size
        want += [
            pixels[y // scale : y // scale + size, x // scale : x // scale + size, :3]
            for y, x in origins
        ]
    return np.stack(want)


@pytest.mark.parametrize("level, size, batch", [(0, 64, 5), (1, 48, 16)])
def test_patch_stream_in_process(mixed_slides, level, size, batch):
    paths = mixed_slides[0] if level == 0 else mixed_slides[0][:2]
    dataset = patch_stream.SlidePatchStream(paths, size, level, batch, patches_per_slide=12)
    got = [np.asarray(b) for b in dataset]
    assert [len(b) for b in got] == [min(batch, 12 - i) for i in range(0, 12, batch)] * len(paths)
    assert all(b.flags.c_contiguous and b.shape[1:] == (size, size, 3) for b in got)
    np.testing.assert_array_equal(np.concatenate(got), stream_expected(dataset, paths))


def test_patch_stream_through_a_dataloader(mixed_slides):
    data = pytest.importorskip("torch.utils.data")
    paths = mixed_slides[0]
    dataset = patch_stream.SlidePatchStream(paths, 64, 0, 5, patches_per_slide=10)
    loader = data.DataLoader(dataset, batch_size=None, num_workers=2)
    got = sorted(bytes(b.numpy()) for b in loader)
    want = stream_expected(dataset, paths)
    assert got == sorted(want[i : i + 5].tobytes() for i in range(0, len(want), 5))


def test_patch_stream_command(slides, capsys):
    patch_stream.main([str(slides[0]), "--size", "64", "--patches", "20", "--batch", "8"])
    assert capsys.readouterr().out.startswith("20 patches of 64 x 64 in ")


def test_demo(tmp_path):
    demo.main([str(tmp_path / "demo"), "--docs-images", str(tmp_path / "docs")])
    level = np.asarray(demo.Picture.open(tmp_path / "demo" / "level.png"))
    np.testing.assert_array_equal(level, tifffile.imread(tmp_path / "demo" / "sample.tif", key=2))
    for name in ("level.png", "region.png"):
        assert (tmp_path / "docs" / name).stat().st_size < 300_000


# dask moves its diagnostics server to another port when another cluster on
# the machine has the default one, and says so with a warning.
@pytest.mark.filterwarnings("ignore:Port .* is already in use")
def test_dask_patches_on_worker_processes(slides, tmp_path):
    distributed = pytest.importorskip("dask.distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        results = dask_patches.extract(client, slides, level=1, size=32, chunk=16)
        out = tmp_path / "patches.npz"
        dask_patches.main(
            [
                *map(str, slides),
                "--level",
                "2",
                "--size",
                "16",
                "--scheduler",
                cluster.scheduler_address,
                "--out",
                str(out),
            ]
        )
    for path in slides:
        np.testing.assert_array_equal(results[str(path)], expected_patches(path, 1, 32))
    with np.load(out) as saved:
        for i, path in enumerate(slides):
            np.testing.assert_array_equal(saved[f"arr_{i}"], expected_patches(path, 2, 16))
    assert multiprocessing.active_children() == []


# --- the README's recipes ------------------------------------------------------

README = ROOT / "README.md"
REAL = ROOT.parent / "shared" / "fixtures"


def readme_block(marker):
    """The first Python code block of the README after `marker`."""
    text = README.read_text()
    start = text.index("```python\n", text.index(marker)) + len("```python\n")
    # Blank lines in front keep the line numbers of the README in tracebacks.
    return "\n" * text.count("\n", 0, start) + text[start : text.index("```\n", start)]


@pytest.fixture(scope="module")
def recipes():
    """The helpers of the recipes block: its imports and functions, not its use of them."""
    tree = ast.parse(readme_block("<!-- recipes"), str(README))
    tree.body = [
        node
        for node in tree.body
        if isinstance(node, (ast.Import, ast.ImportFrom, ast.FunctionDef))
    ]
    namespace = {"__name__": "readme_recipes"}
    exec(compile(tree, str(README), "exec"), namespace)
    return type(
        "Recipes",
        (),
        {k: staticmethod(v) for k, v in namespace.items() if isinstance(v, types.FunctionType)},
    )


def readme_python_blocks():
    """Every Python block of the README, with blank lines in front that keep
    the README's line numbers in tracebacks."""
    text = README.read_text()
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, re.M | re.S):
        line = text.count("\n", 0, match.start(1))
        blocks.append(pytest.param("\n" * line + match.group(1), id=f"line{line + 1}"))
    return blocks


@pytest.fixture(scope="module")
def readme_folder(tmp_path_factory):
    """Where the README's blocks run: the demo's sample slide where they name it
    (build/demo/sample.tif, and slide.svs), and the Aperio excerpt small.svs
    when the real slides are there."""
    folder = tmp_path_factory.mktemp("readme")
    sample = folder / "build" / "demo" / "sample.tif"
    sample.parent.mkdir(parents=True)
    demo.write_sample(sample)
    (folder / "slide.svs").symlink_to(sample)
    if (REAL / "small.svs").is_file():
        (folder / "small.svs").symlink_to(REAL / "small.svs")
    return folder


@pytest.mark.parametrize("code", readme_python_blocks())
def test_readme_python_block_runs_alone(readme_folder, monkeypatch, code):
    for module in re.findall(r"^\s*(?:import|from) (torch|dask)\b", code, re.M):
        pytest.importorskip(module, reason=f"{module} is not installed")
    if '"small.svs"' in code and not (readme_folder / "small.svs").exists():
        pytest.skip(f"{REAL / 'small.svs'} is not present")
    monkeypatch.chdir(readme_folder)
    if code.lstrip().startswith(">>>"):
        test = doctest.DocTestParser().get_doctest(code, {}, "README", str(README), 0)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test)
        assert runner.failures == 0 and runner.tries > 0
    else:
        exec(compile(code, str(README), "exec"), {"__name__": "readme_block"})


def write_ycbcr_slide(path, rows, cols, seed):
    """Like write_slide, with JPEG tiles stored as subsampled YCbCr (read as RGBA)."""
    rng = np.random.default_rng(seed)
    level = rng.integers(0, 256, (rows, cols, 3), dtype=np.uint8)
    with tifffile.TiffWriter(path) as tif:
        for i in range(3):
            tif.write(
                level,
                tile=(64, 64),
                photometric="rgb",
                compression="jpeg",
                compressionargs={"level": 90},
                subsampling=(2, 2),
                subfiletype=1 if i else 0,
                metadata=None,
                resolution=(40000, 40000),
                resolutionunit="CENTIMETER",
            )
            level = level[::2, ::2]
    return path


def expected_region(path, location, level, size):
    """OpenSlide's region cut from tifffile's decode of the level; black outside."""
    pixels = tifffile.imread(path, key=level)[..., :3]
    scale = 2**level
    (x, y), (w, h) = location, size
    out = np.zeros((h, w, 3), np.uint8)
    part = pixels[y // scale : y // scale + h, x // scale : x // scale + w]
    out[: part.shape[0], : part.shape[1]] = part
    return out


@pytest.mark.parametrize(
    "location, level, size",
    [
        ((0, 0), 0, (64, 64)),
        ((130, 70), 0, (100, 90)),  # straddles tiles
        ((300, 200), 1, (120, 80)),  # level 1, past the right and bottom edges
        ((8, 4), 2, (64, 48)),  # level 2, start inside a level pixel
        ((2000, 2000), 1, (10, 10)),  # wholly outside the level
    ],
)
def test_read_region_one_liner(slides, location, level, size):
    openslide = pytest.importorskip("openslide")
    for path in slides:
        image = quorvane.Image(str(path))
        region = np.asarray(image.read_region(location, level, size).convert("RGB"))
        assert region.shape == (size[1], size[0], 3) and region.flags.c_contiguous
        np.testing.assert_array_equal(region, expected_region(path, location, level, size))
        with openslide.OpenSlide(str(path)) as slide:
            np.testing.assert_array_equal(
                region, np.asarray(slide.read_region(location, level, size).convert("RGB"))
            )


def test_rgb_recipe_and_the_dataset_mix_rgb_and_ycbcr_slides(recipes, slides, tmp_path):
    ycbcr = write_ycbcr_slide(tmp_path / "ycbcr.tif", 256, 320, seed=7)
    grey = tmp_path / "grey.tif"
    with tifffile.TiffWriter(grey) as tif:
        tif.write(
            np.arange(128 * 192, dtype=np.uint8).reshape(128, 192), tile=(64, 64), metadata=None
        )
    image = quorvane.Image(str(ycbcr))
    assert image.shape[2] == 4
    # libjpeg (through libtiff) against tifffile's own decode of the same tiles.
    np.testing.assert_array_equal(
        recipes.rgb(image[0:128, 0:192]), tifffile.imread(ycbcr)[0:128, 0:192]
    )
    grey_patch = recipes.rgb(quorvane.Image(str(grey))[0:64, 0:64])
    assert grey_patch.shape == (64, 64, 3)
    assert (grey_patch == tifffile.imread(grey)[0:64, 0:64, None]).all()

    paths = [slides[0], ycbcr, grey]
    dataset = torch_dataset.SlidePatches(paths, size=64, level=0)
    items = [dataset[i] for i in range(len(dataset))]
    assert {item.shape for item in items} == {(64, 64, 3)}
    batch = np.stack(items)  # what a DataLoader's collate does
    expected = np.concatenate(
        [
            expected_patches(slides[0], 0, 64),
            expected_patches(ycbcr, 0, 64),
            np.repeat(expected_patches(grey, 0, 64)[..., None], 3, axis=3),
        ]
    )
    np.testing.assert_array_equal(batch, expected)


@pytest.mark.parametrize(
    "target, level",
    [(0.25, 0), (0.3, 0), (0.4, 1), (0.5, 1), (0.9, 2), (1.0, 2), (50.0, 2), (0.01, 0)],
)
def test_level_for_mpp_recipe(recipes, tmp_path, target, level):
    path = write_ycbcr_slide(tmp_path / "mpp.tif", 256, 320, seed=1)  # 0.25 um at level 0
    assert recipes.level_for_mpp(quorvane.Image(str(path)), target) == level


@pytest.mark.parametrize("size", [(100, 100), (160, 400), (512, 512), (30, 17)])
def test_thumbnail_one_liner(slides, size):
    openslide = pytest.importorskip("openslide")
    for path in slides:
        thumb = np.asarray(quorvane.Image(str(path)).get_thumbnail(size))
        with openslide.OpenSlide(str(path)) as slide:
            theirs = np.asarray(slide.get_thumbnail(size).convert("RGB"))
        assert thumb.shape == theirs.shape and thumb.dtype == np.uint8
        np.testing.assert_array_equal(thumb, theirs)


def test_readme_metadata_example(monkeypatch):
    if not (REAL / "small.svs").is_file():
        pytest.skip(f"{REAL / 'small.svs'} is not present")
    monkeypatch.chdir(REAL)
    text = readme_block("## Slide metadata")
    parser = doctest.DocTestParser()
    test = parser.get_doctest(text, {"quorvane": quorvane}, "README metadata", str(README), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    runner.run(test)
    assert runner.failures == 0 and runner.tries > 5
