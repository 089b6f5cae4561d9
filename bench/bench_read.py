#!/usr/bin/env python3
"""Patch-reading benchmark: quorvane against OpenSlide, tiffslide, tifffile and cuCIM.

On each generated slide (bench/slides.py), in one run:

- random 256 x 256 and 512 x 512 patches of level 0, the same seeded
  coordinates for every reader, on 1, 2, 4, 8 and all-cores threads sharing one
  open slide per reader: patches per second, median of several repeats;
- the same on tile-aligned 256 x 256 patches (whole tiles);
- the same patches through `read_patches` in batches of 64 per call
  ("quorvane-batch"): one caller (whose call decodes on the worker pool) and
  several calling threads each calling it; and cuCIM's batched
  `read_region` (a list of locations, `num_workers` = N, `batch_size` 64:
  "cucim-batch"), one caller;
- random 256 x 256 patches with quorvane's tile cache on and off
  (QUORVANE_CACHE_MB=0), on 1 and N threads, each variant in fresh
  processes taking turns with the other on the same coordinates;
- a whole low level (scale 16) per reader;
- one caller reading a 4096 x 4096 region of level 0 and the whole level of
  scale 4: quorvane (with its workers), the C limit on one thread, tifffile's
  multi-threaded `imread` and cuCIM's `read_region` with `num_workers`;
- the decoder-bound limit at each thread count: the stored bytes of the tiles
  each patch touches, fetched beforehand, decoded by imagecodecs (libjpeg-turbo
  or OpenJPEG, without the interpreter lock) in a tight loop ("limit"), and
  the same tiles read and decoded by libtiff from C threads, one handle each,
  with no interpreter at all ("limit-c", bench/limit.c);
- a check that every reader returns the RGB pixels of an independent decode;
- the peak memory of a read (resident-set rise, in a fresh process).

N is the most threads of the run (all cores by default). Prints a table, then
the ratios that the targets are stated in (to `limit-c` on as many threads,
to cuCIM's batched read, to the uncached reader), and writes
bench/results/read.json (the targets under "targets") and
bench/results/threads.png.
A reader that fails on a slide is reported as an error, not a crash; cuCIM
(the cucim-cu12 wheel, which runs on the CPU) is skipped when not installed.
"""

import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import threading
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402  (first: it keeps NumPy's BLAS threads off the measured cores)
import numpy as np  # noqa: E402
import slides  # noqa: E402
from common import (  # noqa: E402
    HERE,
    READER_CLASSES,
    RESULTS,
    TifffileZarr,
    machine,
    random_corners,
    short,
)

READERS = [
    "quorvane",
    "quorvane-batch",
    "openslide",
    "tiffslide",
    "tifffile+zarr",
    "cucim",
    "cucim-batch",
]
LIMIT = "limit"  # imagecodecs from Python threads
LIMIT_C = "limit-c"  # libtiff from C threads, bench/limit.c
LOW_SCALE = 16


OPTIONAL = {"cucim": "cucim", "cucim-batch": "cucim"}  # reader -> the module whose absence skips it
BATCH = 64  # patches per read_patches call, and per cuCIM batch
PATCH = 256  # the side of the patches the targets and the cache comparison use


# --- the decoder-bound limit -------------------------------------------------


class Limit:
    """The stored tiles of level 0, held in memory, and their decoder."""

    @staticmethod
    def compression_of(path):
        import tifffile

        with tifffile.TiffFile(str(path)) as tif:
            return int(tif.pages[0].compression)

    def __init__(self, path, threads_per_decode=1):
        import imagecodecs
        import tifffile

        with tifffile.TiffFile(str(path)) as tif:
            page = tif.pages[0]
            self.offsets = np.asarray(page.dataoffsets)
            self.counts = np.asarray(page.databytecounts)
            self.tiles_across = -(-page.imagewidth // page.tilewidth)
            self.tile = page.tilelength
            self.compression = int(page.compression)
            tables = page.jpegtables
            colorspace, outcolorspace = tifffile.tifffile.jpeg_decode_colorspace(
                int(page.photometric), int(page.planarconfig), page.extrasamples, page.is_jfif
            )
        self.data = memoryview(Path(path).read_bytes())
        if self.compression == 7:

            def decode(stream):
                return imagecodecs.jpeg8_decode(
                    stream, tables=tables, colorspace=colorspace, outcolorspace=outcolorspace
                )
        elif self.compression == 33005:

            def decode(stream):
                return imagecodecs.jpeg2k_decode(stream, numthreads=threads_per_decode)
        else:
            raise ValueError(f"no limit decoder for compression {self.compression}")
        self.decode = decode
        self.cache = {}

    def streams(self, y, x, size):
        """The stored bytes of every level-0 tile that the patch touches."""
        key = (y, x, size)
        found = self.cache.get(key)
        if found is None:
            t = self.tile
            found = []
            for row in range(y // t, (y + size - 1) // t + 1):
                for col in range(x // t, (x + size - 1) // t + 1):
                    i = row * self.tiles_across + col
                    found.append(self.data[self.offsets[i] : self.offsets[i] + self.counts[i]])
            self.cache[key] = found
        return found

    def patch(self, y, x, size):
        decode = self.decode
        for stream in self.streams(y, x, size):
            decode(stream)


class LimitC:
    """bench/limit.c, compiled on first use, on a file of the patch corners."""

    def __init__(self, path, stream, size, directory=0, name=None):
        source = HERE / "limit.c"
        binary = slides.CACHE / "limit"
        if not binary.exists() or binary.stat().st_mtime < source.stat().st_mtime:
            slides.CACHE.mkdir(parents=True, exist_ok=True)
            subprocess.run(
                ["cc", "-O2", "-o", str(binary), str(source), "-ltiff", "-lpthread"], check=True
            )
        self.binary, self.path, self.size, self.directory = binary, path, size, directory
        self.coords = slides.CACHE / f"coords-{name or size}.bin"
        np.asarray(stream, dtype="<i4").tofile(self.coords)

    def rate(self, threads, seconds, repeats):
        runs = []
        for _ in range(repeats):
            out = subprocess.run(
                [
                    str(self.binary),
                    str(self.path),
                    str(self.size),
                    str(threads),
                    str(seconds),
                    str(self.coords),
                    str(self.directory),
                ],
                capture_output=True,
                text=True,
                timeout=600,
            )
            if out.returncode:
                raise RuntimeError(out.stderr.strip() or f"exit {out.returncode}")
            runs.append(float(out.stdout))
        return statistics.median(runs), runs


# --- timing ------------------------------------------------------------------


def aligned_random_corners(shape, size, count, seed, tile=slides.TILE):
    """Patch corners on tile corners: each patch is whole tiles."""
    rng = np.random.default_rng(seed)
    ys = rng.integers(0, (shape[0] - size) // tile + 1, count) * tile
    xs = rng.integers(0, (shape[1] - size) // tile + 1, count) * tile
    return list(zip(ys.tolist(), xs.tolist()))


def timed(executor, fn, coords, threads, batch=None):
    """Patches per second of `fn` over `coords`, split over `threads`
    (`batch` as for common.read_all)."""
    return len(coords) / common.read_all(fn, coords, threads, executor, batch)


def plan_runs(executor, fn, stream, threads, seconds, repeats, batch=None):
    """Warms `fn` on the first coordinates of `stream` and returns the
    coordinates of `repeats` runs of about `seconds` each, the next ones of
    `stream` in turn: every reader reads the same patches in the same order.
    A batched `fn` (`batch` not None) is warmed and timed on at least a few
    batches per thread, one that reads a run in one call (`batch` 0) on at
    least two batches."""
    least = 2 * BATCH if batch == 0 else max(8, 4 * threads) * (1 if batch is None else BATCH)
    warm = timed(executor, fn, stream[:least], threads, batch)
    count = int(min(max(warm * seconds, least), (len(stream) - least) // repeats))
    return [stream[least + r * count : least + (r + 1) * count] for r in range(repeats)]


def rate(executor, fn, stream, threads, seconds, repeats, batch=None):
    """Median patches per second over `repeats` runs of about `seconds`
    each, back to back (plan_runs)."""
    plan = plan_runs(executor, fn, stream, threads, seconds, repeats, batch)
    runs = [timed(executor, fn, coords, threads, batch) for coords in plan]
    return statistics.median(runs), runs, len(plan[0])


# --- memory ------------------------------------------------------------------


def probe(reader_name, path, kind, threads):
    """Run in a fresh process: the rise of peak resident memory over one
    workload, after the slide is open. Prints JSON."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        rows, cols = tif.pages[0].shape[:2]
    big = min(4096, rows // 2, cols // 2)
    reader = READER_CLASSES[reader_name]()
    handle = reader.open(path)
    results = []
    before = common.reset_peak()
    if kind == "patch512":
        results.append(reader.patch(handle, rows // 3 + 77, cols // 3 + 33, 512))
    elif kind == "region4096":
        results.append(reader.patch(handle, rows // 4 + 77, cols // 4 + 33, big))
    elif kind == "threads":
        barrier = threading.Barrier(threads)

        def one(i):
            barrier.wait()
            return reader.patch(
                handle, (rows - 600) * i // threads + 11, (cols - 600) * i // threads + 13, 512
            )

        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            results.extend(pool.map(one, range(threads)))
    peak = common.status("VmHWM")
    # the bytes of the arrays the reader returned (all channels it decoded)
    result_bytes = sum(
        (r.base if r.base is not None and isinstance(r.base, np.ndarray) else r).nbytes
        for r in results
    )
    print(json.dumps({"rise": peak - before, "result": result_bytes}))


def memory(reader_name, path, kind, threads=1):
    out = subprocess.run(
        [sys.executable, __file__, "--probe", reader_name, str(path), kind, str(threads)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    if out.returncode:
        raise RuntimeError(out.stderr.strip().splitlines()[-1] if out.stderr else "probe failed")
    return json.loads(out.stdout)


# --- the run -----------------------------------------------------------------


def bench_slide(name, args, executor, report):
    path = slides.slide(name)
    report["slides"][name] = {"path": str(path), "layout": slides.describe(path)}
    print(f"\n== {name}: {report['slides'][name]['layout']}", flush=True)
    Path(path).read_bytes()  # into the page cache, for every reader alike

    opened, errors = {}, report["errors"]
    for reader_name in args.readers:
        try:
            reader = (
                common.CuCIMBatch(max(args.threads))
                if reader_name == "cucim-batch"
                else READER_CLASSES[reader_name]()
            )
            opened[reader_name] = (reader, reader.open(path))
        except ImportError as error:
            if reader_name not in OPTIONAL:
                raise
            print(f"  {reader_name}: not installed, skipped ({short(error)})", flush=True)
        except Exception as error:
            errors.append(
                {"slide": name, "reader": reader_name, "workload": "open", "error": short(error)}
            )
            print(f"  {reader_name}: open failed: {short(error)}", flush=True)

    limits = {}
    try:
        limits[LIMIT] = Limit(path)
        if limits[LIMIT].compression == 33005:
            limits["limit-ojp4"] = Limit(path, threads_per_decode=4)
    except Exception as error:
        errors.append({"slide": name, "reader": LIMIT, "workload": "open", "error": short(error)})

    shape = slides.SLIDES[name][2][0][::-1]
    workloads = [
        (
            f"patch{size}",
            size,
            random_corners(shape, size, 200000 if size == 256 else 100000, seed=size),
        )
        for size in args.sizes
    ]
    workloads += [
        (f"aligned{size}", size, aligned_random_corners(shape, size, 100000, seed=size + 1))
        for size in args.aligned
    ]
    for workload, size, stream in workloads:
        # the same RGB pixels from every reader, against tifffile+zarr's decode
        reference = None
        try:
            ref_reader = TifffileZarr()
            ref = ref_reader.open(path)
            reference = [
                np.asarray(ref_reader.patch(ref, y, x, size)) for y, x in stream[: args.check]
            ]
        except Exception as error:
            errors.append(
                {
                    "slide": name,
                    "reader": "tifffile+zarr",
                    "workload": "reference",
                    "error": short(error),
                }
            )
        for reader_name, (reader, handle) in opened.items():
            if reference is None:
                break
            try:
                diff = 0
                if getattr(reader, "batched", False):  # the batched call itself
                    origins = np.asarray(stream[: args.check], dtype=np.int64).reshape(-1, 2)
                    found = list(reader.patches(handle, origins, size))
                else:
                    found = (reader.patch(handle, y, x, size) for y, x in stream[: args.check])
                for got, want in zip(found, reference):
                    got = np.asarray(got)
                    if got.shape != want.shape:
                        raise ValueError(f"shape {got.shape}, expected {want.shape}")
                    diff = max(diff, int(np.abs(got.astype(np.int16) - want).max()))
                report["correctness"].append(
                    {
                        "slide": name,
                        "workload": workload,
                        "reader": reader_name,
                        "patches": args.check,
                        "max_abs_diff": diff,
                    }
                )
            except Exception as error:
                report["correctness"].append(
                    {
                        "slide": name,
                        "workload": workload,
                        "reader": reader_name,
                        "error": short(error),
                    }
                )

        limit_c = None
        if limits.get(LIMIT) is not None and limits[LIMIT].compression == 7:
            try:
                limit_c = LimitC(path, stream, size, name=workload)
            except Exception as error:
                errors.append(
                    {"slide": name, "reader": LIMIT_C, "workload": workload, "error": short(error)}
                )
        columns = reader_columns(opened, size)
        for limit_name, limit in limits.items():
            columns[limit_name] = (lambda y, x, s=size, lim=limit: lim.patch(y, x, s)), None
        for threads in args.threads:
            taking_turns(name, workload, threads, columns, limit_c, stream, args, executor, report)

    if args.cache_repeats and PATCH in args.sizes:
        cache_comparison(name, args, report)

    if args.one_caller:
        one_caller(name, path, args, report, opened)

    # a whole low level, one thread
    index = 2
    low = slides.SLIDES[name][2][index]
    for reader_name, (reader, handle) in opened.items():
        if getattr(reader, "batched", False):  # the same read as its unbatched reader's
            continue
        entry = {
            "slide": name,
            "workload": f"level{LOW_SCALE}",
            "threads": 1,
            "reader": reader_name,
            "pixels": f"{low[0]}x{low[1]}",
        }
        try:
            runs = []
            for _ in range(max(3, args.repeats)):
                start = time.perf_counter()
                pixels = reader.level(handle, path, index)
                runs.append(1 / (time.perf_counter() - start))
            if pixels.shape[:2] != (low[1], low[0]):
                raise ValueError(f"level shape {pixels.shape}")
            entry.update(rate=statistics.median(runs), runs=runs)
        except Exception as error:
            entry["error"] = short(error)
        report["results"].append(entry)
    print(
        "  whole level: "
        + ", ".join(
            f"{e['reader']} {e['rate']:.2f}/s" if "rate" in e else f"{e['reader']} error"
            for e in report["results"]
            if e["slide"] == name and e["workload"] == f"level{LOW_SCALE}"
        ),
        flush=True,
    )

    # peak memory, each in a fresh process
    if args.memory:
        batched = [r for r, (reader, _) in opened.items() if getattr(reader, "batched", False)]
        for reader_name in [
            r for r in opened if r in (args.memory_readers or set(opened) - set(batched))
        ]:
            for kind, threads in (("patch512", 1), ("region4096", 1), ("threads", 8)):
                entry = {"slide": name, "reader": reader_name, "workload": kind, "threads": threads}
                try:
                    entry.update(memory(reader_name, path, kind, threads))
                except Exception as error:
                    entry["error"] = short(error)
                report["memory"].append(entry)


def taking_turns(name, workload, threads, columns, limit_c, stream, args, executor, report):
    """Every column (and limit-c) on `threads` threads: each warmed, then
    the columns take turns, one run each, in alternating order, so that a
    changing load of the machine weighs on all of them alike; the median of
    each column's runs."""
    plans, entries = {}, {}
    for column, (fn, batch) in columns.items():
        # one caller only: cuCIM's batch brings its own workers
        if column in ("limit-ojp4", "cucim-batch") and threads != 1:
            continue
        entries[column] = {
            "slide": name,
            "workload": workload,
            "threads": threads,
            "reader": column,
        }
        try:
            plans[column] = plan_runs(
                executor, fn, stream, threads, args.seconds, args.repeats, batch
            )
        except Exception as error:
            entries[column]["error"] = short(error)
    if limit_c is not None:
        entries[LIMIT_C] = {"slide": name, "workload": workload, "threads": threads}
        entries[LIMIT_C]["reader"] = LIMIT_C
    for repeat in range(args.repeats):
        for column in list(entries)[:: 1 if repeat % 2 == 0 else -1]:
            entry = entries[column]
            if "error" in entry:
                continue
            try:
                if column == LIMIT_C:
                    value = limit_c.rate(threads, args.seconds, 1)[0]
                else:
                    fn, batch = columns[column]
                    value = timed(executor, fn, plans[column][repeat], threads, batch)
                entry.setdefault("runs", []).append(value)
            except Exception as error:
                entry["error"] = short(error)
    line = f"  {workload} {threads:>2} threads:"
    for column, entry in entries.items():
        if "error" in entry:
            line += f" {column} error"
        else:
            entry["rate"] = statistics.median(entry["runs"])
            if column in plans:
                entry["patches_per_run"] = len(plans[column][0])
            line += f" {column} {entry['rate']:.0f}"
        report["results"].append(entry)
    print(line, flush=True)


def reader_columns(opened, size):
    """column -> (fn, batch) for every open reader (batch as for
    common.read_all): read_patches in calls of BATCH patches, cuCIM's batched
    read once over a caller's patches, batch after batch, and the rest patch
    by patch."""
    columns = {}
    for name, (reader, handle) in opened.items():
        if name == "cucim-batch":

            def every_batch(origins, reader=reader, handle=handle):
                for batch in reader.batches(handle, origins, size):
                    np.asarray(batch)  # used before the next batch takes its buffer

            columns[name] = every_batch, 0
        elif getattr(reader, "batched", False):
            columns[name] = (lambda origins, r=reader, h=handle: r.patches(h, origins, size)), BATCH
        else:
            columns[name] = (lambda y, x, r=reader, h=handle: r.patch(h, y, x, size)), None
    return columns


# --- the tile cache against the uncached reader --------------------------------

CACHE_VARIANTS = ("cache", "nocache")


def cache_child(name, threads_counts, seconds, seed):
    """Run in a fresh process (QUORVANE_CACHE_MB set by the parent): random
    PATCH-sized patches of level 0 on each thread count, on coordinates of
    `seed`; prints JSON {threads: patches per second}."""
    path = slides.slide(name)
    shape = slides.SLIDES[name][2][0][::-1]
    reader = common.Quorvane()
    image = reader.open(path)

    def fn(y, x):
        return reader.patch(image, y, x, PATCH)

    found = {}
    with concurrent.futures.ThreadPoolExecutor(max(threads_counts)) as executor:
        for threads in threads_counts:
            stream = random_corners(shape, PATCH, 40000, seed=seed * 1000 + threads)
            found[threads] = rate(executor, fn, stream, threads, seconds, 1)[0]
    print(json.dumps(found))


def cache_comparison(name, args, report):
    """quorvane with its tile cache on (the default) and off, in fresh
    processes taking turns, each pair on the same coordinates: the median of
    each variant and of the pairs' ratios, at 1 and N threads."""
    counts = sorted({1, max(args.threads)})
    seconds = args.seconds if args.smoke else max(args.seconds, 1.0)
    runs = {variant: {t: [] for t in counts} for variant in CACHE_VARIANTS}
    for repeat in range(args.cache_repeats):
        for variant in CACHE_VARIANTS[:: 1 if repeat % 2 == 0 else -1]:
            env = dict(os.environ)
            env.pop("QUORVANE_CACHE_MB", None)
            if variant == "nocache":
                env["QUORVANE_CACHE_MB"] = "0"
            command = [sys.executable, __file__, "--cache-child", name, str(seconds), str(repeat)]
            done = subprocess.run(
                command + [str(t) for t in counts],
                capture_output=True,
                text=True,
                env=env,
                timeout=600,
            )
            if done.returncode:
                lines = done.stderr.strip().splitlines()
                error = lines[-1] if lines else f"exit {done.returncode}"
                report["errors"].append(
                    {
                        "slide": name,
                        "reader": f"quorvane-{variant}",
                        "workload": "cache",
                        "error": error,
                    }
                )
                print(f"  cache comparison: {variant}: {error}", flush=True)
                return
            for threads, value in json.loads(done.stdout).items():
                runs[variant][int(threads)].append(value)
    line = f"  patch{PATCH} cache on / off:"
    for threads in counts:
        on, off = runs["cache"][threads], runs["nocache"][threads]
        pairs = [a / b for a, b in zip(on, off)]
        entry = {
            "slide": name,
            "workload": f"patch{PATCH}",
            "threads": threads,
            "cache": statistics.median(on),
            "nocache": statistics.median(off),
            "cache_runs": on,
            "nocache_runs": off,
            "ratio": statistics.median(pairs),
            "pair_ratios": pairs,
        }
        report["cache"].append(entry)
        line += (
            f" {threads} threads {entry['cache']:.0f} / {entry['nocache']:.0f}"
            f" (pairs {entry['ratio']:.2f}x)"
        )
    print(line, flush=True)


REGION = 4096
# --smoke: every workload once, briefly, on the tiny slides
SMOKE = dict(
    threads=[1, 2],
    sizes=[256],
    aligned=[256],
    seconds=0.05,
    repeats=1,
    cache_repeats=1,
    check=2,
    memory_readers=["quorvane"],
    output=str(slides.SMOKE_RESULTS / "read.json"),
)
ONE_CALLER_LEVEL = 1  # index in the slide's level list: scale 4


def one_caller(name, path, args, report, opened):
    """A 4096 x 4096 region of level 0 and the whole level of scale 4, read
    by one calling thread: reads per second of quorvane (which may use its
    workers), the C limit on one thread, tifffile's multi-threaded decode
    (`imread` with `maxworkers`) and cuCIM's `read_region` with `num_workers`."""
    import tifffile

    cores = os.cpu_count() or 1
    levels = slides.SLIDES[name][2]
    rows, cols = levels[0][1], levels[0][0]
    size = min(REGION, rows, cols)
    corners = random_corners((rows, cols), size, 16, seed=4096)
    lcols, lrows = levels[ONE_CALLER_LEVEL]
    with tifffile.TiffFile(str(path)) as tif:
        directory = next(
            i
            for i, page in enumerate(tif.pages)
            if page.is_tiled and page.imagewidth == lcols and page.imagelength == lrows
        )
    scale = cols // lcols
    region_name, level_name = f"region{size}", f"level{scale}"
    quorvane_image = opened.get("quorvane", (None, None))[1]
    cucim_image = opened.get("cucim", (None, None))[1]

    def region_reads():
        at = [0]

        def corner():
            y, x = corners[at[0] % len(corners)]
            at[0] += 1
            return y, x

        def quorvane_region():
            y, x = corner()
            return quorvane_image[y : y + size, x : x + size]

        def tifffile_region():
            y, x = corner()
            return tifffile.imread(
                str(path), selection=(slice(y, y + size), slice(x, x + size)), maxworkers=cores
            )

        def cucim_region():
            y, x = corner()
            return np.asarray(
                cucim_image.read_region(
                    location=(x, y), size=(size, size), level=0, num_workers=cores
                )
            )

        readers = {}
        if quorvane_image is not None:
            readers["quorvane"] = quorvane_region
        readers["tifffile-mt"] = tifffile_region
        if cucim_image is not None:
            readers["cucim-nw"] = cucim_region
        return readers

    level_readers = {}
    if quorvane_image is not None:
        level_readers["quorvane"] = lambda: quorvane_image[::scale, ::scale]
    level_readers["tifffile-mt"] = lambda: tifffile.imread(
        str(path), series=0, level=ONE_CALLER_LEVEL, maxworkers=cores
    )
    if cucim_image is not None:
        level_readers["cucim-nw"] = lambda: np.asarray(
            cucim_image.read_region(
                location=(0, 0), size=(lcols, lrows), level=ONE_CALLER_LEVEL, num_workers=cores
            )
        )

    for workload, readers, limit in (
        (region_name, region_reads(), (size, corners, 0)),
        (level_name, level_readers, (max(lrows, lcols), [(0, 0)], directory)),
    ):
        line = f"  {workload} one caller:"
        for reader_name, read in readers.items():
            entry = {"slide": name, "workload": workload, "threads": 1, "reader": reader_name}
            try:
                read()  # warm: handles, pools, the page cache
                runs = []
                for _ in range(max(3, args.repeats)):
                    start = time.perf_counter()
                    read()
                    runs.append(1 / (time.perf_counter() - start))
                entry.update(rate=statistics.median(runs), runs=runs)
                line += f" {reader_name} {entry['rate']:.2f}"
            except Exception as error:
                entry["error"] = short(error)
                line += f" {reader_name} error"
            report["results"].append(entry)
        if Limit.compression_of(path) == 7:
            entry = {"slide": name, "workload": workload, "threads": 1, "reader": LIMIT_C}
            try:
                limit_size, limit_corners, limit_directory = limit
                limit_c = LimitC(path, limit_corners, limit_size, limit_directory, name=workload)
                seconds = args.seconds if args.smoke else max(args.seconds, 2.0)
                median, runs = limit_c.rate(1, seconds, min(args.repeats, 3))
                entry.update(rate=median, runs=runs)
                line += f" {LIMIT_C} {median:.2f}"
            except Exception as error:
                entry["error"] = short(error)
                line += f" {LIMIT_C} error"
            report["results"].append(entry)
        print(line, flush=True)


# --- output ------------------------------------------------------------------


BATCHED = ("quorvane-batch", "cucim-batch")


def table(report, readers):
    peers = [r for r in readers if r != "quorvane" and r not in BATCHED]
    rates = {}
    for e in report["results"]:
        rates[(e["slide"], e["workload"], e["threads"], e["reader"])] = e.get(
            "rate", e.get("error")
        )
    rows = sorted(
        {(e["slide"], e["workload"], e["threads"]) for e in report["results"]},
        key=lambda k: (list(report["slides"]).index(k[0]), k[1], k[2]),
    )
    extra = sorted({e["reader"] for e in report["results"]} - set(readers) - {LIMIT, LIMIT_C})
    columns = readers + [LIMIT, LIMIT_C] + extra
    head = (
        ["slide", "workload", "thr"]
        + columns
        + [f"q/{p}" for p in peers]
        + ["q/limit", "q/limit-c", "qb/limit-c", "qb/cucim-b"]
    )
    lines = []
    for slide, workload, threads in rows:
        cells = [slide, workload, str(threads)]
        for c in columns:
            v = rates.get((slide, workload, threads, c))
            cells.append(
                "-"
                if v is None
                else "error"
                if isinstance(v, str)
                else f"{v:.2f}"
                if v < 10
                else f"{v:.0f}"
            )
        q = rates.get((slide, workload, threads, "quorvane"))
        qb = rates.get((slide, workload, threads, "quorvane-batch"))
        for top, c in [(q, c) for c in peers + [LIMIT, LIMIT_C]] + [
            (qb, LIMIT_C),
            (qb, "cucim-batch"),
        ]:
            v = rates.get((slide, workload, threads, c))
            ok = isinstance(top, float) and isinstance(v, float) and v > 0
            cells.append(f"{top / v:.2f}" if ok else "-")
        lines.append(cells)
    widths = [
        max(len(h), *(len(l[i]) for l in lines)) if lines else len(h) for i, h in enumerate(head)
    ]
    out = ["  ".join(h.rjust(w) for h, w in zip(head, widths)), "  ".join("-" * w for w in widths)]
    out += ["  ".join(c.rjust(w) for c, w in zip(l, widths)) for l in lines]
    return "\n".join(out)


def targets(report, args):
    """The ratios the targets are stated in, from this run: the RGB JPEG
    slide, PATCH-sized patches, N the most threads of the run."""
    n = max(args.threads)
    rates = {
        (e["slide"], e["workload"], e["threads"], e["reader"]): e["rate"]
        for e in report["results"]
        if "rate" in e
    }
    cache = {(e["slide"], e["threads"]): e["ratio"] for e in report["cache"]}
    random, aligned = f"patch{PATCH}", f"aligned{PATCH}"
    rows = []

    def against(what, bound, slide, workload, top, bottom):
        a, b = rates.get((slide, workload, *top)), rates.get((slide, workload, *bottom))
        rows.append((what, bound, a / b if a and b else None, slide, workload, top, bottom))

    for kind, workload in (("random", random), ("aligned", aligned)):
        against(
            f"read_patches, 1 caller, {kind} / limit-c on {n} threads",
            1.6 if kind == "random" else 0.8,
            "jpeg-rgb",
            workload,
            (1, "quorvane-batch"),
            (n, LIMIT_C),
        )
    for kind, workload in (("random", random), ("aligned", aligned)):
        against(
            f"read_patches, 1 caller, {kind} / cuCIM batched on {n} workers",
            1.5,
            "jpeg-rgb",
            workload,
            (1, "quorvane-batch"),
            (1, "cucim-batch"),
        )
    for kind, workload in (("random", random), ("aligned", aligned)):
        against(
            f"read_patches, {n} callers, {kind} / limit-c on {n} threads",
            1.8 if kind == "random" else 0.95,
            "jpeg-rgb",
            workload,
            (n, "quorvane-batch"),
            (n, LIMIT_C),
        )
    for kind, workload in (("random", random), ("aligned", aligned)):
        against(
            f"slicing, {n} callers, {kind} / limit-c on {n} threads",
            1.4 if kind == "random" else 0.8,
            "jpeg-rgb",
            workload,
            (n, "quorvane"),
            (n, LIMIT_C),
        )
    against(
        "YCbCr 4:2:0, slicing, 1 caller, aligned / limit-c on 1 thread",
        0.95,
        "jpeg-ycbcr",
        aligned,
        (1, "quorvane"),
        (1, LIMIT_C),
    )
    for threads in sorted({1, n}):
        rows.append(
            (
                f"slicing, {threads} caller{'s' if threads > 1 else ''}, random, cache on / off",
                0.98,
                cache.get(("jpeg-rgb", threads)),
                "jpeg-rgb",
                random,
                (threads, "quorvane"),
                (threads, "quorvane-nocache"),
            )
        )
    return [
        {
            "target": what,
            "bound": bound,
            "ratio": ratio,
            "met": None if ratio is None else ratio >= bound,
            "slide": slide,
            "workload": workload,
            "numerator": {"threads": top[0], "reader": top[1]},
            "denominator": {"threads": bottom[0], "reader": bottom[1]},
        }
        for what, bound, ratio, slide, workload, top, bottom in rows
    ]


def targets_table(rows):
    width = max(len(r["target"]) for r in rows)
    out = [f"  {'target':<{width}}  bound   ratio"]
    for r in rows:
        ratio = "-" if r["ratio"] is None else f"{r['ratio']:.2f}"
        met = "-" if r["met"] is None else "met" if r["met"] else "not met"
        out.append(f"  {r['target']:<{width}}  >={r['bound']:<4}  {ratio:>5}  {met}")
    return "\n".join(out)


def chart(report, readers, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = sorted(
        {
            (e["slide"], e["workload"])
            for e in report["results"]
            if e["workload"].startswith("patch")
        },
        key=lambda k: (list(report["slides"]).index(k[0]), k[1]),
    )
    if not panels:
        return
    cols = 2
    fig, axes = plt.subplots(
        -(-len(panels) // cols), cols, figsize=(11, 3.6 * -(-len(panels) // cols)), squeeze=False
    )
    for ax, (slide, workload) in zip(axes.flat, panels):
        for reader in readers + [LIMIT, LIMIT_C]:
            points = sorted(
                (e["threads"], e["rate"])
                for e in report["results"]
                if e["slide"] == slide
                and e["workload"] == workload
                and e["reader"] == reader
                and "rate" in e
            )
            if points:
                ax.plot(
                    *zip(*points),
                    marker="o",
                    label=reader,
                    linestyle="--" if reader.startswith(LIMIT) else "-",
                )
        ax.set_title(f"{slide}, {workload[5:]} x {workload[5:]} patches")
        ax.set_xlabel("threads")
        ax.set_ylabel("patches / s")
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    for ax in list(axes.flat)[len(panels) :]:
        ax.axis("off")
    m = report["machine"]
    fig.suptitle(
        f"Random level-0 patches, one open slide per reader ({m['nproc']} cores, {m['cpu']})",
        fontsize=10,
    )
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--probe":
        probe(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--cache-child":
        name, seconds, seed, *counts = sys.argv[2:]
        cache_child(name, [int(t) for t in counts], float(seconds), int(seed))
        return
    cores = os.cpu_count() or 1
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--slides", nargs="+", default=list(slides.SLIDES), choices=slides.SLIDES)
    parser.add_argument("--readers", nargs="+", default=READERS, choices=READERS)
    parser.add_argument(
        "--threads",
        nargs="+",
        type=int,
        default=sorted({1, 2, 4, 8, cores} - {t for t in (2, 4, 8) if t > cores}),
    )
    parser.add_argument("--sizes", nargs="+", type=int, default=[256, 512])
    parser.add_argument(
        "--aligned",
        nargs="*",
        type=int,
        default=[256],
        help="sizes of tile-aligned patches (none: skip them)",
    )
    parser.add_argument(
        "--no-one-caller",
        dest="one_caller",
        action="store_false",
        help="skip the 4096 x 4096 region and whole-level reads of one caller",
    )
    parser.add_argument("--seconds", type=float, default=0.5, help="length of one repeat")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument(
        "--cache-repeats",
        type=int,
        default=8,
        help="pairs of fresh processes, tile cache on and off, per slide (0: skip)",
    )
    parser.add_argument("--check", type=int, default=16, help="patches compared per reader")
    parser.add_argument("--no-memory", dest="memory", action="store_false")
    parser.add_argument(
        "--memory-readers",
        nargs="+",
        choices=READERS,
        help="readers whose memory is measured (all)",
    )
    parser.add_argument("--output", default=str(RESULTS / "read.json"))
    parser.add_argument(
        "--smoke",
        action="store_true",
        help="tiny slides and settings, to check that the benchmark runs (results in "
        "build/bench/smoke/); options given as well still apply",
    )
    if "--smoke" in sys.argv[1:]:
        parser.set_defaults(**SMOKE)
    args = parser.parse_args()
    if args.smoke:
        slides.smoke()

    report = {
        "machine": machine(),
        "settings": {k: v for k, v in vars(args).items()},
        "slides": {},
        "results": [],
        "correctness": [],
        "memory": [],
        "cache": [],
        "errors": [],
    }
    print(
        f"machine: {report['machine']['nproc']} cores, {report['machine']['cpu']}, "
        f"{report['machine']['memory_gib']} GiB"
    )
    with concurrent.futures.ThreadPoolExecutor(max(args.threads)) as executor:
        for name in args.slides:
            try:
                bench_slide(name, args, executor, report)
            except Exception as error:
                traceback.print_exc()
                report["errors"].append(
                    {"slide": name, "reader": "-", "workload": "-", "error": short(error)}
                )

    print(f"\nPatches per second (median of {args.repeats} repeats; whole level: reads per second)")
    print(table(report, args.readers))
    print(
        f"\nqb: quorvane-batch (read_patches, {BATCH} patches per call); cucim-b: cucim-batch "
        f"(one caller, {max(args.threads)} workers, batches of {BATCH})"
    )
    if report["cache"]:
        print("\nRandom patches with the tile cache on and off (fresh processes, in pairs):")
        for e in report["cache"]:
            print(
                f"  {e['slide']:>10} {e['threads']:>2} threads: on {e['cache']:.0f}, off "
                f"{e['nocache']:.0f}, median of the pairs' ratios {e['ratio']:.2f}"
            )
    report["targets"] = targets(report, args)
    print(f"\nTargets (N = {max(args.threads)} threads; ratios in this run):")
    print(targets_table(report["targets"]))
    print(
        "\nCorrectness (max abs RGB difference against tifffile+zarr, "
        f"{args.check} patches each):"
    )
    for c in report["correctness"]:
        print(
            f"  {c['slide']:>10} {c['workload']:>8} {c['reader']:>14}: "
            + (f"max diff {c['max_abs_diff']}" if "max_abs_diff" in c else c["error"])
        )
    if report["memory"]:
        print("\nPeak resident memory rise of one read (KiB), fresh process:")
        for m in report["memory"]:
            if "error" in m:
                print(f"  {m['slide']:>10} {m['reader']:>14} {m['workload']:>10}: {m['error']}")
            else:
                print(
                    f"  {m['slide']:>10} {m['reader']:>14} {m['workload']:>10} "
                    f"x{m['threads']}: rise {m['rise'] / 1024:8.0f}, result "
                    f"{m['result'] / 1024:8.0f}, over result {(m['rise'] - m['result']) / 1024:7.0f}"
                )
    for e in report["errors"]:
        print(f"error: {e['slide']} {e['reader']} {e['workload']}: {e['error']}")

    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1))
    chart(report, args.readers, out.with_name("threads.png"))
    print(f"\nwrote {out} and {out.with_name('threads.png')}")


if __name__ == "__main__":
    main()
