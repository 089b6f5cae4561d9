"""Patches from many slides, read on many machines with dask.distributed.

    python examples/dask_patches.py SLIDE... [--level N] [--size PIXELS]
        [--scheduler ADDRESS | --workers N] [--out patches.npz]

Without --scheduler a LocalCluster of N worker processes runs on this machine;
with --scheduler ADDRESS (tcp://host:8786, a running `dask scheduler` with
`dask worker`s on other machines) the tasks run wherever the workers are, and
every worker must see the slides under the same paths (a shared file system).

The client sends only paths and coordinates, and each task opens its own
Image, reads its patches and returns them as one NumPy array. (An `Image`
can also be passed to a task: it pickles as its path and is opened afresh
on the worker.)
"""

import argparse
import sys

import numpy as np
import quorvane


def plan(path, level, size, chunk):
    """Tasks for one slide: lists of at most `chunk` full-resolution origins
    of the whole patches of `level`, and the step that reads that level."""
    image = quorvane.Image(str(path))
    step = image.scales[level]
    rows, cols = image.shape[0] // step, image.shape[1] // step
    origins = [
        (y * step, x * step)
        for y in range(0, rows - size + 1, size)
        for x in range(0, cols - size + 1, size)
    ]
    return step, [origins[i : i + chunk] for i in range(0, len(origins), chunk)]


def read_patches(path, origins, step, size):
    """One task: open the slide and read the patches at `origins`."""
    image = quorvane.Image(str(path))
    span = size * step
    return np.stack([image[y : y + span : step, x : x + span : step] for y, x in origins])


def ship_by_value():
    """Workers elsewhere need not have this file: when it is imported as a
    module, its functions travel by value, as those of a script do."""
    import cloudpickle

    if __name__ != "__main__":
        cloudpickle.register_pickle_by_value(sys.modules[__name__])


def extract(client, paths, level=0, size=256, chunk=64):
    """Every whole patch of `level` of every slide: {path: (n, size, size,
    channels) array}, patches in rows-then-columns order."""
    ship_by_value()
    futures = {}
    for path in paths:
        step, chunks = plan(path, level, size, chunk)
        futures[str(path)] = [
            client.submit(read_patches, str(path), origins, step, size, pure=False)
            for origins in chunks
        ]
    results = {}
    for path, parts in futures.items():
        arrays = client.gather(parts)
        results[path] = np.concatenate(arrays) if arrays else np.empty((0, size, size, 0))
    return results


def main(argv=None):
    from dask.distributed import Client, LocalCluster

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("slides", nargs="+")
    parser.add_argument("--level", type=int, default=0)
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--chunk", type=int, default=64, help="patches per task")
    parser.add_argument("--scheduler", help="address of a running scheduler")
    parser.add_argument("--workers", type=int, default=2, help="local worker processes")
    parser.add_argument("--out", help="save the patches as a .npz file, one array a slide")
    args = parser.parse_args(argv)

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(
            n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None
        )
        client = Client(cluster)
    try:
        results = extract(client, args.slides, args.level, args.size, args.chunk)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for path, patches in results.items():
        print(f"{path}: {patches.shape[0]} patches {patches.shape[1:]} {patches.dtype}")
    if args.out:
        np.savez(args.out, *results.values())
        print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
