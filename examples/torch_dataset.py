"""A map-style dataset of patches from many slides, in the form PyTorch expects.

It needs no torch to run: a map-style dataset is any object with `__len__`
and `__getitem__`. With torch installed:

    from torch.utils.data import DataLoader
    from torch_dataset import SlidePatches

    dataset = SlidePatches(["a.svs", "b.svs"], size=224, level=1)
    loader = DataLoader(dataset, batch_size=64, shuffle=True, num_workers=8)
    for batch in loader:          # uint8 tensors (64, 224, 224, 3)
        ...

`SlidePatchBatches` is the same dataset read a batch at a time: its
`__getitem__` takes the list of indices that a `BatchSampler` hands out and
returns the whole batch as one array, read with one `read_patches` call per
slide in the batch (one release of the interpreter lock, every tile of the
batch decoded on quorvane's workers). DataLoader then passes the sampler's
batches through unchanged (`batch_size=None`):

    from torch.utils.data import BatchSampler, DataLoader, RandomSampler
    from torch_dataset import SlidePatchBatches

    dataset = SlidePatchBatches(["a.svs", "b.svs"], size=224, level=1)
    sampler = BatchSampler(RandomSampler(dataset), batch_size=64, drop_last=False)
    loader = DataLoader(dataset, sampler=sampler, batch_size=None, num_workers=4)
    for batch in loader:          # uint8 tensors (64, 224, 224, 3)
        ...

With several worker processes, each already reads its batch on many
threads: `QUORVANE_THREADS` (set before the workers start, e.g. to the
cores divided by `num_workers`) keeps them from asking for more threads in
all than the machine has.

Patches are RGB whatever the slide stores: quorvane reads YCbCr and RGBA
slides as 4 channels (RGBA) and grey ones as 1, and a batch can only stack
patches of one shape, so the dataset keeps the first three channels (or
repeats the grey one).

An `Image` pickles as its path (the receiving process opens it afresh), so a
dataset that opens its slides in `__init__` works too; this one opens them
lazily instead, so that a worker opens only the slides it reads. Each process
opens the slides it needs on first use and keeps them; a process that finds
images opened by another process (the parent, before a fork) drops them and
opens its own. This works with DataLoader workers started by fork, spawn or
forkserver, and with any other pool of processes.
"""

import os

import numpy as np
import quorvane


def rgb(patch):
    """The (..., rows, cols, 3) RGB pixels of a patch (or of a stack of
    them) of any channel count."""
    if patch.shape[-1] == 3:
        return patch
    if patch.shape[-1] == 1:
        return np.repeat(patch, 3, axis=-1)
    return np.ascontiguousarray(patch[..., :3])


class SlidePatches:
    """Every whole `size` x `size` patch of level `level` of every slide, in
    slide order, rows then columns, `stride` level pixels apart (default:
    `size`). Item i is a NumPy RGB array (size, size, 3), passed through
    `transform` when one is given."""

    def __init__(self, paths, size=256, level=0, stride=None, transform=None):
        self.paths = [str(path) for path in paths]
        self.size = size
        self.transform = transform
        self.items = []  # (slide number, full-resolution y, x, step)
        stride = stride or size
        for number, path in enumerate(self.paths):
            image = quorvane.Image(path)  # read the geometry; closed at once
            scale = image.scales[level]
            rows, cols = image.shape[0] // scale, image.shape[1] // scale
            self.items += [
                (number, y * scale, x * scale, scale)
                for y in range(0, rows - size + 1, stride)
                for x in range(0, cols - size + 1, stride)
            ]
        self._pid = None
        self._images = {}

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        number, y, x, step = self.items[index]
        span = self.size * step
        patch = rgb(self.image(number)[y : y + span : step, x : x + span : step])
        return self.transform(patch) if self.transform else patch

    def image(self, number):
        """Slide `number`, opened once per process."""
        if self._pid != os.getpid():
            self._pid, self._images = os.getpid(), {}
        if number not in self._images:
            self._images[number] = quorvane.Image(self.paths[number])
        return self._images[number]

    def __getstate__(self):
        # Images stay behind: a worker opens its own.
        state = self.__dict__.copy()
        state["_pid"], state["_images"] = None, {}
        return state


class SlidePatchBatches(SlidePatches):
    """The patches of `SlidePatches`, read a batch at a time: item `indices`
    (a list of indices, as `torch.utils.data.BatchSampler` yields them) is
    one (len(indices), size, size, 3) RGB array, patch j being item
    indices[j] of `SlidePatches`, passed whole through `transform` when one
    is given."""

    def __getitem__(self, indices):
        items = [self.items[i] for i in indices]
        by_slide = {}  # slide number -> positions in the batch
        for position, (number, _, _, _) in enumerate(items):
            by_slide.setdefault(number, []).append(position)
        dtypes = [self.image(number).dtype for number in by_slide]
        batch = np.empty(
            (len(items), self.size, self.size, 3), np.result_type(*dtypes) if dtypes else np.uint8
        )
        for number, positions in by_slide.items():
            image = self.image(number)
            step = items[positions[0]][3]  # one level per slide
            origins = [items[p][1:3] for p in positions]
            size = (self.size, self.size)
            first, last = positions[0], positions[-1]
            side_by_side = last - first + 1 == len(positions)
            if side_by_side and image.shape[2] == 3 and image.dtype == batch.dtype:
                # RGB already and one run of the batch: read straight into it
                image.read_patches(origins, size, step=step, out=batch[first : last + 1])
            else:
                batch[positions] = rgb(image.read_patches(origins, size, step=step))
        return self.transform(batch) if self.transform else batch


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("slides", nargs="+")
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--level", type=int, default=0)
    parser.add_argument("--batch", type=int, default=64)
    args = parser.parse_args(argv)
    dataset = SlidePatches(args.slides, args.size, args.level)
    print(f"{len(dataset)} patches; the first: {dataset[0].shape} {dataset[0].dtype}")
    batches = SlidePatchBatches(args.slides, args.size, args.level)
    first = batches[list(range(min(args.batch, len(batches))))]
    print(f"the first batch: {first.shape} {first.dtype}")


if __name__ == "__main__":
    main()
