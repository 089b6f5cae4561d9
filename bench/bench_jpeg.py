#!/usr/bin/env python3
"""JPEG patch reads, one thread: quorvane against another build of itself,
the C limit and OpenSlide, interleaved in one run.

On the JPEG benchmark slides (bench/slides.py), random 256 x 256 and 512 x 512
level-0 patches, unaligned and aligned to the tile grid, the same seeded
coordinates for every reader. Each repeat runs every reader once, in turn, so
that the machine's load falls on all of them alike; the figure is the median.
quorvane runs in a worker process of the Python given (`--python`, one per
build to compare, e.g. a virtual environment holding the build before a
change), OpenSlide in this process, the limit as bench/limit.c (libtiff
decoding every tile a patch touches, whole, from C).

    python bench/bench_jpeg.py --python before=/tmp/venv-before/bin/python \\
        after=/work/venvs/jpeg/bin/python
"""

import argparse
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bench_read  # noqa: E402
import common  # noqa: E402
import slides  # noqa: E402

TILE = slides.TILE


def stream(name, size, aligned, count=40000):
    shape = slides.SLIDES[name][2][0][::-1]
    coords = common.random_corners(shape, size, count, seed=size + aligned)
    if aligned:
        coords = [(y - y % TILE, x - x % TILE) for y, x in coords]
    return coords


def timed(fn, coords):
    start = time.perf_counter()
    for y, x in coords:
        fn(y, x)
    return len(coords) / (time.perf_counter() - start)


def worker():
    """Reads commands `name size aligned start count` from stdin, answers
    patches per second."""
    import quorvane

    images = {}
    for line in sys.stdin:
        name, size, aligned, start, count = line.split()
        size, aligned, start, count = int(size), int(aligned), int(start), int(count)
        if name not in images:
            images[name] = quorvane.Image(str(slides.slide(name)))
        image = images[name]
        coords = stream(name, size, aligned)[start : start + count]
        read = lambda y, x: image[y : y + size, x : x + size]  # noqa: E731
        timed(read, coords[:10])  # warm the caches that the other readers took
        rate = timed(read, coords)
        print(rate, flush=True)


class Worker:
    def __init__(self, python):
        self.process = subprocess.Popen(
            [python, __file__, "--worker"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True
        )

    def rate(self, name, size, aligned, start, count):
        self.process.stdin.write(f"{name} {size} {int(aligned)} {start} {count}\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    if sys.argv[1:2] == ["--worker"]:
        worker()
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", nargs="+", required=True, metavar="LABEL=PYTHON")
    parser.add_argument("--slides", nargs="+", default=["jpeg-rgb", "jpeg-ycbcr"])
    parser.add_argument("--sizes", nargs="+", type=int, default=[256, 512])
    parser.add_argument("--seconds", type=float, default=0.5, help="length of one repeat")
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--output", default=str(HERE / "results" / "jpeg.json"))
    args = parser.parse_args()

    import openslide

    builds = dict(item.split("=", 1) for item in args.python)
    workers = {label: Worker(python) for label, python in builds.items()}
    results = []
    try:
        for name in args.slides:
            path = slides.slide(name)
            Path(path).read_bytes()  # into the page cache
            slide = openslide.OpenSlide(str(path))
            print(f"== {name}: {slides.describe(path)}", flush=True)
            for size in args.sizes:
                for aligned in (False, True):
                    coords = stream(name, size, aligned)
                    limit = bench_read.LimitC(path, coords, size)
                    # about `seconds` per repeat for the first build
                    probe = next(iter(workers.values())).rate(name, size, aligned, 0, 50)
                    count = int(max(20, min(probe * args.seconds, len(coords) // args.repeats)))
                    runs = {label: [] for label in [*workers, "openslide", "limit-c"]}
                    for repeat in range(args.repeats):
                        start = repeat * count
                        for label, w in workers.items():
                            runs[label].append(w.rate(name, size, aligned, start, count))
                        read = lambda y, x: slide.read_region((x, y), 0, (size, size))  # noqa: E731
                        timed(read, coords[start : start + 10])
                        runs["openslide"].append(timed(read, coords[start : start + count]))
                        runs["limit-c"].append(limit.rate(1, args.seconds, 1)[0])
                    medians = {label: statistics.median(r) for label, r in runs.items()}
                    kind = "aligned" if aligned else "unaligned"
                    line = f"  {size} {kind:>9}:"
                    for label, value in medians.items():
                        line += f" {label} {value:7.0f}"
                    line += " | " + " ".join(
                        f"{label}/limit-c {medians[label] / medians['limit-c']:.2f} "
                        f"{label}/openslide {medians[label] / medians['openslide']:.2f}"
                        for label in workers
                    )
                    print(line, flush=True)
                    results.append(
                        {
                            "slide": name,
                            "size": size,
                            "aligned": aligned,
                            "patches_per_repeat": count,
                            "runs": runs,
                            "median": medians,
                        }
                    )
    finally:
        for w in workers.values():
            w.close()
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps({"builds": builds, "results": results}, indent=1))
    print(f"wrote {out}")


if __name__ == "__main__":
    main()
