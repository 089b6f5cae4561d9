#!/usr/bin/env python3
"""Deep Zoom tiles: JPEG tiles per second, level by level over a whole slide.

Every tile of every Deep Zoom level (tile_size 254, overlap 1) of a
20480 x 15360 scanner-like slide (JPEG tiles, levels of scale 1, 4 and 16),
as JPEG of quality 75, taken by N threads (15 by default) in turn, level by
level from the 1 x 1 level up:

- ``quorvane``: ``image.deepzoom().get_tile_bytes(level, address)``: read,
  resampled and encoded in C++ without the interpreter lock;
- ``openslide-dzg``: openslide-python's ``DeepZoomGenerator`` on
  ``openslide.OpenSlide``, each tile encoded by Pillow
  (``tile.save(buffer, "jpeg", quality=75)``), as its example server does;
- ``quorvane-dzg``: the same ``DeepZoomGenerator`` over ``quorvane.Image``.

Each reader runs in a fresh process of its own (no cache warm from another),
on a slide already in the page cache; the readers take turns, and a rate is
the median of the repeats. Prints a table of tiles per second per level and
overall, the ratios against the targets (quorvane at least 10 x
openslide-dzg and 3 x quorvane-dzg), and writes bench/results/deepzoom.json.

    python bench/bench_deepzoom.py [--threads 15] [--repeats 3]
    python bench/bench_deepzoom.py --smoke     # a tiny slide, 2 threads, once
"""

import argparse
import concurrent.futures
import io
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402  (first: it keeps NumPy's BLAS threads off the measured cores)
import slides  # noqa: E402
from common import RESULTS  # noqa: E402

SLIDE = "deepzoom"
SIZES = [(20480, 15360), (5120, 3840), (1280, 960)]
slides.SLIDES[SLIDE] = (
    "rgb",
    70,
    slides.SMOKE_SIZES if os.environ.get(slides.SMOKE_VARIABLE) == "1" else SIZES,
    "Aperio Image Library v12.0.0\r\n20480x15360 [0,0 20480x15360] (256x256) "
    "JPEG/RGB Q=70|AppMag = 20|MPP = 0.499",
)
VARIANTS = ["quorvane", "openslide-dzg", "quorvane-dzg"]
TARGETS = {"openslide-dzg": 10.0, "quorvane-dzg": 3.0}
TILE_SIZE, OVERLAP, QUALITY = 254, 1, 75


# --- in the child process ----------------------------------------------------


def tile_function(variant, path):
    """(generator, fn(level, address) -> JPEG bytes) on a freshly opened slide."""
    if variant == "quorvane":
        import quorvane

        zoom = quorvane.Image(str(path)).deepzoom(TILE_SIZE, OVERLAP)
        return zoom, lambda level, address: zoom.get_tile_bytes(level, address, "jpeg", QUALITY)
    from openslide.deepzoom import DeepZoomGenerator

    if variant == "openslide-dzg":
        import openslide

        slide = openslide.OpenSlide(str(path))
    else:
        import quorvane

        slide = quorvane.Image(str(path))
    generator = DeepZoomGenerator(slide, TILE_SIZE, OVERLAP)

    def fn(level, address):
        buffer = io.BytesIO()
        generator.get_tile(level, address).save(buffer, "jpeg", quality=QUALITY)
        return buffer.getvalue()

    return generator, fn


def child(variant, path, threads):
    generator, fn = tile_function(variant, path)
    levels = []
    with concurrent.futures.ThreadPoolExecutor(threads) as executor:
        for level in range(generator.level_count):
            cols, rows = generator.level_tiles[level]
            addresses = [(c, r) for r in range(rows) for c in range(cols)]

            def work(chunk, level=level):
                return sum(len(fn(level, address)) for address in chunk)

            start = time.perf_counter()
            futures = [executor.submit(work, addresses[i::threads]) for i in range(threads)]
            size = sum(future.result() for future in futures)
            seconds = time.perf_counter() - start
            levels.append({"tiles": len(addresses), "seconds": seconds, "bytes": size})
    print(json.dumps(levels))


# --- in the parent -----------------------------------------------------------


def measure(variant, path, threads):
    run = subprocess.run(
        [sys.executable, __file__, "--child", variant, str(path), "--threads", str(threads)],
        capture_output=True,
        text=True,
        check=False,
    )
    if run.returncode != 0:
        raise RuntimeError(run.stderr.strip().splitlines()[-1] if run.stderr else "failed")
    return json.loads(run.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--threads", type=int, default=15)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--variants", nargs="+", default=VARIANTS)
    parser.add_argument(
        "--smoke",
        action="store_true",
        help="once, on 2 threads, on a tiny slide (build/bench/smoke/); does it still run?",
    )
    parser.add_argument("--output", default=str(RESULTS / "deepzoom.json"))
    parser.add_argument("--child", nargs=2, metavar=("VARIANT", "SLIDE"), help=argparse.SUPPRESS)
    if "--smoke" in sys.argv[1:]:
        parser.set_defaults(
            threads=2, repeats=1, output=str(slides.SMOKE_RESULTS / "deepzoom.json")
        )
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.threads)
        return
    if args.smoke:
        slides.smoke()
    path = slides.slide(SLIDE)
    print(f"== {SLIDE}: {slides.describe(path)}, {args.threads} threads", flush=True)
    Path(path).read_bytes()  # into the page cache, for every reader alike

    runs, errors = {}, []
    for repeat in range(args.repeats):
        for variant in args.variants[:: 1 if repeat % 2 == 0 else -1]:
            if variant in errors:
                continue
            try:
                runs.setdefault(variant, []).append(measure(variant, path, args.threads))
            except Exception as error:  # reported, not fatal
                errors.append(variant)
                print(f"  {variant}: {error}", flush=True)

    # tiles per second: per level, the median over repeats; overall, all
    # tiles over the summed seconds of each repeat, the median of those
    rates = {}
    for variant, repeats in runs.items():
        per_level = [
            statistics.median(r[k]["tiles"] / r[k]["seconds"] for r in repeats)
            for k in range(len(repeats[0]))
        ]
        total = statistics.median(
            sum(level["tiles"] for level in r) / sum(level["seconds"] for level in r)
            for r in repeats
        )
        rates[variant] = {"levels": per_level, "overall": total, "runs": repeats}

    variants = [v for v in args.variants if v in rates]
    first = runs[variants[0]][0] if variants else []
    print(f"\n{'level':>5} {'tiles':>6} " + " ".join(f"{v:>14}" for v in variants) + "  tiles/s")
    for k, level in enumerate(first):
        row = " ".join(f"{rates[v]['levels'][k]:14.0f}" for v in variants)
        print(f"{k:5d} {level['tiles']:6d} {row}")
    total_tiles = sum(level["tiles"] for level in first)
    print(
        f"{'all':>5} {total_tiles:6d} " + " ".join(f"{rates[v]['overall']:14.0f}" for v in variants)
    )

    targets = {}
    if "quorvane" in rates:
        for peer, target in TARGETS.items():
            if peer in rates:
                ratio = rates["quorvane"]["overall"] / rates[peer]["overall"]
                targets[f"quorvane / {peer}"] = {"ratio": ratio, "target": target}
                verdict = "met" if ratio >= target else "NOT met"
                print(f"quorvane / {peer}: {ratio:.1f} x (target {target:g} x: {verdict})")

    report = {
        "machine": common.machine(),
        "slide": {"name": SLIDE, "levels": slides.SLIDES[SLIDE][2], "path": str(path)},
        "threads": args.threads,
        "tile_size": TILE_SIZE,
        "overlap": OVERLAP,
        "quality": QUALITY,
        "rates": rates,
        "targets": targets,
        "errors": errors,
    }
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1))
    print(f"\nwrote {out}")
    if errors:
        sys.exit(1)


if __name__ == "__main__":
    main()
