"""Write a small pyramid slide, open it with quorvane and read from two levels.

Run from a clone with `./dev demo`, or directly with `python examples/demo.py`
once quorvane, numpy and tifffile (with imagecodecs) are installed.
"""

import pathlib
import sys

import numpy as np
import tifffile

import quorvane


def tissue(rows, cols, seed=0):
    """Smooth colour blobs with fine grain, a stand-in for stained tissue."""
    rng = np.random.default_rng(seed)
    coarse = rng.random((rows // 64 + 2, cols // 64 + 2, 3))
    y = np.linspace(0, coarse.shape[0] - 1.001, rows)
    x = np.linspace(0, coarse.shape[1] - 1.001, cols)
    y0, x0 = y.astype(int), x.astype(int)
    fy, fx = (y - y0)[:, None, None], (x - x0)[None, :, None]
    c = coarse
    smooth = (c[y0][:, x0] * (1 - fy) * (1 - fx) + c[y0 + 1][:, x0] * fy * (1 - fx)
              + c[y0][:, x0 + 1] * (1 - fy) * fx + c[y0 + 1][:, x0 + 1] * fy * fx)
    pink = np.array([230, 150, 200]) * smooth + np.array([20, 10, 30])
    grain = rng.normal(0, 12, (rows, cols, 1))
    return np.clip(pink + grain, 0, 255).astype(np.uint8)


def write_sample(path, rows=3072, cols=4096, levels=3):
    """A JPEG-compressed tiled pyramid, one directory per level."""
    image = tissue(rows, cols)
    with tifffile.TiffWriter(path) as tif:
        for level in range(levels):
            tif.write(image, tile=(256, 256), photometric="rgb", compression="jpeg",
                      compressionargs={"level": 90, "outcolorspace": "rgb"},
                      subsampling=(1, 1),
                      description="Demo slide |AppMag = 20" if level == 0 else None,
                      subfiletype=1 if level else 0)
            image = image[::2, ::2]


def main():
    out = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo")
    out.mkdir(parents=True, exist_ok=True)
    path = out / "sample.tif"
    write_sample(path)

    image = quorvane.Image(str(path))
    print(f"{path}: dtype {image.dtype}, shape {image.shape}, scales {image.scales}")

    full = image[1000:1512, 2000:2512]
    print(f"image[1000:1512, 2000:2512]         -> {full.shape} {full.dtype}, "
          f"mean RGB {full.reshape(-1, 3).mean(0).round(1).tolist()}")
    low = image[0:3072:4, 0:4096:4]
    print(f"image[0:3072:4, 0:4096:4] (level of scale {image.scales[2]}) -> {low.shape}, "
          f"mean RGB {low.reshape(-1, 3).mean(0).round(1).tolist()}")


if __name__ == "__main__":
    main()
