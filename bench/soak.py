"""Many threads mixing every call on three slides for a while, every result
compared with tifffile's decode; then descriptors and memory are compared
with where they started.

    python bench/soak.py [--module PATH.so] [--threads 32] [--seconds 60]

PATH is a built quorvane extension module alone in its folder (as for
compare_builds.py); without it, the installed module runs. The slides (JPEG
RGB, deflate uint16, JPEG 2000 RGB pyramids) are written with tifffile into a
temporary folder. Each thread picks, call after call: a slice of the image at
the level a step picks, a level view, read_patches, read_region, a
thumbnail, a pickled copy, or an image of its own opened, read and closed.
Prints the calls of each kind, the wrong results and the failures (each
failure's first text), and exits 1 when any result was wrong or any call
failed, when descriptors did not come back, or when a second round of the
same calls grew the resident memory past where the first left it. Under the
sanitizers, run it with the instrumented venv's interpreter and the runtime
preloaded as ./dev sanitize and ./dev tsan do (bench/README.md).
"""

import argparse
import collections
import gc
import os
import pathlib
import pickle
import random
import sys
import tempfile
import threading
import time

import numpy as np
import tifffile

LEVELS = (1, 4, 16)


def picture(rows, cols, channels, dtype, seed):
    """A smooth picture with detail, so that lossy codecs keep it recognisable."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:cols]
    planes = [
        (np.sin(y / (17 + 5 * c)) + np.cos(x / (23 + 3 * c))) * 0.25 + 0.5 for c in range(channels)
    ]
    base = np.stack(planes, axis=-1) + rng.random((rows, cols, channels)) * 0.05
    top = np.iinfo(dtype).max
    return np.clip(base * top, 0, top).astype(dtype)


def j2k_level(tif, level, tile, first):
    """Writes `level` as bare JPEG 2000 code-streams (compression 33005, as
    Aperio writes them) and returns what they decode to, as tifffile cannot."""
    import imagecodecs

    rows, cols, channels = level.shape
    grid_rows, grid_cols = -(-rows // tile), -(-cols // tile)
    whole = np.zeros((grid_rows * tile, grid_cols * tile, channels), level.dtype)
    whole[:rows, :cols] = level
    streams, decoded = [], np.zeros_like(whole)
    for ty in range(grid_rows):
        for tx in range(grid_cols):
            part = whole[ty * tile : (ty + 1) * tile, tx * tile : (tx + 1) * tile]
            stream = imagecodecs.jpeg2k_encode(part, codecformat="J2K", reversible=True)
            streams.append(stream)
            decoded[ty * tile : (ty + 1) * tile, tx * tile : (tx + 1) * tile] = (
                imagecodecs.jpeg2k_decode(stream).reshape(part.shape)
            )
    tif.write(
        iter(streams),
        shape=level.shape,
        dtype=level.dtype,
        tile=(tile, tile),
        compression=33005,
        photometric="rgb",
        subfiletype=0 if first else 1,
        metadata=None,
    )
    return decoded[:rows, :cols]


def write_slides(folder):
    """The three slides and, for each, its levels as an independent decoder
    sees them (tifffile, or imagecodecs for the bare code-streams)."""
    specs = [
        ("jpeg.tif", (1536, 2048, 3), np.uint8, "jpeg"),
        ("deflate.tif", (1200, 1700, 3), np.uint16, "zlib"),
        ("jpeg2000.tif", (1024, 1280, 3), np.uint8, "j2k"),
    ]
    slides = []
    for i, (name, shape, dtype, compression) in enumerate(specs):
        full = picture(*shape, dtype, seed=i)
        path = folder / name
        refs = []
        with tifffile.TiffWriter(path) as tif:
            for k, scale in enumerate(LEVELS):
                level = np.ascontiguousarray(full[::scale, ::scale])
                if compression == "j2k":
                    refs.append(j2k_level(tif, level, 256, k == 0))
                    continue
                tif.write(
                    level,
                    tile=(256, 256),
                    photometric="rgb",
                    compression=compression,
                    subfiletype=1 if k else 0,
                    metadata=None,
                )
        if compression != "j2k":
            with tifffile.TiffFile(path) as tif:
                refs = [page.asarray() for page in tif.pages]
        slides.append((str(path), refs))
    return slides


TILE = 256


def expected(level, y0, x0, rows, cols):
    """level[y0:y0 + rows, x0:x0 + cols] and a mask of the cells a read must
    match: those inside the level, and those past its tile grid, which read
    as zero (between the level's edge and the grid's, a read returns what the
    edge tiles hold there)."""
    out = np.zeros((rows, cols, level.shape[2]), level.dtype)
    part = level[y0 : y0 + rows, x0 : x0 + cols]
    out[: part.shape[0], : part.shape[1]] = part
    grid_rows, grid_cols = (-(-n // TILE) * TILE for n in level.shape[:2])
    y, x = np.mgrid[y0 : y0 + rows, x0 : x0 + cols]
    inside = (y < level.shape[0]) & (x < level.shape[1])
    past = (y >= grid_rows) | (x >= grid_cols)
    return out, inside | past


class Soak:
    def __init__(self, quorvane, slides, seconds):
        self.quorvane = quorvane
        self.paths = [path for path, _ in slides]
        self.refs = [refs for _, refs in slides]
        self.images = [quorvane.Image(p) for p in self.paths]
        self.deadline = time.monotonic() + seconds
        self.lock = threading.Lock()
        self.calls = collections.Counter()
        self.wrong = collections.Counter()
        self.failures = collections.Counter()

    def check(self, kind, got, want, mask=None):
        # YCbCr JPEG slides read as RGBA: the colours are compared.
        if got.ndim == want.ndim and got.shape[-1] == 4 and want.shape[-1] == 3:
            got = got[..., :3]
        ok = got.shape == want.shape
        if ok and mask is not None:
            got, want = got[mask], want[mask]
        ok = ok and np.array_equal(got, want)
        with self.lock:
            self.calls[kind] += 1
            if not ok:
                self.wrong[kind] += 1

    def window(self, rng, level, rows, cols):
        """An origin that is mostly inside the level, now and then over its edge."""
        y = rng.randrange(max(1, level.shape[0] - rows // 2))
        x = rng.randrange(max(1, level.shape[1] - cols // 2))
        return y, x

    def one(self, rng):
        i = rng.randrange(len(self.paths))
        image, refs = self.images[i], self.refs[i]
        k = rng.randrange(len(LEVELS))
        scale, level = LEVELS[k], refs[k]
        rows, cols = rng.choice((1, 37, 128, 256, 300)), rng.choice((1, 64, 256, 333))
        y, x = self.window(rng, level, rows, cols)
        kind = rng.choice(("slice", "view", "patches", "region", "thumbnail", "pickle", "reopen"))
        if kind == "slice":
            got = image[
                y * scale : (y + rows) * scale : scale, x * scale : (x + cols) * scale : scale
            ]
            self.check(kind, got, *expected(level, y, x, rows, cols))
        elif kind == "view":
            view = image.levels[k]
            got = view[y : y + rows, x : x + cols]
            want = level[y : y + rows, x : x + cols]
            self.check(kind, np.asarray(got), want)
        elif kind == "patches":
            origins = [self.window(rng, level, rows, cols) for _ in range(rng.randrange(1, 9))]
            got = image.read_patches(
                [(oy * scale, ox * scale) for oy, ox in origins], (rows, cols), step=scale
            )
            wants = [expected(level, oy, ox, rows, cols) for oy, ox in origins]
            for patch, (want, mask) in zip(got, wants):
                self.check(kind, patch, want, mask)
        elif kind == "region":
            got = image.read_region((x * scale, y * scale), k, (cols, rows), as_array=True)
            want, mask = expected(level, y, x, rows, cols)
            self.check(kind, got[..., : want.shape[2]], want, mask)
        elif kind == "thumbnail":
            side = rng.choice((16, 64, 200))
            thumb = image.get_thumbnail((side, side)) if image.dtype == np.uint8 else None
            if thumb is None:
                return
            with self.lock:
                self.calls[kind] += 1
                if max(thumb.size) > side or thumb.mode != "RGB":
                    self.wrong[kind] += 1
        elif kind == "pickle":
            copy = pickle.loads(pickle.dumps(image))
            got = copy[y * scale : (y + 8) * scale : scale, x * scale : (x + 8) * scale : scale]
            self.check(kind, got, *expected(level, y, x, 8, 8))
        else:
            with self.quorvane.Image(self.paths[i]) as own:
                got = own.levels[k][y : y + rows, x : x + cols]
                self.check(kind, np.asarray(got), level[y : y + rows, x : x + cols])

    def worker(self, seed):
        rng = random.Random(seed)
        while time.monotonic() < self.deadline:
            try:
                self.one(rng)
            except Exception as error:  # counted, and the soak goes on
                with self.lock:
                    self.failures[f"{type(error).__name__}: {str(error)[:120]}"] += 1


def descriptors():
    """This process's descriptors, but for a sanitizer runtime's own reads of
    /proc (ThreadSanitizer keeps /proc/self/maps open at times)."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += not os.readlink(f"/proc/self/fd/{fd}").startswith("/proc/")
        except OSError:
            pass
    return count


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--module", type=pathlib.Path, help="a quorvane*.so alone in its folder")
    parser.add_argument("--threads", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    if args.module:
        sys.path.insert(0, str(args.module.resolve().parent))
    import quorvane

    with tempfile.TemporaryDirectory() as folder:
        slides = write_slides(pathlib.Path(folder))
        # Two rounds of half the time each: the first reaches what the
        # allocator and the cache keep (glibc keeps an arena per thread), the
        # second must end where the first did; a leak grows it again.
        fds = descriptors()
        calls, wrong, failures = collections.Counter(), collections.Counter(), collections.Counter()
        ends = []
        for _ in range(2):
            soak = Soak(quorvane, slides, args.seconds / 2)
            threads = [threading.Thread(target=soak.worker, args=(n,)) for n in range(args.threads)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            for image in soak.images:
                image.close()
            calls += soak.calls
            wrong += soak.wrong
            failures += soak.failures
            del soak
            gc.collect()
            ends.append(rss_mib())
        fds_after = descriptors()

    print(f"quorvane {quorvane.__version__}, {args.threads} threads, {args.seconds:g} s")
    for kind in sorted(calls):
        print(f"  {kind:10} {calls[kind]:8} calls, {wrong[kind]} wrong")
    for text, count in failures.most_common():
        print(f"  failed {count} times: {text}")
    print(
        f"  descriptors {fds} -> {fds_after}, RSS after the first round {ends[0]:.0f} MiB, "
        f"after the second {ends[1]:.0f} MiB"
    )
    grew = ends[1] - ends[0]
    bad = sum(wrong.values()) or sum(failures.values()) or fds_after != fds or grew > 64
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
