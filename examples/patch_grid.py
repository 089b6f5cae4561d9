"""Cut a regular grid of patches out of one pyramid level into one NumPy array.

    python examples/patch_grid.py SLIDE [--level N] [--size PIXELS] [--stride PIXELS]
                                        [--threads N] [--out patches.npy]

From Python:

    from patch_grid import extract_grid
    patches, origins = extract_grid("slide.svs", level=1, size=256)
    patches.shape   # (n, 256, 256, channels), at the resolution of level 1
    origins[0]      # (y, x) of the first patch in full-resolution pixels

Sizes and strides are pixels of the chosen level. Only whole patches are
taken: the grid covers the level's rows and columns as the full-resolution
size divided by the level's scale.
"""

import argparse
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import quorvane


def grid(shape, scale, size, stride):
    """Full-resolution (y, x) origins of the whole patches of a level."""
    rows, cols = shape[0] // scale, shape[1] // scale
    return [
        (y * scale, x * scale)
        for y in range(0, rows - size + 1, stride)
        for x in range(0, cols - size + 1, stride)
    ]


def level_for_step(scales, step):
    """The level that a step reads: the first whose scale is at least the
    step, else the last."""
    return next((i for i, scale in enumerate(scales) if scale >= step), len(scales) - 1)


def read_patch(image, origin, scale, size):
    """One patch: the step `scale` picks the level, the bounds are
    full-resolution pixels, the pixels come back at the level's resolution."""
    y, x = origin
    return image[y : y + size * scale : scale, x : x + size * scale : scale]


def extract_grid(path, level=0, size=256, stride=None, threads=1):
    """All whole `size` x `size` patches of pyramid level `level`, `stride`
    pixels apart (default: `size`, no overlap), as an array (n, size, size,
    channels) and the list of their full-resolution origins (y, x).

    Reads run on `threads` threads; they share one Image, whose reads release
    the interpreter lock and use a libtiff handle each."""
    image = quorvane.Image(str(path))
    scale = image.scales[level]
    if level_for_step(image.scales, scale) != level or scale == 0:
        raise ValueError(f"level {level} (scale {scale}) cannot be chosen by a step")
    origins = grid(image.shape, scale, size, stride or size)
    patches = np.empty((len(origins), size, size, image.shape[2]), image.dtype)

    def fill(i):
        patches[i] = read_patch(image, origins[i], scale, size)

    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(fill, range(len(origins))))
    return patches, origins


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("slide")
    parser.add_argument("--level", type=int, default=0, help="pyramid level (default 0)")
    parser.add_argument("--size", type=int, default=256, help="patch size in level pixels")
    parser.add_argument("--stride", type=int, help="distance between patches (default: size)")
    parser.add_argument("--threads", type=int, default=1, help="reading threads")
    parser.add_argument("--out", help="save the patches as a .npy file")
    args = parser.parse_args(argv)
    patches, origins = extract_grid(args.slide, args.level, args.size, args.stride, args.threads)
    print(
        f"{len(origins)} patches {patches.shape[1:]} {patches.dtype} "
        f"from level {args.level} of {args.slide}"
    )
    if args.out:
        np.save(args.out, patches)
        print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
