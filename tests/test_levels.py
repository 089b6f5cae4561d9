"""image.levels: NumPy-style views of every level, in the level's own pixels."""

import pickle

import numpy as np
import pytest
import quorvane
import tiffbytes as tb
import tifffile
from conftest import pattern


def write_levels(path, levels, subifds=0, tile=(16, 16)):
    """Levels in file order; the first `subifds` after level 0 go into its SubIFDs."""
    with tifffile.TiffWriter(path) as tif:
        for i, level in enumerate(levels):
            tif.write(
                level,
                tile=tile,
                photometric="rgb" if level.shape[2] == 3 else "minisblack",
                subifds=subifds if i == 0 else None,
                subfiletype=1 if i else 0,
                metadata=None,
            )
    return str(path)


def level_of(rows, cols, seed, channels=3):
    return pattern((rows, cols, channels), seed=seed)


# Layouts whose levels a step cannot all reach. Each entry: the levels as
# written, how many go into SubIFDs, the order quorvane lists them in, and
# the scales it reports.
LAYOUTS = {
    # tiffcp chaining 1/1, 1/8, 1/4, 1/2
    "small-first": ([(256, 192), (32, 24), (64, 48), (128, 96)], 0, [0, 1, 2, 3], [1, 8, 4, 2]),
    "one-row": ([(1, 256), (1, 128), (1, 64)], 0, [0, 1, 2], [1, 1, 1]),
    "not-powers-of-two": (
        [(120, 90), (60, 45), (58, 44), (40, 30)],
        0,
        [0, 1, 2, 3],
        [1, 2, 2, 3],
    ),
    "directory-0-smaller": ([(40, 50), (100, 120)], 0, [0, 1], [1, 0]),
    # written: level 0 with one SubIFD (1/2), then 1/4 and 1/8 in the main chain
    "main-chain-and-subifd": (
        [(128, 96), (64, 48), (32, 24), (16, 12)],
        1,
        [0, 2, 3, 1],
        [1, 4, 8, 2],
    ),
}


@pytest.fixture(params=list(LAYOUTS), scope="module")
def layout(request, tmp_path_factory):
    sizes, subifds, order, scales = LAYOUTS[request.param]
    levels = [level_of(rows, cols, seed) for seed, (rows, cols) in enumerate(sizes)]
    path = write_levels(tmp_path_factory.mktemp("layouts") / "pyramid.tif", levels, subifds)
    # quorvane's level k is written level order[k]
    return quorvane.Image(path), [levels[i] for i in order], scales


def test_every_level_is_reachable(layout):
    image, expected, scales = layout
    assert image.scales == scales
    assert len(image.levels) == len(expected)
    for k, (view, pixels) in enumerate(zip(image.levels, expected)):
        assert view.shape == pixels.shape and view.dtype == pixels.dtype
        assert (view.ndim, view.size, view.nbytes) == (3, pixels.size, pixels.nbytes)
        assert view.scale == scales[k] and len(view) == pixels.shape[0]
        assert view.index == k and view.image is image
        np.testing.assert_array_equal(np.asarray(view), pixels)
        np.testing.assert_array_equal(view[:, :], pixels)


KEYS = [
    (5,),
    (-1,),
    (slice(2, 40, 3),),
    (slice(None, None, -1), slice(3, None, 5), 1),
    (Ellipsis, 0),
    (1, 2, 0),
    (-3, -4, -1),
    (slice(10, 2),),
    (slice(2, 10), slice(7, 7)),
    (Ellipsis, slice(None, None, -2)),
    (slice(-5, None), Ellipsis, slice(0, 2)),
    (3, slice(None), -1),
    (slice(None, None, 7), slice(None, None, 9)),
    (slice(-1, -30, -4), slice(50, 1, -3), slice(None, None, -1)),
    (slice(-1000, 1000), slice(1, 2)),
    (np.int64(4), np.uint8(3)),
    (Ellipsis,),
    Ellipsis,
    slice(3, 9),
    7,
]


# Empty selections (their other axes keep NumPy's lengths), negative steps
# and channel slices, compared with NumPy's indexing of tifffile's decode.
EDGE_KEYS = [
    (slice(5, 5), slice(None, None, 2)),
    (slice(5, 5, -1), slice(3, None, 5)),
    (slice(-200, -100, -1), slice(None)),
    (slice(5, 5, -(2**63 - 1)), slice(7, 3, 2**63 - 1)),
    (slice(100, 200), slice(None, None, 3)),
    (slice(2, 30, 7), slice(200, 300, -1)),
    (slice(None, None, 4), slice(0, 0), 1),
    (slice(0, 0), slice(0, 0)),
    (Ellipsis, slice(-5, -4, -1)),
    (Ellipsis, slice(2, 0)),
    (Ellipsis, slice(0, 2, -1)),
    (Ellipsis, slice(5, None, -1)),
    (Ellipsis, slice(-1, -5, -1)),
    (Ellipsis, slice(None, None, -3)),
    (slice(None, None, -1), slice(None), slice(-5, -4, -1)),
    (slice(None, None, -5), slice(-2, 3, -7), slice(1, -4, -1)),
    (0, slice(5, 5, 2)),
    (slice(5, 5), 3),
    (slice(9, 3, -2), 7, slice(None, -1)),
]


@pytest.mark.parametrize("key", EDGE_KEYS, ids=repr)
def test_empty_and_reversed_selections_are_numpys(big_level_file, key):
    view = quorvane.Image(big_level_file).levels[1]
    got, expected = view[key], tifffile.imread(big_level_file, key=1)[key]
    assert got.shape == expected.shape and got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


@pytest.fixture(scope="module")
def big_level_file(tmp_path_factory):
    return write_levels(
        tmp_path_factory.mktemp("level") / "l.tif",
        [level_of(192, 224, 2), level_of(96, 112, seed=3)],
        tile=(32, 32),
    )


@pytest.fixture(scope="module")
def big_level(big_level_file):
    return quorvane.Image(big_level_file).levels[1], level_of(96, 112, seed=3)


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_indexing_is_numpy_basic_indexing(big_level, key):
    view, pixels = big_level
    got, expected = view[key], pixels[key]
    assert type(got) is type(expected)
    if isinstance(got, np.ndarray):
        assert got.shape == expected.shape and got.dtype == expected.dtype
        assert got.flags.c_contiguous and got.flags.writeable
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "key, error, message",
    [
        ((1, 2, 3, 4), IndexError, "too many indices for array: array is 3-dimensional, but 4"),
        ((Ellipsis, 1, Ellipsis), IndexError, "single ellipsis"),
        ((96,), IndexError, "index 96 is out of bounds for axis 0 with size 96"),
        ((0, -113), IndexError, "index -113 is out of bounds for axis 1 with size 112"),
        ((0, 0, 3), IndexError, "index 3 is out of bounds for axis 2 with size 3"),
        ((1.5,), IndexError, "not float"),
        ((None,), IndexError, "not NoneType"),
        (([1, 2],), IndexError, "not list"),
        ((True,), IndexError, "not bool"),
        ((slice(0, 5, 0),), ValueError, "slice step cannot be zero"),
    ],
)
def test_indexing_errors(big_level, key, error, message):
    view, _ = big_level
    with pytest.raises(error, match=message.replace("[", r"\[")):
        view[key]


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """A level larger than one band of a strided read (64 MiB), uncompressed."""
    rows, cols = 4800, 4800
    y, x = np.ogrid[:rows, :cols]
    pixels = np.stack([(y * 7 + x) % 251, (y * 3 + x * 5) % 253, (x * y) % 255], axis=2)
    pixels = pixels.astype(np.uint8)
    path = tmp_path_factory.mktemp("wide") / "wide.tif"
    tifffile.imwrite(path, pixels, tile=(512, 512), photometric="rgb", metadata=None)
    yield quorvane.Image(str(path)).levels[0], pixels
    path.unlink()


@pytest.mark.parametrize(
    "key",
    [
        (slice(None, None, 97), slice(None, None, 89)),
        (slice(None, None, 2), slice(1, None, 3)),
        (slice(None, None, -1000), slice(5, None, 3000), 0),
        (slice(4799, 0, -7), 2),
    ],
    ids=repr,
)
def test_strided_reads_of_a_large_level_read_in_bands(wide, key):
    view, pixels = wide
    np.testing.assert_array_equal(view[key], pixels[key])


def test_array_of_a_huge_level_is_refused(tmp_path):
    # 40000 x 40000 RGB whose tiles are all absent: 4.8 GB if read.
    ifd = tb.tiled(40000, 40000, 512, 512, [], samples=3, photometric=2)
    ifd.offsets = ifd.counts = [0] * (79 * 79)
    path = tmp_path / "huge.tif"
    path.write_bytes(tb.write([ifd]))
    view = quorvane.Image(str(path)).levels[0]
    assert view.nbytes == 40000 * 40000 * 3
    with pytest.raises(ValueError, match=r"more than the 1073741824 bytes that np.asarray"):
        np.asarray(view)


def test_array_protocol(big_level):
    view, pixels = big_level
    np.testing.assert_array_equal(np.asarray(view, dtype=np.float32), pixels.astype(np.float32))
    assert np.asarray(view, dtype=np.float32).dtype == np.float32
    np.testing.assert_array_equal(np.array(view, copy=True), pixels)
    with pytest.raises(ValueError, match="copy"):
        np.array(view, copy=False)


def test_dask_and_xarray_read_as_slicing(big_level):
    da = pytest.importorskip("dask.array")
    xr = pytest.importorskip("xarray")
    view, pixels = big_level
    lazy = da.from_array(view, chunks=(40, 50, -1))
    assert lazy.shape == pixels.shape and lazy.dtype == pixels.dtype
    np.testing.assert_array_equal(lazy.compute(scheduler="threads"), pixels)
    np.testing.assert_array_equal(lazy[10:70:3, ::-2, 1].compute(), pixels[10:70:3, ::-2, 1])
    labelled = xr.DataArray(lazy, dims=("y", "x", "c"))
    np.testing.assert_array_equal(labelled.isel(y=slice(5, 50)).values, pixels[5:50])


def test_views_pickle_and_follow_their_image(big_level):
    view, pixels = big_level
    again = pickle.loads(pickle.dumps(view))
    assert again.index == view.index and again.image is not view.image
    np.testing.assert_array_equal(again[3:9, 4:20], pixels[3:9, 4:20])
    assert repr(again).startswith("<quorvane.Image.Level 1 of ")
    assert quorvane.Image.Level(view.image, -1).index == 1
    with pytest.raises(IndexError, match="level 2 is out of range: the image has 2 levels"):
        quorvane.Image.Level(view.image, 2)
    with pytest.raises(TypeError):
        quorvane.Image.Level("slide.tif", 0)


def test_views_are_no_module_attributes():
    assert not hasattr(quorvane, "Level") and not hasattr(quorvane, "ClosedError")
    assert sorted(n for n in vars(quorvane) if not n.startswith("_")) == [
        "Bitstream",
        "Image",
        "Interpolation",
    ]
    assert quorvane.Image.Level.__qualname__ == "Image.Level"
