"""OpenSlide's calls on Image, compared with OpenSlide and tiffslide on real
slides and generated pyramids."""

import itertools
import math
import os
import subprocess
import sys
import zlib

import numpy as np
import PIL.Image
import pytest
import quorvane
import tiffbytes as tb
import tifffile
from conftest import REAL, pattern, smooth, tifffile_level, write_pyramid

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
    mine = {k: v for k, v in ours.properties.items() if k.startswith(("openslide.", "tiff."))}
    expected = {
        k: v
        for k, v in theirs.properties.items()
        # but a hash of OpenSlide's own making
        if k.startswith(("openslide.", "tiff.")) and k != "openslide.quickhash-1"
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


def truncating_to(pixel, downsample):
    """A level-0 location whose division by `downsample`, truncated toward
    zero as tiffslide does it, is the level pixel `pixel`."""
    return math.ceil(pixel * downsample) if pixel >= 0 else math.floor(pixel * downsample)


@pytest.mark.filterwarnings("ignore:.*out-of-bounds, but padding is requested")
def test_read_region_at_fractional_level_pixels_starts_at_the_nearest(trio):
    # OpenSlide resamples by the fraction; quorvane starts at the nearest
    # level pixel (these levels' downsamples are 2 or more), which tiffslide
    # starts at from a location that truncates to it.
    ours, _, tiffs = trio
    for level, downsample in enumerate(ours.level_downsamples):
        for location in [(13, 17), (33, 41), (-10, -7)]:
            nearest = [math.floor(v / downsample + 0.5) for v in location]
            there = tuple(truncating_to(n, downsample) for n in nearest)
            np.testing.assert_array_equal(
                ours.read_region(location, level, (24, 20), as_array=True),
                tiffs.read_region(there, level, (24, 20), as_array=True),
            )


@pytest.mark.parametrize(
    "downsample, shapes",
    [
        (2.0005, [(256, 2001), (128, 1000)]),
        (1.9995, [(256, 1999), (128, 1000)]),  # sizes halved rounding up
        (3.998, [(256, 1998), (64, 500)]),
        (15.97, [(256, 1594), (16, 100)]),
    ],
    ids=["2.0005", "1.9995", "3.998", "15.97"],
)
@pytest.mark.parametrize("client", [int, round])
def test_read_region_at_a_clients_level_0_location_starts_at_its_level_pixel(
    tmp_path, downsample, shapes, client
):
    # A client (histolab, a tiler) names level pixel (lx, ly) of a level by
    # the level-0 location client(lx * downsample), client(ly * downsample).
    levels = [pattern((*shape, 3), seed=i) for i, shape in enumerate(shapes)]
    path = write_pyramid(tmp_path / "odd.tif", levels, photometric="rgb", compression="zlib")
    image = quorvane.Image(str(path))
    d = image.level_downsamples[1]
    assert d == pytest.approx(downsample, abs=1e-12)
    level = tifffile_level(path, 1)
    rows, cols = shapes[1]
    for lx, ly in zip(range(cols - 8), itertools.cycle(range(rows - 4))):
        location = (client(lx * d), client(ly * d))
        np.testing.assert_array_equal(
            image.read_region(location, 1, (8, 4), as_array=True),
            level[ly : ly + 4, lx : lx + 8],
            err_msg=f"level pixel ({lx}, {ly}) named as {location}",
        )


def ycbcr_jpeg(path, level):
    tifffile.imwrite(
        path, level, tile=(64, 64), photometric="rgb", compression="jpeg", metadata=None
    )


@pytest.mark.filterwarnings("ignore:.*out-of-bounds, but padding is requested")
@pytest.mark.parametrize(
    "write, channels",
    [
        (ycbcr_jpeg, 3),  # read as RGBA: the alpha is quorvane's, not the file's
        (lambda path, level: write_pyramid(path, [level], photometric="rgb"), 3),
        (
            lambda path, level: write_pyramid(
                path, [np.dstack([level, level[..., :1]])], photometric="rgb", extrasamples=[2]
            ),
            4,
        ),
        (lambda path, level: write_pyramid(path, [level[..., 0]]), 1),
    ],
    ids=["ycbcr-jpeg", "rgb", "rgba", "grey"],
)
def test_read_region_as_array_has_tiffslides_channels(tmp_path, write, channels):
    path = tmp_path / "slide.tif"
    write(path, smooth((128, 192, 3), seed=3))
    ours = quorvane.Image(str(path))
    with tiffslide.TiffSlide(path) as tiffs:
        for location, size in [((10, 20), (50, 40)), ((170, 100), (40, 40))]:  # past the edges
            mine = ours.read_region(location, 0, size, as_array=True)
            expected = tiffs.read_region(location, 0, size, as_array=True)
            assert mine.shape == expected.shape == (size[1], size[0], channels)
            assert mine.flags.c_contiguous
            np.testing.assert_array_equal(mine, expected)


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


def written(name, **options):
    def write(folder):
        path = folder / name
        pixels = np.zeros((3, 64, 64) if "planarconfig" in options else (64, 64, 3), np.uint8)
        options.setdefault("photometric", "rgb")
        tifffile.imwrite(path, pixels, metadata=None, **options)
        return path

    return write


APERIO = "Aperio Image Library v12.0.5\r\n64x64 (16x16) JPEG/RGB Q=70|AppMag = 20"


@pytest.mark.parametrize(
    "make, expected",
    [
        (written("tiled.tif", tile=(16, 16)), "generic-tiff"),
        (written("tiled.tif", tile=(16, 16), bigtiff=True), "generic-tiff"),
        (written("aperio.svs", tile=(16, 16), description=APERIO), "aperio"),
        (written("stripped.tif"), None),
        (written("stripped.svs", description=APERIO), None),
        (lambda folder: folder / "missing.tif", None),
        (lambda folder: (folder / "text.tif").write_text("no TIFF") and folder / "text.tif", None),
        (lambda folder: (folder / "folder.tif").mkdir() or folder / "folder.tif", None),
        *[
            (lambda _, name=name: REAL / name, vendor)
            for name, vendor in [
                ("small.svs", "aperio"),
                ("boxes.tiff", "generic-tiff"),
                ("unopenable.tiff", "generic-tiff"),  # opens; its tiles fail
                ("unreadable.svs", "aperio"),
            ]
        ],
    ],
    ids=[
        "tiled",
        "bigtiff",
        "aperio",
        "stripped",
        "stripped-aperio",
        "missing",
        "text",
        "folder",
        "small.svs",
        "boxes.tiff",
        "unopenable.tiff",
        "unreadable.svs",
    ],
)
def test_detect_format_answers_as_openslide(tmp_path, make, expected):
    path = make(tmp_path)
    if str(path).startswith(str(REAL)) and not path.is_file():
        pytest.skip(f"{path} is not present")
    assert openslide.OpenSlide.detect_format(str(path)) == expected
    for given in (str(path), os.fsencode(path), path):
        assert quorvane.Image.detect_format(given) == expected


@pytest.mark.parametrize(
    "make",
    [
        written("tiled.dat", tile=(16, 16)),  # an extension Image() refuses
        written("planar.tif", tile=(16, 16), planarconfig="separate"),
        written("xml.tif", tile=(16, 16), description="<?xml version='1.0'?><root/>"),
    ],
    ids=["extension", "planar", "xml"],
)
def test_detect_format_is_none_where_image_refuses(tmp_path, make):
    # OpenSlide calls these generic-tiff; quorvane names only what it opens.
    path = make(tmp_path)
    assert openslide.OpenSlide.detect_format(str(path)) == "generic-tiff"
    assert quorvane.Image.detect_format(str(path)) is None
    with pytest.raises(RuntimeError):
        quorvane.Image(str(path))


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
