"""read_patches: many patches in one read, each equal to slicing it alone."""

import imagecodecs
import numpy as np
import pytest
import quorvane
import tifffile
from conftest import smooth, tifffile_level, write_pyramid
from numpy.lib.stride_tricks import as_strided

ROWS, COLS, TILE = 300, 420, 64


def pyramid(path, data, **options):
    levels = [data, data[::2, ::2], data[::4, ::4]]
    return write_pyramid(path, levels, tile=(TILE, TILE), **options)


def jpeg2000(path, data):
    """Bare code-streams (compression 33005), one level, by imagecodecs."""
    pad = np.zeros((-(-ROWS // TILE) * TILE, -(-COLS // TILE) * TILE, 3), np.uint8)
    pad[:ROWS, :COLS] = data
    tiles = [
        imagecodecs.jpeg2k_encode(pad[y : y + TILE, x : x + TILE], level=0, codecformat="J2K")
        for y in range(0, pad.shape[0], TILE)
        for x in range(0, pad.shape[1], TILE)
    ]
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            iter(tiles),
            shape=(ROWS, COLS, 3),
            dtype=np.uint8,
            tile=(TILE, TILE),
            compression=33005,
            photometric="rgb",
            metadata=None,
        )
    return path


RGB = smooth((ROWS, COLS, 3), seed=3, noise=8)
LAYOUTS = {
    "jpeg-rgb": lambda p: pyramid(
        p,
        RGB,
        compression="jpeg",
        photometric="rgb",
        subsampling=(1, 1),
        compressionargs={"outcolorspace": "rgb"},
    ),
    "jpeg-ycbcr-420": lambda p: pyramid(
        p, RGB, compression="jpeg", photometric="ycbcr", subsampling=(2, 2)
    ),
    "jpeg2000": lambda p: jpeg2000(p, RGB),
    "deflate": lambda p: pyramid(p, RGB, compression="zlib", predictor=True),
    "grey": lambda p: pyramid(p, RGB[..., 0].copy(), compression="zlib", photometric="minisblack"),
    "uint16": lambda p: pyramid(p, RGB.astype(np.uint16) * 257, compression="zlib"),
    "float32": lambda p: pyramid(p, RGB[..., 0].astype(np.float32) / 7, compression="zlib"),
}

# Inside, across tile edges, twice the same, on the level's edge and past it.
ORIGINS = [(0, 0), (5, 61), (64, 64), (5, 61), (250, 390), (299, 419), (280, 0), (290, 410)]


@pytest.fixture(scope="module", params=list(LAYOUTS))
def layout(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("patches") / f"{request.param}.tif"
    return LAYOUTS[request.param](path)


@pytest.mark.parametrize("step, size", [(1, (48, 40)), (1, (64, 64)), (2, (30, 50)), (4, (8, 8))])
def test_patches_equal_slicing(layout, step, size):
    image = quorvane.Image(str(layout))
    reached = [s for s in image.scales if s >= step]
    scale = reached[0] if reached else image.scales[-1]
    rows, cols = size
    got = image.read_patches(np.array(ORIGINS), size, step=step)
    assert got.shape == (len(ORIGINS), rows, cols, image.shape[2])
    assert got.dtype == image.dtype
    for i, (y, x) in enumerate(ORIGINS):
        want = image[y : y + rows * scale : step, x : x + cols * scale : step]
        np.testing.assert_array_equal(got[i], want, err_msg=f"patch {i} at {(y, x)}")
    # Into memory of the caller's, whatever it held.
    out = np.full(got.shape, 77, dtype=got.dtype)
    assert image.read_patches(ORIGINS, size, step=step, out=out) is out
    np.testing.assert_array_equal(out, got)


def test_lossless_patches_equal_an_independent_decode(tmp_path):
    path = LAYOUTS["deflate"](tmp_path / "deflate.tif")
    want = np.zeros((ROWS + 64, COLS + 64, 3), np.uint8)
    want[:ROWS, :COLS] = tifffile_level(path)
    origins = [(y, x) for y in range(0, ROWS, 37) for x in range(0, COLS, 53)]
    got = quorvane.Image(str(path)).read_patches(origins, (64, 64))
    for i, (y, x) in enumerate(origins):
        np.testing.assert_array_equal(got[i], want[y : y + 64, x : x + 64])


def test_level_views_read_patches_in_their_own_pixels(layout):
    image = quorvane.Image(str(layout))
    for view in image.levels:
        rows, cols = view.shape[:2]
        origins = [(0, 0), (rows // 3, cols // 2), (rows - 10, cols - 10)]
        got = view.read_patches(origins, (10, 10))
        for i, (y, x) in enumerate(origins):
            np.testing.assert_array_equal(got[i], view[y : y + 10, x : x + 10])
        # Past the edge, as slicing the image reads it: what the edge tile
        # holds there, zero past the tiles; a patch wholly outside is refused.
        past = view.read_patches([(rows - 3, cols - 2), (rows - 1, 0)], (6, 6))
        np.testing.assert_array_equal(past[0, :3, :2], view[rows - 3 :, cols - 2 :])
        np.testing.assert_array_equal(past[1, :1], view[rows - 1 :, :6])
        with pytest.raises(ValueError, match="patch 1 at .* lies wholly outside its level"):
            view.read_patches([(0, 0), (rows + 200, 0)], (6, 6))


@pytest.mark.parametrize(
    "origins, error, message",
    [
        ([[1.5, 2.0]], TypeError, "origins must be integers, not float64"),
        ([[True, False]], TypeError, "origins must be integers, not bool"),
        ([[1, 2, 3]], ValueError, r"origins must have the shape \(N, 2\), not \(1, 3\)"),
        ([1, 2], ValueError, r"origins must have the shape \(N, 2\), not \(2,\)"),
        ([[0, 0], [3, -1]], ValueError, r"origins must not be negative: patch 1 is at \(3, -1\)"),
        ("text", TypeError, "origins must be integers"),
        # No coordinates, or too many, for no patch or for five.
        (np.zeros((5, 0), np.int64), ValueError, r"must have the shape \(N, 2\), not \(5, 0\)"),
        (np.zeros((0, 3), np.int64), ValueError, r"must have the shape \(N, 2\), not \(0, 3\)"),
        (np.zeros((0, 5), np.uint8), ValueError, r"must have the shape \(N, 2\), not \(0, 5\)"),
        (np.zeros((0, 0), np.int64), ValueError, r"must have the shape \(N, 2\), not \(0, 0\)"),
    ],
)
def test_bad_origins_are_refused_before_reading(tmp_path, origins, error, message):
    image = quorvane.Image(str(LAYOUTS["deflate"](tmp_path / "d.tif")))
    with pytest.raises(error, match=message):
        image.read_patches(origins, (8, 8))


@pytest.mark.parametrize(
    "out, error, message",
    [
        (np.zeros((2, 8, 8, 3), np.uint16), TypeError, "out must have the image's dtype uint8"),
        (np.zeros((2, 8, 8, 4), np.uint8), ValueError, r"out must have the shape \(2, 8, 8, 3\)"),
        (np.zeros((2, 8, 16, 3), np.uint8)[:, :, ::2], ValueError, "out must be C-contiguous"),
        ([[0]], TypeError, "out must be a NumPy array, not list"),
    ],
)
def test_bad_out_is_refused(tmp_path, out, error, message):
    image = quorvane.Image(str(LAYOUTS["deflate"](tmp_path / "d.tif")))
    with pytest.raises(error, match=message):
        image.read_patches([(0, 0), (9, 9)], (8, 8), out=out)


def test_out_of_the_images_dtype_in_another_object_is_taken(tmp_path):
    image = quorvane.Image(str(LAYOUTS["deflate"](tmp_path / "d.tif")))
    out = np.zeros((2, 8, 8, 3), np.dtype(np.uint8, metadata={"a": 1}))
    assert image.read_patches([(0, 0), (9, 9)], (8, 8), out=out) is out
    np.testing.assert_array_equal(out[1], image[9:17, 9:17])


# One patch that reaches past the level's tiles (rows to 320, columns to 448
# hold tiles), so that its cells there are cleared, into one patch of a
# caller's batch by any first stride: NumPy calls each C-contiguous.
@pytest.mark.parametrize(
    "pick, index",
    [
        (lambda batch: batch[::10], 0),
        (lambda batch: batch[::-10], 9),
        (lambda batch: batch[7::13], 7),
        (lambda batch: as_strided(batch[4:], (1, 16, 40, 3), (0, *batch.strides[1:])), 4),
    ],
    ids=["step-10", "step-minus-10", "from-7-step-13", "stride-0"],
)
def test_an_out_of_one_patch_is_filled_alone_whatever_its_first_stride(tmp_path, pick, index):
    path = LAYOUTS["deflate"](tmp_path / "d.tif")
    image = quorvane.Image(str(path))
    batch = np.full((10, 16, 40, 3), 77, np.uint8)
    out = pick(batch)
    assert out.flags.c_contiguous and out.shape == (1, 16, 40, 3)
    assert image.read_patches([(296, 416)], (16, 40), out=out) is out
    want = np.full_like(batch, 77)
    want[index] = image.read_patches([(296, 416)], (16, 40))[0]
    np.testing.assert_array_equal(batch, want)  # nothing outside `out` changed
    np.testing.assert_array_equal(out[0, :4, :4], tifffile_level(path)[296:, 416:])
    assert not out[0, :, 32:].any()  # past the tiles


# Origins past every level, near 2^64 too, are refused naming the patch,
# its level's size and the order of the pair.
@pytest.mark.parametrize(
    "origin, step", [((2**64 - 1, 0), 1), ((0, 2**64 - 1), 2), ((2**63, 2**64 - 8), 4)]
)
def test_origins_past_any_level_are_refused(tmp_path, origin, step):
    image = quorvane.Image(str(LAYOUTS["deflate"](tmp_path / "d.tif")))
    origins = np.array([[0, 0], origin], np.uint64)
    rows, cols = image.level_shapes[image.scales.index(step)]
    scale = f" at scale {step} \\(origins are full-resolution pixels\\)" if step > 1 else ""
    message = (
        rf"patch 1 at \(y, x\) = \({origin[0]}, {origin[1]}\) lies wholly outside its level, "
        rf"of {rows} rows and {cols} columns{scale}; origins are \(y, x\) pairs, the row first"
    )
    with pytest.raises(ValueError, match=message):
        image.read_patches(origins, (8, 8), step=step)
    for view in image.levels:
        with pytest.raises(ValueError, match="patch 0 at .* lies wholly outside its level"):
            view.read_patches([(2**64 - 1, 2**64 - 1)], (4, 4))
    assert image.read_patches(origins[:1], (8, 8), step=step).shape == (1, 8, 8, 3)


# Sizes whose bytes overflow 64 bits, some of them to exactly 0.
@pytest.mark.parametrize(
    "count, size", [(1, (2**32, 2**32)), (1, (2**62, 4)), (2**20, (2**22, 2**20))]
)
def test_sizes_past_any_array_are_refused(tmp_path, count, size):
    image = quorvane.Image(str(LAYOUTS["deflate"](tmp_path / "d.tif")))
    with pytest.raises(ValueError, match="array is too big"):
        image.read_patches(np.zeros((count, 2), np.int64), size)


def test_empty_origins_and_sizes(tmp_path):
    image = quorvane.Image(str(LAYOUTS["deflate"](tmp_path / "d.tif")))
    assert image.read_patches([], (8, 8)).shape == (0, 8, 8, 3)
    assert image.read_patches(np.zeros((0, 2), np.int64), (8, 8)).shape == (0, 8, 8, 3)
    assert image.read_patches([(3, 4)], (0, 5)).shape == (1, 0, 5, 3)


def test_a_failing_tile_raises_as_slicing_the_first_patch_it_fails(tmp_path):
    path = LAYOUTS["deflate"](tmp_path / "damaged.tif")
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        offsets, counts = page.dataoffsets, page.databytecounts
    # Break tiles 3 and 8 (row 0, column 3; row 1, column 1) in the middle.
    with open(path, "r+b") as f:
        for tile in (3, 8):
            f.seek(offsets[tile] + counts[tile] // 2)
            f.write(b"\xff" * 16)
    image = quorvane.Image(str(path))
    with pytest.raises(RuntimeError) as sliced:
        image[64:80, 64:80]  # tile 8
    origins = [(0, 0), (64, 64), (0, 192)]  # patch 1 meets tile 8, patch 2 tile 3
    with pytest.raises(RuntimeError) as batched:
        image.read_patches(origins, (16, 16))
    assert str(batched.value) == str(sliced.value)
