#!/usr/bin/env python3
"""Sliding-window benchmark: overlapping patches, where a tile cache pays.

A 256 x 256 window slides over a fixed 3072 x 3072 area of level 0 in raster
order, at a stride of one tile, half a tile and a quarter of a tile (each
tile is then touched 1, 4 or 16 times), on one thread and on N threads that
take the windows in turn. Random 256 x 256 patches of the whole level (each
tile touched about once) show what the cache costs reads that gain nothing
from it. Readers, each in a fresh process of its own:

- quorvane with its tile cache (default bound, 32 MiB) and with it off
  (QUORVANE_CACHE_MB=0);
- OpenSlide at its default cache (32 MiB);
- cuCIM (CPU) without its cache (its default) and with a per-process cache of
  the same 32 MiB (``CuImage.cache("per_process", memory_capacity=32)``),
  when cucim is installed.

Every repeat reads other areas (and, for random patches, other coordinates)
of a freshly opened slide, so that no repeat finds the tiles of the one
before in a cache; a run slides over several areas in turn where one area
gives too few windows to time. The readers take turns, one repeat each. Rates
are windows per second, the median of the repeats; the peak memory is the rise of the process's peak resident size
over the workload. Prints a table with ratios against OpenSlide and writes
bench/results/sliding.json.
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402  (first: it keeps NumPy's BLAS threads off the measured cores)
import numpy as np  # noqa: E402
import slides  # noqa: E402
from common import READER_CLASSES, RESULTS  # noqa: E402

WINDOW = 256
AREA = 3072  # --area
CACHE_MB = 32
VARIANTS = ["quorvane", "quorvane-nocache", "openslide", "cucim", "cucim-cache"]


# --- readers (in the child process) ------------------------------------------


def open_reader(variant, path):
    """A function patch(y, x) -> (256, 256, 3) uint8 on a fresh open slide."""
    reader = READER_CLASSES[variant.split("-")[0]]()
    handle = reader.open(path)
    return lambda y, x: reader.patch(handle, y, x, WINDOW)


def set_up(variant):
    if variant == "cucim-cache":
        from cucim import CuImage

        CuImage.cache("per_process", memory_capacity=CACHE_MB, record_stat=True)


def areas(shape, count):
    """`count` top-left corners of disjoint AREA x AREA squares of level 0,
    one tile in from the edges, along rows of squares; when the level holds
    fewer, they come round again (by then long gone from any cache of the
    size compared here)."""
    t = slides.TILE
    per_row = (shape[1] - 2 * t) // AREA
    rows = (shape[0] - 2 * t) // AREA
    corners = [
        (t + (i // per_row) * AREA, t + (i % per_row) * AREA)
        for i in range(min(count, per_row * rows))
    ]
    if not corners:
        raise ValueError(f"level 0 of {shape} holds no {AREA}-pixel area")
    return [corners[i % len(corners)] for i in range(count)]


def windows(corner, stride):
    y0, x0 = corner
    steps = range(0, AREA - WINDOW + 1, stride)
    return [(y0 + dy, x0 + dx) for dy in steps for dx in steps]


def run_workload(variant, path, coords, threads, executor):
    """Windows per second over `coords` on a freshly opened slide, and the
    rise of the peak resident size while reading them."""
    patch = open_reader(variant, path)
    before = common.reset_peak()
    elapsed = common.read_all(patch, coords, threads, executor if threads > 1 else None)
    return len(coords) / elapsed, common.status("VmHWM") - before


def child(variant, name, strides, thread_counts, first, random_count, least):
    """Every workload of one reader on one slide, for repeat `first`; prints
    JSON."""
    set_up(variant)
    path = slides.slide(name)
    shape = slides.SLIDES[name][2][0][::-1]
    out = []
    with concurrent.futures.ThreadPoolExecutor(max(thread_counts)) as executor:
        workloads = []
        for s in strides:
            # A run slides over enough areas, one after the other, to read at
            # least `least` windows: short runs measure mostly noise.
            per_run = -(-least // len(windows((0, 0), s)))
            corners = areas(shape, (first + 1) * per_run)[first * per_run :]
            workloads.append((f"stride{s}", [w for c in corners for w in windows(c, s)]))
        workloads.append(("random", common.random_corners(shape, WINDOW, random_count, seed=first)))
        for workload, coords in workloads:
            for threads in thread_counts:
                r, peak = run_workload(variant, path, coords, threads, executor)
                out.append(
                    {
                        "workload": workload,
                        "threads": threads,
                        "rate": r,
                        "windows": len(coords),
                        "peak_rise": peak,
                    }
                )
    print(json.dumps(out))


def measure(variant, name, args, repeat):
    env = dict(os.environ)
    if variant == "quorvane-nocache":
        env["QUORVANE_CACHE_MB"] = "0"
    else:
        env.pop("QUORVANE_CACHE_MB", None)
    command = [
        sys.executable,
        __file__,
        "--child",
        variant,
        name,
        "--strides",
        *map(str, args.strides),
        "--threads",
        *map(str, args.threads),
        "--repeat",
        str(repeat),
        "--random",
        str(args.random),
        "--least",
        str(args.least),
        "--area",
        str(AREA),
    ]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=3600)
    if done.returncode:
        lines = done.stderr.strip().splitlines()
        raise RuntimeError(lines[-1] if lines else f"exit {done.returncode}")
    return json.loads(done.stdout)


def check_pixels(name, count=40):
    """Every reader returns the same RGB pixels for overlapping windows as
    tifffile's independent decode: the largest absolute difference."""
    import tifffile
    import zarr

    path = slides.slide(name)
    level = zarr.open(tifffile.imread(str(path), aszarr=True, level=0), mode="r")
    corner = areas(slides.SLIDES[name][2][0][::-1], 1)[0]
    coords = windows(corner, slides.TILE // 4)[:count]
    found = {}
    for variant in ["quorvane", "openslide", "cucim"]:
        try:
            patch = open_reader(variant, path)
        except ImportError:
            continue
        found[variant] = max(
            int(
                np.abs(
                    np.asarray(patch(y, x)).astype(np.int16)
                    - level[y : y + WINDOW, x : x + WINDOW][..., :3]
                ).max()
            )
            for y, x in coords
        )
    return found


# --smoke: one repeat of every workload, briefly, on the tiny slides
SMOKE = dict(
    strides=[slides.TILE, slides.TILE // 4],
    threads=[1, 2],
    repeats=1,
    random=20,
    least=16,
    area=1024,
    output=str(slides.SMOKE_RESULTS / "sliding.json"),
)


def main():
    global AREA
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--slides", nargs="+", default=list(slides.SLIDES))
    parser.add_argument("--variants", nargs="+", default=VARIANTS)
    parser.add_argument(
        "--strides", nargs="+", type=int, default=[slides.TILE, slides.TILE // 2, slides.TILE // 4]
    )
    parser.add_argument("--threads", nargs="+", type=int, default=[1, os.cpu_count() or 1])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--random", type=int, default=1000, help="random patches per repeat")
    parser.add_argument(
        "--least",
        type=int,
        default=600,
        help="windows per sliding run at the least (more areas in turn)",
    )
    parser.add_argument(
        "--area", type=int, default=AREA, help="side of the square a window slides over"
    )
    parser.add_argument(
        "--smoke",
        action="store_true",
        help="tiny slides and settings, to check that the benchmark runs (results in "
        "build/bench/smoke/); options given as well still apply",
    )
    parser.add_argument("--output", default=str(RESULTS / "sliding.json"))
    parser.add_argument("--child", nargs=2, metavar=("VARIANT", "SLIDE"), help=argparse.SUPPRESS)
    parser.add_argument("--repeat", type=int, default=0, help=argparse.SUPPRESS)
    if "--smoke" in sys.argv[1:]:
        parser.set_defaults(**SMOKE)
    args = parser.parse_args()
    if args.smoke:
        slides.smoke()
    AREA = args.area
    if args.child:
        child(*args.child, args.strides, args.threads, args.repeat, args.random, args.least)
        return

    try:
        import cucim  # noqa: F401
    except ImportError:
        print("cucim is not installed: its columns are skipped", file=sys.stderr)
        args.variants = [v for v in args.variants if not v.startswith("cucim")]

    report = {
        "machine": common.machine(),
        "window": WINDOW,
        "area": AREA,
        "tile": slides.TILE,
        "results": [],
        "errors": [],
        "pixels": {},
    }
    for name in args.slides:
        path = slides.slide(name)
        print(f"\n== {name}: {slides.describe(path)}", flush=True)
        Path(path).read_bytes()  # into the page cache, for every reader alike
        report["pixels"][name] = check_pixels(name)
        print(f"  largest difference from tifffile's decode: {report['pixels'][name]}")
        # The readers take turns, one repeat each, in alternating order, so
        # that the load of the machine weighs on all of them alike.
        runs = {}
        failed = set()
        for repeat in range(args.repeats):
            for variant in args.variants[:: 1 if repeat % 2 == 0 else -1]:
                if variant in failed:
                    continue
                try:
                    for entry in measure(variant, name, args, repeat):
                        runs.setdefault((variant, entry["workload"], entry["threads"]), []).append(
                            entry
                        )
                except Exception as error:  # reported, not fatal
                    failed.add(variant)
                    report["errors"].append({"slide": name, "reader": variant, "error": str(error)})
                    print(f"  {variant}: {error}", flush=True)
        rates = {}
        for (variant, workload, threads), entries in runs.items():
            entry = {
                "slide": name,
                "reader": variant,
                "workload": workload,
                "threads": threads,
                "rate": statistics.median(e["rate"] for e in entries),
                "runs": [e["rate"] for e in entries],
                "windows": entries[0]["windows"],
                "peak_rise": max(e["peak_rise"] for e in entries),
            }
            report["results"].append(entry)
            rates[(variant, workload, threads)] = entry
        print_table(name, args, rates)

    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1))
    print(f"\nwrote {out}")


def print_table(name, args, rates):
    variants = [v for v in args.variants if any(k[0] == v for k in rates)]
    workloads = [f"stride{s}" for s in args.strides] + ["random"]
    head = f"  {'workload':<10}{'thr':>4}" + "".join(f"{v:>18}" for v in variants)
    head += "   q/openslide  q/cucim  q/cucim-cache  q/q-nocache"
    print(head)
    for workload in workloads:
        for threads in args.threads:
            row = f"  {workload:<10}{threads:>4}"
            for v in variants:
                e = rates.get((v, workload, threads))
                row += f"{e['rate']:>12.0f} {e['peak_rise'] / 2**20:>4.0f}M" if e else f"{'-':>18}"
            q = rates.get(("quorvane", workload, threads))
            for other in ["openslide", "cucim", "cucim-cache", "quorvane-nocache"]:
                o = rates.get((other, workload, threads))
                row += f"{q['rate'] / o['rate']:>12.2f}x" if q and o else f"{'-':>13}"
            print(row, flush=True)
    print("  (windows per second, median of repeats; M: peak resident rise in MiB)")


if __name__ == "__main__":
    main()
