"""Reading pixels: every layout against tifffile, regions, slicing."""

import numpy as np
import pytest
import quorvane
import tifffile
from conftest import pattern, smooth, tifffile_level, write_pyramid

LAYOUTS = {
    "gray-u8-raw": dict(shape=(150, 130), dtype=np.uint8),
    "gray-u16-deflate": dict(shape=(150, 130), dtype=np.uint16, compression="zlib"),
    "gray-u32-lzw": dict(shape=(150, 130), dtype=np.uint32, compression="lzw"),
    "gray-f32-deflate": dict(shape=(150, 130), dtype=np.float32, compression="zlib"),
    "rgb-u8-lzw": dict(shape=(150, 130, 3), photometric="rgb", compression="lzw"),
    "rgb-u16-raw": dict(shape=(150, 130, 3), dtype=np.uint16, photometric="rgb"),
    "rgb-f32-deflate": dict(
        shape=(150, 130, 3), dtype=np.float32, photometric="rgb", compression="zlib"
    ),
    "rgb-u8-jpeg": dict(
        shape=(150, 130, 3),
        photometric="rgb",
        compression="jpeg",
        compressionargs={"outcolorspace": "rgb"},
        subsampling=(1, 1),
    ),
    "rgba-u8-deflate": dict(
        shape=(150, 130, 4), photometric="rgb", compression="zlib", extrasamples=[1]
    ),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_match_tifffile(tmp_path, layout):
    options = dict(LAYOUTS[layout])
    shape, dtype = options.pop("shape"), options.pop("dtype", np.uint8)
    data = pattern(shape, dtype) if "jpeg" not in layout else smooth(shape)
    path = write_pyramid(tmp_path / "slide.tif", [data, data[::2, ::2]], **options)
    image = quorvane.Image(str(path))
    assert image.dtype == np.dtype(dtype)
    for page, step in [(0, 1), (1, 2)]:
        got = image[::step, ::step]
        assert got.dtype == np.dtype(dtype) and got.flags.c_contiguous and got.flags.writeable
        np.testing.assert_array_equal(got, tifffile_level(path, page))


def test_ycbcr_jpeg_reads_as_rgba(tmp_path):
    data = smooth((150, 130, 3))
    path = write_pyramid(tmp_path / "ycbcr.tif", [data], photometric="rgb", compression="jpeg")
    with tifffile.TiffFile(path) as tif:
        assert tif.pages[0].photometric == 6 and tif.pages[0].subsampling == (2, 2)
    got = quorvane.Image(str(path))[:, :]
    assert got.shape == (150, 130, 4)
    assert (got[..., 3] == 255).all()
    # libjpeg's colour conversion against imagecodecs' libjpeg: a rounding step at most
    assert np.abs(got[..., :3].astype(int) - tifffile_level(path)).max() <= 1
    # Within the edge tiles, what lies outside the level is zero, alpha included.
    past = quorvane.Image(str(path))[0:192, 0:192]
    np.testing.assert_array_equal(past[:150, :130], got)
    assert not past[150:].any() and not past[:, 130:].any()


@pytest.mark.parametrize(
    "dtype, extrasamples, compression",
    [
        (np.uint8, 2, None),
        (np.uint8, 2, "zlib"),
        (np.uint8, 2, "lzw"),
        (np.uint8, 1, "zlib"),
        (np.uint8, 0, "lzw"),
        (np.uint16, 2, None),
        (np.uint16, 2, "zlib"),
        (np.uint16, 1, "lzw"),
        (np.uint32, 2, "zlib"),
        (np.float32, 1, None),
    ],
    ids=lambda v: {0: "unspecified", 1: "associated", 2: "unassociated"}.get(v, str(v))
    if not isinstance(v, type)
    else v.__name__,
)
def test_rgba_reads_the_stored_samples(tmp_path, dtype, extrasamples, compression):
    """RGB with a fourth sample comes back as stored, at full precision:
    unassociated alpha is not premultiplied."""
    data = pattern((150, 130, 4), dtype)
    data[0, 0] = [230, 178, 163, 33]
    path = write_pyramid(
        tmp_path / "rgba.tif",
        [data, data[::2, ::2]],
        photometric="rgb",
        extrasamples=[extrasamples],
        compression=compression,
    )
    image = quorvane.Image(str(path))
    assert image.dtype == np.dtype(dtype) and image.shape == (150, 130, 4)
    np.testing.assert_array_equal(image[0:1, 0:1], [[[230, 178, 163, 33]]])
    for page, step in [(0, 1), (1, 2)]:
        np.testing.assert_array_equal(image[::step, ::step], tifffile_level(path, page))
    np.testing.assert_array_equal(image[::2, ::2], data[::2, ::2])


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    """200 x 300 pixels in 64 x 64 tiles, so the edge tiles are partly outside."""
    data = pattern((200, 300, 3))
    path = write_pyramid(
        tmp_path_factory.mktemp("grid") / "grid.tif", [data], photometric="rgb", compression="zlib"
    )
    return quorvane.Image(str(path)), data


@pytest.mark.parametrize(
    "ys, xs",
    [
        ((64, 128), (128, 192)),  # exactly one tile
        ((70, 90), (130, 150)),  # inside one tile
        ((50, 150), (40, 170)),  # 2 x 3 tiles from mid-tile to mid-tile
        ((100, 200), (200, 300)),  # ending at the level's edge
        ((0, 200), (0, 300)),  # the whole level
        ((10, 10), (5, 50)),  # no rows
        ((10, 40), (70, 70)),  # no columns
    ],
)
def test_regions(grid, ys, xs):
    image, data = grid
    got = image[ys[0] : ys[1], xs[0] : xs[1]]
    np.testing.assert_array_equal(got, data[ys[0] : ys[1], xs[0] : xs[1]])


def test_regions_past_the_edge_read_the_edge_tile_then_zeros(tmp_path):
    # Tiles hold 128 x 128 real pixels; the level claims only 100 x 90 of them.
    data = pattern((128, 128))
    path = write_pyramid(tmp_path / "edge.tif", [data])
    with tifffile.TiffFile(path) as tif:
        width, length = (tif.pages[0].tags[t].valueoffset for t in (256, 257))
    with open(path, "r+b") as f:
        for where, value in [(width, 90), (length, 100)]:
            f.seek(where)
            f.write(value.to_bytes(2, "little"))
    image = quorvane.Image(str(path))
    assert image.shape == (100, 90, 1)
    got = image[50:300, 20:250]
    np.testing.assert_array_equal(got[:78, :108, 0], data[50:, 20:])
    assert not got[78:].any() and not got[:, 108:].any()
    np.testing.assert_array_equal(image[400:410, 0:10], np.zeros((10, 10, 1), np.uint8))
    np.testing.assert_array_equal(image[0:10, 128:200], np.zeros((10, 72, 1), np.uint8))


def test_stops_before_starts_raise_numpys_error(grid):
    image, _ = grid
    with pytest.raises(ValueError, match="negative dimensions"):
        image[20:10, 0:10]
    with pytest.raises(ValueError):
        image[0 : 2**62, 0 : 2**62]


@pytest.fixture(scope="module")
def pyramid(tmp_path_factory):
    """Levels of scales 1, 4 and 16; level 0 is 4000 x 3000."""
    y, x = np.mgrid[:4000, :3000]
    base = ((y // 7 + x // 5) % 200).astype(np.uint8)
    levels = [base, (base[::4, ::4] + 20), (base[::16, ::16] + 40)]
    path = write_pyramid(
        tmp_path_factory.mktemp("pyramid") / "pyramid.tif",
        levels,
        tile=(256, 256),
        compression="zlib",
    )
    return quorvane.Image(str(path)), levels


@pytest.mark.parametrize(
    "key, level, region",
    [
        ((slice(None), slice(None)), 0, (0, 0, 4000, 3000)),
        ((slice(0, 400), slice(0, 300)), 0, (0, 0, 400, 300)),
        ((slice(0, 4000, 4), slice(0, 3000, 4)), 1, (0, 0, 1000, 750)),
        ((slice(None, None, 4), slice(None, None, 4)), 1, (0, 0, 1000, 750)),
        ((slice(0, 4000, 3), slice(0, 3000, 3)), 1, (0, 0, 1000, 750)),
        ((slice(0, 4000, 100), slice(0, 3000, 100)), 2, (0, 0, 250, 187)),
        ((slice(5, 13, 4), slice(0, 8, 4)), 1, (1, 0, 3, 2)),
        ((slice(0, 10, 1), slice(0, 10)), 0, (0, 0, 10, 10)),
        ((slice(0, 10), slice(0, 10, 1)), 0, (0, 0, 10, 10)),
        ((slice(0, 10, 0), slice(0, 10, 0)), 0, (0, 0, 10, 10)),
        (
            (slice(np.uint16(8), np.int64(40), np.int8(16)), slice(0, np.uint64(48), 16)),
            2,
            (0, 0, 2, 3),
        ),
        ([slice(0, 10), slice(0, 10)], 0, (0, 0, 10, 10)),
    ],
)
def test_slicing_picks_the_level_and_divides_the_bounds(pyramid, key, level, region):
    image, levels = pyramid
    y0, x0, y1, x1 = region
    np.testing.assert_array_equal(image[key], levels[level][y0:y1, x0:x1, None])


@pytest.mark.parametrize(
    "key, error, message",
    [
        ((slice(0, 10, 2), slice(0, 10)), RuntimeError, "^Y and X steps must be equal$"),
        ((slice(0, 10, 2), slice(-5, 10, 3)), RuntimeError, "^Y and X steps must be equal$"),
        ((slice(-10, None), slice(None)), RuntimeError, "Unable to cast"),
        ((slice(0, 2.5), slice(None)), RuntimeError, "Unable to cast"),
        ((slice(0, 10, 1.0), slice(0, 10, 1.0)), RuntimeError, "Unable to cast"),
        ((slice(0, 2**64), slice(None)), RuntimeError, "Unable to cast"),
        ((slice("a", None), slice(None)), RuntimeError, "Unable to cast"),
        (slice(0, 10), TypeError, "incompatible function arguments"),
        ((slice(0, 10), 5), TypeError, "incompatible function arguments"),
        ((5, 5), TypeError, "incompatible function arguments"),
        (..., TypeError, "incompatible function arguments"),
        ((slice(0, 10),) * 3, TypeError, "incompatible function arguments"),
    ],
)
def test_slicing_errors(pyramid, key, error, message):
    image, _ = pyramid
    with pytest.raises(error, match=message):
        image[key]


def test_a_level_of_scale_zero(tmp_path):
    levels = [pattern((40, 30)), pattern((20, 15)), pattern((100, 70))]
    image = quorvane.Image(str(write_pyramid(tmp_path / "odd.tif", levels, tile=(16, 16))))
    assert image.scales == [1, 2, 0]
    np.testing.assert_array_equal(image[::3, ::3], levels[2][..., None])
    with pytest.raises(RuntimeError, match="scale 0"):
        image[0:10:3, 0:10:3]


def test_a_level_whose_tiles_do_not_fit_is_refused(tmp_path):
    path = tmp_path / "mixed.tif"
    with tifffile.TiffWriter(path) as tif:
        tif.write(pattern((64, 64)), tile=(32, 32), metadata=None)
        tif.write(
            pattern((32, 32, 3)), tile=(32, 32), photometric="rgb", metadata=None, subfiletype=1
        )
    image = quorvane.Image(str(path))
    np.testing.assert_array_equal(image[:, :], tifffile_level(path))
    with pytest.raises(RuntimeError, match="Level 1 decodes to tiles of 3072 bytes, not the 1024"):
        image[::2, ::2]


def test_real_slides(real):
    from PIL import Image as Picture

    small = real("small.svs")
    np.testing.assert_array_equal(quorvane.Image(str(small))[:, :], tifffile_level(small))
    boxes = quorvane.Image(str(real("boxes.tiff")))
    png = np.asarray(Picture.open(real("boxes.png")).convert("RGB"))
    np.testing.assert_array_equal(boxes[:, :], png)
    for name, reason in [
        ("unreadable.svs", "Bogus marker length"),
        ("unopenable.tiff", "Compression scheme 52479"),
    ]:
        image = quorvane.Image(str(real(name)))
        with pytest.raises(RuntimeError, match=f"tile \\(y=0, x=0\\) of level 0: .*{reason}"):
            image[:, :]


def jpeg2000_slide(path, streams, shape, dtype=np.uint8, tile=(64, 64), **options):
    """A one-level RGB(A) slide whose tiles are the given raw J2K code-streams."""
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            iter(streams),
            shape=shape,
            dtype=dtype,
            tile=tile,
            compression=33005,
            photometric="rgb",
            metadata=None,
            **options,
        )
    return path


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_jpeg2000_tiles(tmp_path, dtype):
    import imagecodecs

    # Lossless noise codes longer than a decoded tile; lossy tiles are compared
    # with OpenJPEG's decode through imagecodecs.
    noise = pattern((64, 64, 3), seed=1)
    lossless = imagecodecs.jpeg2k_encode(noise, level=0, codecformat="J2K")
    assert len(lossless) > noise.nbytes
    lossy = [
        imagecodecs.jpeg2k_encode(smooth((64, 64, 3), seed), level=30, codecformat="J2K")
        for seed in range(3)
    ]
    path = jpeg2000_slide(tmp_path / "j2k.tif", [lossless] + lossy, (100, 128, 3), dtype)
    tiles = [noise] + [imagecodecs.jpeg2k_decode(stream) for stream in lossy]
    expected = np.concatenate([np.concatenate(tiles[:2], 1), np.concatenate(tiles[2:], 1)])
    image = quorvane.Image(str(path))
    got = image[:, :]
    assert got.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(got, expected[:100].astype(dtype))
    np.testing.assert_array_equal(image[60:70, 60:70], expected[60:70, 60:70].astype(dtype))


@pytest.mark.parametrize(
    "tile, dtype, channels, message",
    [
        (pattern((64, 64, 3), np.uint16), np.uint16, 3, "^Size of container doesn't match shape$"),
        (pattern((64, 64, 3)), np.uint8, 4, "^Size of container doesn't match shape$"),
        (
            pattern((32, 64, 3)),
            np.uint8,
            3,
            "^Size of container doesn't match shape$",
        ),
    ],
    ids=["16-bit", "components", "size"],  # 16-bit samples, 3 of 4 channels, half a tile
)
def test_jpeg2000_tiles_that_do_not_fit(tmp_path, tile, dtype, channels, message):
    import imagecodecs

    stream = imagecodecs.jpeg2k_encode(tile, level=0, codecformat="J2K")
    path = jpeg2000_slide(
        tmp_path / "j2k.tif",
        [stream],
        (64, 64, channels),
        dtype,
        **({"extrasamples": [1]} if channels == 4 else {}),
    )
    with pytest.raises(RuntimeError, match=message):
        quorvane.Image(str(path))[:, :]


def test_jpeg2000_rgba_tiles_take_the_jpeg2000_path(tmp_path):
    import imagecodecs

    tile = pattern((64, 64, 4))
    stream = imagecodecs.jpeg2k_encode(tile, level=0, codecformat="J2K")
    path = jpeg2000_slide(tmp_path / "j2k.tif", [stream], (64, 64, 4), extrasamples=[1])
    np.testing.assert_array_equal(quorvane.Image(str(path))[:, :], tile)
