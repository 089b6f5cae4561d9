"""Tiles stored as bare JPEG 2000 code-streams: compression 33005 and 33004
(components as stored) and 33003 (Y, Cb, Cr, possibly subsampled, read as
RGB), read region by region, each region compared with an independent
decode of the whole tiles (imagecodecs, or OpenJPEG's opj_decompress one
component at a time for the subsampled ones)."""

import shutil
import subprocess

import numpy as np
import pytest
import quorvane
import tiffbytes as tb
import tifffile
import tools
from conftest import smooth

imagecodecs = pytest.importorskip("imagecodecs")
OPJ_COMPRESS = shutil.which("opj_compress") if tools.works("opj_compress") else None
OPJ_DECOMPRESS = shutil.which("opj_decompress") if tools.works("opj_decompress") else None
needs_opj = pytest.mark.skipif(
    not (OPJ_COMPRESS and OPJ_DECOMPRESS),
    reason="opj_compress and opj_decompress (Debian libopenjp2-tools) are not installed",
)

ROWS, COLS, TILE = 150, 200, 64  # 3 x 4 tiles, the last row and column cut by the edge


def opj_compress(tmp_path, planes, options=("-r", "12", "-I")):
    """A bare code-stream of 8-bit planes written by opj_compress from raw
    input; each plane's subsampling is the first plane's size over its own.
    Lossy (irreversible 9/7) unless `options` say otherwise."""
    rows, cols = planes[0].shape
    steps = ":".join(f"{round(cols / p.shape[1])}x{round(rows / p.shape[0])}" for p in planes)
    source, target = tmp_path / "planes.raw", tmp_path / "tile.j2k"
    source.write_bytes(b"".join(np.ascontiguousarray(p).tobytes() for p in planes))
    subprocess.run(
        [
            OPJ_COMPRESS,
            "-i",
            str(source),
            "-o",
            str(target),
            "-F",
            f"{cols},{rows},{len(planes)},8,u@{steps}",
            *options,
        ],
        check=True,
        capture_output=True,
    )
    return target.read_bytes()


def opj_planes(tmp_path, codestream, count):
    """Each component of a code-stream at its own size, decoded by
    opj_decompress one component at a time (so that it applies no colour
    conversion of its own)."""
    source = tmp_path / "tile.j2k"
    source.write_bytes(codestream)
    planes = []
    for c in range(count):
        target = tmp_path / f"plane{c}.raw"
        subprocess.run(
            [OPJ_DECOMPRESS, "-i", str(source), "-o", str(target), "-c", str(c)],
            check=True,
            capture_output=True,
        )
        planes.append(np.frombuffer(target.read_bytes(), np.uint8))
    return planes


def ycbcr_to_rgb(y, cb, cr):
    """R = Y + 1.402 (Cr - 128), G = Y - 0.344136 (Cb - 128) - 0.714136 (Cr - 128),
    B = Y + 1.772 (Cb - 128), rounded half up and clamped."""
    y, cb, cr = (p.astype(np.float64) for p in (y, cb, cr))
    rgb = [
        y + 1.402 * (cr - 128),
        y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128),
        y + 1.772 * (cb - 128),
    ]
    return np.clip(np.floor(np.stack(rgb, -1) + 0.5), 0, 255).astype(np.uint8)


def grid(tiles):
    """The level's tile grid assembled from its tiles (row-major). A read
    returns what the edge tiles hold beyond the level's edge, and zeros past
    the grid."""
    across = -(-COLS // TILE)
    rows = [np.concatenate(tiles[i : i + across], 1) for i in range(0, len(tiles), across)]
    return np.concatenate(rows, 0)


def write_tiles(path, streams, channels, compression, photometric, dtype=np.uint8):
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            iter(streams),
            shape=(ROWS, COLS, channels) if channels > 1 else (ROWS, COLS),
            dtype=dtype,
            tile=(TILE, TILE),
            compression=compression,
            photometric=photometric,
            metadata=None,
        )
    return path


def as_stored(tmp_path, compression, channels, dtype=np.uint8):
    """Tiles of `channels` 8-bit components, lossy, by imagecodecs."""
    sources = [smooth((TILE, TILE, channels), seed, noise=10) for seed in range(12)]
    streams = [
        imagecodecs.jpeg2k_encode(s[..., 0] if channels == 1 else s, level=35, codecformat="J2K")
        for s in sources
    ]
    expected = grid([imagecodecs.jpeg2k_decode(s).reshape(TILE, TILE, channels) for s in streams])
    path = write_tiles(
        tmp_path / "as-stored.tif",
        streams,
        channels,
        compression,
        "rgb" if channels == 3 else "minisblack",
        dtype,
    )
    return path, expected.astype(dtype)


def ycbcr(tmp_path, step_x, step_y, photometric="rgb"):
    """33003 tiles: Y at full size, Cb and Cr subsampled by step_x x step_y,
    coded without the colour transform by opj_compress."""
    streams, tiles = [], []
    for seed in range(12):
        source = smooth((TILE, TILE, 3), seed, noise=10)
        planes = [source[..., 0]] + [source[::step_y, ::step_x, c] for c in (1, 2)]
        stream = opj_compress(tmp_path, planes, ("-r", "12", "-I", "-mct", "0"))
        y, cb, cr = opj_planes(tmp_path, stream, 3)
        chroma = (-(-TILE // step_y), -(-TILE // step_x))
        up = [
            np.repeat(np.repeat(p.reshape(chroma), step_y, 0), step_x, 1)[:TILE, :TILE]
            for p in (cb, cr)
        ]
        streams.append(stream)
        tiles.append(ycbcr_to_rgb(y.reshape(TILE, TILE), *up))
    path = write_tiles(tmp_path / "ycbcr.tif", streams, 3, 33003, photometric)
    return path, grid(tiles)


LAYOUTS = {
    "33005-rgb": lambda p: as_stored(p, 33005, 3),
    "33005-grey": lambda p: as_stored(p, 33005, 1),
    "33005-uint16": lambda p: as_stored(p, 33005, 3, np.uint16),
    "33004-rgb": lambda p: as_stored(p, 33004, 3),
    "33003-444": lambda p: ycbcr(p, 1, 1),
    "33003-422": lambda p: ycbcr(p, 2, 1),
    "33003-420": lambda p: ycbcr(p, 2, 2),
    "33003-420-photometric-ycbcr": lambda p: ycbcr(p, 2, 2, "ycbcr"),
}

REGIONS = {
    "whole": (0, ROWS, 0, COLS),
    "aligned": (64, 128, 64, 128),
    "unaligned": (10, 101, 33, 171),
    "one-pixel": (37, 38, 91, 92),
    "odd-pixel": (63, 64, 65, 66),
    "across-a-corner": (63, 65, 63, 65),
    "ending-on-tile-edges": (5, 128, 3, 192),
    "edge-tiles": (130, ROWS, 180, COLS),
    "past-the-edge": (140, 300, 190, 260),
    "one-column": (0, ROWS, 127, 128),
    "one-row": (129, 130, 0, COLS),
}


@pytest.fixture(scope="module", params=list(LAYOUTS))
def layout(request, tmp_path_factory):
    if request.param.startswith("33003") and not (OPJ_COMPRESS and OPJ_DECOMPRESS):
        pytest.skip("opj_compress and opj_decompress (Debian libopenjp2-tools) are not installed")
    return LAYOUTS[request.param](tmp_path_factory.mktemp(request.param))


@pytest.mark.parametrize("region", list(REGIONS.values()), ids=list(REGIONS))
def test_region(layout, region):
    path, expected = layout
    y0, y1, x0, x1 = region
    image = quorvane.Image(str(path))
    channels = 1 if expected.ndim == 2 else expected.shape[2]
    assert image.shape == (ROWS, COLS, channels)
    assert image.dtype == expected.dtype
    want = np.zeros((y1 - y0, x1 - x0, channels), expected.dtype)
    inside = expected.reshape(*expected.shape[:2], channels)[y0:y1, x0:x1]
    want[: inside.shape[0], : inside.shape[1]] = inside
    np.testing.assert_array_equal(image[y0:y1, x0:x1], want)


@needs_opj
@pytest.mark.parametrize("step_x, step_y", [(1, 1), (2, 1), (2, 2)], ids=["444", "422", "420"])
def test_ycbcr_with_odd_tile_size(tmp_path, step_x, step_y):
    """Tiles of 63 x 61 pixels: the last chroma samples stand for a single
    column or row."""
    rows, cols = 61, 63
    source = smooth((rows, cols, 3), 5, noise=10)
    planes = [source[..., 0]] + [source[::step_y, ::step_x, c] for c in (1, 2)]
    stream = opj_compress(tmp_path, planes, ("-mct", "0"))
    y, cb, cr = opj_planes(tmp_path, stream, 3)
    chroma = (-(-rows // step_y), -(-cols // step_x))
    up = [
        np.repeat(np.repeat(p.reshape(chroma), step_y, 0), step_x, 1)[:rows, :cols]
        for p in (cb, cr)
    ]
    expected = ycbcr_to_rgb(y.reshape(rows, cols), *up)
    # tifffile writes tiles in multiples of 16 pixels only: a byte-level
    # writer describes one 63 x 61 tile, the whole image.
    path = tmp_path / "odd.tif"
    ifd = tb.tiled(cols, rows, cols, rows, [stream], samples=3, photometric=2, compression=33003)
    path.write_bytes(tb.write([ifd]))
    image = quorvane.Image(str(path))
    np.testing.assert_array_equal(image[:, :], expected)
    for y0, y1, x0, x1 in [(1, 2, 1, 2), (60, 61, 62, 63), (3, 40, 5, 62), (0, 61, 61, 63)]:
        np.testing.assert_array_equal(image[y0:y1, x0:x1], expected[y0:y1, x0:x1])


def test_decompression_bomb_is_refused_from_its_header(tmp_path, real):
    """A 324-byte code-stream declaring 1048620 x 15120 pixels inside a 256 x 256 tile."""
    bomb = real("j2k-bomb.j2k").read_bytes()
    path = tmp_path / "bomb.tif"
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            iter([bomb]),
            shape=(256, 256, 3),
            dtype=np.uint8,
            tile=(256, 256),
            compression=33005,
            photometric="rgb",
            metadata=None,
        )
    image = quorvane.Image(str(path))
    for region in [(slice(None), slice(None)), (slice(10, 11), slice(20, 21))]:
        with pytest.raises(
            RuntimeError,
            match=r"^Size of container doesn't match shape$",
        ):
            image[region]


@needs_opj
@pytest.mark.parametrize(
    "make, message",
    [
        # a 33005 stream with subsampled components stays refused
        (
            lambda p: (
                33005,
                opj_compress(
                    p,
                    [np.zeros((64, 64), np.uint8)] + [np.zeros((32, 32), np.uint8)] * 2,
                    ("-mct", "0"),
                ),
            ),
            r"^JPEG 2000 component 1 is 32x32, component 0 is 64x64$",
        ),
        # 33003 needs three components of 8 bits
        (
            lambda p: (
                33003,
                imagecodecs.jpeg2k_encode(smooth((64, 64, 4), 1, noise=10), codecformat="J2K"),
            ),
            r"^Size of container doesn't match shape$",
        ),
        (
            lambda p: (
                33003,
                imagecodecs.jpeg2k_encode(
                    smooth((64, 64, 3), 1, noise=10).astype(np.uint16) * 3, codecformat="J2K"
                ),
            ),
            r"^Size of container doesn't match shape$",
        ),
        (
            lambda p: (33003, opj_compress(p, [np.zeros((32, 64), np.uint8)] * 3)),
            r"^Size of container doesn't match shape$",
        ),
        (
            lambda p: (33003, opj_compress(p, [np.zeros((32, 32), np.uint8)] * 3)),
            r"^Size of container doesn't match shape$",
        ),
        (
            lambda p: (
                33004,
                imagecodecs.jpeg2k_encode(
                    smooth((64, 64, 3), 1, noise=10)[:, :, 0], codecformat="J2K"
                ),
            ),
            r"^Size of container doesn't match shape$",
        ),
    ],
    ids=[
        "33005-subsampled",
        "33003-4-components",
        "33003-16-bit",
        "33003-half-tile",
        "33003-quarter-tile",
        "33004-1-component",
    ],
)
def test_tiles_that_do_not_fit_are_refused(tmp_path, make, message):
    compression, stream = make(tmp_path)
    path = tmp_path / "refused.tif"
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            iter([stream]),
            shape=(64, 64, 3),
            dtype=np.uint8,
            tile=(64, 64),
            compression=compression,
            photometric="rgb",
            metadata=None,
        )
    image = quorvane.Image(str(path))
    for region in [(slice(None), slice(None)), (slice(1, 2), slice(3, 4))]:
        with pytest.raises(RuntimeError, match=message):
            image[region]
