"""Time and memory one read of a JPEG 2000 decompression bomb takes.

    /usr/bin/time -v python bench/bomb_jpeg2000.py [CODESTREAM]

Wraps the code-stream (default ../shared/fixtures/j2k-bomb.j2k) as the only
tile of a 256 x 256 RGB image with compression 33005, reads it and prints
the error and the wall time; /usr/bin/time reports the peak memory.
"""

import pathlib
import sys
import tempfile
import time

import numpy as np
import quorvane
import tifffile

ROOT = pathlib.Path(__file__).resolve().parent.parent
source = pathlib.Path(
    sys.argv[1] if len(sys.argv) > 1 else ROOT.parent / "shared/fixtures/j2k-bomb.j2k"
)
with tempfile.TemporaryDirectory() as scratch:
    path = pathlib.Path(scratch) / "bomb.tif"
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            iter([source.read_bytes()]),
            shape=(256, 256, 3),
            dtype=np.uint8,
            tile=(256, 256),
            compression=33005,
            photometric="rgb",
            metadata=None,
        )
    image = quorvane.Image(str(path))
    start = time.perf_counter()
    try:
        image[:, :]
        print("read without error")
    except Exception as error:  # the point is what it raises
        print(f"{type(error).__name__}: {error}")
    print(f"read took {time.perf_counter() - start:.3f} s")
