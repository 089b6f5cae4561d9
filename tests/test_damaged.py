"""Damaged and hostile files: every one raises a Python exception or, where
the file is legitimately readable, gives the pixels an independent decoder
(tifffile with imagecodecs) finds. Nothing crashes, nothing is printed."""

import io
import struct
import zlib
from pathlib import Path

import imagecodecs
import numpy as np
import pytest
import quorvane
import tiffbytes as tb
import tifffile
from conftest import pattern, tifffile_levels

FAILURES = (RuntimeError, ValueError, IndexError, MemoryError)
READABLE = "readable"


@pytest.fixture(autouse=True)
def silent(capfd):
    """Neither libtiff nor OpenJPEG may print, whatever the file."""
    yield
    assert capfd.readouterr() == ("", "")


RGB = pattern((40, 50, 3))
GRAY = pattern((40, 50, 1), seed=1)
RGBA = pattern((40, 50, 4), seed=2)


def half(pixels):
    return np.ascontiguousarray(pixels[::2, ::2])


def levels(path, limit=1 << 16):
    """Every level of the file as quorvane reads it: whole when small, else
    its top-left corner."""
    image = quorvane.Image(str(path))
    out = []
    for scale in image.scales:
        step = max(scale, 1)
        rows, cols = image.shape[0] // step, image.shape[1] // step
        if rows * cols <= limit:
            out.append(image[::step, ::step])
        else:
            out.append(image[0 : 64 * step : step, 0 : 64 * step : step])
    return out


def with_alpha(pixels):
    return np.dstack([pixels, np.full(pixels.shape[:2], 255, np.uint8)])


# --- damaged variants ---------------------------------------------------------


def pyramid(*pixels, tile=16):
    return [tb.image_ifd(p, tile, tile) for p in pixels]


def moved(field, value, ifds=None):
    """A pyramid whose tile offsets or byte counts all are `value`."""
    ifds = ifds or pyramid(RGB, half(RGB))
    setattr(ifds[0], field, [value] * len(ifds[0].tiles))
    return tb.write(ifds)


def sized(width, length, tile_width, tile_length, tiles=1):
    """A 3-sample directory with these sizes and `tiles` small stored tiles."""
    return tb.write(
        [
            tb.tiled(
                width,
                length,
                tile_width,
                tile_length,
                [b"\0" * 64] * tiles,
                samples=3,
                photometric=2,
            )
        ]
    )


def relinked(data, extra=b"", target=None):
    """`data` and `extra` after it, with the link of the last directory of
    the chain set to `target` (default: where `extra` starts)."""
    data = bytearray(data)
    position = struct.unpack_from("<I", data, 4)[0]
    while True:
        link = position + 2 + 12 * struct.unpack_from("<H", data, position)[0]
        following = struct.unpack_from("<I", data, link)[0]
        if not following:
            break
        position = following
    struct.pack_into("<I", data, link, len(data) if target is None else target)
    return bytes(data + extra)


def left_out(ifds, *indices, level=0):
    """The tiles of `indices` in directory `level` not written: offset 0 and
    byte count 0, as GDAL leaves all-zero tiles with SPARSE_OK=TRUE."""
    tiles = ifds[level].tiles
    ifds[level].tiles = [None if i in indices else t for i, t in enumerate(tiles)]
    return ifds


def deflated(pixels, edit=zlib.compress, photometric=None, tags=None):
    """One level of 16 x 16 deflate tiles (no predictor), each tile's bytes
    coded by `edit`."""
    ifd = tb.image_ifd(pixels, 16, 16, photometric=photometric, tags=tags)
    ifd.tiles = [edit(t) for t in ifd.tiles]
    ifd.tags[tb.COMPRESSION] = (tb.SHORT, [8])
    return tb.write([ifd])


def tifffile_deflate(pixels, **options):
    """One level of 16 x 16 deflate tiles as tifffile writes them."""
    out = io.BytesIO()
    tifffile.imwrite(out, pixels, tile=(16, 16), compression="zlib", metadata=None, **options)
    return out.getvalue()


def flip_bit(data):
    """One bit of the compressed data, past the zlib header, flipped."""
    return data[:5] + bytes([data[5] ^ 0x04]) + data[6:]


def chain(count):
    return [np.ascontiguousarray(RGB[:: 1 << i, :: 1 << i]) for i in range(count)]


def looped(count, back_to):
    ifds = pyramid(*chain(count))
    ifds[-1].next = back_to
    return tb.write(ifds)


def j2k(pixels, **options):
    if pixels.shape[2] == 1:
        pixels = pixels[..., 0]
    return imagecodecs.jpeg2k_encode(pixels, codecformat="J2K", level=0, **options)


def subsampled(codestream):
    """The code-stream with components 1 and 2 marked as subsampled by 2
    both ways in its SIZ marker segment."""
    data = bytearray(codestream)
    siz = data.index(b"\xff\x51")
    components = struct.unpack_from(">H", data, siz + 38)[0]
    for c in range(1, components):
        data[siz + 40 + 3 * c + 1] = data[siz + 40 + 3 * c + 2] = 2
    return bytes(data)


def j2k_tiled_by(size):
    """A code-stream whose SIZ marker segment divides the image into tiles
    of `size` x `size` pixels, without tile-parts for them."""

    def edit(codestream):
        data = bytearray(codestream)
        siz = data.index(b"\xff\x51")
        struct.pack_into(">II", data, siz + 22, size, size)
        return bytes(data)

    return edit


def j2k_component(index, ssiz):
    """A code-stream whose SIZ marker segment gives component `index` the
    precision and sign byte `ssiz` (bits - 1, plus 0x80 when signed)."""

    def edit(codestream):
        data = bytearray(codestream)
        data[data.index(b"\xff\x51") + 40 + 3 * index] = ssiz
        return bytes(data)

    return edit


def j2k_layers(layers):
    """A code-stream whose COD marker segment declares `layers` quality layers."""

    def edit(codestream):
        data = bytearray(codestream)
        struct.pack_into(">H", data, data.index(b"\xff\x52") + 6, layers)
        return bytes(data)

    return edit


def j2k_file(pixels, tile=16, encode=j2k, image=None, left_out=()):
    """Raw JPEG 2000 tiles (compression 33005) in a one-level file whose tags
    describe `image` (default: `pixels` itself); the tiles of the indices
    `left_out` are not written (offset 0, byte count 0)."""
    image = pixels if image is None else image
    tiles = [
        encode(np.frombuffer(t, pixels.dtype).reshape(tile, tile, -1))
        for t in tb.split_tiles(pixels, tile, tile)
    ]
    ifd = tb.image_ifd(image, tile, tile)
    ifd.tiles = [None if i in left_out else t for i, t in enumerate(tiles)]
    ifd.tags[tb.COMPRESSION] = (tb.SHORT, [33005])
    return tb.write([ifd])


def with_subifds(main, subs, listed=None, indices=None):
    """`main` as the main chain and `subs` as the SubIFDs of directory 0;
    `listed` replaces the offsets in its SubIFDs tag, `indices` the
    directories it points at (indices into main + subs)."""
    main, subs = list(main), list(subs)
    if listed is not None:
        main[0].tags[tb.SUBIFDS] = (tb.IFD, listed)
    else:
        main[0].subifds = indices or list(range(len(main), len(main) + len(subs)))
    main[-1].next = tb.END
    for sub in subs:
        sub.next = tb.END if sub.next is None else sub.next
    return tb.write(main + subs)


def stripped(pixels):
    """A directory of one strip, of the first stored bytes of the file."""
    ifd = tb.image_ifd(pixels, 16, 16)
    for tag in (tb.TILE_WIDTH, tb.TILE_LENGTH):
        del ifd.tags[tag]
    ifd.tags.update(
        {273: (tb.LONG, [8]), 278: (tb.LONG, [pixels.shape[0]]), 279: (tb.LONG, [pixels.nbytes])}
    )
    ifd.tiles = []
    return ifd


def mask(pixels, subfile, photometric=4):
    return tb.image_ifd(
        pixels, 16, 16, photometric=photometric, tags={tb.NEW_SUBFILE_TYPE: (tb.LONG, [subfile])}
    )


def jpeg_file(
    pixels, photometric=2, cut=None, edit=None, tags=None, frame=None, left_out=(), **options
):
    """One level of 16 x 16 JPEG tiles, each a complete stream: imagecodecs
    codes `pixels` with `options`; `edit` changes each stream and `cut`
    keeps only that share of its bytes; `frame` (rows, columns) codes only
    that top-left part of each tile, or each tile repeated out to it; the
    tiles of the indices `left_out` are not written."""
    options.setdefault("level", 90)
    planes = pixels[..., 0] if pixels.shape[2] == 1 else pixels
    tiles = []
    for t in tb.split_tiles(pixels, 16, 16):
        tile = np.frombuffer(t, np.uint8).reshape((16, 16) + planes.shape[2:])
        if frame:
            tile = np.resize(tile, frame + tile.shape[2:]) if frame > (16, 16) else tile
            tile = np.ascontiguousarray(tile[: frame[0], : frame[1]])
        data = imagecodecs.jpeg8_encode(tile, **options)
        data = edit(data) if edit else data
        tiles.append(data[: int(len(data) * cut)] if cut else data)
    ifd = tb.image_ifd(pixels, 16, 16, photometric=photometric, tags=tags)
    ifd.tiles = [None if i in left_out else t for i, t in enumerate(tiles)]
    ifd.tags[tb.COMPRESSION] = (tb.SHORT, [7])
    return tb.write([ifd])


RGB_CODED = dict(colorspace="RGB", outcolorspace="RGB")  # as Aperio writes


SUBSAMPLING = {"444": [1, 1], "422": [2, 1], "420": [2, 2], "440": [1, 2]}


def ycbcr(subsampling, tags=None):
    return dict(
        photometric=6,
        subsampling=subsampling,
        colorspace="RGB",
        outcolorspace="YCbCr",
        tags={tb.YCBCR_SUBSAMPLING: (tb.SHORT, SUBSAMPLING[subsampling]), **(tags or {})},
    )


# Layouts of JPEG tiles: decoded directly (rgb, 420) or by libtiff.
LAYOUTS = {
    "rgb": RGB_CODED,
    "420": ycbcr("420"),
    "gray": dict(photometric=1),
    "440": ycbcr("440"),
    "bottom-up": ycbcr("420", {274: (tb.SHORT, [4])}),
}


def after_soi(segment):
    """Inserts a marker segment right after the stream's SOI."""
    return lambda data: data[:2] + segment + data[2:]


def flipped(data):
    """One byte of the entropy-coded data changed."""
    at = data.index(b"\xff\xda") + 40
    return data[:at] + bytes([data[at] ^ 0x5A]) + data[at + 1 :]


JFIF_2 = b"\xff\xe0\x00\x10JFIF\x00\x02\x01\x00\x00\x01\x00\x01\x00\x00"
APP9 = b"\xff\xe9\x00\x06unkn"
TRUNCATED = r"^Failed to read tile \(y=0, x=0\) of level 0: Premature end of JPEG file$"
CORRUPT = r"^Failed to read tile \(y=\d+, x=\d+\) of level 0: Corrupt JPEG data: "


def garbage(_):
    return np.random.default_rng(3).integers(0, 256, 300, dtype=np.uint8).tobytes()


CASES = [
    # tile data that is not where the directory says
    (
        "offsets-past-end",
        lambda: moved("offsets", 10**9),
        (RuntimeError, r"^Failed to read tile \(y=0, x=0\) of level 0: "),
    ),
    (
        "offsets-at-end",
        lambda: moved("offsets", len(tb.write(pyramid(RGB, half(RGB))))),
        (RuntimeError, r"^Failed to read tile"),
    ),
    ("counts-past-end", lambda: moved("counts", 10**9), (RuntimeError, r"^Failed to read tile")),
    ("counts-max", lambda: moved("counts", 2**32 - 1), (RuntimeError, r"^Failed to read tile")),
    ("counts-zero", lambda: moved("counts", 0), (RuntimeError, r"^Failed to read tile")),
    ("counts-short", lambda: moved("counts", 5), (RuntimeError, r"^Failed to read tile")),
    (
        "level-1-offsets-past-end",
        lambda: tb.write(
            pyramid(RGB)
            + [tb.Ifd(pyramid(half(RGB))[0].tags, (), offsets=[2**31] * 6, counts=[768] * 6)]
        ),
        (RuntimeError, r"^Failed to read tile \(y=0, x=0\) of level 1: "),
    ),
    # tiles left out (offset 0 and byte count 0 together) read as zeros, as
    # tifffile and GDAL read them; on every decoding path, also gdaladdo's
    # 1 x 1 overview of a tile left out
    (
        "sparse-raw",
        lambda: tb.write(
            left_out(left_out(pyramid(RGB, half(RGB), half(half(RGB))), 0, 3, 11), 0, level=2)
        ),
        READABLE,
    ),
    ("sparse-jpeg-rgb", lambda: jpeg_file(RGB, left_out=(1, 3), **RGB_CODED), READABLE),
    ("sparse-jpeg-ycbcr", lambda: jpeg_file(RGB, left_out=(0, 11), **ycbcr("422")), READABLE),
    ("sparse-jpeg-gray", lambda: jpeg_file(GRAY, photometric=1, left_out=(2,)), READABLE),
    ("sparse-j2k", lambda: j2k_file(RGB, left_out=(0, 5)), READABLE),
    # ... but not one of the two alone
    (
        "sparse-offset-only",
        lambda: tb.write([tb.Ifd(pyramid(RGB)[0].tags, (), offsets=[0] * 12, counts=[768] * 12)]),
        (RuntimeError, r"^Failed to read tile \(y=0, x=0\) of level 0: "),
    ),
    # image sizes near 2^32: the tile offsets cannot match, or tiles are huge
    ("width-2^32", lambda: sized(2**32 - 1, 40, 16, 16), (RuntimeError, r"^Failed to open: ")),
    ("length-2^32", lambda: sized(50, 2**32 - 1, 16, 16), (RuntimeError, r"^Failed to open: ")),
    (
        "both-2^32",
        lambda: sized(2**32 - 1, 2**32 - 1, 2**31, 2**31, 4),
        (RuntimeError, r"^Failed to open: "),
    ),
    # tile sizes
    (
        "tile-2^32x1",
        lambda: tb.write([tb.tiled(5, 4, 1, 2**32 - 2**24 + 1, [b"\0"] * 5)]),
        (
            RuntimeError,
            r"^Level 0 has tiles of 4278190081 x 1 pixels, more than the 1073741824 "
            r"bytes a decoded tile may take$",
        ),
    ),
    ("tile-2^31", lambda: sized(50, 40, 2**31, 2**31), (RuntimeError, r"^Failed to open: ")),
    ("tile-2^16", lambda: sized(50, 40, 2**16, 2**16), (RuntimeError, r"^Level 0 has tiles of")),
    (
        "width-2^32-tile-2^28",
        lambda: sized(2**32 - 2**28 - 1, 40, 2**28, 16, 45),
        (RuntimeError, r"^Level 0 has tiles of 16 x 268435456 pixels"),
    ),
    ("tile-0", lambda: sized(50, 40, 0, 0), (RuntimeError, r"^Failed to open: ")),
    ("tile-width-0", lambda: sized(50, 40, 0, 16, 3), (RuntimeError, r"^Failed to open: ")),
    ("tile-1", lambda: tb.write(pyramid(RGB, tile=1)), READABLE),
    ("tile-17x3", lambda: tb.write([tb.image_ifd(RGB, 3, 17)]), READABLE),
    ("tile-over-image", lambda: tb.write(pyramid(RGB, half(RGB), tile=64)), READABLE),
    # directory chains that loop (tifffile follows them for ever, so the
    # pixels written are the reference)
    ("loop-to-0", lambda: looped(2, 0), chain(2)),
    ("loop-to-self", lambda: looped(1, 0), chain(1)),
    ("loop-to-1", lambda: looped(3, 1), chain(3)),
    # deflate tiles: a stream must decode to exactly the tile and end there
    # with its checksum; libtiff with libdeflate takes the first tile's
    # worth of a longer stream without checking it
    (
        "deflate-past-tile",
        lambda: deflated(RGB, lambda t: zlib.compress(t + b"\x01" * 99)),
        (
            RuntimeError,
            r"^Failed to read tile \(y=0, x=0\) of level 0: "
            r"its deflate stream goes on past the end of the tile$",
        ),
    ),
    (
        "deflate-bit-flipped",
        lambda: deflated(RGB, lambda t: flip_bit(zlib.compress(t))),
        (RuntimeError, r"^Failed to read tile \(y=0, x=0\) of level 0: its deflate stream "),
    ),
    (
        "deflate-checksum",
        lambda: deflated(RGB, lambda t: zlib.compress(t)[:-1] + b"\0"),
        (
            RuntimeError,
            r"^Failed to read tile \(y=0, x=0\) of level 0: "
            r"its deflate stream is damaged or fails its checksum$",
        ),
    ),
    (
        "deflate-short",
        lambda: deflated(RGB, lambda t: zlib.compress(t[:-1])),
        (
            RuntimeError,
            r"^Failed to read tile \(y=0, x=0\) of level 0: "
            r"its deflate stream ends before the end of the tile$",
        ),
    ),
    (
        "deflate-ycbcr-past-tile",
        lambda: deflated(
            RGB,
            lambda t: zlib.compress(t + b"\x01" * 99),
            photometric=6,
            tags={tb.YCBCR_SUBSAMPLING: (tb.SHORT, [1, 1])},
        ),
        (RuntimeError, r"^Failed to read tile \(y=0, x=0\) of level 0: its deflate stream "),
    ),
    ("deflate-trailing-bytes", lambda: deflated(RGB, lambda t: zlib.compress(t) + b"xy"), READABLE),
    ("deflate-rgba", lambda: tifffile_deflate(RGBA, extrasamples=[2]), READABLE),
    ("deflate-predictor-8-bit", lambda: tifffile_deflate(RGB, predictor=True), READABLE),
    (
        "deflate-predictor-16-bit",
        lambda: tifffile_deflate(RGB.astype(np.uint16) * 257, predictor=True),
        READABLE,
    ),
    (
        "deflate-predictor-float",
        lambda: tifffile_deflate(GRAY[..., 0].astype(np.float32) / 7, predictor=3),
        READABLE,
    ),
    ("deflate-16-bit", lambda: deflated(GRAY.astype(np.uint16) * 257), READABLE),
    # chains libtiff cannot follow to their end: refused, not opened with
    # the directories after the break missing
    (
        "chain-past-end",
        lambda: relinked(tb.write(pyramid(RGB, half(RGB))), target=10**9),
        (
            RuntimeError,
            r"^Failed to read directory 2: TIFFAdvanceDirectory: .*damaged\.tif: "
            r"Error fetching directory count$",
        ),
    ),
    (
        "chain-into-cut-directory",
        lambda: relinked(tb.write(pyramid(RGB, half(RGB))), b"\x10\x00"),
        (
            RuntimeError,
            r"^Failed to read directory 2: TIFFAdvanceDirectory: .*damaged\.tif: "
            r"Error fetching directory link$",
        ),
    ),
    # levels unlike directory 0, read through libtiff directly
    (
        "level-16-bit",
        lambda: tb.write(pyramid(RGB, half(RGB).astype(np.uint16))),
        (RuntimeError, r"^Level 1 decodes to tiles of 1536 bytes, not the 768 bytes"),
    ),
    (
        "level-1-sample",
        lambda: tb.write(pyramid(RGB, half(GRAY))),
        (RuntimeError, r"^Level 1 decodes to tiles of 256 bytes"),
    ),
    (
        "level-4-samples",
        lambda: tb.write(pyramid(RGB, half(RGBA))),
        (RuntimeError, r"^Level 1 decodes to tiles of 1024 bytes"),
    ),
    (
        "level-min-is-white",
        lambda: tb.write(
            [tb.image_ifd(GRAY, 16, 16), tb.image_ifd(half(GRAY), 16, 16, photometric=0)]
        ),
        (
            RuntimeError,
            r"^Level 1 stores photometric 0, 1 samples of 8 bits, sample format 1, "
            r"unlike level 0 with photometric 1, 1 samples of 8 bits, sample format 1$",
        ),
    ),
    (
        "level-palette",
        lambda: tb.write(
            [
                tb.image_ifd(GRAY, 16, 16),
                tb.image_ifd(
                    half(GRAY),
                    16,
                    16,
                    photometric=3,
                    tags={320: (tb.SHORT, list(range(0, 65536, 256)) * 3)},
                ),
            ]
        ),
        (RuntimeError, r"^Level 1 stores photometric 3,"),
    ),
    (
        "level-ycbcr",
        lambda: tb.write(
            [
                tb.image_ifd(RGB, 16, 16),
                tb.image_ifd(
                    half(RGB),
                    16,
                    16,
                    photometric=6,
                    tags={tb.YCBCR_SUBSAMPLING: (tb.SHORT, [1, 1])},
                ),
            ]
        ),
        (RuntimeError, r"^Level 1 stores photometric 6, 3 samples of 8 bits"),
    ),
    (
        "level-float",
        lambda: tb.write(pyramid(GRAY.astype(np.uint32), half(GRAY).astype(np.float32))),
        (RuntimeError, r"^Level 1 stores photometric 1, 1 samples of 32 bits, sample format 3, "),
    ),
    (
        "level-2-samples-of-8-bits",
        lambda: tb.write(
            [
                tb.image_ifd(GRAY.astype(np.uint16), 16, 16),
                tb.image_ifd(half(RGB)[..., :2].copy(), 16, 16, photometric=1),
            ]
        ),
        (RuntimeError, r"^Level 1 stores photometric 1, 2 samples of 8 bits, "),
    ),
    (
        "rgba-level-rgb",
        lambda: tb.write(pyramid(RGBA, half(RGB))),
        (RuntimeError, r"^Level 1 decodes to tiles of 768 bytes, not the 1024 bytes"),
    ),
    (
        "rgba-level-ycbcr",
        lambda: tb.write(
            [
                tb.image_ifd(RGBA, 16, 16),
                tb.image_ifd(
                    half(RGBA),
                    16,
                    16,
                    photometric=6,
                    tags={tb.YCBCR_SUBSAMPLING: (tb.SHORT, [1, 1])},
                ),
            ]
        ),
        (RuntimeError, r"^Level 1 stores photometric 6, 4 samples of 8 bits"),
    ),
    # SubIFDs of directory 0 that are no levels, or unlike level 0
    ("subifd-past-end", lambda: with_subifds(pyramid(RGB), [], listed=[10**9, 2**32 - 1]), [RGB]),
    ("subifd-at-0", lambda: with_subifds(pyramid(RGB), [], listed=[0]), [RGB]),
    ("subifd-into-a-tile", lambda: with_subifds(pyramid(RGB), [], listed=[8]), [RGB]),
    (
        "subifd-is-directory-0",
        lambda: with_subifds(pyramid(RGB, half(RGB)), [], indices=[0]),
        [RGB, half(RGB), RGB],
    ),
    (
        "subifd-stripped",
        lambda: with_subifds(pyramid(RGB), [stripped(half(RGB))] + pyramid(half(half(RGB)))),
        [RGB, half(half(RGB))],
    ),
    (
        "subifd-chain-back-to-0",
        lambda: with_subifds(
            pyramid(RGB), [tb.Ifd(pyramid(half(RGB))[0].tags, pyramid(half(RGB))[0].tiles, next=0)]
        ),
        [RGB, half(RGB)],
    ),
    (
        "subifd-mask",
        lambda: with_subifds(pyramid(RGB), [mask(half(GRAY), 5)] + pyramid(half(half(RGB)))),
        [RGB, half(half(RGB))],
    ),
    (
        "subifd-unlike-level-0",
        lambda: with_subifds(pyramid(RGB), pyramid(half(GRAY))),
        (RuntimeError, r"^Level 1 decodes to tiles of 256 bytes, not the 768 bytes"),
    ),
    (
        "subifd-16-bit",
        lambda: with_subifds(pyramid(RGB), pyramid(half(RGB).astype(np.uint16))),
        (RuntimeError, r"^Level 1 decodes to tiles of 1536 bytes"),
    ),
    (
        "subifds-65535-past-end",
        lambda: with_subifds(pyramid(RGB), [], listed=[2**31] * 65535),
        [RGB],
    ),
    # masks among the levels
    (
        "mask-photometric-4",
        lambda: tb.write(pyramid(RGB) + [mask(half(GRAY), 0)] + pyramid(half(RGB))),
        [RGB, half(RGB)],
    ),
    (
        "mask-flag-only",
        lambda: tb.write(pyramid(RGB) + [mask(half(GRAY), 4, 1)] + pyramid(half(RGB))),
        [RGB, half(RGB)],
    ),
    # raw JPEG 2000 tiles
    ("j2k-rgb", lambda: j2k_file(RGB), READABLE),
    ("j2k-gray-16-bit-image", lambda: j2k_file(GRAY, image=GRAY.astype(np.uint16)), READABLE),
    (
        "j2k-1-component",
        lambda: j2k_file(GRAY, image=RGB),
        (RuntimeError, r"^Size of container doesn't match shape$"),
    ),
    (
        "j2k-4-components",
        lambda: j2k_file(RGBA, image=RGB),
        (RuntimeError, r"^Size of container doesn't match shape$"),
    ),
    (
        "j2k-16-bit",
        lambda: j2k_file(RGB.astype(np.uint16) * 257, image=RGB),
        (RuntimeError, r"^Size of container doesn't match shape$"),
    ),
    (
        "j2k-16-bit-in-16-bit-image",
        lambda: j2k_file(RGB.astype(np.uint16) * 257),
        (RuntimeError, r"^Size of container doesn't match shape$"),
    ),
    # components after the first unlike the image's samples (imagecodecs
    # refuses them: "components dtype mismatch")
    *[
        (
            f"j2k-component-{index}-{name}",
            lambda index=index, ssiz=ssiz: j2k_file(
                RGB, encode=lambda t: j2k_component(index, ssiz)(j2k(t))
            ),
            (RuntimeError, r"^Size of container doesn't match shape$"),
        )
        for index, name, ssiz in [
            (1, "12-bit", 11),
            (2, "signed", 0x87),
            (0, "signed", 0x87),
            (2, "16-bit", 15),
        ]
    ],
    (
        "j2k-subsampled",
        lambda: j2k_file(RGB, encode=lambda t: subsampled(j2k(t))),
        (RuntimeError, r"^JPEG 2000 component 1 is 8x8, component 0 is 16x16"),
    ),
    (
        "j2k-1x1-tiles",
        lambda: j2k_file(RGB, encode=lambda t: j2k_tiled_by(1)(j2k(t))),
        (
            RuntimeError,
            r"^JPEG 2000 tile of 16 x 16 "
            r"pixels is divided into 256 tiles of 1 x 1 pixels, more than its \d+ bytes can hold$",
        ),
    ),
    (
        "j2k-65535-layers",
        lambda: j2k_file(RGB, encode=lambda t: j2k_layers(65535)(j2k(t))),
        (
            RuntimeError,
            r"^JPEG 2000 tile of 16 x 16 "
            r"pixels declares 65535 layers x \d+ resolutions x 3 components x 1 tiles = \d+ "
            r"packets, more than its \d+ bytes can hold$",
        ),
    ),
    (
        "j2k-bigger-than-tile",
        lambda: j2k_file(RGB, encode=lambda t: j2k(np.tile(t, (2, 2, 1)))),
        (RuntimeError, r"^Size of container doesn't match shape$"),
    ),
    # OpenJPEG's own reason after the module's text
    (
        "j2k-garbage",
        lambda: j2k_file(RGB, encode=garbage),
        (RuntimeError, r"^JPEG 2000 header could not be read: .*\bSOC\b"),
    ),
    (
        "j2k-truncated",
        lambda: j2k_file(RGB, encode=lambda t: j2k(t)[:200]),
        (RuntimeError, r"^JPEG 2000 decoding failed: .*[Ss]tream"),
    ),
    # JPEG tiles cut short or damaged: libjpeg only warns, and fills in grey.
    # Decoded by libjpeg directly (RGB-coded, YCbCr 4:4:4, 4:2:2, 4:2:0) ...
    ("jpeg-rgb-truncated", lambda: jpeg_file(RGB, cut=0.5, **RGB_CODED), (RuntimeError, TRUNCATED)),
    (
        "jpeg-ycbcr-444-truncated",
        lambda: jpeg_file(RGB, cut=0.6, **ycbcr("444")),
        (RuntimeError, TRUNCATED),
    ),
    (
        "jpeg-ycbcr-422-truncated",
        lambda: jpeg_file(RGB, cut=0.7, **ycbcr("422")),
        (RuntimeError, TRUNCATED),
    ),
    (
        "jpeg-ycbcr-420-truncated",
        lambda: jpeg_file(RGB, cut=0.8, **ycbcr("420")),
        (RuntimeError, TRUNCATED),
    ),
    (
        "jpeg-rgb-corrupt",
        lambda: jpeg_file(RGB, edit=flipped, **RGB_CODED),
        (RuntimeError, CORRUPT),
    ),
    # ... and by libtiff (grey; YCbCr 4:4:0; a bottom-up YCbCr tile through
    # the RGBA interface)
    (
        "jpeg-gray-truncated",
        lambda: jpeg_file(GRAY, photometric=1, cut=0.5),
        (RuntimeError, TRUNCATED),
    ),
    (
        "jpeg-ycbcr-440-truncated",
        lambda: jpeg_file(RGB, cut=0.6, **ycbcr("440")),
        (RuntimeError, TRUNCATED),
    ),
    (
        "jpeg-ycbcr-bottom-up-truncated",
        lambda: jpeg_file(RGB, cut=0.6, **ycbcr("420", {274: (tb.SHORT, [4])})),
        (RuntimeError, TRUNCATED),
    ),
    (
        "jpeg-gray-corrupt",
        lambda: jpeg_file(GRAY, photometric=1, edit=flipped),
        (RuntimeError, CORRUPT),
    ),
    # frames of another size than the tile: libtiff only warns about a
    # smaller one and leaves the rows and columns it lacks as the buffer held
    # them (tifffile refuses); the direct decoder leaves such streams to it
    *[
        (
            f"jpeg-{name}-frame-{rows}x{cols}",
            lambda rows=rows, cols=cols, kind=kind: jpeg_file(
                GRAY if kind == "gray" else RGB, frame=(rows, cols), **LAYOUTS[kind]
            ),
            (
                RuntimeError,
                r"^Failed to read tile \(y=0, x=0\) of level 0: "
                + (
                    rf"Improper JPEG strip/tile size, expected 16x16, got {cols}x{rows}$"
                    if rows * cols < 256
                    else r"JPEGPreDecode: JPEG strip/tile size exceeds expected dimensions"
                ),
            ),
        )
        for name, kind, rows, cols in [
            ("rgb", "rgb", 8, 16),
            ("rgb", "rgb", 16, 8),
            ("ycbcr-420", "420", 8, 8),
            ("ycbcr-420", "420", 32, 32),
            ("gray", "gray", 16, 9),
            ("ycbcr-440", "440", 8, 16),
            ("ycbcr-bottom-up", "bottom-up", 16, 8),
        ]
    ],
    # warnings that leave the pixels as coded stay silent
    (
        "jpeg-ycbcr-444-jfif-2",
        lambda: jpeg_file(RGB, edit=after_soi(JFIF_2), **ycbcr("444")),
        READABLE,
    ),
    ("jpeg-rgb-app9", lambda: jpeg_file(RGB, edit=after_soi(APP9), **RGB_CODED), READABLE),
    ("jpeg-gray-jfif-2", lambda: jpeg_file(GRAY, photometric=1, edit=after_soi(JFIF_2)), READABLE),
    (
        "j2k-empty",
        lambda: moved(
            "counts",
            0,
            [
                tb.Ifd(
                    {**tb.image_ifd(RGB, 16, 16).tags, tb.COMPRESSION: (tb.SHORT, [33005])},
                    tb.image_ifd(RGB, 16, 16).tiles,
                )
            ],
        ),
        (ValueError, r"^vector<T> too long$"),
    ),
]


@pytest.mark.parametrize("make, expected", [pytest.param(m, e, id=n) for n, m, e in CASES])
def test_damaged_file(tmp_path, make, expected):
    path = tmp_path / "damaged.tif"
    path.write_bytes(make())
    if isinstance(expected, list) or expected == READABLE:
        got = levels(path)
        want = tifffile_levels(path) if expected == READABLE else expected
        assert len(got) == len(want)
        for level, (a, b) in enumerate(zip(got, want)):
            if a.shape[2] == 4 and b.shape[2] == 3:  # RGBA interface: opaque alpha
                b = with_alpha(b)
            assert a.dtype == quorvane.Image(str(path)).dtype
            np.testing.assert_array_equal(a, b.astype(a.dtype), err_msg=f"level {level}")
    else:
        kind, message = expected
        with pytest.raises(kind, match=message):
            levels(path)


# --- truncation ---------------------------------------------------------------


def tifffile_pyramid():
    """Directories before their tiles, deflate-compressed, as tifffile writes."""
    out = io.BytesIO()
    with tifffile.TiffWriter(out) as tif:
        for pixels in (RGB, half(RGB)):
            tif.write(pixels, tile=(16, 16), compression="zlib")
    return out.getvalue()


def tifffile_subifds():
    """Level 1 in the SubIFDs of level 0."""
    out = io.BytesIO()
    with tifffile.TiffWriter(out) as tif:
        tif.write(RGB, tile=(16, 16), compression="zlib", subifds=1)
        tif.write(half(RGB), tile=(16, 16), compression="zlib", subfiletype=1)
    return out.getvalue()


SOURCES = {
    "tiffbytes": lambda: tb.write(pyramid(RGB, half(RGB))),  # tiles first, directories last
    "tifffile": tifffile_pyramid,
    "subifds": tifffile_subifds,
    "j2k": lambda: j2k_file(RGB),
}


def cuts(size):
    return sorted({0, 1, 4, 7, 8, 9, size - 1, *range(10, size, max(1, size // 37))})


@pytest.mark.parametrize(
    "source, cut",
    [
        pytest.param(name, cut, id=f"{name}-{cut}")
        for name, make in SOURCES.items()
        for cut in cuts(len(make()))
    ],
)
def test_truncated_file(tmp_path, source, cut):
    whole = SOURCES[source]()
    intact = tmp_path / "intact.tif"
    intact.write_bytes(whole)
    path = tmp_path / "truncated.tif"
    path.write_bytes(whole[:cut])
    try:
        got = levels(path)
    except FAILURES:
        return
    # What a truncated file still gives must be what the whole file holds.
    want = tifffile_levels(intact)
    assert len(got) <= len(want)
    for a, b in zip(got, want):
        np.testing.assert_array_equal(a, b)


def test_file_cut_inside_a_later_directory_is_refused(tmp_path):
    """A file cut anywhere in directory 1 (whose tiles and values come
    after it) is refused at open, naming the directory, instead of opening
    with one level."""
    whole = tifffile_pyramid()
    with tifffile.TiffFile(io.BytesIO(whole)) as tif:
        start = tif.pages[1].offset
        entries = len(tif.pages[1].tags)
    path = tmp_path / "cut.tif"
    for cut in range(start, start + 2 + 12 * entries + 4):
        path.write_bytes(whole[:cut])
        with pytest.raises(
            RuntimeError, match=r"^Failed to read directory 1: TIFFAdvanceDirectory: "
        ):
            quorvane.Image(str(path))


# --- files made by other software ---------------------------------------------


@pytest.mark.parametrize("name", ["unreadable.svs", "unopenable.tiff"])
def test_damaged_fixture(real, name):
    image = quorvane.Image(str(real(name)))
    with pytest.raises(RuntimeError, match=r"^Failed to read tile \(y=0, x=0\) of level 0: "):
        image[:, :]


# --- fuzzing findings -----------------------------------------------------------

REGRESSIONS = Path(__file__).resolve().parent.parent / "fuzz" / "regressions" / "tiff"


@pytest.mark.parametrize("name", sorted(p.name for p in REGRESSIONS.glob("*")))
def test_fuzz_regression(tmp_path, name):
    """Each kept input of the TIFF fuzz target opens and reads every level,
    or raises, as the fuzz target does."""
    path = tmp_path / "finding.tif"
    path.write_bytes((REGRESSIONS / name).read_bytes())
    try:
        image = quorvane.Image(str(path))
    except FAILURES:
        return
    for scale in image.scales:
        step = max(scale, 1)
        try:
            pixels = image[0 : 48 * step : step, 0 : 48 * step : step]
        except FAILURES:
            continue
        assert pixels.dtype == image.dtype
