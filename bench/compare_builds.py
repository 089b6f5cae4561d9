"""Patch throughput of two or more builds of the module side by side on one
slide: the builds take turns repeat by repeat, each repeat in a fresh
process (pybind11 lets one process hold only one build), so a busy machine
slows them alike.

    python bench/compare_builds.py SLIDE NAME=PATH.so NAME=PATH.so ... \
        [--threads 1 4 15] [--sizes 256 512] [--seconds 1] [--repeats 5] [--aligned] \
        [--env NAME:VARIABLE=VALUE ...]

Each PATH is a built quorvane extension module, alone in its folder (e.g.
one installed with a different -DQUORVANE_JPEG2000_THREADS, copied aside).
One build may be named twice under two names, each run with other
environment variables (--env, e.g. `--env off:QUORVANE_CACHE_MB=0`). Prints patches per
second and CPU milliseconds per patch (medians of the repeats) per build,
and their ratios to the first build. On a machine shared with other work,
CPU per patch is the steadier figure: more decoder threads take a larger
share of a busy machine without doing the work more cheaply.
"""

import argparse
import concurrent.futures
import os
import pathlib
import statistics
import subprocess
import sys
import time

# NumPy's BLAS threads kept off the cores being measured (no reader uses
# BLAS); the measuring processes inherit it.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402


def measure(path, slide, size, threads, seconds, seed, aligned, extra_env=None):
    """Patches per second of the build at `path`, in a process of its own
    with the variables `extra_env` set."""
    env = {
        **os.environ,
        **(extra_env or {}),
        "PYTHONPATH": str(pathlib.Path(path).resolve().parent),
    }
    out = subprocess.run(
        [
            sys.executable,
            __file__,
            "--one",
            slide,
            str(size),
            str(threads),
            str(seconds),
            str(seed),
            str(int(aligned)),
        ],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    )
    rate_, cpu = out.stdout.split()
    return float(rate_), float(cpu)


def rate(image, size, threads, seconds, seed, aligned=False):
    rows, cols = image.shape[:2]
    rng = np.random.default_rng(seed)
    ys, xs = rng.integers(0, rows - size, 100000), rng.integers(0, cols - size, 100000)
    if aligned:  # patches on the tile grid
        ys, xs = ys - ys % size, xs - xs % size
    coords = list(zip(ys, xs))
    deadline = time.perf_counter() + seconds
    counts = [0] * threads

    def work(k):
        i = k
        while time.perf_counter() < deadline:
            y, x = coords[i % len(coords)]
            image[y : y + size, x : x + size]
            counts[k] += 1
            i += threads

    start, cpu = time.perf_counter(), time.process_time()
    with concurrent.futures.ThreadPoolExecutor(threads) as pool:
        list(pool.map(work, range(threads)))
    return sum(counts) / (time.perf_counter() - start), (time.process_time() - cpu) / sum(counts)


def main():
    if sys.argv[1:2] == ["--one"]:
        import quorvane

        slide, size, threads, seconds, seed, aligned = sys.argv[2:]
        image = quorvane.Image(slide)
        rate(image, int(size), int(threads), 0.2, 99, aligned == "1")  # warm-up
        print(*rate(image, int(size), int(threads), float(seconds), int(seed), aligned == "1"))
        return
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("slide")
    parser.add_argument("builds", nargs="+", help="NAME=PATH.so")
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 4, 15])
    parser.add_argument("--sizes", nargs="+", type=int, default=[256, 512])
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--aligned", action="store_true", help="patches on the tile grid")
    parser.add_argument(
        "--env",
        action="append",
        default=[],
        metavar="NAME:VARIABLE=VALUE",
        help="an environment variable for the runs of build NAME (repeatable)",
    )
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    envs = {}
    for item in args.env:
        name, assignment = item.split(":", 1)
        variable, value = assignment.split("=", 1)
        envs.setdefault(name, {})[variable] = value
    paths = dict(builds)
    names = [name for name, _ in builds]
    print(
        f"{'size':>5}{'thr':>5}"
        + "".join(f"{n + ' p/s':>18}" for n in names)
        + "".join(f"{n + ' ms':>16}" for n in names)
        + "".join(
            f"{'p/s ' + n + '/' + names[0]:>24}{'ms ' + n + '/' + names[0]:>24}" for n in names[1:]
        )
    )
    for size in args.sizes:
        for threads in args.threads:
            got = {n: [] for n in names}
            for r in range(args.repeats):
                order = names if r % 2 == 0 else names[::-1]
                for n in order:
                    got[n].append(
                        measure(
                            paths[n],
                            args.slide,
                            size,
                            threads,
                            args.seconds,
                            r,
                            args.aligned,
                            envs.get(n),
                        )
                    )
            med = {n: statistics.median(v[0] for v in got[n]) for n in names}
            cpu = {n: statistics.median(v[1] for v in got[n]) * 1000 for n in names}
            print(
                f"{size:>5}{threads:>5}"
                + "".join(f"{med[n]:>18.1f}" for n in names)
                + "".join(f"{cpu[n]:>16.2f}" for n in names)
                + "".join(
                    f"{med[n] / med[names[0]]:>24.2f}{cpu[n] / cpu[names[0]]:>24.2f}"
                    for n in names[1:]
                ),
                flush=True,
            )


if __name__ == "__main__":
    main()
