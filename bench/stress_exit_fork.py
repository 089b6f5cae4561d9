"""Exit and fork while daemon threads read, many times over: how often each
ending gives the status asked for, and how often a forked child hangs.

    python bench/stress_exit_fork.py [--module PATH.so] [--runs 100] [--forks 3000]
                                     [--past-edge] [--exits-only]

PATH is a built quorvane extension module alone in its folder (as for
compare_builds.py); without it, the installed module runs. Six daemon threads
read patches, low levels, properties and associated images of a deflate
pyramid the whole time (with --past-edge also regions past the tile grid,
whose results start as zeros, through every way of reading). Each exit scenario (the main thread returns, calls
sys.exit(7), or ends as Ctrl-C ends it) runs `--runs` times in fresh
processes with the cache on and off; the fork scenario forks `--forks`
children under those readers, each reading another file and then the
parent's image with a 20 s alarm, and counts the hung and the failed; the
pool scenario starts fork pools while the parent reads. Prints one line per
scenario.
"""

import argparse
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import tifffile

READERS = """
import os, random, sys, threading, time
import quorvane

image = quorvane.Image(sys.argv[1])
rows, cols = image.shape[:2]
PAST_EDGE = os.environ.get("STRESS_PAST_EDGE") == "1"

def work(seed):
    rng = random.Random(seed)
    while True:
        y, x = rng.randrange(rows - 256), rng.randrange(cols - 256)
        image[y:y + 256, x:x + 256]
        image[::4, ::4]
        if PAST_EDGE:  # results that start as zeros, through every way of reading
            image[y:y + 256, cols - 64:cols + 192]
            image.read_patches([(y, x), (rows - 64, cols - 64)], (256, 256))
            image.read_region((cols - 64, y), 0, (256, 256))
            image.get_thumbnail((300, 300))
            image.levels[0][y:y + 256:2, x:x + 256:2]
        image.properties
        image.associated

def start():
    for k in range(6):
        threading.Thread(target=work, args=(k,), daemon=True).start()
    time.sleep(0.05)  # the readers are inside reads by now
"""

FORKS = """
import signal
start()
hung = failed = 0
for _ in range({forks}):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a hang ends the child with SIGALRM
        quorvane.Image(sys.argv[2])[0:64, 0:64]
        image[0:256, 0:256]
        os._exit(0)
    _, code = os.waitpid(pid, 0)
    hung += os.WIFSIGNALED(code) and os.WTERMSIG(code) == signal.SIGALRM
    failed += code != 0
print(hung, failed)
"""

POOLS = """
import multiprocessing
start()

def first_rows(seed):
    return int(image[seed:seed + 64, 0:64].sum())

want = [first_rows(seed) for seed in range(4)]
context = multiprocessing.get_context("fork")
hung = 0
for _ in range({pools}):
    with context.Pool(2) as pool:
        try:
            assert pool.map_async(first_rows, range(4)).get(timeout=30) == want
        except multiprocessing.TimeoutError:
            hung += 1
print(hung)
"""

ENDINGS = {
    "return": ("pass", 0),
    "sys.exit(7)": ("sys.exit(7)", 7),
    "Ctrl-C": ("raise KeyboardInterrupt", -2),
}


def pyramid(path, seed):
    rng = np.random.default_rng(seed)
    data = np.cumsum(rng.integers(0, 3, (1024, 1024, 3), dtype=np.uint8), axis=1, dtype=np.uint8)
    with tifffile.TiffWriter(path) as tif:
        for level in (data, data[::2, ::2], data[::4, ::4]):
            tif.write(np.ascontiguousarray(level), tile=(128, 128), compression="zlib")
    return path


def run(script, args, env, timeout):
    try:
        done = subprocess.run(
            [sys.executable, "-c", READERS + textwrap.dedent(script), *args],
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        return None
    return done


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--module", help="a built quorvane module, alone in its folder")
    parser.add_argument("--runs", type=int, default=100, help="runs of each exit scenario")
    parser.add_argument(
        "--forks", type=int, default=3000, help="forks under the readers, per cache setting"
    )
    parser.add_argument(
        "--pools", type=int, default=100, help="fork pools started under the readers"
    )
    parser.add_argument(
        "--past-edge",
        action="store_true",
        help="the readers also read past the level's tile grid (slicing, read_patches, "
        "read_region, get_thumbnail) and through level views",
    )
    parser.add_argument(
        "--exits-only", action="store_true", help="only the exit scenarios, no forks or pools"
    )
    parser.add_argument(
        "--jobs", type=int, default=os.cpu_count() // 2 or 1, help="processes at once"
    )
    args = parser.parse_args()
    env = dict(os.environ, STRESS_PAST_EDGE="1" if args.past_edge else "0")
    if args.module:
        env["PYTHONPATH"] = str(pathlib.Path(args.module).resolve().parent)
    folder = pathlib.Path(tempfile.mkdtemp())
    slide, other = pyramid(folder / "slide.tif", 0), pyramid(folder / "other.tif", 1)
    print(f"Python {sys.version.split()[0]}, {args.module or 'installed module'}")
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for cache in ("32", "0"):
            scenario_env = {**env, "QUORVANE_CACHE_MB": cache}
            for name, (ending, status) in ENDINGS.items():
                script = f"start()\n{ending}\n"
                outcomes = list(
                    pool.map(
                        lambda _: run(script, [str(slide)], scenario_env, 60), range(args.runs)
                    )
                )
                right = sum(o is not None and o.returncode == status for o in outcomes)
                hung = sum(o is None for o in outcomes)
                codes = sorted(
                    {o.returncode for o in outcomes if o is not None and o.returncode != status}
                )
                print(
                    f"exit by {name:<12} cache {cache:>2} MB: {right}/{args.runs} with status {status}"
                    f", {hung} hung, other statuses {codes}"
                )
            if args.exits_only:
                continue
            # Forks: one process per share of the forks, each forking in turn.
            shares = [
                args.forks // args.jobs + (k < args.forks % args.jobs) for k in range(args.jobs)
            ]
            shares = [n for n in shares if n]
            outcomes = list(
                pool.map(
                    lambda n: run(
                        FORKS.format(forks=n), [str(slide), str(other)], scenario_env, 3600
                    ),
                    shares,
                )
            )
            # A parent that printed its counts and then failed to exit is
            # counted apart: that is the exit scenario's fault, not a fork's.
            counted = [o for o in outcomes if o is not None and len(o.stdout.split()) == 2]
            hung = sum(int(o.stdout.split()[0]) for o in counted)
            failed = sum(int(o.stdout.split()[1]) for o in counted)
            forked = sum(shares[k] for k, o in enumerate(outcomes) if o in counted)
            bad_exit = sum(o.returncode != 0 for o in counted)
            print(
                f"fork under readers   cache {cache:>2} MB: {hung}/{forked} children hung, "
                f"{failed} failed; {len(outcomes) - len(counted)} parents broke before counting, "
                f"{bad_exit} at their exit"
            )
        if args.exits_only:
            return
        done = run(
            POOLS.format(pools=args.pools), [str(slide)], {**env, "QUORVANE_CACHE_MB": "32"}, 3600
        )
        if done is None or not done.stdout.strip():
            print(
                f"fork pools under readers: the parent broke or hung ({done and done.returncode})"
            )
        else:
            print(
                f"fork pools under readers: {done.stdout.strip()}/{args.pools} pools hung"
                f" (parent's status {done.returncode})"
            )


if __name__ == "__main__":
    main()
