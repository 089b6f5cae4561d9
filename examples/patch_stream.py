"""Random patches of many slides as a stream of batches for PyTorch, read ahead with iter_patches.

`SlidePatchStream` is an iterable dataset: iterating it yields whole
batches, (batch_size, size, size, 3) uint8 RGB arrays (torch tensors when
torch is installed), each from one slide. Each slide's batches come from
`image.iter_patches`, which reads and decodes the next batches on
quorvane's worker pool while the training loop uses the current one, and
samples its origins lazily from a generator: no list of origins is made.

    from torch.utils.data import DataLoader
    from patch_stream import SlidePatchStream

    dataset = SlidePatchStream(["a.svs", "b.svs"], size=224, level=1, patches_per_slide=4096)
    loader = DataLoader(dataset, batch_size=None, num_workers=2)   # batches pass unchanged
    for batch in loader:            # uint8 tensors (64, 224, 224, 3), contiguous
        batch = batch.permute(0, 3, 1, 2).float().div_(255)
        ...

`batch_size=None` makes DataLoader hand on each batch as the dataset yields
it. With `num_workers=0` the stream runs in the training process and
iter_patches alone overlaps decoding with training; with worker processes
each worker streams its own share of the slides (torch's
`get_worker_info`), and `QUORVANE_THREADS` (set before the workers start,
e.g. to the cores divided by `num_workers`) keeps them from asking for more
threads in all than the machine has.

Patches are RGB whatever the slide stores: `channels=3` has the decoder
write RGB of YCbCr and RGBA slides (read as RGBA) straight into the batch,
and a grey slide's channel is repeated. Needs no torch to run.
"""

import os

import numpy as np
import quorvane

try:
    import torch
    from torch.utils.data import IterableDataset, get_worker_info
except ImportError:  # the stream works without torch, yielding NumPy arrays
    torch = None
    IterableDataset = object

    def get_worker_info():
        return None


class SlidePatchStream(IterableDataset):
    """`patches_per_slide` random whole patches of `size` x `size` pixels of
    level `level` of each slide, in batches of `batch_size` (each slide's last
    one shorter), slide after slide; the same patches for the same `seed`."""

    def __init__(
        self, paths, size=256, level=0, batch_size=64, patches_per_slide=1024, seed=0, prefetch=2
    ):
        self.paths = [str(path) for path in paths]
        self.size, self.level, self.batch_size = size, level, batch_size
        self.patches_per_slide, self.seed, self.prefetch = patches_per_slide, seed, prefetch

    def origins(self, number, image):
        """The sampler of slide `number`: full-resolution (y, x) of whole
        patches of the level, drawn as the stream asks for them."""
        scale = image.scales[self.level]
        rows, cols = image.level_shapes[self.level]
        rng = np.random.default_rng([self.seed, number])
        for _ in range(self.patches_per_slide):
            y = int(rng.integers(0, max(rows - self.size, 0) + 1))
            x = int(rng.integers(0, max(cols - self.size, 0) + 1))
            yield y * scale, x * scale

    def __iter__(self):
        worker = get_worker_info()
        mine = range(len(self.paths))
        if worker is not None:  # each DataLoader worker streams its share of the slides
            mine = mine[worker.id :: worker.num_workers]
        for number in mine:
            with quorvane.Image(self.paths[number]) as image:
                channels = 3 if image.shape[2] >= 3 else None
                batches = image.iter_patches(
                    self.origins(number, image),
                    (self.size, self.size),
                    step=image.scales[self.level],
                    batch_size=self.batch_size,
                    prefetch=self.prefetch,
                    channels=channels,
                )
                with batches:  # leaving early stops the reads in flight
                    for batch in batches:
                        if channels is None:
                            batch = np.repeat(batch, 3, axis=3)
                        yield torch.from_numpy(batch) if torch is not None else batch


def main(argv=None):
    import argparse
    import time

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("slides", nargs="+")
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--level", type=int, default=0)
    parser.add_argument("--batch", type=int, default=64)
    parser.add_argument("--patches", type=int, default=512, help="per slide")
    args = parser.parse_args(argv)
    dataset = SlidePatchStream(args.slides, args.size, args.level, args.batch, args.patches)
    start, count, total = time.perf_counter(), 0, 0.0
    for batch in dataset:
        values = np.asarray(batch, dtype=np.float32)  # what a training step would do with it
        total += float(values.mean())
        count += len(batch)
    seconds = time.perf_counter() - start
    print(f"{count} patches of {args.size} x {args.size} in {seconds:.2f} s on pid {os.getpid()}")


if __name__ == "__main__":
    main()
