"""OpenSlide's calls on Image, compared with OpenSlide and tiffslide on real
slides and generated pyramids."""

import subprocess
import sys
import zlib

import numpy as np
import PIL.Image
import pytest
import quorvane
import tiffbytes as tb
import tifffile
from conftest import REAL, pattern

openslide = pytest.importorskip("openslide")
tiffslide = pytest.importorskip("tiffslide")
deepzoom = pytest.importorskip("openslide.deepzoom")


def generated(path, rows, cols, count, tile=64, seed=0):
    """An RGB JPEG pyramid whose levels halve (rounding down), in the main chain."""
    level = pattern((rows, cols, 3), seed=seed)
    with tifffile.TiffWriter(path) as tif:
        for i in range(count):
            tif.write(
                level,
                tile=(tile, tile),
                photometric="rgb",
                compression="jpeg",
                compressionargs={"level": 90, "outcolorspace": "rgb"},
                subsampling=(1, 1),
                subfiletype=1 if i else 0,
                metadata=None,
                resolution=(20000, 20000),
                resolutionunit="CENTIMETER",
            )
            level = level[::2, ::2]
    return str(path)


@pytest.fixture(scope="module", params=["boxes.tiff", "small.svs", "exact", "odd-sizes"])
def slide(request, tmp_path_factory):
    if request.param in ("exact", "odd-sizes"):
        size = (512, 768) if request.param == "exact" else (333, 517)
        folder = tmp_path_factory.mktemp("pyramids")
        return generated(folder / f"{request.param}.tif", *size, count=4)
    path = REAL / request.param
    if not path.is_file():
        pytest.skip(f"{path} is not present")
    return str(path)


@pytest.fixture(scope="module")
def trio(slide):
    with openslide.OpenSlide(slide) as theirs, tiffslide.TiffSlide(slide) as tiffs:
        yield quorvane.Image(slide), theirs, tiffs


def test_pyramid_description(trio):
    ours, theirs, tiffs = trio
    for peer in (theirs, tiffs):
        assert ours.dimensions == peer.dimensions
        assert ours.level_count == peer.level_count
        assert ours.level_dimensions == tuple(peer.level_dimensions)
        assert ours.level_downsamples == pytest.approx(peer.level_downsamples, rel=1e-12)
    for d in (0.5, 1, 1.5, 2, 3.9, 4, 4.02, 7, 8, 8.1, 16, 100, -1, 0, np.inf, -np.inf, np.nan):
        assert ours.get_best_level_for_downsample(d) == theirs.get_best_level_for_downsample(d)


def test_openslide_properties(trio):
    ours, theirs, _ = trio
    mine = {k: v for k, v in ours.properties.items() if k.startswith("openslide.")}
    expected = {
        k: v
        for k, v in theirs.properties.items()
        # a hash of OpenSlide's own making; the associated images' sizes
        if k.startswith("openslide.")
        and k != "openslide.quickhash-1"
        and not k.startswith("openslide.associated.")
    }
    assert mine == expected


def integral_locations(ours):
    """Locations whose level pixel is whole, past every edge too."""
    cases = []
    for level, ds in enumerate(ours.level_downsamples):
        w, h = ours.level_dimensions[level]
        for lx, ly, width, height in [
            (0, 0, 40, 30),
            (w // 3, h // 2, 50, 20),
            (w - 10, h - 5, 30, 25),  # past the right and bottom edges
            (w + 3, 0, 8, 8),  # wholly outside
        ]:
            x, y = lx * ds, ly * ds
            if x == int(x) and y == int(y):
                cases.append(((int(x), int(y)), level, (width, height)))
    cases.append(((-12, -6), 0, (20, 16)))  # before the top-left corner
    return cases


# tiffslide warns of regions that reach outside the level.
@pytest.mark.filterwarnings("ignore:.*out-of-bounds, but padding is requested")
def test_read_region_equals_openslide_and_tiffslide(trio):
    ours, theirs, tiffs = trio
    for location, level, size in integral_locations(ours):
        picture = ours.read_region(location, level, size)
        assert picture.mode == "RGBA" and picture.size == size
        np.testing.assert_array_equal(
            np.asarray(picture), np.asarray(theirs.read_region(location, level, size))
        )
        samples = ours.read_region(location, level, size, as_array=True)
        np.testing.assert_array_equal(
            samples, tiffs.read_region(location, level, size, as_array=True)
        )
        np.testing.assert_array_equal(np.asarray(picture)[..., :3], samples)


@pytest.mark.filterwarnings("ignore:.*out-of-bounds, but padding is requested")
def test_read_region_at_fractional_level_pixels_starts_as_tiffslide(trio):
    # OpenSlide resamples by the fraction; quorvane and tiffslide start at the
    # level pixel the division truncates to.
    ours, _, tiffs = trio
    for level in range(ours.level_count):
        for location in [(13, 17), (33, 41), (-10, -7)]:
            np.testing.assert_array_equal(
                ours.read_region(location, level, (24, 20), as_array=True),
                tiffs.read_region(location, level, (24, 20), as_array=True),
            )


def test_thumbnail_and_associated_images_equal_openslide(trio):
    ours, theirs, _ = trio
    for size in [(100, 100), (64, 256), (1000, 1000), (7, 5)]:
        mine, expected = ours.get_thumbnail(size), theirs.get_thumbnail(size)
        assert mine.mode == expected.mode == "RGB"
        np.testing.assert_array_equal(np.asarray(mine), np.asarray(expected))
    pictures = ours.associated_images
    assert sorted(pictures) == sorted(theirs.associated_images)
    for name, picture in pictures.items():
        assert picture.mode == "RGBA"
        np.testing.assert_array_equal(
            np.asarray(picture), np.asarray(theirs.associated_images[name])
        )


def test_thumbnail_never_comes_from_a_level_larger_than_its_downsample(tmp_path):
    # A damaged file: beside the 128 x 96 slide, a tiled directory of
    # 64 x 2^20 pixels, listed as a level of downsample about 1.
    pixels = pattern((96, 128, 3), seed=5)
    stripe = zlib.compress(bytes(64 * 4096 * 3))
    hostile = tb.tiled(64, 2**20, 64, 4096, [stripe] * 256, samples=3, photometric=2, compression=8)
    hostile.tags[tb.NEW_SUBFILE_TYPE] = (tb.LONG, [1])
    path = tmp_path / "hostile.tif"
    path.write_bytes(tb.write([tb.image_ifd(pixels, 32, 32), hostile]))
    image = quorvane.Image(str(path))
    assert image.level_dimensions[1] == (64, 2**20)
    assert image.get_best_level_for_downsample(4) == 1
    want = PIL.Image.fromarray(tifffile.imread(path, key=0))
    want.thumbnail((32, 32), PIL.Image.Resampling.LANCZOS)
    got = image.get_thumbnail((32, 32))
    assert got.size == want.size
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want))


@pytest.mark.parametrize(
    "size",
    [
        (np.nan, np.nan),
        (np.nan, 10),
        (10, np.inf),
        (-np.inf, 5),
        (0, 10),
        (10, -1),
        (1e-320, 1e-320),
    ],
    ids=repr,
)
def test_thumbnail_of_a_size_that_is_no_size_is_refused(tmp_path, size):
    image = quorvane.Image(generated(tmp_path / "p.tif", 128, 96, count=2))
    with pytest.raises(ValueError, match=r"^get_thumbnail: size must be"):
        image.get_thumbnail(size)


def test_color_profile_equals_openslide(trio):
    ours, theirs, _ = trio
    if theirs.color_profile is None:
        assert ours.color_profile is None
        assert "icc_profile" not in ours.read_region((0, 0), 0, (4, 4)).info
        return
    assert ours.color_profile.tobytes() == theirs.color_profile.tobytes()
    region = ours.read_region((0, 0), 0, (4, 4))
    assert region.info["icc_profile"] == theirs.read_region((0, 0), 0, (4, 4)).info["icc_profile"]


@pytest.mark.parametrize("tile_size, overlap", [(254, 1), (128, 0), (100, 3)])
def test_deepzoom_tiles_equal_openslides(tmp_path, tile_size, overlap):
    # Level sizes that halve exactly, so every slide pixel a tile starts at is whole.
    path = generated(tmp_path / "dz.tif", 512, 768, count=3, tile=128, seed=4)
    with openslide.OpenSlide(path) as theirs:
        expected = deepzoom.DeepZoomGenerator(theirs, tile_size=tile_size, overlap=overlap)
        mine = deepzoom.DeepZoomGenerator(quorvane.Image(path), tile_size, overlap)
        assert mine.level_tiles == expected.level_tiles
        assert mine.level_dimensions == expected.level_dimensions
        for level in range(mine.level_count):
            cols, rows = mine.level_tiles[level]
            for address in [(c, r) for c in range(cols) for r in range(rows)]:
                np.testing.assert_array_equal(
                    np.asarray(mine.get_tile(level, address)),
                    np.asarray(expected.get_tile(level, address)),
                )


def test_read_region_arguments(tmp_path):
    path = tmp_path / "grey16.tif"
    pixels = pattern((64, 80), dtype=np.uint16)[..., None]
    tifffile.imwrite(path, pixels[..., 0], tile=(32, 32), metadata=None)
    image = quorvane.Image(str(path))
    samples = image.read_region((70, 60), 0, (16, 8), as_array=True)
    assert samples.dtype == np.uint16 and samples.shape == (8, 16, 1)
    np.testing.assert_array_equal(samples[:4, :10], pixels[60:, 70:])
    assert not samples[4:].any() and not samples[:, 10:].any()
    with pytest.raises(ValueError, match="only for 8-bit samples, not uint16"):
        image.read_region((0, 0), 0, (4, 4))
    with pytest.raises(ValueError, match="negative width or height"):
        image.read_region((0, 0), 0, (-1, 4), as_array=True)
    with pytest.raises(IndexError, match="level 1 is out of range: the image has 1 levels"):
        image.read_region((0, 0), 1, (4, 4), as_array=True)
    assert image.read_region((0, 0), 0, (0, 5), as_array=True).shape == (5, 0, 1)


def test_pillow_is_imported_only_for_pictures(tmp_path):
    path = generated(tmp_path / "p.tif", 128, 128, count=2)
    code = (
        "import sys, quorvane\n"
        f"image = quorvane.Image({path!r})\n"
        "image[0:8, 0:8], image.levels[1][0:4], image.level_dimensions, image.properties\n"
        "image.read_region((0, 0), 0, (4, 4), as_array=True)\n"
        "assert 'PIL' not in sys.modules, 'imported early'\n"
        "image.read_region((0, 0), 0, (4, 4))\n"
        "assert 'PIL' in sys.modules\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
