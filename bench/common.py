"""What the benchmarks share: the readers, patch corners, timing over threads,
the peak resident size and a description of the machine.

Import it before NumPy: it keeps NumPy's BLAS threads off the cores being
measured (no reader uses BLAS).
"""

import os
import platform
import time
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HERE = Path(__file__).resolve().parent
RESULTS = HERE / "results"


# --- readers -----------------------------------------------------------------
# Each reader: open(path) -> handle; patch(handle, y, x, size) -> (size, size, 3)
# uint8 RGB at level 0; level(handle, path, index) -> a whole level, RGB.
# A batched reader (batched = True) reads many patches per call as well:
# patches(handle, origins, size) -> (N, size, size, 3) for an (N, 2) int64
# array of corners (y, x); it has no whole-level read of its own.


class Quorvane:
    def open(self, path):
        import quorvane

        return quorvane.Image(str(path))

    def patch(self, image, y, x, size):
        return image[y : y + size, x : x + size][..., :3]

    def level(self, image, path, index):
        scale = image.scales[index]
        return image[::scale, ::scale][..., :3]


class QuorvaneBatch(Quorvane):
    """`image.read_patches`: many patches per call, one release of the
    interpreter lock, all their tiles on the worker pool."""

    batched = True

    def patch(self, image, y, x, size):
        return self.patches(image, [(y, x)], size)[0]

    def patches(self, image, origins, size):
        return image.read_patches(origins, (size, size))[..., :3]


class OpenSlide:
    def open(self, path):
        import openslide

        return openslide.OpenSlide(str(path))

    def patch(self, slide, y, x, size):
        return np.asarray(slide.read_region((x, y), 0, (size, size)))[..., :3]

    def level(self, slide, path, index):
        size = slide.level_dimensions[index]
        return np.asarray(slide.read_region((0, 0), index, size))[..., :3]


class TiffSlide:
    def open(self, path):
        import tiffslide

        return tiffslide.TiffSlide(str(path))

    def patch(self, slide, y, x, size):
        return slide.read_region((x, y), 0, (size, size), as_array=True)[..., :3]

    def level(self, slide, path, index):
        size = slide.level_dimensions[index]
        return slide.read_region((0, 0), index, size, as_array=True)[..., :3]


class TifffileZarr:
    def open(self, path):
        import tifffile
        import zarr

        return zarr.open(tifffile.imread(str(path), aszarr=True, level=0), mode="r")

    def patch(self, array, y, x, size):
        return array[y : y + size, x : x + size][..., :3]

    def level(self, array, path, index):
        import tifffile
        import zarr

        return zarr.open(tifffile.imread(str(path), aszarr=True, level=index), mode="r")[:][..., :3]


class CuCIM:
    """cuCIM's CPU reader (the cucim-cu12 wheel); an optional peer."""

    def open(self, path):
        from cucim import CuImage

        return CuImage(str(path))

    def patch(self, image, y, x, size):
        return np.asarray(image.read_region(location=(x, y), size=(size, size), level=0))[..., :3]

    def level(self, image, path, index):
        cols, rows = image.resolutions["level_dimensions"][index]
        return np.asarray(image.read_region(location=(0, 0), size=(cols, rows), level=index))[
            ..., :3
        ]


class CuCIMBatch(CuCIM):
    """cuCIM's batched read: `read_region` with a list of locations,
    `num_workers` threads decoding and `batch_size` patches per batch it
    hands back, as for a training loop. Each batch is a buffer that cuCIM
    reuses for the next one: it is used (or copied) before the next."""

    batched = True
    BATCH = 64

    def __init__(self, workers=None):
        self.workers = workers or os.cpu_count() or 1

    def batches(self, image, origins, size):
        """The (n, size, size, 3) batches over `origins`, one at a time."""
        return image.read_region(
            location=[(x, y) for y, x in origins.tolist()],
            size=(size, size),
            level=0,
            num_workers=self.workers,
            batch_size=self.BATCH,
        )

    def patches(self, image, origins, size):
        return np.concatenate(
            [np.array(batch)[..., :3] for batch in self.batches(image, np.asarray(origins), size)]
        )


READER_CLASSES = {
    "quorvane": Quorvane,
    "quorvane-batch": QuorvaneBatch,
    "openslide": OpenSlide,
    "tiffslide": TiffSlide,
    "tifffile+zarr": TifffileZarr,
    "cucim": CuCIM,
    "cucim-batch": CuCIMBatch,
}


# --- patches and timing ------------------------------------------------------


def random_corners(shape, size, count, seed):
    """`count` seeded top-left corners (y, x) of size x size patches inside a
    level of `shape` (rows, columns)."""
    rng = np.random.default_rng(seed)
    ys = rng.integers(0, shape[0] - size + 1, count)
    xs = rng.integers(0, shape[1] - size + 1, count)
    return list(zip(ys.tolist(), xs.tolist()))


def read_all(fn, coords, threads, executor=None, batch=None):
    """Calls fn(y, x) for every corner, split over `threads` tasks of
    `executor` taking every threads-th corner (on the calling thread when no
    executor is given); returns the seconds taken. With `batch` n, each task
    calls fn(origins) instead, with an (n, 2) int64 array of its next n
    corners (the last one shorter); with `batch` 0, once with all of its
    corners. The arrays are made before the clock starts."""
    chunks = [coords] if executor is None else [coords[i::threads] for i in range(threads)]
    if batch is not None:
        chunks = [np.asarray(chunk, dtype=np.int64).reshape(-1, 2) for chunk in chunks]

    def work(chunk):
        if batch is None:
            for y, x in chunk:
                fn(y, x)
            return
        step = batch or len(chunk)
        for i in range(0, len(chunk), step):
            fn(chunk[i : i + step])

    start = time.perf_counter()
    if executor is None:
        work(chunks[0])
    else:
        for future in [executor.submit(work, chunk) for chunk in chunks]:
            future.result()
    return time.perf_counter() - start


# --- memory and machine ------------------------------------------------------


def status(field):
    """A size field of /proc/self/status (VmRSS, VmHWM, ...) in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak():
    """Starts the peak resident size (VmHWM) again from the current size;
    returns that size."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return status("VmRSS")


def short(error):
    text = f"{type(error).__name__}: {error}"
    return text if len(text) < 120 else text[:117] + "..."


def machine():
    """The machine and the versions of the readers, for the results file."""
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    versions = {}
    for module in (
        "quorvane",
        "openslide",
        "tiffslide",
        "tifffile",
        "zarr",
        "imagecodecs",
        "numpy",
        "cucim",
    ):
        try:
            versions[module] = __import__(module).__version__
        except Exception as error:
            versions[module] = f"unavailable ({short(error)})"
    try:
        import openslide

        versions["libopenslide"] = openslide.__library_version__
    except Exception:
        pass
    return {
        "nproc": os.cpu_count(),
        "cpu": cpu,
        "platform": platform.platform(),
        "python": platform.python_version(),
        "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30, 1),
        "versions": versions,
    }
