"""Slides for the viewer's tests and pictures: tissue-like colour written as
an Aperio-like pyramid by tifffile, and a tile made unreadable in place."""

import numpy as np
import tifffile

APERIO = "Aperio Image Library v10.0.50\r\n"


def tissue(rows, cols, seed=0):
    """Pink tissue with purple nuclei on a white background, as uint8
    (rows, cols, 3): what a stained section looks like, smooth enough that
    JPEG and resampling keep it close."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[:rows, :cols].astype(np.float32)
    field = np.zeros((rows, cols), np.float32)
    for _ in range(6):
        fy, fx, py, px = rng.random(4)
        field += np.sin(y / (60 + 140 * fy) + 6 * py) * np.cos(x / (60 + 140 * fx) + 6 * px)
    inside = np.clip((field - 0.2) * 2.5, 0, 1)[..., None]
    stroma = np.array([236, 160, 196], np.float32)
    white = np.array([246, 244, 248], np.float32)
    image = white + (stroma - white) * inside
    # Nuclei: dark purple discs of a few pixels, in the tissue only.
    nuclei = np.zeros((rows, cols), np.float32)
    count = rows * cols // 900
    cy, cx = rng.integers(0, rows, count), rng.integers(0, cols, count)
    radius = 5
    dy, dx = np.mgrid[-radius : radius + 1, -radius : radius + 1]
    disc = np.clip(1.5 - np.hypot(dy, dx) / radius * 1.5, 0, 1).astype(np.float32)
    for r, c in zip(cy, cx):
        r0, c0 = max(0, r - radius), max(0, c - radius)
        r1, c1 = min(rows, r + radius + 1), min(cols, c + radius + 1)
        part = disc[r0 - r + radius : r1 - r + radius, c0 - c + radius : c1 - c + radius]
        np.maximum(nuclei[r0:r1, c0:c1], part, out=nuclei[r0:r1, c0:c1])
    nuclei *= inside[..., 0]
    purple = np.array([92, 52, 140], np.float32)
    image = image + (purple - image) * nuclei[..., None]
    return np.clip(image, 0, 255).astype(np.uint8)


def write_slide(path, level0, mpp=0.5, tile=256, levels=3, power=20):
    """An Aperio-like slide of `level0`: tiled JPEG levels each 4 times
    smaller, a stripped thumbnail after level 0, a label and a macro.
    mpp=None leaves out the microns per pixel. Returns the levels written."""
    rows, cols = level0.shape[:2]
    fields = f"|AppMag = {power}" + (f"|MPP = {mpp}" if mpp is not None else "")
    jpeg = dict(
        compression="jpeg",
        compressionargs={"level": 92, "outcolorspace": "rgb"},
        subsampling=(1, 1),
        photometric="rgb",
        metadata=None,
    )
    pyramid = [level0]
    for _ in range(levels - 1):
        pyramid.append(pyramid[-1][::4, ::4])
    with tifffile.TiffWriter(path) as tif:
        for index, level in enumerate(pyramid):
            header = f"{cols}x{rows} [0,0 {cols}x{rows}] ({tile}x{tile}) JPEG/RGB Q=92"
            tif.write(
                level,
                tile=(tile, tile),
                description=APERIO + header + (fields if index == 0 else ""),
                subfiletype=1 if index else 0,
                **jpeg,
            )
            if index == 0:
                tif.write(
                    level0[::16, ::16],
                    description=APERIO + f"{cols}x{rows} -> thumbnail",
                    subfiletype=1,
                    photometric="rgb",
                    metadata=None,
                )
        label = np.full((60, 80, 3), 250, np.uint8)
        label[20:40, 10:70] = (20, 20, 20)
        tif.write(
            label,
            description=APERIO + "label 80x60",
            subfiletype=1,
            photometric="rgb",
            metadata=None,
        )
        tif.write(
            level0[::8, ::8],
            description=APERIO + "macro",
            subfiletype=9,
            photometric="rgb",
            metadata=None,
        )
    return pyramid


def damage_tile(path, page, index):
    """Overwrites the stored bytes of tile `index` of directory `page` with
    bytes no JPEG decoder takes."""
    with tifffile.TiffFile(path) as tif:
        offset = tif.pages[page].dataoffsets[index]
        count = tif.pages[page].databytecounts[index]
    with open(path, "r+b") as file:
        file.seek(offset)
        file.write(b"\xff\xd8\xff\xdb" + b"\x00" * (count - 4))
