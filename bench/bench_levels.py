#!/usr/bin/env python3
"""Level switching and level discovery, for one or more builds of quorvane.

- `switch-main`, `switch-subifd`: one-tile reads that alternate between level
  0 and level 2 of a 3-level deflate pyramid (so every read switches the
  handle's directory), with the reduced levels in the main chain or in the
  SubIFDs of level 0 (reads per second);
- `same-level`: the same reads, all of level 0 (no switch; reads per second);
- `open-3000`: opening a file of 3000 one-tile directories (opens per second).

Each interpreter given with --python (default: this one) runs every workload in
a fresh process, in turns, for several rounds; rates are per second of the
process's CPU time (one thread; steadier than wall time on a shared machine),
the table gives the median and, with two interpreters, the ratio of the first
to the second. Runs
without the interpreter's quorvane changing: install each build into its own
virtual environment and pass their interpreters.

    python bench/bench_levels.py --python venv-a/bin/python venv-b/bin/python
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

WORKLOADS = ["switch-main", "switch-subifd", "same-level", "open-3000"]


def make_files(folder):
    import numpy as np
    import tifffile

    rng = np.random.default_rng(0)
    base = rng.integers(0, 256, (2048, 2048, 3), dtype=np.uint8)
    levels = [base, base[::2, ::2].copy(), base[::4, ::4].copy()]
    options = dict(tile=(256, 256), photometric="rgb", compression="zlib", metadata=None)
    with tifffile.TiffWriter(folder / "main.tif") as tif:
        for i, level in enumerate(levels):
            tif.write(level, subfiletype=1 if i else 0, **options)
    with tifffile.TiffWriter(folder / "subifd.tif") as tif:
        tif.write(levels[0], subifds=2, **options)
        for level in levels[1:]:
            tif.write(level, subfiletype=1, **options)
    with tifffile.TiffWriter(folder / "many.tif") as tif:
        for i in range(3000):
            tif.write(
                np.full((16, 16), i % 256, np.uint8),
                tile=(16, 16),
                metadata=None,
                subfiletype=1 if i else 0,
            )


def worker(folder, workload):
    """Prints the rate of `workload` on the files in `folder`."""
    import quorvane

    folder = Path(folder)
    if workload == "open-3000":
        count, start, cpu = 0, time.perf_counter(), time.process_time()
        while time.perf_counter() - start < 2:
            quorvane.Image(str(folder / "many.tif"))
            count += 1
        print(count / (time.process_time() - cpu))
        return
    name = "subifd.tif" if workload == "switch-subifd" else "main.tif"
    image = quorvane.Image(str(folder / name))
    steps = [1, 1] if workload == "same-level" else [1, 4]
    count, start, cpu = 0, time.perf_counter(), time.process_time()
    while time.perf_counter() - start < 2:
        for step in steps:
            # one tile of the chosen level, at its top-left corner
            image[0 : 256 * step : step, 0 : 256 * step : step]
            count += 1
    print(count / (time.process_time() - cpu))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", nargs="+", default=[sys.executable])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(*args.worker)
        return
    with tempfile.TemporaryDirectory() as folder:
        make_files(Path(folder))
        rates = {(w, p): [] for w in WORKLOADS for p in args.python}
        for _ in range(args.rounds):
            for workload in WORKLOADS:
                for python in args.python:
                    out = subprocess.run(
                        [python, __file__, "--worker", folder, workload],
                        check=True,
                        capture_output=True,
                        text=True,
                    ).stdout
                    rates[workload, python].append(float(out))
    header = f"{'workload':>14}" + "".join(
        f"  {f'python {i}':>10}" for i in range(len(args.python))
    )
    if len(args.python) == 2:
        header += f"  {'ratio 0/1':>9}"
    print(header)
    for i, python in enumerate(args.python):
        print(f"# python {i}: {python}")
    for workload in WORKLOADS:
        medians = [statistics.median(rates[workload, p]) for p in args.python]
        line = f"{workload:>14}" + "".join(f"  {m:>10.0f}" for m in medians)
        if len(medians) == 2:
            line += f"  {medians[0] / medians[1]:>9.2f}"
        print(line)


if __name__ == "__main__":
    main()
