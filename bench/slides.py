"""Generated benchmark slides, cached under build/bench/.

Three slides that every reader opens:

- ``jpeg-rgb``: scanner-like, as Aperio writes it: photometric RGB, JPEG tiles
  coded in RGB without subsampling, one shared JPEGTables tag, an Aperio
  description, 256 x 256 tiles, levels of scale 1, 4 and 16, a stripped
  thumbnail after level 0.
- ``jpeg-ycbcr``: the same pixels with photometric YCbCr and 2 x 2 subsampling.
- ``j2k``: a smaller slide whose tiles are bare JPEG 2000 code-streams
  (compression 33005), lossy, 8-bit RGB.

The tiles come from a pool of generated tissue-like tiles (smooth coloured
blobs, dark dots and noise); libtiff writes the JPEG slides through
bench/make_slide.c, compiled on first use.
"""

import functools
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "bench"
TILE = 256
VERSION = 2  # bump to regenerate every cached slide

# name -> (mode, quality or compression, level sizes (cols, rows), description)
SLIDES = {
    "jpeg-rgb": (
        "rgb",
        70,
        [(40000, 30000), (10000, 7500), (2500, 1875)],
        "Aperio Image Library v12.0.0\r\n40000x30000 [0,100 40000x30000] (256x256) "
        "JPEG/RGB Q=70|AppMag = 20|MPP = 0.499",
    ),
    "jpeg-ycbcr": (
        "ycbcr",
        70,
        [(40000, 30000), (10000, 7500), (2500, 1875)],
        "Aperio Image Library v12.0.0\r\n40000x30000 [0,100 40000x30000] (256x256) "
        "JPEG/YCC Q=70|AppMag = 20|MPP = 0.499",
    ),
    "j2k": (
        "raw",
        33005,
        [(10000, 8000), (2500, 2000), (625, 500)],
        "Aperio Image Library v12.0.0\r\n10000x8000 [0,100 10000x8000] (256x256) "
        "J2K/KDU Q=70|AppMag = 20|MPP = 0.499",
    ),
}


# Tiny slides of the same layouts (levels of scale 1, 4 and 16 again), for
# checking that the benchmarks run; child processes inherit the choice.
SMOKE_VARIABLE = "QUORVANE_BENCH_SMOKE"
SMOKE_SIZES = [(2048, 2048), (512, 512), (128, 128)]
SMOKE_RESULTS = CACHE / "smoke"


def smoke():
    """From now on, in this process and its children, every slide is tiny."""
    os.environ[SMOKE_VARIABLE] = "1"
    for name, (mode, quality, _, description) in SLIDES.items():
        SLIDES[name] = (mode, quality, SMOKE_SIZES, description)


if os.environ.get(SMOKE_VARIABLE) == "1":
    smoke()


@functools.lru_cache(maxsize=1)  # the same pool for every slide made in one run
def tissue_pool(count, seed=20240605):
    """`count` distinct 256 x 256 RGB tiles that compress like stained tissue."""
    rng = np.random.default_rng(seed)
    pool = np.empty((count, TILE, TILE, 3), np.uint8)
    background = np.array([238, 228, 238], np.float32)

    def blob(image, cy, cx, radius, colour, strength):
        r = int(3 * radius) + 1
        y0, y1 = max(0, int(cy) - r), min(TILE, int(cy) + r)
        x0, x1 = max(0, int(cx) - r), min(TILE, int(cx) + r)
        if y0 >= y1 or x0 >= x1:
            return
        yy = np.arange(y0, y1, dtype=np.float32)[:, None] - cy
        xx = np.arange(x0, x1, dtype=np.float32)[None, :] - cx
        w = (strength * np.exp(-(yy * yy + xx * xx) / (2 * radius * radius)))[..., None]
        window = image[y0:y1, x0:x1]
        window *= 1 - w
        window += w * colour

    for i in range(count):
        image = np.empty((TILE, TILE, 3), np.float32)
        image[:] = background
        for _ in range(rng.integers(6, 14)):
            colour = np.array(
                [rng.uniform(120, 220), rng.uniform(40, 140), rng.uniform(140, 220)], np.float32
            )
            blob(image, *rng.uniform(-40, TILE + 40, 2), rng.uniform(15, 80), colour, 0.8)
        nucleus = np.array([70, 30, 110], np.float32)
        for _ in range(rng.integers(20, 60)):
            blob(image, *rng.uniform(0, TILE, 2), rng.uniform(2, 6), nucleus, 0.9)
        image += rng.normal(0, 5.0, image.shape).astype(np.float32)
        pool[i] = np.clip(image, 0, 255).astype(np.uint8)
    return pool


def helper():
    """The compiled make_slide, rebuilt when its source is newer."""
    source = Path(__file__).with_name("make_slide.c")
    binary = CACHE / "make_slide"
    if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
        CACHE.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cc", "-O2", "-o", str(binary), str(source), "-ltiff"], check=True)
    return binary


def _pool_file(name, mode):
    path = CACHE / f"pool-{mode}-v{VERSION}.bin"
    if path.exists():
        return path
    pool = tissue_pool(160)
    tmp = path.with_suffix(".tmp")
    if mode == "raw":
        import imagecodecs

        with open(tmp, "wb") as out:
            for tile in pool:
                stream = imagecodecs.jpeg2k_encode(tile, level=35, codecformat="J2K")
                # a bare code-stream starts with SOC and SIZ, not a JP2 box
                assert stream[:4] == b"\xff\x4f\xff\x51", stream[:12]
                out.write(struct.pack("<I", len(stream)))
                out.write(stream)
    else:
        pool.tofile(tmp)
    os.replace(tmp, path)
    return path


def slide(name):
    """Path of the generated slide `name`, made if it is not cached."""
    mode, quality, sizes, description = SLIDES[name]
    tiny = "-smoke" if os.environ.get(SMOKE_VARIABLE) == "1" else ""
    path = CACHE / f"{name}{tiny}-v{VERSION}.svs"
    if path.exists():
        return path
    CACHE.mkdir(parents=True, exist_ok=True)
    print(f"generating {path} ...", file=sys.stderr, flush=True)
    levels = ",".join(f"{w}x{h}" for w, h in sizes)
    tmp = path.with_suffix(".tmp.svs")
    subprocess.run(
        [
            str(helper()),
            str(tmp),
            mode,
            str(quality),
            description,
            str(_pool_file(name, mode)),
            levels,
        ],
        check=True,
    )
    check(tmp, name)
    os.replace(tmp, path)
    return path


def check(path, name):
    """Asserts the layout that the benchmark promises for slide `name`."""
    import tifffile

    mode, quality, sizes, _ = SLIDES[name]
    with tifffile.TiffFile(path) as tif:
        pages = [p for p in tif.pages if p.is_tiled]
        assert [(p.imagewidth, p.imagelength) for p in pages] == sizes, name
        page = pages[0]
        assert page.tilewidth == page.tilelength == TILE
        if mode == "raw":
            assert page.compression == 33005
            assert page.photometric == tifffile.PHOTOMETRIC.RGB
        else:
            assert page.compression == tifffile.COMPRESSION.JPEG
            assert page.jpegtables is not None, "no shared JPEGTables"
            expected = {"rgb": tifffile.PHOTOMETRIC.RGB, "ycbcr": tifffile.PHOTOMETRIC.YCBCR}
            assert page.photometric == expected[mode]
            if mode == "ycbcr":
                assert tuple(page.subsampling) == (2, 2)


def describe(path):
    """A one-line summary: size on disk, mean stored tile size, vendor."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        counts = np.asarray(page.databytecounts)
        text = (
            f"{page.imagewidth}x{page.imagelength}, {len(tif.pages)} levels, "
            f"{page.photometric.name}, compression {int(page.compression)}, "
            f"tiles {counts.mean() / 1024:.1f} KiB mean "
            f"({counts.min() / 1024:.1f}-{counts.max() / 1024:.1f}), "
            f"jpegtables {'yes' if page.jpegtables is not None else 'no'}"
        )
    try:
        import openslide

        text += f", openslide vendor {openslide.OpenSlide.detect_format(str(path))}"
    except Exception as error:  # reported, not fatal: the readers report too
        text += f", openslide: {error}"
    return text


if __name__ == "__main__":
    for name in sys.argv[1:] or SLIDES:
        p = slide(name)
        print(name, p, describe(p))
