#!/usr/bin/env python3
"""Batches of patches for a training loop: iter_patches against a read_patches loop and cuCIM.

On each generated slide (bench/slides.py: RGB JPEG, YCbCr JPEG, JPEG 2000),
random and tile-aligned 256 x 256 patches of level 0 in batches of 64, one
caller, each column on fresh seeded corners of its own (so that no column
finds the tiles of another in the tile cache), in turns, median of the
repeats:

- "iter": `image.iter_patches(origins, size, batch_size=64, prefetch=2)`;
- "loop": `image.read_patches` called on each slice of 64;
- "callers": `read_patches` loops on one thread per core, the corners split;
- "cucim": cuCIM's batched `read_region` (`batch_size=64`, `num_workers` =
  cores, `prefetch_factor=2`), when cuCIM is importable;
- "limit-c": the tiles read and decoded by libtiff on C threads, one per
  core, no interpreter (bench/limit.c; JPEG slides only).

Every column hands out RGB batches (quorvane's with `channels=3`). Each
reading column runs twice: with a consumer that only takes the batch
("none"), and with one that does a training loop's little work per batch,
its float32 mean ("float"). Prints patches per second and the ratios the
targets are stated in, and writes bench/results/stream.json.

    python bench/bench_stream.py                      # every slide, 4096 patches a column
    python bench/bench_stream.py --slides jpeg-rgb --patches 8192 --repeats 5
    python bench/bench_stream.py --smoke              # tiny slides, does it run?
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402  (first: it keeps NumPy's BLAS threads off the measured cores)
import numpy as np  # noqa: E402
import slides  # noqa: E402
from bench_read import LimitC, aligned_random_corners  # noqa: E402

SIZE = 256
BATCH = 64
PREFETCH = 2
CORES = len(os.sched_getaffinity(0))


def consume_none(batch):
    return batch.shape[0]


def consume_float(batch):
    return float(np.asarray(batch, dtype=np.float32).mean())


CONSUMERS = {"none": consume_none, "float": consume_float}


def columns(path, has_cucim):
    """name -> run(origins, consume): reads every patch at `origins` (an
    (N, 2) int64 array of (y, x)) in batches, consumes each."""
    import quorvane

    image = quorvane.Image(str(path))
    size = (SIZE, SIZE)
    rgb = 3  # RGB batches, as cuCIM's are (a YCbCr slide reads as RGBA)

    def iterate(origins, consume):
        for batch in image.iter_patches(
            origins, size, batch_size=BATCH, prefetch=PREFETCH, channels=rgb
        ):
            consume(batch)

    def loop(origins, consume):
        for i in range(0, len(origins), BATCH):
            consume(image.read_patches(origins[i : i + BATCH], size, channels=rgb))

    pool = concurrent.futures.ThreadPoolExecutor(CORES)

    def callers(origins, consume):
        shares = [origins[i::CORES] for i in range(CORES)]
        for future in [pool.submit(loop, share, consume) for share in shares if len(share)]:
            future.result()

    found = {"iter": iterate, "loop": loop, "callers": callers}
    if has_cucim:
        from cucim import CuImage

        cuimage = CuImage(str(path))

        def cucim(origins, consume):
            for batch in cuimage.read_region(
                location=[(x, y) for y, x in origins.tolist()],
                size=size,
                level=0,
                num_workers=CORES,
                batch_size=BATCH,
                prefetch_factor=PREFETCH,
            ):
                consume(np.asarray(batch))

        found["cucim"] = cucim
    return found


def corners(shape, workload, count, seed):
    if workload == "aligned":
        found = aligned_random_corners(shape, SIZE, count, seed)
    else:
        found = common.random_corners(shape, SIZE, count, seed)
    return np.asarray(found, dtype=np.int64)


def measure(name, path, args, has_cucim):
    shape = slides.SLIDES[name][2][0][::-1]  # (rows, cols) of level 0
    runs = columns(path, has_cucim)
    compression = 7 if name.startswith("jpeg") else 33005
    rates = {}
    for w, workload in enumerate(("random", "aligned")):
        # warm every column (the first call's costs, the pool's workers)
        warm = corners(shape, workload, BATCH * 2, seed=99)
        for run in runs.values():
            run(warm, consume_none)
        samples = {}
        for repeat in range(args.repeats):
            seed = 1000 * w + 10 * repeat
            for c, (column, run) in enumerate(runs.items()):
                for k, (consumer, consume) in enumerate(CONSUMERS.items()):
                    origins = corners(shape, workload, args.patches, seed + 100 * c + k)
                    start = time.perf_counter()
                    run(origins, consume)
                    rate = len(origins) / (time.perf_counter() - start)
                    samples.setdefault(f"{column}/{consumer}", []).append(rate)
            if compression == 7:
                origins = corners(shape, workload, args.patches, seed + 777)
                limit = LimitC(path, origins.tolist(), SIZE, name=f"stream-{name}-{workload}")
                samples.setdefault("limit-c", []).append(limit.rate(CORES, args.seconds, 1)[0])
        rates[workload] = {key: statistics.median(v) for key, v in samples.items()}
    return rates


TARGETS = [
    # (label, workload, numerator, denominator, target, slides it applies to)
    ("iter / cucim, aligned", "aligned", "iter/none", "cucim/none", 1.2, None),
    ("iter / limit-c, aligned", "aligned", "iter/none", "limit-c", 0.95, None),
    ("iter / cucim, random", "random", "iter/none", "cucim/none", 1.6, None),
    ("iter / limit-c, random", "random", "iter/none", "limit-c", 1.7, None),
    ("callers / limit-c, aligned", "aligned", "callers/none", "limit-c", 0.9, None),
    ("callers / limit-c, random", "random", "callers/none", "limit-c", 1.6, None),
    ("iter / cucim, aligned, float consumer", "aligned", "iter/float", "cucim/float", 1.0, None),
    ("iter / cucim, random, float consumer", "random", "iter/float", "cucim/float", 1.0, None),
    ("iter / loop, aligned", "aligned", "iter/none", "loop/none", None, None),
    ("iter / loop, random", "random", "iter/none", "loop/none", None, None),
    ("iter / loop, aligned, float consumer", "aligned", "iter/float", "loop/float", None, None),
    ("iter / loop, random, float consumer", "random", "iter/float", "loop/float", None, None),
]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--slides", nargs="+", default=list(slides.SLIDES))
    parser.add_argument("--patches", type=int, default=4096, help="per column and repeat")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0, help="of each limit-c run")
    parser.add_argument("--smoke", action="store_true", help="tiny slides, briefly")
    args = parser.parse_args(argv)
    out = common.RESULTS / "stream.json"
    if args.smoke:
        slides.smoke()
        args.patches, args.repeats, args.seconds = 192, 1, 0.2
        out = slides.SMOKE_RESULTS / "stream.json"
    try:
        import cucim  # noqa: F401

        has_cucim = True
    except Exception as error:
        has_cucim = False
        print(f"cuCIM skipped: {common.short(error)}")
    report = {"machine": common.machine(), "cores": CORES, "patches": args.patches, "slides": {}}
    for name in args.slides:
        path = slides.slide(name)
        rates = measure(name, path, args, has_cucim)
        report["slides"][name] = {"rates": rates, "ratios": {}}
        print(f"\n{name}: patches/s, {SIZE}² patches, batches of {BATCH}, {CORES} cores")
        keys = sorted({k for r in rates.values() for k in r})
        print(f"  {'':10}" + "".join(f"{k:>14}" for k in keys))
        for workload, row in rates.items():
            print(f"  {workload:10}" + "".join(f"{row.get(k, float('nan')):>14.0f}" for k in keys))
        for label, workload, top, bottom, target, _ in TARGETS:
            row = rates[workload]
            if top not in row or bottom not in row:
                continue
            ratio = row[top] / row[bottom]
            report["slides"][name]["ratios"][label] = {"ratio": ratio, "target": target}
            mark = "" if target is None else f"  (target >= {target})"
            print(f"  {label:42} {ratio:5.2f}{mark}")
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=2))
    print(f"\nwritten {out}")


if __name__ == "__main__":
    main()
