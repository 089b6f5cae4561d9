#!/usr/bin/env python3
"""Memory a libtiff handle takes for a huge tile table, and the open time.

Writes (once, cached under build/bench/) a tiled TIFF whose level 0 has
millions of tiny tiles, all pointing at one stored 16 x 16 RGB tile, so that
the file is little more than its TileOffsets and TileByteCounts arrays. Then,
in a fresh process for each interpreter given, measures the resident-set
rise of opening the image (one handle), of reading its last tile, and of
each further handle (threads reading at once open one each), and checks the
pixels against the stored tile.

    python bench/tile_table.py [--tiles-per-side 3200] [--handles 4] [PYTHON ...]

Each PYTHON is an interpreter with a build of quorvane installed (default:
this one), so that two builds can be compared side by side in one run.
"""

import argparse
import json
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
CACHE = ROOT / "build" / "bench"
TILE = 16


def write_table_slide(path, per_side):
    """A classic little-endian TIFF: one tiled RGB directory of per_side^2
    uncompressed tiles that all share one stored tile."""
    count = per_side * per_side
    side = per_side * TILE
    tile = (np.arange(TILE * TILE * 3) % 251).astype(np.uint8).tobytes()
    entries = 11
    ifd_offset = 8
    ifd_size = 2 + entries * 12 + 4
    bits_at = ifd_offset + ifd_size
    offsets_at = bits_at + 6
    counts_at = offsets_at + 4 * count
    tile_at = counts_at + 4 * count
    assert tile_at + len(tile) < 2**32
    fields = [  # tag, type, count, value (inline or offset)
        (256, 4, 1, side),
        (257, 4, 1, side),
        (258, 3, 3, bits_at),
        (259, 3, 1, 1),
        (262, 3, 1, 2),
        (277, 3, 1, 3),
        (284, 3, 1, 1),
        (322, 3, 1, TILE),
        (323, 3, 1, TILE),
        (324, 4, count, offsets_at),
        (325, 4, count, counts_at),
    ]
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        out.write(b"II*\0" + struct.pack("<I", ifd_offset))
        out.write(struct.pack("<H", entries))
        for tag, kind, n, value in fields:
            packed = (
                struct.pack("<HH", value, 0) if kind == 3 and n == 1 else struct.pack("<I", value)
            )
            out.write(struct.pack("<HHI", tag, kind, n) + packed)
        out.write(struct.pack("<I", 0))
        out.write(struct.pack("<HHH", 8, 8, 8))
        out.write(np.full(count, tile_at, "<u4").tobytes())
        out.write(np.full(count, len(tile), "<u4").tobytes())
        out.write(tile)
    tmp.replace(path)


PROBE = r"""
import json, sys, threading, time
import numpy as np
import quorvane

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

path, handles = sys.argv[1], int(sys.argv[2])
tile = (np.arange(16 * 16 * 3) % 251).astype(np.uint8).reshape(16, 16, 3)
base = resident()
start = time.perf_counter()
image = quorvane.Image(path)
opened = time.perf_counter() - start
after_open = resident()
rows, cols, _ = image.shape
last = image[rows - 16:rows, cols - 16:cols]
assert (last == tile).all()
after_read = resident()
# Threads released together each need a handle of their own; every read
# of 1024 tiles ends at the last tile, so every handle reaches the end of
# the tables.
barrier = threading.Barrier(handles + 1)
block = np.tile(tile, (32, 32, 1))
def work():
    barrier.wait()
    for _ in range(5):
        assert (image[rows - 512:rows, cols - 512:cols] == block).all()
threads = [threading.Thread(target=work) for _ in range(handles + 1)]
for t in threads: t.start()
for t in threads: t.join()
import os
target = os.path.realpath(path)
fds = 0
for fd in os.listdir("/proc/self/fd"):
    try: fds += os.readlink(f"/proc/self/fd/{fd}") == target
    except OSError: pass
after_threads = resident()
print(json.dumps({"open_s": opened, "open": after_open - base,
                  "last_tile": after_read - after_open,
                  "handles": fds, "more": after_threads - after_read}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tiles-per-side", type=int, default=3200)
    parser.add_argument("--handles", type=int, default=4, help="further handles to open")
    parser.add_argument("pythons", nargs="*", default=[sys.executable])
    args = parser.parse_args()
    CACHE.mkdir(parents=True, exist_ok=True)
    path = CACHE / f"tile-table-{args.tiles_per_side}.tif"
    if not path.exists():
        write_table_slide(path, args.tiles_per_side)
    count = args.tiles_per_side**2
    print(f"{path.name}: {count} tiles of {TILE} x {TILE}, {path.stat().st_size / 2**20:.0f} MiB")
    for python in args.pythons:
        run = subprocess.run(
            [python, "-c", PROBE, str(path), str(args.handles)], capture_output=True, text=True
        )
        if run.returncode:
            print(f"{python}: failed\n{run.stderr}")
            continue
        r = json.loads(run.stdout)
        extra = max(r["handles"] - 1, 1)
        print(
            f"{python}: open {r['open_s'] * 1000:.0f} ms, +{r['open'] / 2**20:.1f} MiB; "
            f"last tile +{r['last_tile'] / 2**20:.1f} MiB; {r['handles']} handles, "
            f"+{r['more'] / 2**20:.1f} MiB for {r['handles'] - 1} more "
            f"({r['more'] / extra / 2**20:.1f} MiB each)"
        )


if __name__ == "__main__":
    main()
