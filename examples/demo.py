"""Write a small pyramid slide, open it with quorvane and read from two levels.

Run from a clone with `./dev demo`, or directly with `python examples/demo.py`
once quorvane, numpy, tifffile (with imagecodecs) and Pillow are installed.

    python examples/demo.py [OUT] [--docs-images DIR]

writes OUT/sample.tif (default OUT: build/demo), reads it, and saves the whole
level of scale 4 as OUT/level.png and a 512 x 512 region of the full-resolution
level as OUT/region.png. With --docs-images it also writes small copies of the
two pictures into DIR (the README's pictures come from `--docs-images
docs/images`).
"""

import argparse
import pathlib

import numpy as np
import quorvane
import tifffile
from PIL import Image as Picture
from PIL import ImageDraw

# The region read at full resolution: rows 600..1112, columns 3000..3512.
REGION = (600, 3000, 512)


def smooth_noise(rows, cols, cell, rng, channels=1):
    """Random values on a grid of `cell` pixels, interpolated bilinearly."""
    coarse = rng.random((rows // cell + 2, cols // cell + 2, channels))
    y = np.linspace(0, coarse.shape[0] - 1.001, rows)
    x = np.linspace(0, coarse.shape[1] - 1.001, cols)
    y0, x0 = y.astype(int), x.astype(int)
    fy, fx = (y - y0)[:, None, None], (x - x0)[None, :, None]
    c = coarse
    return (
        c[y0][:, x0] * (1 - fy) * (1 - fx)
        + c[y0 + 1][:, x0] * fy * (1 - fx)
        + c[y0][:, x0 + 1] * (1 - fy) * fx
        + c[y0 + 1][:, x0 + 1] * fy * fx
    )


def tissue(rows, cols, seed=0):
    """A stand-in for a stained section: pink tissue with purple nuclei on a
    white background, with fine grain."""
    rng = np.random.default_rng(seed)
    shape = smooth_noise(rows, cols, 512, rng) * 0.7 + smooth_noise(rows, cols, 128, rng) * 0.3
    inside = np.clip((shape - 0.5) * 12, 0, 1)  # soft-edged tissue mask
    stain = smooth_noise(rows, cols, 96, rng)
    pink = np.array([236, 150, 196]) - np.array([40, 60, 20]) * stain
    white = np.array([244, 242, 246])
    picture = white * (1 - inside) + pink * inside

    nuclei = Picture.new("L", (cols, rows), 0)
    draw = ImageDraw.Draw(nuclei)
    count = rows * cols // 400
    ys, xs = rng.integers(0, rows, count), rng.integers(0, cols, count)
    keep = inside[ys, xs, 0] > 0.5
    for y, x, r in zip(ys[keep], xs[keep], rng.uniform(2.5, 6, count)[keep]):
        draw.ellipse((x - r, y - r * 0.8, x + r, y + r * 0.8), fill=255)
    dark = (np.asarray(nuclei, dtype=np.float64) / 255)[..., None]
    picture = picture * (1 - dark) + np.array([90, 50, 140]) * dark

    grain = rng.normal(0, 5, (rows, cols, 1))
    return np.clip(picture + grain, 0, 255).astype(np.uint8)


def write_sample(path, rows=3072, cols=4096, levels=3):
    """A JPEG-compressed tiled pyramid, one directory per level."""
    image = tissue(rows, cols)
    with tifffile.TiffWriter(path) as tif:
        for level in range(levels):
            tif.write(
                image,
                tile=(256, 256),
                photometric="rgb",
                compression="jpeg",
                compressionargs={"level": 90, "outcolorspace": "rgb"},
                subsampling=(1, 1),
                description="Demo slide |AppMag = 20" if level == 0 else None,
                # 0.5 microns per pixel at full resolution
                resolution=(20000, 20000) if level == 0 else None,
                resolutionunit="CENTIMETER" if level == 0 else None,
                subfiletype=1 if level else 0,
            )
            image = image[::2, ::2]


def save_docs_copies(level, region, scale, folder):
    """Small copies for the README: the level shrunk to 512 pixels wide with the
    region outlined, both reduced to 256 colours to stay well under 300 KB."""
    folder.mkdir(parents=True, exist_ok=True)
    overview = Picture.fromarray(level)
    y, x, size = REGION
    box = [x // scale, y // scale, (x + size) // scale - 1, (y + size) // scale - 1]
    ImageDraw.Draw(overview).rectangle(box, outline=(255, 255, 0), width=3)
    overview.thumbnail((512, 512))
    written = []
    for name, picture in (("level.png", overview), ("region.png", Picture.fromarray(region))):
        picture.quantize(256).save(folder / name, optimize=True)
        written.append(folder / name)
    return written


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "out",
        nargs="?",
        default="build/demo",
        type=pathlib.Path,
        help="folder for the sample slide and the pictures",
    )
    parser.add_argument(
        "--docs-images",
        type=pathlib.Path,
        metavar="DIR",
        help="also write small copies of the pictures here",
    )
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.out / "sample.tif"
    write_sample(path)

    image = quorvane.Image(str(path))
    print(f"{path}: dtype {image.dtype}, shape {image.shape}, scales {image.scales}")

    y, x, size = REGION
    full = image[y : y + size, x : x + size]
    print(
        f"image[{y}:{y + size}, {x}:{x + size}]         -> {full.shape} {full.dtype}, "
        f"mean RGB {full.reshape(-1, 3).mean(0).round(1).tolist()}"
    )
    low = image[0:3072:4, 0:4096:4]
    print(
        f"image[0:3072:4, 0:4096:4] (level of scale {image.scales[2]}) -> {low.shape}, "
        f"mean RGB {low.reshape(-1, 3).mean(0).round(1).tolist()}"
    )

    Picture.fromarray(low).save(args.out / "level.png")
    Picture.fromarray(full).save(args.out / "region.png")
    print(f"wrote {args.out / 'level.png'} and {args.out / 'region.png'}")
    if args.docs_images:
        written = save_docs_copies(low, full, image.scales[2], args.docs_images)
        print("wrote " + " and ".join(str(p) for p in written))


if __name__ == "__main__":
    main()
