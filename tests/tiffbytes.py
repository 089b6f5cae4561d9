"""A byte-level writer of classic little-endian TIFF files.

It writes whatever it is told, valid or not: any tag with any type and
values, tile offsets and byte counts that point anywhere, directory chains
that loop. Tests use it to build damaged files that no ordinary writer makes.
"""

import struct

import numpy as np

BYTE, ASCII, SHORT, LONG, UNDEFINED, IFD = 1, 2, 3, 4, 7, 13
_SIZE = {BYTE: 1, ASCII: 1, SHORT: 2, LONG: 4, UNDEFINED: 1, IFD: 4}
_CODE = {BYTE: "B", ASCII: "B", SHORT: "H", LONG: "I", UNDEFINED: "B", IFD: "I"}

NEW_SUBFILE_TYPE = 254
IMAGE_WIDTH, IMAGE_LENGTH, BITS_PER_SAMPLE, COMPRESSION = 256, 257, 258, 259
PHOTOMETRIC, IMAGE_DESCRIPTION, SAMPLES_PER_PIXEL, PLANAR = 262, 270, 277, 284
TILE_WIDTH, TILE_LENGTH, TILE_OFFSETS, TILE_BYTE_COUNTS = 322, 323, 324, 325
SUBIFDS, EXTRA_SAMPLES, SAMPLE_FORMAT, YCBCR_SUBSAMPLING = 330, 338, 339, 530
END = 1 << 30  # as `next`: the directory ends its chain


class Ifd:
    """One directory: `tags` maps a tag to (type, values); `tiles` are the
    stored tile bytes, None for a tile left out (offset 0 and byte count 0,
    as GDAL's SPARSE_OK writes). TileOffsets and TileByteCounts are filled in from
    where the tiles land unless `offsets` or `counts` replace them. `next`
    is the index of the directory that follows (None: the next in the list,
    or the end for the last one; END: the end). `subifds` lists the indices
    of the directories that its SubIFDs tag points at; such directories
    usually end their own chain (next=END), and the one before them too."""

    def __init__(self, tags, tiles=(), offsets=None, counts=None, next=None, subifds=None):
        self.tags = dict(tags)
        self.tiles = list(tiles)
        self.offsets = offsets
        self.counts = counts
        self.next = next
        self.subifds = subifds


def tiled(
    width,
    length,
    tile_width,
    tile_length,
    tiles,
    *,
    bits=8,
    samples=1,
    photometric=1,
    compression=1,
    tags=None,
):
    """A tiled directory; `tags` adds or replaces tags."""
    base = {
        IMAGE_WIDTH: (LONG, [width]),
        IMAGE_LENGTH: (LONG, [length]),
        BITS_PER_SAMPLE: (SHORT, [bits] * samples),
        COMPRESSION: (SHORT, [compression]),
        PHOTOMETRIC: (SHORT, [photometric]),
        SAMPLES_PER_PIXEL: (SHORT, [samples]),
        PLANAR: (SHORT, [1]),
        TILE_WIDTH: (LONG, [tile_width]),
        TILE_LENGTH: (LONG, [tile_length]),
    }
    return Ifd({**base, **(tags or {})}, tiles)


def split_tiles(pixels, tile_length, tile_width):
    """The uncompressed tiles of a (rows, cols, samples) array in row-major
    tile order, edge tiles padded with zeros."""
    rows, cols = pixels.shape[:2]
    tiles = []
    for y in range(0, rows, tile_length):
        for x in range(0, cols, tile_width):
            tile = np.zeros((tile_length, tile_width) + pixels.shape[2:], pixels.dtype)
            part = pixels[y : y + tile_length, x : x + tile_width]
            tile[: part.shape[0], : part.shape[1]] = part
            tiles.append(tile.astype(tile.dtype.newbyteorder("<")).tobytes())
    return tiles


def image_ifd(pixels, tile_length, tile_width, photometric=None, tags=None):
    """An uncompressed tiled directory holding `pixels` (rows, cols, samples)."""
    samples = pixels.shape[2]
    if photometric is None:
        photometric = 1 if samples == 1 else 2
    tags = dict(tags or {})
    if pixels.dtype.kind == "f":
        tags.setdefault(SAMPLE_FORMAT, (SHORT, [3] * samples))
    return tiled(
        pixels.shape[1],
        pixels.shape[0],
        tile_width,
        tile_length,
        split_tiles(pixels, tile_length, tile_width),
        bits=pixels.dtype.itemsize * 8,
        samples=samples,
        photometric=photometric,
        tags=tags,
    )


def _values(kind, values):
    if kind == ASCII and isinstance(values, str):
        values = values.encode() + b"\0"
    if isinstance(values, (bytes, bytearray)):
        return bytes(values), len(values)
    return struct.pack(f"<{len(values)}{_CODE[kind]}", *values), len(values)


def write(ifds):
    """The bytes of a TIFF file with these directories, in this order."""
    out = bytearray(b"II*\0\0\0\0\0")
    tile_offsets = []
    for ifd in ifds:
        offsets = []
        for tile in ifd.tiles:
            if tile is None:
                offsets.append(0)
                continue
            offsets.append(len(out))
            out += tile
            if len(out) % 2:
                out += b"\0"
        tile_offsets.append(offsets)

    # Directory positions depend on their sizes only, so place them first;
    # SubIFDs tags get their values once the positions are known.
    def entries_of(ifd, offsets, positions):
        tags = dict(ifd.tags)
        if ifd.tiles or ifd.offsets is not None:
            tags.setdefault(
                TILE_OFFSETS, (LONG, ifd.offsets if ifd.offsets is not None else offsets)
            )
            tags.setdefault(
                TILE_BYTE_COUNTS,
                (
                    LONG,
                    ifd.counts if ifd.counts is not None else [len(t or b"") for t in ifd.tiles],
                ),
            )
        if ifd.subifds is not None:
            tags.setdefault(SUBIFDS, (IFD, [positions[i] if positions else 0 for i in ifd.subifds]))
        return [(tag, kind) + _values(kind, values) for tag, (kind, values) in sorted(tags.items())]

    positions = []
    position = len(out)
    for ifd, offsets in zip(ifds, tile_offsets):
        entries = entries_of(ifd, offsets, None)
        size = 2 + 12 * len(entries) + 4
        size += sum(len(data) + len(data) % 2 for _, _, data, _ in entries if len(data) > 4)
        positions.append(position)
        position += size
    blobs = [entries_of(ifd, offsets, positions) for ifd, offsets in zip(ifds, tile_offsets)]

    struct.pack_into("<I", out, 4, positions[0] if positions else 0)
    for index, (ifd, entries) in enumerate(zip(ifds, blobs)):
        assert len(out) == positions[index]
        extra = positions[index] + 2 + 12 * len(entries) + 4
        body = bytearray(struct.pack("<H", len(entries)))
        tail = bytearray()
        for tag, kind, data, count in entries:
            if len(data) <= 4:
                field = data.ljust(4, b"\0")
            else:
                field = struct.pack("<I", extra + len(tail))
                tail += data + b"\0" * (len(data) % 2)
            body += struct.pack("<HHI", tag, kind, count) + field
        following = index + 1 if ifd.next is None else ifd.next
        body += struct.pack("<I", positions[following] if following < len(ifds) else 0)
        out += body + tail
    return bytes(out)


def write_repeated(ifds, copies):
    """The bytes of write(ifds) with `copies` more copies of the last
    directory chained after it, quickly even for tens of thousands. The
    copies share the last directory's tiles; all its values must fit in
    their entries (one tile, one sample)."""
    out = bytearray(write(ifds))
    position = struct.unpack_from("<I", out, 4)[0]
    while True:  # the last directory of the chain
        count = struct.unpack_from("<H", out, position)[0]
        link = position + 2 + 12 * count
        following = struct.unpack_from("<I", out, link)[0]
        if not following:
            break
        position = following
    for entry in range(position + 2, link, 12):
        kind, values = struct.unpack_from("<HI", out, entry + 2)
        assert _SIZE[kind] * values <= 4, "a value outside its entry"
    body = bytes(out[position:link])
    if len(out) % 2:
        out += b"\0"
    start = len(out)
    struct.pack_into("<I", out, link, start if copies else 0)
    step = len(body) + 4
    chain = bytearray(step * copies)
    for k in range(copies):
        following = start + (k + 1) * step if k + 1 < copies else 0
        chain[k * step : (k + 1) * step] = body + struct.pack("<I", following)
    return bytes(out + chain)
