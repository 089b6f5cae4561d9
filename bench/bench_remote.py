#!/usr/bin/env python3
"""Remote-slide benchmark: patches read over HTTP from a local range server.

A 20480 x 15360 JPEG pyramid (bench/slides.py's `remote-jpeg`, levels of
scale 1, 4 and 16) is served by a range server on 127.0.0.1 (this file's
`--serve` mode, its own processes): HTTP/1.1, keep-alive, single and
multipart byte ranges, ETag, and an injected delay before every answer (0, 2
and 20 ms: loopback, a near store, an object store's round trip), counting
requests and body bytes. For each delay, random and tile-aligned 256 x 256
patches of level 0, the same seeded corners for every column, on 1 and many
calling threads, patches per second over a time-bounded run:

- quorvane-local: `read_patches` on the local file, once (the reference of
  the 0 ms figures).
- quorvane: `Image(url)`, `read_patches` in calls of 64 patches per calling
  thread; and `iter_patches` (one caller, 64 in flight), when the module has
  it. Skipped with a note while `Image` does not accept URLs.
- tiffslide over fsspec's HTTP filesystem (TIFFSLIDE_OPTIONS below, the best
  of the storage_options tried), one slide shared by the threads.
- tifffile+zarr: tifffile's references of level 0 (made from the local file
  beforehand, so its open sends no request) read through fsspec's reference
  filesystem over HTTP by zarr, one array shared by the threads.
- gdal: GDAL's /vsicurl/ (Debian's python3-gdal, in a /usr/bin/python3 child
  process) with GDAL_SETTINGS below, one dataset per thread.
- floor: the transport alone (pycurl's multi interface): exactly the byte
  ranges of the tiles each patch needs, adjacent ranges merged, N requests in
  flight over N keep-alive connections (N = the thread count), nothing decoded.

For every column: requests and bytes per open and per patch, against the
tile bytes a patch needs. Prints the tables and the ratios of the targets,
writes bench/results/remote.json and remote.png (patches per second against
threads, one panel per delay).

  .venv/bin/python bench/bench_remote.py                # everything (some 10 min)
  .venv/bin/python bench/bench_remote.py --delays 20 --threads 1 32 --columns gdal floor
  .venv/bin/python bench/bench_remote.py --smoke        # a few seconds, build/bench/smoke/
"""

import argparse
import asyncio
import concurrent.futures
import json
import os
import socket
import subprocess
import sys
import threading
import time
import traceback
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

PATCH = 256
BATCH = 64  # patches per read_patches call
COLUMNS = [
    "quorvane-local",
    "quorvane",
    "quorvane-iter",
    "tiffslide",
    "tiffslide-5m",
    "tifffile+zarr",
    "gdal",
    "floor",
]
# fsspec's HTTP filesystem for tiffslide, tried at 20 ms on 1 and 8 threads
# (cache_type none, bytes, readahead, blockcache, first; block_size 16 KiB
# to 5 MiB): "tiffslide" is the fastest that reads at most ~2x the bytes a
# patch needs (readahead in 64 KiB blocks: 19-20 patches/s, 2 requests and
# 165 KiB a patch); "tiffslide-5m" is fsspec's default (readahead in 5 MiB
# blocks), the fastest on loopback (30 patches/s) by reading some 5 MiB, 66x
# the tile bytes, per patch, which only a fast link to a small slide affords.
TIFFSLIDE_OPTIONS = {
    "tiffslide": {"cache_type": "readahead", "block_size": 1 << 16},
    "tiffslide-5m": {},
}
# Caches at GDAL's default sizes, and a block cache of 64 MiB: smaller than
# a cycle of patches (the whole level: 88 MiB stored, 900 MiB decoded), as
# a slide of real size is, so that they hold what one read fetched for the
# next rather than the whole slide.
GDAL_SETTINGS = {
    "GDAL_DISABLE_READDIR_ON_OPEN": "EMPTY_DIR",
    "CPL_VSIL_CURL_ALLOWED_EXTENSIONS": ".svs",
    "GDAL_HTTP_MULTIPLEX": "YES",
    "GDAL_HTTP_MERGE_CONSECUTIVE_RANGES": "YES",
    "VSI_CACHE": "TRUE",
    "VSI_CACHE_SIZE": str(25 << 20),
    "GDAL_CACHEMAX": "64",
    # not GDAL_NUM_THREADS: its one pool of threads, shared by every
    # caller, then fetches the tiles of all reads (4 requests a patch, not
    # 2 merged ones) and caps them at its size (165 patches/s on 32 threads
    # at 20 ms against 1064 without it, on 15 cores)
}
SLIDE = "remote-jpeg"
SLIDE_ENTRY = (
    "rgb",
    70,
    [(20480, 15360), (5120, 3840), (1280, 960)],
    "Aperio Image Library v12.0.0\r\n20480x15360 [0,100 20480x15360] (256x256) "
    "JPEG/RGB Q=70|AppMag = 20|MPP = 0.499",
)


# --- the range server ----------------------------------------------------------
# Control paths, neither delayed nor counted: /_stats (JSON), /_reset,
# /_delay/<ms>. Every other path serves the one file.


class Counters:
    """Requests, body bytes and connections of every worker process, with the
    delay they apply, in shared memory (one slot per worker: no locks)."""

    def __init__(self, workers):
        import multiprocessing

        self.workers = workers
        self.slots = multiprocessing.RawArray("q", 3 * workers)
        self.delay_us = multiprocessing.RawValue("q", 0)

    def add(self, worker, requests, body, connections=0):
        self.slots[3 * worker] += requests
        self.slots[3 * worker + 1] += body
        self.slots[3 * worker + 2] += connections

    def totals(self):
        s = self.slots
        return {
            "requests": sum(s[0::3]),
            "bytes": sum(s[1::3]),
            "connections": sum(s[2::3]),
        }

    def reset(self):
        for i in range(len(self.slots)):
            self.slots[i] = 0


def parse_ranges(value, size):
    """(start, end inclusive) pairs of a Range header, None if unusable."""
    if not value.startswith("bytes="):
        return None
    out = []
    for part in value[6:].split(","):
        first, _, last = part.strip().partition("-")
        if first == "":
            if not last:
                return None
            start, end = max(0, size - int(last)), size - 1
        else:
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
        if start > end or start >= size:
            return None
        out.append((start, end))
    return out


async def serve_connection(reader, writer, data, etag, counters, worker):
    size = len(data)
    counters.add(worker, 0, 0, 1)
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        for _ in range(1_000_000):  # bounded: a connection's requests
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                if ":" in line:
                    k, v = line.split(":", 1)
                    headers[k.strip().lower()] = v.strip()
            if target.startswith("/_"):
                if target == "/_stats":
                    body = json.dumps(counters.totals()).encode()
                elif target == "/_reset":
                    counters.reset()
                    body = b"{}"
                elif target.startswith("/_delay/"):
                    counters.delay_us.value = int(float(target[8:]) * 1000)
                    body = b"{}"
                else:
                    body = b""
                writer.write(
                    b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    b"Content-Length: %d\r\n\r\n%s" % (len(body), body)
                )
                await writer.drain()
                continue
            delay = counters.delay_us.value / 1e6
            if delay:
                await asyncio.sleep(delay)
            common = f"ETag: {etag}\r\nAccept-Ranges: bytes\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
            ranges = parse_ranges(headers.get("range", ""), size) if "range" in headers else None
            parts = []
            if ranges is None:
                status = "200 OK"
                extra = f"Content-Type: image/tiff\r\nContent-Length: {size}\r\n"
                parts = [memoryview(data)]
                sent = size
            elif len(ranges) == 1:
                ((start, end),) = ranges
                status = "206 Partial Content"
                extra = (
                    f"Content-Type: image/tiff\r\nContent-Range: bytes {start}-{end}/{size}\r\n"
                    f"Content-Length: {end - start + 1}\r\n"
                )
                parts = [memoryview(data)[start : end + 1]]
                sent = end - start + 1
            else:
                boundary = "quorvanebenchboundary"
                status = "206 Partial Content"
                sent = 0
                for start, end in ranges:
                    parts.append(
                        f"\r\n--{boundary}\r\nContent-Type: image/tiff\r\n"
                        f"Content-Range: bytes {start}-{end}/{size}\r\n\r\n".encode()
                    )
                    parts.append(memoryview(data)[start : end + 1])
                    sent += end - start + 1
                parts.append(f"\r\n--{boundary}--\r\n".encode())
                length = sum(len(p) for p in parts)
                extra = (
                    f"Content-Type: multipart/byteranges; boundary={boundary}\r\n"
                    f"Content-Length: {length}\r\n"
                )
            head = f"HTTP/1.1 {status}\r\n{common}{extra}\r\n".encode()
            if method == "HEAD":
                parts, sent = [], 0
            # one write: a head and a body in two small segments would wait
            # for the client's delayed acknowledgement
            writer.write(b"".join([head, *parts]))
            counters.add(worker, 1, sent)
            await writer.drain()
            if headers.get("connection", "").lower() == "close":
                break
    except (asyncio.IncompleteReadError, ConnectionError, ValueError):
        pass
    finally:
        writer.close()


def server_worker(sock, path, counters, worker, lifetime):
    data = Path(path).read_bytes()
    etag = f'"{len(data):x}-{int(Path(path).stat().st_mtime):x}"'

    async def main():
        server = await asyncio.start_server(
            lambda r, w: serve_connection(r, w, data, etag, counters, worker),
            sock=sock,
            backlog=1024,
        )
        parent = os.getppid()
        async with server:
            # ends with the serving process, or after `lifetime`
            for _ in range(int(lifetime * 4)):
                if os.getppid() != parent:
                    break
                await asyncio.sleep(0.25)
            os._exit(0)  # open connections end with the process

    asyncio.run(main())


def serve(path, workers, lifetime):
    """Serves `path` on 127.0.0.1 from `workers` processes sharing one
    listening socket; prints the port, ends when stdin closes or after
    `lifetime` seconds."""
    import multiprocessing

    counters = Counters(workers)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(1024)
    context = multiprocessing.get_context("fork")
    procs = [
        context.Process(target=server_worker, args=(sock, path, counters, i, lifetime), daemon=True)
        for i in range(workers)
    ]
    for p in procs:
        p.start()
    print(sock.getsockname()[1], flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    time.sleep(lifetime)
    os._exit(0)


class Server:
    """The range server in child processes, and its counters."""

    def __init__(self, path, workers):
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--serve", str(path), str(workers)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        self.port = int(self.proc.stdout.readline())
        self.url = f"http://127.0.0.1:{self.port}/{Path(path).name}"

    def control(self, what):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/_{what}", timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


# --- the slide's layout --------------------------------------------------------


class Layout:
    """Tile offsets and byte counts of level 0, and the byte ranges of a patch."""

    def __init__(self, path):
        import numpy as np
        import tifffile

        with tifffile.TiffFile(str(path)) as tif:
            page = tif.pages[0]
            self.offsets = np.asarray(page.dataoffsets, dtype=np.int64)
            self.counts = np.asarray(page.databytecounts, dtype=np.int64)
            self.shape = (page.imagelength, page.imagewidth)
            self.tile = page.tilelength
            self.across = -(-page.imagewidth // page.tilewidth)

    def tiles(self, y, x, size=PATCH):
        t = self.tile
        return [
            row * self.across + col
            for row in range(y // t, (y + size - 1) // t + 1)
            for col in range(x // t, (x + size - 1) // t + 1)
        ]

    def needed(self, y, x, size=PATCH):
        return int(sum(self.counts[i] for i in self.tiles(y, x, size)))

    def ranges(self, y, x, size=PATCH):
        """The patch's tile ranges (start, end inclusive), adjacent ones merged."""
        spans = sorted(
            (int(self.offsets[i]), int(self.offsets[i] + self.counts[i]))
            for i in self.tiles(y, x, size)
        )
        merged = []
        for start, stop in spans:
            if merged and merged[-1][1] == start:
                merged[-1][1] = stop
            else:
                merged.append([start, stop])
        return [(a, b - 1) for a, b in merged]


def corners(layout, count, seed, aligned):
    """`count` seeded corners (y, x) of 256 x 256 patches of level 0 in
    cycles: within a cycle no two patches share a tile (a random patch lies
    in a block of 2 x 2 tiles of its own, an aligned one is a tile of its
    own), the blocks in a random order, so that every cycle reads every tile
    once (the whole level's tile bytes) and a cache smaller than that never
    serves a patch from an earlier one."""
    import numpy as np

    rng = np.random.default_rng(seed)
    t = layout.tile
    rows, cols = layout.shape[0] // t, layout.shape[1] // t
    step = 1 if aligned else 2
    blocks = [
        (by, bx) for by in range(0, rows - step + 1, step) for bx in range(0, cols - step + 1, step)
    ]
    out = []
    for _ in range(count // len(blocks) + 1):
        for k in rng.permutation(len(blocks)):
            by, bx = blocks[k]
            if aligned:
                out.append((by * t, bx * t))
            else:
                dy, dx = rng.integers(0, step * t - PATCH + 1, 2)
                out.append((by * t + int(dy), bx * t + int(dx)))
    return out[:count]


class Cursor:
    """The next corners of a workload, on from where the last run stopped
    (wrapping round), for any number of threads."""

    def __init__(self, coords):
        self.coords = coords
        self.position = 0
        self.lock = threading.Lock()

    def take(self, n):
        with self.lock:
            out = [self.coords[(self.position + i) % len(self.coords)] for i in range(n)]
            self.position = (self.position + n) % len(self.coords)
            return out


# --- running a column ----------------------------------------------------------


def timed_run(work, cursor, threads, seconds, unit=1):
    """Calls work(list of `unit` corners from `cursor`) from `threads`
    threads until `seconds` have passed (every thread does at least one
    step); returns (patches, elapsed)."""
    done = [0] * threads
    start = time.perf_counter()
    deadline = start + seconds

    def run(i):
        for _ in range(100_000_000):  # bounded: the steps of one run
            chunk = cursor.take(unit)
            work(chunk)
            done[i] += len(chunk)
            if time.perf_counter() >= deadline:
                break

    if threads == 1:
        run(0)
    else:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            for f in [pool.submit(run, i) for i in range(threads)]:
                f.result()
    return sum(done), time.perf_counter() - start


def warm_up(work, unit, layout, threads):
    """One step per thread on corners of their own, before any clock: the
    first read's costs (pools, per-thread handles, imports) stay out."""
    timed_run(work, Cursor(corners(layout, threads * unit, 7, aligned=False)), threads, 0.0, unit)


def quorvane_column(source, iterate):
    import numpy as np
    import quorvane

    def opener():
        return quorvane.Image(source)

    def reader(image):
        if iterate:

            def work(chunk):
                for _ in image.iter_patches(np.asarray(chunk, np.int64), (PATCH, PATCH)):
                    pass

            return work, 1024

        def work(chunk):
            image.read_patches(np.asarray(chunk, np.int64), (PATCH, PATCH))

        return work, BATCH

    return opener, reader


def tiffslide_column(server, column):
    import tiffslide

    def opener():
        return tiffslide.TiffSlide(server.url, storage_options=dict(TIFFSLIDE_OPTIONS[column]))

    def reader(slide):
        def work(chunk):
            for y, x in chunk:
                slide.read_region((x, y), 0, (PATCH, PATCH), as_array=True)

        return work, 1

    return opener, reader


def tifffile_zarr_column(server, path, refs_path):
    import imagecodecs.numcodecs
    import tifffile
    import zarr

    imagecodecs.numcodecs.register_codecs(verbose=False)
    if not refs_path.exists():
        with tifffile.TiffFile(str(path)) as tif:
            with tif.series[0].aszarr(level=0) as store:
                store.write_fsspec(str(refs_path), url=server.url.rsplit("/", 1)[0])
    refs = json.loads(refs_path.read_text())
    base = server.url.rsplit("/", 1)[0]
    # the references name the server of the run that wrote them
    for value in refs.values():
        if isinstance(value, list) and value and isinstance(value[0], str) and "://" in value[0]:
            value[0] = base + "/" + value[0].rsplit("/", 1)[1]

    def opener():
        store = zarr.storage.FsspecStore.from_url(
            "reference://",
            storage_options=dict(
                fo=refs,  # codespell:ignore
                remote_protocol="http",
                remote_options={"asynchronous": True},
            ),
            read_only=True,
        )
        return zarr.open_array(store=store, mode="r", zarr_format=2)

    def reader(array):
        def work(chunk):
            for y, x in chunk:
                array[y : y + PATCH, x : x + PATCH]

        return work, 1

    return opener, reader


def floor_column(server, layout, in_flight, cursor, seconds):
    """The transport floor: (patches, elapsed) of the next patches of
    `cursor`, their merged tile ranges fetched with `in_flight` requests at
    once over as many keep-alive connections, nothing decoded."""
    import pycurl

    multi = pycurl.CurlMulti()
    multi.setopt(pycurl.M_MAX_HOST_CONNECTIONS, in_flight)
    handles = []
    for _ in range(in_flight):
        c = pycurl.Curl()
        c.setopt(pycurl.URL, server.url)
        c.setopt(pycurl.HTTP_VERSION, pycurl.CURL_HTTP_VERSION_1_1)
        c.body = bytearray()
        c.setopt(pycurl.WRITEFUNCTION, c.body.extend)
        handles.append(c)
    free = list(handles)
    pending = []  # (patch, start, end) not yet requested
    remaining = {}  # patch -> ranges still to arrive
    patch = 0
    done = 0
    start = time.perf_counter()
    deadline = start + seconds
    active = 0
    for _ in range(100_000_000):  # bounded: the transfers of one run
        while free and (pending or time.perf_counter() < deadline):
            if not pending:
                ((y, x),) = cursor.take(1)
                spans = layout.ranges(y, x)
                remaining[patch] = len(spans)
                pending.extend((patch, a, b) for a, b in spans)
                patch += 1
            c = free.pop()
            c.job = pending.pop(0)
            del c.body[:]
            c.setopt(pycurl.RANGE, f"{c.job[1]}-{c.job[2]}")
            multi.add_handle(c)
            active += 1
        if not active:
            break
        while True:
            ret, _ = multi.perform()
            if ret != pycurl.E_CALL_MULTI_PERFORM:
                break
        _, ok, failed = multi.info_read()
        if failed:
            raise RuntimeError(f"floor: {failed[0][2]}")
        if not ok:
            multi.select(1.0)
        for c in ok:
            multi.remove_handle(c)
            active -= 1
            i, a, b = c.job
            if len(c.body) != b - a + 1:
                raise RuntimeError(f"floor: {len(c.body)} bytes for range {a}-{b}")
            remaining[i] -= 1
            if remaining[i] == 0:
                done += 1
            free.append(c)
    elapsed = time.perf_counter() - start
    for c in handles:
        c.close()
    multi.close()
    return done, elapsed


# --- GDAL, in a /usr/bin/python3 child ------------------------------------------


def gdal_child(job_path):
    """Runs GDAL's workloads of one delay; prints a JSON list of results."""
    job = json.loads(Path(job_path).read_text())
    for key, value in job["settings"].items():
        os.environ[key] = value
    from osgeo import gdal

    gdal.UseExceptions()
    name = "/vsicurl/" + job["url"]
    base = job["url"].rsplit("/", 1)[0]

    def control(what):
        with urllib.request.urlopen(f"{base}/_{what}", timeout=10) as r:
            return json.loads(r.read())

    control("reset")
    t0 = time.perf_counter()
    first = gdal.Open(name)
    open_seconds = time.perf_counter() - t0
    opened = control("stats")
    local = threading.local()

    def dataset():
        if not hasattr(local, "ds"):
            local.ds = gdal.Open(name)
        return local.ds

    def work(chunk):
        ds = dataset()
        for y, x in chunk:
            ds.ReadAsArray(x, y, PATCH, PATCH)

    threads = max(run["threads"] for run in job["runs"])
    timed_run(work, Cursor([tuple(c) for c in job["warm"]]), threads, 0.0)
    cursors = {w: Cursor([tuple(c) for c in coords]) for w, coords in job["workloads"].items()}
    out = []
    for run in job["runs"]:
        control("reset")
        patches, elapsed = timed_run(work, cursors[run["workload"]], run["threads"], job["seconds"])
        stats = control("stats")
        out.append(
            dict(
                workload=run["workload"],
                threads=run["threads"],
                patches=patches,
                seconds=elapsed,
                requests=stats["requests"],
                bytes=stats["bytes"],
            )
        )
    del first
    print(
        json.dumps(
            {
                "open": dict(opened, seconds=open_seconds),
                "runs": out,
                "version": gdal.__version__,
            }
        )
    )


def run_gdal(server, plan, workloads, seconds, warm, settings, work_dir):
    python = "/usr/bin/python3"
    found = subprocess.run([python, "-c", "import numpy, osgeo"], capture_output=True)
    if found.returncode != 0:
        return None
    job = {
        "url": server.url,
        "seconds": seconds,
        "runs": plan,
        "warm": warm,
        "workloads": workloads,
        "settings": settings,
    }
    job_path = work_dir / "gdal-job.json"
    job_path.write_text(json.dumps(job))
    proc = subprocess.run(
        [python, __file__, "--gdal-child", str(job_path)],
        capture_output=True,
        text=True,
        timeout=600 + 4 * seconds * len(plan),
    )
    if proc.returncode != 0:
        raise RuntimeError((proc.stderr.strip().splitlines() or ["no output"])[-1])
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- the run -------------------------------------------------------------------


def measure(args):
    import numpy as np  # noqa: F401  (the readers' own import, before threads)
    import slides

    path = slides.slide(SLIDE)
    layout = Layout(path)
    work_dir = Path(args.output).parent
    work_dir.mkdir(parents=True, exist_ok=True)
    count = args.patches
    workloads = {
        "random": corners(layout, count, 20250101, aligned=False),
        "aligned": corners(layout, count, 20250102, aligned=True),
    }
    needed = {w: sum(layout.needed(y, x) for y, x in c) / len(c) for w, c in workloads.items()}
    ranges = {w: sum(len(layout.ranges(y, x)) for y, x in c) / len(c) for w, c in workloads.items()}
    report = {
        "slide": {"path": str(path), "size": path.stat().st_size, "shape": layout.shape},
        "settings": {k: v for k, v in vars(args).items()},
        "needed_bytes_per_patch": needed,
        "ranges_per_patch": ranges,
        "tiffslide_options": TIFFSLIDE_OPTIONS,
        "gdal_settings": args.gdal,
        "opens": [],
        "results": [],
        "notes": [],
        "errors": [],
    }
    server = Server(path, args.server_workers)
    try:
        for delay in args.delays:
            server.control(f"delay/{delay}")
            for column in args.columns:
                try:
                    run_column(
                        column, delay, server, path, layout, workloads, args, report, work_dir
                    )
                except Exception as error:
                    if args.verbose:
                        traceback.print_exc()
                    text = f"{type(error).__name__}: {error}"[:200]
                    report["errors"].append({"column": column, "delay": delay, "error": text})
                    print(f"  {delay:>3} ms {column}: error: {text}", flush=True)
    finally:
        server.close()
    return report


def record(report, column, delay, workload, threads, patches, elapsed, stats):
    entry = dict(
        column=column,
        delay=delay,
        workload=workload,
        threads=threads,
        patches=patches,
        seconds=elapsed,
        rate=patches / elapsed if elapsed > 0 else 0.0,
        requests_per_patch=stats["requests"] / max(patches, 1),
        bytes_per_patch=stats["bytes"] / max(patches, 1),
    )
    report["results"].append(entry)
    print(
        f"  {delay:>3} ms {column:>14} {workload:>7} x{threads:<3} {entry['rate']:8.1f} patches/s "
        f"{entry['requests_per_patch']:6.2f} req/patch {entry['bytes_per_patch'] / 1024:7.1f} KiB/patch",
        flush=True,
    )


def note(report, text):
    if text not in report["notes"]:
        report["notes"].append(text)
        print(f"  note: {text}", flush=True)


CURSORS = {}


def cursors(column, workloads):
    """The column's cursor of each workload, kept from delay to delay."""
    if column not in CURSORS:
        CURSORS[column] = {w: Cursor(c) for w, c in workloads.items()}
    return CURSORS[column]


def run_column(column, delay, server, path, layout, workloads, args, report, work_dir):
    if column == "gdal":
        plan = [dict(workload=w, threads=t) for w in workloads for t in args.threads]
        warm = corners(layout, max(args.threads), 7, aligned=False)
        result = run_gdal(server, plan, workloads, args.seconds, warm, args.gdal, work_dir)
        if result is None:
            note(report, "gdal: skipped, /usr/bin/python3 has no osgeo (Debian's python3-gdal)")
            return
        report["opens"].append(dict(column=column, delay=delay, **result["open"]))
        note(report, f"gdal: GDAL {result['version']} (/usr/bin/python3), one dataset per thread")
        for r in result["runs"]:
            record(
                report, column, delay, r["workload"], r["threads"], r["patches"], r["seconds"], r
            )
        return
    if column == "floor":
        try:
            import pycurl  # noqa: F401
        except ImportError:
            note(report, "floor: skipped, pycurl is not installed")
            return
        for workload, cursor in cursors(column, workloads).items():
            for t in sorted(set(args.threads) | {BATCH}):
                server.control("reset")
                patches, elapsed = floor_column(server, layout, t, cursor, args.seconds)
                record(
                    report, column, delay, workload, t, patches, elapsed, server.control("stats")
                )
        return
    if column in ("quorvane", "quorvane-iter"):
        import quorvane

        if column == "quorvane-iter" and not hasattr(quorvane.Image, "iter_patches"):
            note(report, "quorvane-iter: skipped, this quorvane has no Image.iter_patches")
            return
        try:
            quorvane.Image(server.url).close()
        except Exception as error:
            note(
                report,
                f"{column}: skipped, Image does not accept this URL ({type(error).__name__}: {error})"[
                    :240
                ],
            )
            return
        opener, reader = quorvane_column(server.url, column == "quorvane-iter")
        threads = [1] if column == "quorvane-iter" else args.threads
    elif column == "quorvane-local":
        if delay != args.delays[0]:
            return  # no request is sent: once is enough
        opener, reader = quorvane_column(str(path), False)
        threads = args.threads
    elif column in TIFFSLIDE_OPTIONS:
        opener, reader = tiffslide_column(server, column)
        threads = args.threads
    elif column == "tifffile+zarr":
        opener, reader = tifffile_zarr_column(
            server, path, work_dir / f"{Path(path).stem}.refs.json"
        )
        note(
            report,
            "tifffile+zarr: references made from the local file beforehand; its open sends none",
        )
        threads = args.threads
    else:
        raise ValueError(column)
    server.control("reset")
    t0 = time.perf_counter()
    handle = opener()
    open_seconds = time.perf_counter() - t0
    report["opens"].append(
        dict(column=column, delay=delay, seconds=open_seconds, **server.control("stats"))
    )
    work, unit = reader(handle)
    warm_up(work, unit, layout, max(threads))
    for workload, cursor in cursors(column, workloads).items():
        for t in threads:
            server.control("reset")
            patches, elapsed = timed_run(work, cursor, t, args.seconds, unit)
            record(report, column, delay, workload, t, patches, elapsed, server.control("stats"))
    close = getattr(handle, "close", None)
    if close:
        close()


# --- the report -------------------------------------------------------------------


def tables(report, args):
    lines = []
    cols = [c for c in args.columns if any(r["column"] == c for r in report["results"])]
    for workload in ("random", "aligned"):
        lines.append(
            f"\n{workload} {PATCH}x{PATCH} patches per second "
            f"(needed: {report['needed_bytes_per_patch'][workload] / 1024:.1f} KiB and "
            f"{report['ranges_per_patch'][workload]:.2f} merged ranges per patch)"
        )
        lines.append(f"{'delay':>6} {'threads':>8} " + " ".join(f"{c:>14}" for c in cols))
        for delay in args.delays:
            for t in sorted(set(args.threads) | {BATCH}):
                cells = []
                for c in cols:
                    hit = [
                        r
                        for r in report["results"]
                        if r["column"] == c
                        and r["delay"] == delay
                        and r["workload"] == workload
                        and r["threads"] == t
                    ]
                    cells.append(f"{hit[0]['rate']:14.1f}" if hit else f"{'-':>14}")
                if any(cell.strip() != "-" for cell in cells):
                    lines.append(f"{delay:>4}ms {t:>8} " + " ".join(cells))
        lines.append("  requests / KiB per patch at the most threads:")
        for delay in args.delays:
            parts = []
            for c in cols:
                hit = [
                    r
                    for r in report["results"]
                    if r["column"] == c and r["delay"] == delay and r["workload"] == workload
                ]
                if hit:
                    r = max(hit, key=lambda r: r["threads"])
                    parts.append(
                        f"{c} {r['requests_per_patch']:.2f}/{r['bytes_per_patch'] / 1024:.1f}"
                    )
            lines.append(f"  {delay:>4}ms " + ", ".join(parts))
    lines.append("\nOpen (requests, KiB, seconds):")
    for o in report["opens"]:
        lines.append(
            f"  {o['delay']:>4}ms {o['column']:>14}: {o['requests']} requests, "
            f"{o['bytes'] / 1024:.1f} KiB, {o['seconds'] * 1000:.0f} ms"
        )
    return "\n".join(lines)


def targets(report):
    """The ratios the targets are stated in, at each delay (random patches)."""

    def rate(column, delay, threads):
        hit = [
            r["rate"]
            for r in report["results"]
            if r["column"] == column
            and r["delay"] == delay
            and r["workload"] == "random"
            and r["threads"] == threads
        ]
        return hit[0] if hit else None

    def best(column, delay):
        hit = [
            r["rate"]
            for r in report["results"]
            if r["column"].startswith(column) and r["delay"] == delay and r["workload"] == "random"
        ]
        return max(hit) if hit else None

    rows = []
    for delay in sorted({r["delay"] for r in report["results"]}):
        q = rate("quorvane", delay, 1)
        qi = rate("quorvane-iter", delay, 1)
        local = [
            r["rate"]
            for r in report["results"]
            if r["column"] == "quorvane-local" and r["workload"] == "random" and r["threads"] == 1
        ]
        pairs = [
            ("quorvane x1 / quorvane-local x1", q, local[0] if local else None),
            ("quorvane x1 / tiffslide best", q, best("tiffslide", delay)),
            ("quorvane x1 / gdal x32", q, rate("gdal", delay, 32)),
            (f"quorvane x1 / floor {BATCH} in flight", q, rate("floor", delay, BATCH)),
            ("quorvane-iter x1 / gdal x32", qi, rate("gdal", delay, 32)),
            ("gdal x32 / tiffslide best", rate("gdal", delay, 32), best("tiffslide", delay)),
            (
                f"floor {BATCH} in flight / gdal x32",
                rate("floor", delay, BATCH),
                rate("gdal", delay, 32),
            ),
        ]
        for what, top, bottom in pairs:
            if top is not None and bottom:
                rows.append(dict(delay=delay, what=what, ratio=top / bottom))
    return rows


def chart(report, path):
    """Random patches per second against calling threads, one panel per delay."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    delays = sorted({r["delay"] for r in report["results"]})
    if not delays:
        return False
    fig, axes = plt.subplots(1, len(delays), figsize=(4.5 * len(delays), 3.8), squeeze=False)
    for ax, delay in zip(axes[0], delays):
        for i, column in enumerate(COLUMNS):
            rows = sorted(
                (r["threads"], r["rate"])
                for r in report["results"]
                if r["column"] == column and r["delay"] == delay and r["workload"] == "random"
            )
            if rows:
                ax.plot(*zip(*rows), marker="o", label=column, color=f"C{i}")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_title(f"{delay} ms per request")
        ax.set_xlabel("calling threads (floor: requests in flight)")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel(f"random {PATCH}² patches per second")
    for ax in axes[0]:
        ax.legend(fontsize=7)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


SMOKE = dict(
    delays=[0],
    threads=[1, 4],
    seconds=0.1,
    patches=256,
    server_workers=1,
)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        serve(sys.argv[2], int(sys.argv[3]), float(os.environ.get("BENCH_SERVER_LIFETIME", "7200")))
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--gdal-child":
        gdal_child(sys.argv[2])
        return
    import slides

    slides.SLIDES[SLIDE] = SLIDE_ENTRY
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument(
        "--delays", nargs="+", type=float, default=[0, 2, 20], help="ms per request"
    )
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 8, 32])
    parser.add_argument("--columns", nargs="+", default=COLUMNS, choices=COLUMNS)
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one run")
    parser.add_argument("--patches", type=int, default=20000, help="seeded corners per workload")
    parser.add_argument("--server-workers", type=int, default=4, help="range server processes")
    parser.add_argument(
        "--gdal",
        nargs="+",
        default=[],
        metavar="KEY=VALUE",
        help="GDAL configuration options over GDAL_SETTINGS (an empty VALUE drops one)",
    )
    parser.add_argument("--output", default=str(HERE / "results" / "remote.json"))
    parser.add_argument("--verbose", action="store_true", help="tracebacks of errors")
    parser.add_argument(
        "--smoke",
        action="store_true",
        help="a tiny slide, one delay, short runs (results in build/bench/smoke/)",
    )
    if "--smoke" in sys.argv[1:]:
        parser.set_defaults(**SMOKE, output=str(slides.SMOKE_RESULTS / "remote.json"))
    args = parser.parse_args()
    if args.smoke or os.environ.get(slides.SMOKE_VARIABLE) == "1":
        slides.smoke()
    args.delays = [int(d) if float(d).is_integer() else d for d in args.delays]
    settings = dict(GDAL_SETTINGS)
    for item in args.gdal:
        key, _, value = item.partition("=")
        settings[key] = value
    args.gdal = {k: v for k, v in settings.items() if v}
    report = measure(args)
    print(tables(report, args))
    report["targets"] = targets(report)
    if report["targets"]:
        print("\nRatios (random patches, one run):")
        for row in report["targets"]:
            print(f"  {row['delay']:>4}ms {row['what']:>36}: {row['ratio']:.2f}")
    for n in report["notes"]:
        print(f"note: {n}")
    for e in report["errors"]:
        print(f"error: {e['delay']} ms {e['column']}: {e['error']}")
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1))
    picture = out.with_name("remote.png")
    print(f"\nwrote {out}" + (f" and {picture}" if chart(report, picture) else ""))


if __name__ == "__main__":
    main()
