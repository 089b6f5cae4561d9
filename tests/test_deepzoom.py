"""image.deepzoom(): geometry, DZI and tiles against openslide-python's
DeepZoomGenerator over OpenSlide, the encoded tiles decoded by Pillow, bad
tile addresses, many threads, close and fork."""

import io
import os
import threading

import numpy as np
import pytest
import quorvane
import tiffbytes as tb
import tifffile
from conftest import REAL, smooth, threads_after_fork

openslide = pytest.importorskip("openslide")
deepzoom = pytest.importorskip("openslide.deepzoom")
Image = pytest.importorskip("PIL.Image")


def pyramid(path, rows, cols, factors, channels=3, tile=64, compression="jpeg"):
    """A smooth pyramid with noise, level k shrunk by factors[k] (rounding down)."""
    base = smooth((rows, cols, channels), seed=rows + cols, noise=6)
    options = {"compression": compression}
    if compression == "jpeg":
        options.update(compressionargs={"level": 92}, photometric="rgb", subsampling=(1, 1))
    if channels == 1:
        base = base[..., 0]
        options.update(photometric="minisblack")
    with tifffile.TiffWriter(path) as tif:
        for i, factor in enumerate(factors):
            level = np.ascontiguousarray(
                Image.fromarray(base).reduce(factor) if factor > 1 else base
            )
            level = np.asarray(level)
            tif.write(level, tile=(tile, tile), subfiletype=1 if i else 0, metadata=None, **options)
    return str(path)


# name: (rows, cols, level factors, channels, compression)
GENERATED = {
    "halving": (512, 768, [1, 2, 4, 8], 3, "jpeg"),  # every level's downsample a power of two
    "odd": (333, 517, [1, 2, 4], 3, "jpeg"),  # levels whose downsamples are not
    "sparse": (900, 1100, [1, 4, 16], 3, "deflate"),  # Deep Zoom levels between slide levels
    "grey": (300, 200, [1, 2], 1, "deflate"),
    "one-level": (130, 400, [1], 3, "deflate"),  # shrinks by 4 and more: blocks averaged
}


@pytest.fixture(scope="module", params=[*GENERATED, "boxes.tiff", "small.svs"])
def slide(request, tmp_path_factory):
    if request.param in GENERATED:
        rows, cols, factors, channels, compression = GENERATED[request.param]
        folder = tmp_path_factory.mktemp("deepzoom")
        return pyramid(
            folder / f"{request.param}.tif", rows, cols, factors, channels, compression=compression
        )
    path = REAL / request.param
    if not path.is_file():
        pytest.skip(f"{path} is not present")
    return str(path)


@pytest.fixture(scope="module")
def pair(slide):
    with openslide.OpenSlide(slide) as theirs:
        yield quorvane.Image(slide), theirs


def addresses(generator, level):
    cols, rows = generator.level_tiles[level]
    return [(c, r) for r in range(rows) for c in range(cols)]


GEOMETRIES = [(254, 1, False), (256, 0, True), (100, 3, False), (7, 2, False), (1, 0, False)]


@pytest.mark.parametrize("tile_size, overlap, limit_bounds", GEOMETRIES)
def test_geometry_and_dzi_equal_deepzoomgenerator(pair, tile_size, overlap, limit_bounds):
    ours, theirs = pair
    mine = ours.deepzoom(tile_size=tile_size, overlap=overlap, limit_bounds=limit_bounds)
    expected = deepzoom.DeepZoomGenerator(theirs, tile_size, overlap, limit_bounds)
    assert mine.level_count == expected.level_count
    assert mine.level_tiles == expected.level_tiles
    assert mine.level_dimensions == expected.level_dimensions
    assert mine.tile_count == expected.tile_count
    for format in ("jpeg", "png"):
        assert mine.get_dzi(format) == expected.get_dzi(format)
    for level in range(mine.level_count):
        cols, rows = mine.level_tiles[level]
        corners = {
            (0, 0),
            (cols - 1, 0),
            (0, rows - 1),
            (cols - 1, rows - 1),
            (cols // 2, rows // 2),
        }
        for address in corners:
            assert mine.get_tile_coordinates(level, address) == expected.get_tile_coordinates(
                level, address
            )
            assert mine.get_tile_dimensions(level, address) == expected.get_tile_dimensions(
                level, address
            )


def assert_close_to(mine, expected, where):
    a, b = np.asarray(mine, np.int16), np.asarray(expected, np.int16)
    difference = np.abs(a - b)
    assert difference.mean() <= 1 and difference.max() <= 16, (
        where,
        difference.mean(),
        difference.max(),
    )


@pytest.mark.parametrize("tile_size, overlap", [(254, 1), (128, 0)])
def test_tiles_equal_deepzoomgenerator(pair, tile_size, overlap):
    """To the byte where the Deep Zoom level's downsample is a slide level's;
    elsewhere resampled as well as Pillow's Lanczos does. Against OpenSlide
    where the slide level's pixels start at whole level-0 pixels; where its
    downsample is fractional, OpenSlide interpolates the read between pixels
    and Image.read_region reads the nearest ones: there against
    DeepZoomGenerator over the Image, whose reads are the same."""
    ours, theirs = pair
    mine = ours.deepzoom(tile_size=tile_size, overlap=overlap)
    expected = deepzoom.DeepZoomGenerator(theirs, tile_size, overlap)
    over_ours = deepzoom.DeepZoomGenerator(ours, tile_size, overlap)
    exact_levels = 0
    for level in range(mine.level_count):
        downsample = theirs.level_downsamples[expected.get_tile_coordinates(level, (0, 0))[1]]
        exact = downsample == 2 ** (mine.level_count - 1 - level)
        exact_levels += exact
        for address in addresses(expected, level):
            tile, reference = mine.get_tile(level, address), expected.get_tile(level, address)
            assert tile.mode == "RGB" and tile.size == reference.size
            assert tile.info == reference.info  # the ICC profile where the slide has one
            if exact:
                assert tile.tobytes() == reference.tobytes(), (level, address)
                continue
            if downsample == int(downsample):
                assert_close_to(tile, reference, (level, address))
            assert_close_to(tile, over_ours.get_tile(level, address), (level, address))
    assert exact_levels >= 1


def test_encoded_tiles_decode_to_the_tile(pair):
    ours, _ = pair
    mine = ours.deepzoom()
    for level in range(mine.level_count):
        for address in addresses(mine, level)[:3]:
            tile = mine.get_tile(level, address)
            png = Image.open(io.BytesIO(mine.get_tile_bytes(level, address, format="png")))
            assert png.format == "PNG" and png.mode == "RGB"
            assert png.tobytes() == tile.tobytes()
            for quality in (75, 95):
                data = mine.get_tile_bytes(level, address, "jpeg", quality)
                decoded = Image.open(io.BytesIO(data))
                assert decoded.format == "JPEG" and decoded.mode == "RGB"
                assert decoded.size == tile.size
                # Pillow's own encoding of the tile, with the same settings
                buffer = io.BytesIO()
                tile.save(buffer, "jpeg", quality=quality)
                again = Image.open(io.BytesIO(buffer.getvalue()))
                difference = np.abs(np.asarray(decoded, int) - np.asarray(again, int))
                assert difference.max() <= 1, (level, address, quality)
    assert mine.get_tile_bytes(0, (0, 0), "jpg") == mine.get_tile_bytes(0, (0, 0))


class Bounded(quorvane.Image):
    """A slide whose properties give a non-empty area and a background, as
    OpenSlide's do for some scanners' formats."""

    extra = {
        "openslide.bounds-x": "37",
        "openslide.bounds-y": "21",
        "openslide.bounds-width": "400",  # past the right edge
        "openslide.bounds-height": "203",
        "openslide.background-color": "20A0F0",
    }

    @property
    def properties(self):
        return {**super().properties, **self.extra}


class BoundedOpenSlide(openslide.OpenSlide):
    @property
    def properties(self):
        return {**super().properties, **Bounded.extra}


@pytest.mark.parametrize("limit_bounds", [True, False])
def test_bounds_and_background_as_deepzoomgenerator(tmp_path, limit_bounds):
    path = pyramid(tmp_path / "bounded.tif", 300, 420, [1, 2, 4], compression="deflate")
    ours = Bounded(path)
    with BoundedOpenSlide(path) as theirs:
        mine = ours.deepzoom(254, 1, limit_bounds)
        expected = deepzoom.DeepZoomGenerator(theirs, 254, 1, limit_bounds)
        # The offset puts OpenSlide's reads between pixels: the tiles are
        # compared with DeepZoomGenerator over the Image, whose reads are ours.
        over_ours = deepzoom.DeepZoomGenerator(ours, 254, 1, limit_bounds)
        assert mine.level_dimensions == expected.level_dimensions
        assert mine.level_tiles == expected.level_tiles
        assert mine.get_dzi("png") == expected.get_dzi("png")
        for level in range(mine.level_count):
            for address in addresses(expected, level):
                assert mine.get_tile_coordinates(level, address) == expected.get_tile_coordinates(
                    level, address
                )
                tile, reference = mine.get_tile(level, address), over_ours.get_tile(level, address)
                assert tile.size == reference.size
                if level == mine.level_count - 1:
                    assert tile.tobytes() == reference.tobytes()
                else:
                    assert_close_to(tile, reference, level)
        # Past the slide's right edge: the background colour
        last = mine.level_count - 1
        cols, _ = mine.level_tiles[last]
        edge = np.asarray(mine.get_tile(last, (cols - 1, 0)))
        if limit_bounds:
            assert (edge[:, -1] == (0x20, 0xA0, 0xF0)).all()


@pytest.fixture(scope="module")
def halving(tmp_path_factory):
    folder = tmp_path_factory.mktemp("deepzoom-small")
    return pyramid(folder / "small.tif", 300, 400, [1, 2], compression="deflate")


BAD_ADDRESSES = [
    (-1, (0, 0), "Deep Zoom level -1 is out of range: it must be from 0 to 9"),
    (10, (0, 0), "Deep Zoom level 10 is out of range: it must be from 0 to 9"),
    (1.0, (0, 0), "Deep Zoom level must be an integer, not 1.0"),
    ("1", (0, 0), "Deep Zoom level must be an integer, not '1'"),
    (True, (0, 0), "Deep Zoom level must be an integer, not True"),
    (None, (0, 0), "Deep Zoom level must be an integer, not None"),
    (2**70, (0, 0), "Deep Zoom level 1180591620717411303424 is out of range"),
    (9, (0,), r"Deep Zoom address must be a \(col, row\) pair, not \(0,\)"),
    (9, (0, 0, 0), r"Deep Zoom address must be a \(col, row\) pair"),
    (9, "00", r"Deep Zoom address must be a \(col, row\) pair, not '00'"),
    (9, 0, r"Deep Zoom address must be a \(col, row\) pair, not 0"),
    (9, (2, 0), "Deep Zoom column 2 is out of range at level 9: it must be from 0 to 1"),
    (9, (0, -1), "Deep Zoom row -1 is out of range at level 9: it must be from 0 to 1"),
    (9, (0, 2**64), "Deep Zoom row 18446744073709551616 is out of range at level 9"),
    (9, (0.0, 0), "Deep Zoom column must be an integer, not 0.0"),
    (9, ("0", 0), "Deep Zoom column must be an integer, not '0'"),
]


@pytest.mark.parametrize("level, address, message", BAD_ADDRESSES)
def test_bad_addresses_are_refused(halving, level, address, message):
    mine = quorvane.Image(halving).deepzoom()
    assert mine.level_count == 10 and mine.level_tiles[9] == (2, 2)
    for call in (mine.get_tile, mine.get_tile_bytes, mine.get_tile_coordinates):
        with pytest.raises(ValueError, match=message):
            call(level, address)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"format": "gif"}, 'Deep Zoom tile format must be "jpeg" or "png", not \'gif\''),
        ({"quality": 0}, "Deep Zoom JPEG quality must be from 1 to 100, not 0"),
        ({"quality": 101}, "Deep Zoom JPEG quality must be from 1 to 100, not 101"),
        ({"quality": 7.5}, "Deep Zoom JPEG quality must be an integer, not 7.5"),
    ],
)
def test_bad_encodings_are_refused(halving, options, message):
    with pytest.raises(ValueError, match=message):
        quorvane.Image(halving).deepzoom().get_tile_bytes(9, (0, 0), **options)


@pytest.mark.parametrize(
    "options, message",
    [
        ({"tile_size": 0}, "deepzoom: tile_size must be at least 1, not 0"),
        ({"overlap": -1}, "deepzoom: overlap must not be negative, not -1"),
    ],
)
def test_bad_parameters_are_refused(halving, options, message):
    with pytest.raises(ValueError, match=message):
        quorvane.Image(halving).deepzoom(**options)


def test_only_8_bit_slides(tmp_path):
    path = tmp_path / "sixteen.tif"
    tifffile.imwrite(path, np.zeros((64, 64), np.uint16), tile=(64, 64), metadata=None)
    with pytest.raises(ValueError, match="deepzoom needs 8-bit samples, not uint16"):
        quorvane.Image(str(path)).deepzoom()


def test_a_read_too_large_is_refused_before_reading(tmp_path):
    # One 40000 x 40000 level whose tiles lie past the end of the file: the
    # small levels would read all of it, and no tile may be read.
    ifd = tb.tiled(40000, 40000, 4096, 4096, [b"\0"] * 100, samples=3, photometric=2)
    ifd.offsets = [2**31] * 100
    path = tmp_path / "huge.tif"
    path.write_bytes(tb.write([ifd]))
    mine = quorvane.Image(str(path)).deepzoom()
    message = (
        r"Deep Zoom tile \(0, 0\) of level 0 would read 40000 x 40000 pixels of slide level 0, "
        "more than the 1073741824 bytes a tile's read may take"
    )
    with pytest.raises(RuntimeError, match=message):
        mine.get_tile_bytes(0, (0, 0))
    with pytest.raises(RuntimeError, match="Failed to read tile"):
        mine.get_tile_bytes(mine.level_count - 1, (0, 0))


def test_many_threads_make_the_same_tiles(halving):
    mine = quorvane.Image(halving).deepzoom(tile_size=62, overlap=1)
    work = [(level, a) for level in range(mine.level_count) for a in addresses(mine, level)]
    expected = {(level, a): mine.get_tile_bytes(level, a, "png") for level, a in work}
    results, errors = {}, []

    def run(k):
        try:
            for level, a in work[k::8] + work[: 8 - k]:
                results[level, a, k] = mine.get_tile_bytes(level, a, "png")
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    for (level, a, _), data in results.items():
        assert data == expected[level, a]


def test_closed_image(halving):
    image = quorvane.Image(halving)
    mine = image.deepzoom()
    assert mine.level_count == 10  # geometry stays
    image.close()
    with pytest.raises(quorvane.Image.ClosedError):
        mine.get_tile_bytes(9, (0, 0))
    with pytest.raises(quorvane.Image.ClosedError):
        image.deepzoom()


@threads_after_fork
def test_tiles_in_a_forked_child(halving):
    mine = quorvane.Image(halving).deepzoom()
    expected = mine.get_tile_bytes(9, (1, 1))
    read, write = os.pipe()
    child = os.fork()
    if child == 0:  # pragma: no cover - the child
        try:
            os.write(write, mine.get_tile_bytes(9, (1, 1)) == expected and b"y" or b"n")
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as answer:
        assert answer.read() == b"y"
    assert os.waitpid(child, 0)[1] == 0
