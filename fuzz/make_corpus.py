"""Writes the seed corpora of the fuzz targets.

Usage: python fuzz/make_corpus.py [OUTDIR]     (default: fuzz/corpus)

OUTDIR/tiff gets small tiled TIFF files of every layout the reader accepts
(grey, RGB, RGBA, YCbCr; 8, 16, 32-bit and float; uncompressed, LZW,
deflate, JPEG and raw JPEG 2000 tiles; pyramids with stripped directories in
between) and a few it refuses; OUTDIR/jpeg2000 gets bare JPEG 2000
code-streams of several component counts, precisions and tilings.
"""

import io
import pathlib
import sys

import imagecodecs
import numpy as np
import tifffile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import tiffbytes as tb  # noqa: E402


def picture(rng, rows, cols, samples, dtype=np.uint8):
    """A smooth gradient with noise, so that codecs have something to do."""
    y, x = np.mgrid[0:rows, 0:cols]
    base = (y * 3 + x * 5)[..., None] + np.arange(samples) * 40
    noise = rng.integers(0, 16, (rows, cols, samples))
    info = np.iinfo(dtype) if dtype != np.float32 else None
    if info is None:
        return ((base + noise) / 7.0).astype(np.float32)
    return ((base + noise) % (int(info.max) + 1)).astype(dtype)


def pyramid(levels, tile, strip_after=None, **options):
    """A TIFF written by tifffile: one tiled directory per array, and a
    stripped thumbnail after directory `strip_after`."""
    out = io.BytesIO()
    with tifffile.TiffWriter(out) as tif:
        for index, level in enumerate(levels):
            tif.write(level, tile=tile, **options)
            if index == strip_after:
                tif.write(level[::4, ::4].copy(), photometric=options.get("photometric"))
    return out.getvalue()


def j2k(pixels, **options):
    if pixels.ndim == 3 and pixels.shape[2] == 1:
        pixels = pixels[..., 0]
    return imagecodecs.jpeg2k_encode(pixels, codecformat="J2K", **options)


def j2k_tiff(rng, samples, tile=32, levels=((48, 40), (24, 20))):
    """Raw JPEG 2000 tiles (compression 33005) in a pyramid."""
    ifds = []
    for rows, cols in levels:
        pixels = picture(rng, rows, cols, samples)
        tiles = [
            j2k(t.reshape(tile, tile, samples), level=0)
            for t in (np.frombuffer(b, np.uint8) for b in tb.split_tiles(pixels, tile, tile))
        ]
        ifds.append(
            tb.tiled(
                cols,
                rows,
                tile,
                tile,
                tiles,
                samples=samples,
                photometric=2 if samples > 1 else 1,
                compression=33005,
            )
        )
    return tb.write(ifds)


def tiff_seeds(rng):
    gray = picture(rng, 40, 56, 1)
    rgb = picture(rng, 48, 40, 3)
    rgba = picture(rng, 40, 40, 4)
    half = lambda a: a[::2, ::2].copy()  # noqa: E731
    seeds = {
        "gray8-raw": pyramid([gray, half(gray)], (16, 16)),
        "rgb8-deflate": pyramid(
            [rgb, half(rgb), half(half(rgb))],
            (16, 16),
            strip_after=0,
            compression="zlib",
            predictor=True,
        ),
        "rgb8-lzw": pyramid([rgb, half(rgb)], (32, 16), compression="lzw"),
        "rgb8-jpeg": pyramid([rgb, half(rgb)], (16, 16), compression="jpeg"),
        "ycbcr-jpeg": pyramid([rgb], (16, 16), compression="jpeg", photometric="ycbcr"),
        "rgba8-raw": pyramid([rgba, half(rgba)], (16, 16), extrasamples=[2]),
        "gray16": pyramid([picture(rng, 32, 32, 1, np.uint16)], (16, 16)),
        "rgb16-lzw": pyramid([picture(rng, 32, 32, 3, np.uint16)], (16, 16), compression="lzw"),
        "gray32": pyramid([picture(rng, 32, 32, 1, np.uint32)], (16, 16)),
        "float32": pyramid([picture(rng, 32, 32, 1, np.float32)], (16, 16)),
        "tile-over-image": pyramid([picture(rng, 20, 12, 3)], (32, 32)),
        "j2k-rgb": j2k_tiff(rng, 3),
        "j2k-gray": j2k_tiff(rng, 1, tile=16, levels=((32, 32),)),
        "bytes-gray-tile1": tb.write([tb.image_ifd(gray[:4, :5], 1, 1)]),
        "bytes-rgb-2levels": tb.write([tb.image_ifd(rgb, 16, 16), tb.image_ifd(half(rgb), 16, 16)]),
        "bytes-loop": _looped(gray),
        "refused-strips": _stripped(rgb),
    }
    return seeds


def _looped(pixels):
    """Two directories, the second pointing back to the first."""
    ifds = [tb.image_ifd(pixels, 16, 16), tb.image_ifd(pixels[::2, ::2].copy(), 16, 16)]
    ifds[1].next = 0
    return tb.write(ifds)


def _stripped(pixels):
    out = io.BytesIO()
    tifffile.imwrite(out, pixels)
    return out.getvalue()


def j2k_seeds(rng):
    rgb = picture(rng, 32, 40, 3)
    return {
        "gray8": j2k(picture(rng, 24, 24, 1), level=0),
        "rgb8-lossless": j2k(rgb, level=0),
        "rgb8-lossy": j2k(rgb, level=30),
        "rgb8-1res": j2k(rgb, level=0, resolutions=1),
        "rgba8": j2k(picture(rng, 16, 16, 4), level=0),
        "gray12": j2k(picture(rng, 16, 16, 1, np.uint16) % 4096, level=0, bitspersample=12),
        "rgb16": j2k(picture(rng, 16, 16, 3, np.uint16), level=0),
        "rgb8-nomct": j2k(rgb, level=0, mct=False),
        "gray8-2x3": j2k(np.arange(6, dtype=np.uint8).reshape(2, 3), level=0),
    }


def main():
    out = (
        pathlib.Path(sys.argv[1])
        if len(sys.argv) > 1
        else pathlib.Path(__file__).resolve().parent / "corpus"
    )
    rng = np.random.default_rng(6)
    for target, seeds in (("tiff", tiff_seeds(rng)), ("jpeg2000", j2k_seeds(rng))):
        folder = out / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (folder / ("seed-" + name)).write_bytes(data)
        print(f"{folder}: {len(seeds)} seeds, " f"{sum(len(d) for d in seeds.values())} bytes")


if __name__ == "__main__":
    main()
