"""Writes JPEG 2000 test code-streams made by independent encoders.

Usage: python make_j2k_fixtures.py OUTDIR

For each lossless case NAME it writes NAME.j2k (a bare code-stream encoded
by imagecodecs) and NAME.raw (the source samples, pixel-interleaved, each in
the smallest whole number of bytes, little-endian), which is what the decoder
must give back. It also writes rgb8.jp2 (the same picture in a JP2 file),
lossy code-streams (rgb8-lossy.j2k, rgb8-lossy-tiled.j2k) and sub420.j2k,
sub420-odd.j2k (4:2:0 subsampled chroma, encoded by opj_compress from raw planes),
and tiles.tif, a tiled TIFF of such code-streams with its source tiles.raw.
"""

import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

import imagecodecs
import numpy as np


def lossless_cases(rng):
    rgb8 = rng.integers(0, 256, (256, 256, 3), dtype=np.uint8)
    gray12 = rng.integers(0, 4096, (64, 48), dtype=np.uint16)
    gray12[0, 0] = 0x0ABC
    int8 = rng.integers(-128, 128, (32, 40), dtype=np.int8)
    int8[0, 0] = -1
    return {
        "gray8": (rng.integers(0, 256, (64, 80), dtype=np.uint8), {}),
        "rgb8": (rgb8, {}),
        "rgba8": (rng.integers(0, 256, (48, 64, 4), dtype=np.uint8), {}),
        "gray12": (gray12, {"bitspersample": 12}),
        "int8": (int8, {}),
        "rgb16": (rng.integers(0, 65536, (32, 32, 3), dtype=np.uint16), {}),
    }


def siz_components(codestream):
    """(precision, signed) of every component, from the SIZ marker segment."""
    assert codestream[:4] == b"\xff\x4f\xff\x51", "not a bare code-stream"
    (count,) = struct.unpack_from(">H", codestream, 40)
    ssiz = codestream[42 : 42 + 3 * count : 3]
    return [((s & 0x7F) + 1, bool(s & 0x80)) for s in ssiz]


def encode(pixels, **options):
    return imagecodecs.jpeg2k_encode(pixels, level=0, codecformat="J2K", reversible=True, **options)


def write_lossless(outdir, rng):
    for name, (pixels, options) in lossless_cases(rng).items():
        codestream = encode(pixels, **options)
        # Guard the fixtures themselves: the cases are only worth anything if
        # the encoder wrote the precision and signedness they are named for.
        precision = options.get("bitspersample", pixels.dtype.itemsize * 8)
        signed = pixels.dtype.kind == "i"
        channels = 1 if pixels.ndim == 2 else pixels.shape[2]
        assert siz_components(codestream) == [(precision, signed)] * channels, name
        (outdir / f"{name}.j2k").write_bytes(codestream)
        (outdir / f"{name}.raw").write_bytes(
            pixels.astype(pixels.dtype.newbyteorder("<")).tobytes()
        )
        assert np.array_equal(imagecodecs.jpeg2k_decode(codestream), pixels), name


def write_jp2(outdir, rng):
    pixels = rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)
    jp2 = imagecodecs.jpeg2k_encode(pixels, level=0, codecformat="JP2", reversible=True)
    assert jp2[4:8] == b"jP  "
    (outdir / "rgb8.jp2").write_bytes(jp2)


def write_lossy(outdir, rng):
    """Irreversible (9/7) code-streams, where a partial decode is most likely
    to differ from the whole one: rgb8-lossy.j2k of one tile, and
    rgb8-lossy-tiled.j2k of 200 x 152 pixels in code-stream tiles of 64 x 48
    with small code-blocks."""
    y, x = np.mgrid[0:256, 0:256]
    smooth = np.stack(
        [128 + 100 * np.sin(x / 17), 128 + 90 * np.cos(y / 23), 128 + 60 * np.sin((x + y) / 31)],
        axis=-1,
    )
    pixels = np.clip(smooth + rng.normal(0, 12, smooth.shape), 0, 255).astype(np.uint8)
    (outdir / "rgb8-lossy.j2k").write_bytes(
        imagecodecs.jpeg2k_encode(pixels, level=35, codecformat="J2K")
    )
    (outdir / "rgb8-lossy-tiled.j2k").write_bytes(
        opj_compress(
            pixels[:152, :200], ["-r", "20", "-I", "-t", "64,48", "-b", "16,16", "-n", "4"]
        )
    )


def opj_compress(pixels, options):
    """A bare code-stream of 8-bit `pixels` (rows, cols, components) written by
    OpenJPEG's own encoder from raw planes. `pixels` may also be a list of
    planes, the later ones subsampled: each plane's step is the ratio of the
    first plane's size to its own, rounded."""
    encoder = shutil.which("opj_compress")
    if encoder is None:
        sys.exit("opj_compress not found: install the Debian package libopenjp2-tools")
    planes = (
        pixels if isinstance(pixels, list) else [pixels[..., c] for c in range(pixels.shape[2])]
    )
    rows, cols = planes[0].shape
    steps = ":".join(f"{round(cols / p.shape[1])}x{round(rows / p.shape[0])}" for p in planes)
    with tempfile.TemporaryDirectory() as scratch:
        source = pathlib.Path(scratch) / "planes.raw"
        target = pathlib.Path(scratch) / "out.j2k"
        source.write_bytes(b"".join(np.ascontiguousarray(p, np.uint8).tobytes() for p in planes))
        subprocess.run(
            [
                encoder,
                "-i",
                str(source),
                "-o",
                str(target),
                "-F",
                f"{cols},{rows},{len(planes)},8,u@{steps}",
                *options,
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        return target.read_bytes()


def write_subsampled(outdir, rng):
    """4:2:0 Y, Cb, Cr code-streams without the colour transform, of 64 x 64
    pixels (sub420.j2k) and of 63 x 61 (sub420-odd.j2k, whose last chroma
    samples stand for a single column and row)."""
    for name, rows, cols in (("sub420", 64, 64), ("sub420-odd", 61, 63)):
        planes = [rng.integers(0, 256, (rows, cols), dtype=np.uint8)] + [
            rng.integers(0, 256, ((rows + 1) // 2, (cols + 1) // 2), dtype=np.uint8)
            for _ in range(2)
        ]
        (outdir / f"{name}.j2k").write_bytes(opj_compress(planes, ["-mct", "0"]))


def write_tiled_tiff(outdir, rng):
    """tiles.tif: 128 x 128 RGB in four 64 x 64 tiles of compression 33005,
    and tiles.raw, the source pixels."""
    import tifffile

    pixels = rng.integers(0, 256, (128, 128, 3), dtype=np.uint8)
    streams = [encode(pixels[y : y + 64, x : x + 64]) for y in (0, 64) for x in (0, 64)]
    with tifffile.TiffWriter(outdir / "tiles.tif") as tif:
        tif.write(
            iter(streams),
            shape=pixels.shape,
            dtype=np.uint8,
            tile=(64, 64),
            compression=33005,
            photometric="rgb",
            metadata=None,
        )
    (outdir / "tiles.raw").write_bytes(pixels.tobytes())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    outdir = pathlib.Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20240)
    write_lossless(outdir, rng)
    write_jp2(outdir, rng)
    write_lossy(outdir, rng)
    write_subsampled(outdir, rng)
    write_tiled_tiff(outdir, rng)


if __name__ == "__main__":
    main()
