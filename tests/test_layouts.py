"""Pyramids as the common writers lay them out: reduced levels in the SubIFDs
of directory 0 (tifffile, libvips), transparency masks after each level
(GDAL), RGB with alpha, and files with more directories than level keys.
Every file is compared with tifffile's decoding of it."""

import concurrent.futures
import os
import subprocess

import numpy as np
import pytest
import quorvane
import tiffbytes as tb
import tifffile
import tools
from conftest import fd_count, pattern, smooth, tifffile_levels


def assert_levels(path, scales, tolerance=0):
    """`path` has levels of these scales, each read whole equal to tifffile's
    decoding (within `tolerance`; a 3-channel reference of a 4-channel image
    gains opaque alpha)."""
    image = quorvane.Image(str(path))
    assert image.scales == scales
    want = tifffile_levels(path, masks=False)
    assert len(want) == len(scales)
    for level, (scale, b) in enumerate(zip(scales, want)):
        a = image[::scale, ::scale]
        if a.shape[2] == 4 and b.shape[2] == 3:
            assert (a[..., 3] == 255).all()
            a = a[..., :3]
        assert a.shape == b.shape and a.dtype == b.dtype, f"level {level}"
        if tolerance:
            assert np.abs(a.astype(int) - b).max() <= tolerance, f"level {level}"
        else:
            np.testing.assert_array_equal(a, b, err_msg=f"level {level}")
    return image


def halves(data, count):
    return [np.ascontiguousarray(data[:: 1 << i, :: 1 << i]) for i in range(count)]


def run(*command):
    """Runs a tool named in `command`, skipping the test when it is missing.
    The tool runs without the libraries preloaded into this process (the
    sanitizer runtimes of ./dev sanitize, under which libvips hangs)."""
    if not tools.works(command[0]):
        pytest.skip(f"{command[0]} is not installed or does not start")
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(command, check=True, capture_output=True, env=env, timeout=300)


# --- SubIFD pyramids ------------------------------------------------------------


def subifd_pyramid(path, levels, tile=(64, 64), **options):
    """tifffile's documented pyramid: level 0, its reductions in its SubIFDs."""
    options.setdefault("metadata", None)
    with tifffile.TiffWriter(path) as tif:
        tif.write(levels[0], tile=tile, subifds=len(levels) - 1, **options)
        for level in levels[1:]:
            tif.write(level, tile=tile, subfiletype=1, **options)
    return path


@pytest.mark.parametrize(
    "data, options, tolerance",
    [
        (pattern((700, 600, 3)), dict(photometric="rgb", compression="zlib"), 0),
        (pattern((700, 600), np.uint16), dict(compression="lzw"), 0),
        (pattern((700, 600), np.float32), dict(), 0),
        (
            pattern((700, 600, 4), np.uint16),
            dict(photometric="rgb", extrasamples=[2], compression="zlib"),
            0,
        ),
        (smooth((700, 600, 3)), dict(photometric="rgb", compression="jpeg"), 1),  # YCbCr
    ],
    ids=["rgb-deflate", "gray-u16-lzw", "gray-f32-raw", "rgba-u16-deflate", "ycbcr-jpeg"],
)
def test_tifffile_subifd_pyramids(tmp_path, data, options, tolerance):
    path = subifd_pyramid(tmp_path / "sub.tif", halves(data, 5), **options)
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == 1 and len(tif.pages[0].subifds) == 4
    image = assert_levels(path, [1, 2, 4, 8, 16], tolerance)
    assert image[::16, ::16].shape[:2] == (44, 38)  # the reduced level, not level 0


def test_subifd_levels_follow_the_main_chain(tmp_path):
    """Keys of SubIFD levels come after every directory of the main chain
    (tiled, stripped and masks alike), in the order the tag lists them."""
    data = pattern((512, 384, 3))
    path = tmp_path / "both.tif"
    with tifffile.TiffWriter(path) as tif:
        options = dict(photometric="rgb", metadata=None, compression="zlib")
        tif.write(data, tile=(64, 64), subifds=2, **options)
        tif.write(data[::8, ::8], tile=(32, 32), subfiletype=1, **options)  # SubIFD 0
        tif.write(data[::2, ::2], tile=(32, 32), subfiletype=1, **options)  # SubIFD 1
        tif.write(data[::16, ::16], subfiletype=1, **options)  # a stripped thumbnail
        tif.write(data[::4, ::4], tile=(32, 32), subfiletype=1, **options)
    image = quorvane.Image(str(path))
    assert image.scales == [1, 4, 8, 2]
    want = tifffile_levels(path, masks=False)
    np.testing.assert_array_equal(want[3], data[::2, ::2])
    # Steps pick the first level in key order whose scale reaches them; as
    # none reaches 9: the last level.
    for step, level in [(1, 0), (2, 1), (4, 1), (5, 2), (8, 2), (9, 3)]:
        np.testing.assert_array_equal(image[::step, ::step], want[level])


def test_subifd_and_main_levels_read_in_any_order(tmp_path):
    """One handle switches between SubIFDs and main-chain directories."""
    data = pattern((300, 200, 3))
    path = subifd_pyramid(tmp_path / "sub.tif", halves(data, 3), tile=(32, 32), photometric="rgb")
    image = quorvane.Image(str(path))
    want = tifffile_levels(path, masks=False)
    for level in [2, 0, 1, 1, 0, 2, 1, 2, 0]:
        scale = 1 << level
        np.testing.assert_array_equal(
            image[0:200:scale, 32:160:scale],
            want[level][0 : 200 // scale, 32 // scale : 160 // scale],
        )


def test_subifd_levels_read_from_threads(tmp_path):
    data = pattern((512, 512, 3))
    path = subifd_pyramid(
        tmp_path / "sub.tif", halves(data, 4), tile=(32, 32), photometric="rgb", compression="zlib"
    )
    image = quorvane.Image(str(path))
    want = tifffile_levels(path, masks=False)

    def read(k):
        level = k % 4
        scale = 1 << level
        return level, image[::scale, ::scale]  # noqa: F821 (deleted after the threads finish)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for level, got in pool.map(read, range(64)):
            np.testing.assert_array_equal(got, want[level])
    del image
    assert fd_count(path) == 0


def test_ome_tiff_with_subifds_stays_refused(tmp_path):
    path = tmp_path / "ome.tif"
    data = pattern((256, 256, 3))
    with tifffile.TiffWriter(path, ome=True) as tif:
        tif.write(data, tile=(64, 64), subifds=1, photometric="rgb")
        tif.write(data[::2, ::2], tile=(64, 64), subfiletype=1, photometric="rgb")
    with pytest.raises(RuntimeError, match="^Unsupported format: <\\?xml"):
        quorvane.Image(str(path))


@pytest.mark.parametrize("subifd", [True, False], ids=["subifd", "main-chain"])
@pytest.mark.parametrize(
    "compression, tolerance", [("deflate", 0), ("lzw", 0), ("jpeg", 1), ("none", 0)]
)
def test_libvips_pyramids(tmp_path, subifd, compression, tolerance):
    from PIL import Image as Picture

    source = tmp_path / "source.png"
    Picture.fromarray(smooth((600, 500, 3))).save(source)
    path = tmp_path / "vips.tif"
    run(
        "vips",
        "tiffsave",
        str(source),
        str(path),
        "--tile",
        "--pyramid",
        "--tile-width",
        "64",
        "--tile-height",
        "64",
        "--compression",
        compression,
        *(["--subifd"] if subifd else []),
    )
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == (1 if subifd else 5)
    image = assert_levels(path, [1, 2, 4, 8, 16], tolerance)
    assert image[::16, ::16].shape[:2] == (37, 31)


# --- transparency masks -----------------------------------------------------------


@pytest.fixture
def rgba_source(tmp_path):
    """A stripped RGBA picture whose alpha is 0 or 255 in stripes."""
    data = smooth((600, 500, 4))
    data[..., 3] = np.where(np.arange(500) // 7 % 3, 255, 0)
    path = tmp_path / "rgba.tif"
    tifffile.imwrite(path, data, photometric="rgb", extrasamples=[2], metadata=None)
    return path


@pytest.mark.parametrize(
    "command, scales, tolerance",
    [
        (
            [
                "gdal_translate",
                "-q",
                "-of",
                "COG",
                "-co",
                "COMPRESS=DEFLATE",
                "-co",
                "BLOCKSIZE=128",
                "-b",
                "1",
                "-b",
                "2",
                "-b",
                "3",
                "-mask",
                "4",
            ],
            [1, 2, 4, 8],
            0,
        ),
        (
            [
                "gdal_translate",
                "-q",
                "-of",
                "COG",
                "-co",
                "COMPRESS=JPEG",
                "-co",
                "BLOCKSIZE=128",
                "-b",
                "1",
                "-b",
                "2",
                "-b",
                "3",
                "-mask",
                "4",
            ],
            [1, 2, 4, 8],
            1,
        ),
        (
            [
                "gdal_translate",
                "-q",
                "-of",
                "GTiff",
                "-co",
                "TILED=YES",
                "-co",
                "BLOCKXSIZE=64",
                "-co",
                "BLOCKYSIZE=64",
                "-co",
                "COMPRESS=LZW",
                "-b",
                "1",
                "-b",
                "2",
                "-b",
                "3",
                "-mask",
                "4",
                "--config",
                "GDAL_TIFF_INTERNAL_MASK",
                "YES",
            ],
            [1, 2, 4, 8],
            0,
        ),
        # no mask: the alpha band is a fourth sample, read as stored
        (["gdal_translate", "-q", "-of", "COG", "-co", "BLOCKSIZE=128"], [1, 2, 4, 8], 0),
    ],
    ids=["cog-deflate-mask", "cog-jpeg-mask", "gtiff-gdaladdo-mask", "cog-alpha"],
)
def test_gdal_masks_are_no_levels(tmp_path, rgba_source, command, scales, tolerance):
    path = tmp_path / "gdal.tif"
    run(*command, str(rgba_source), str(path))
    if "GTiff" in command:
        run(
            "gdaladdo", "-q", "--config", "GDAL_TIFF_INTERNAL_MASK", "YES", str(path), "2", "4", "8"
        )
    with tifffile.TiffFile(path) as tif:
        masks = [page.subfiletype for page in tif.pages if page.photometric == 4]
    assert masks == ([] if "-mask" not in command else [4] + [5] * (len(scales) - 1))
    image = assert_levels(path, scales, tolerance)
    if "-mask" not in command:
        np.testing.assert_array_equal(image[:, :], tifffile.imread(rgba_source))


def level(pixels, tile=16, **tags):
    return tb.image_ifd(pixels, tile, tile, tags={code: value for code, value in tags.items()})


@pytest.mark.parametrize(
    "mask",
    [
        dict(subfile=4, photometric=4, bits=1),  # GDAL's full-resolution mask
        dict(subfile=5, photometric=4, bits=1),  # ... and a reduced one
        dict(subfile=4, photometric=1, bits=8),  # the flag alone
        dict(subfile=6, photometric=1, bits=8),  # the flag among others
        dict(subfile=0, photometric=4, bits=8),  # the photometric interpretation alone
        dict(subfile=1, photometric=4, bits=1),
    ],
    ids=lambda m: f"subfile-{m['subfile']}-photometric-{m['photometric']}-{m['bits']}-bit",
)
def test_mask_directories_are_skipped(tmp_path, mask):
    gray = pattern((64, 48, 1))
    bits = mask["bits"]
    tiles = [b"\x55" * (16 * 16 * bits // 8)] * 12
    masked = tb.tiled(
        48,
        64,
        16,
        16,
        tiles,
        bits=bits,
        photometric=mask["photometric"],
        tags={tb.NEW_SUBFILE_TYPE: (tb.LONG, [mask["subfile"]])},
    )
    half = np.ascontiguousarray(gray[::2, ::2])
    path = tmp_path / "masked.tif"
    sub = tb.Ifd(masked.tags, masked.tiles, next=tb.END)
    sub_level = tb.Ifd(level(gray[::4, ::4]).tags, level(gray[::4, ::4]).tiles, next=tb.END)
    first = level(gray)
    first.subifds = [3, 4]
    # main chain: image, mask, image; SubIFDs of directory 0: mask, image
    path.write_bytes(
        tb.write(
            [
                first,
                masked,
                tb.Ifd(level(half).tags, level(half).tiles, next=tb.END),
                sub,
                sub_level,
            ]
        )
    )
    image = quorvane.Image(str(path))
    assert image.scales == [1, 2, 4]
    for scale, want in zip([1, 2, 4], [gray, half, gray[::4, ::4]]):
        np.testing.assert_array_equal(image[::scale, ::scale], want)


# --- more directories than level keys ---------------------------------------------------


def tiny_chain(count, subifds=()):
    """`count` directories sharing stored tiles: directory 0 of 32 x 32
    pixels in four 16 x 16 tiles of values 0 to 3, then 16 x 16 ones that
    all show tile 0; directory 0's SubIFDs are `subifds` (rows) of values 10, 11..."""
    first = tb.tiled(32, 32, 16, 16, [bytes([k]) * 256 for k in range(4)])
    copy = tb.tiled(
        16,
        16,
        16,
        16,
        [],
        tags={tb.TILE_OFFSETS: (tb.LONG, [8]), tb.TILE_BYTE_COUNTS: (tb.LONG, [256])},
    )
    subs = [
        tb.tiled(rows, rows, 16, 16, [bytes([10 + j]) * 256], tags=None)
        for j, rows in enumerate(subifds)
    ]
    for sub in subs:
        sub.next = tb.END
    if subs:
        first.subifds = list(range(2, 2 + len(subs)))
        copy.next = tb.END
    return tb.write_repeated([first, copy] + subs, count - 2)


@pytest.mark.parametrize("count, levels", [(65535, 65535), (65536, 65536), (70000, 65536)])
def test_directories_past_the_last_key_are_no_levels(tmp_path, count, levels):
    path = tmp_path / "many.tif"
    path.write_bytes(tiny_chain(count))
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == count
    image = quorvane.Image(str(path))
    assert image.scales == [1] + [2] * (levels - 1)
    np.testing.assert_array_equal(image[:, :][::16, ::16, 0], [[0, 1], [2, 3]])
    np.testing.assert_array_equal(image[::2, ::2], np.zeros((16, 16, 1), np.uint8))


def test_subifd_levels_take_the_keys_left(tmp_path):
    path = tmp_path / "many.tif"
    path.write_bytes(tiny_chain(65534, subifds=[8, 4, 2]))  # keys 65534, 65535, none
    with tifffile.TiffFile(path) as tif:
        assert len(tif.pages) == 65534 and len(tif.pages[0].subifds) == 3
    image = quorvane.Image(str(path))
    assert len(image.scales) == 65536 and image.scales[-2:] == [4, 8]
    np.testing.assert_array_equal(image[::4, ::4], np.full((8, 8, 1), 10, np.uint8))
    np.testing.assert_array_equal(image[::8, ::8], np.full((4, 4, 1), 11, np.uint8))
