"""Writes JPEG 2000 test code-streams made by independent encoders.

Usage: python make_j2k_fixtures.py OUTDIR

For each lossless case NAME it writes NAME.j2k (a bare code-stream encoded
by imagecodecs) and NAME.raw (the source samples, pixel-interleaved, each in
the smallest whole number of bytes, little-endian), which is what the decoder
must give back. It also writes rgb8.jp2 (the same picture in a JP2 file) and
sub420.j2k (4:2:0 subsampled chroma, encoded by opj_compress from raw planes).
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
    return imagecodecs.jpeg2k_encode(
        pixels, level=0, codecformat="J2K", reversible=True, **options
    )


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
        (outdir / f"{name}.raw").write_bytes(pixels.astype(pixels.dtype.newbyteorder("<")).tobytes())
        assert np.array_equal(imagecodecs.jpeg2k_decode(codestream), pixels), name


def write_jp2(outdir, rng):
    pixels = rng.integers(0, 256, (64, 64, 3), dtype=np.uint8)
    jp2 = imagecodecs.jpeg2k_encode(pixels, level=0, codecformat="JP2", reversible=True)
    assert jp2[4:8] == b"jP  "
    (outdir / "rgb8.jp2").write_bytes(jp2)


def write_subsampled(outdir, rng):
    encoder = shutil.which("opj_compress")
    if encoder is None:
        sys.exit("opj_compress not found: install the Debian package libopenjp2-tools")
    with tempfile.TemporaryDirectory() as scratch:
        planes = pathlib.Path(scratch) / "planes.raw"
        # Raw input is planar: a 64x64 luma plane, then two 32x32 chroma planes.
        planes.write_bytes(rng.integers(0, 256, 64 * 64 + 2 * 32 * 32, dtype=np.uint8).tobytes())
        target = outdir / "sub420.j2k"
        subprocess.run(
            [encoder, "-i", str(planes), "-o", str(target), "-F", "64,64,3,8,u@1x1:2x2:2x2"],
            check=True,
            stdout=subprocess.DEVNULL,
        )


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    outdir = pathlib.Path(sys.argv[1])
    outdir.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(20240)
    write_lossless(outdir, rng)
    write_jp2(outdir, rng)
    write_subsampled(outdir, rng)


if __name__ == "__main__":
    main()
