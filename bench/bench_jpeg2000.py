"""Decode rate of quorvane's JPEG 2000 tile decoder on typical slide tiles.

    python bench/bench_jpeg2000.py [--pairs 200] [--binary PATH]

Makes 256x256 and 512x512 8-bit RGB tiles of synthetic stained tissue,
encodes them lossy (imagecodecs, PSNR 40 dB, about 16:1, as whole-slide
scanners write them) and, in one run, measures megapixels per second of
  - ours:   qv::decode_jpeg2000 (one thread, interleaved output),
  - bare1:  the same OpenJPEG calls without the interleave, one thread,
  - the bare decode with 4 against 1 thread,
  - ours on the part of the tile a random unaligned patch of the tile's
    size needs (a quarter on average) against ours on the whole tile,
  - imagecodecs.jpeg2k_decode from Python, with 4 and with 1 thread
    (imagecodecs bundles its own OpenJPEG build).
Each comparison alternates single decodes of its two sides and reports
medians, so a busy machine slows both sides alike.
The C++ side is built from this checkout with CMake in build/bench unless
--binary names a built bench_jpeg2000. Prints a table and writes
bench/results/bench_jpeg2000.json.
"""

import argparse
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import imagecodecs
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
RESULTS = ROOT / "bench" / "results"
PSNR = 40


def smooth_field(rng, n, features):
    """Gaussian noise low-passed to blobs about n / features pixels across."""
    spectrum = np.fft.fft2(rng.standard_normal((n, n)))
    k2 = np.fft.fftfreq(n)[:, None] ** 2 + np.fft.fftfreq(n)[None, :] ** 2
    field = np.real(np.fft.ifft2(spectrum * np.exp(-k2 * (n / features) ** 2)))
    return (field - field.mean()) / field.std()


def tissue(rng, n):
    """Pink stroma with purple nuclei and a little sensor noise."""
    stroma = smooth_field(rng, n, 60 * n / 512)
    nuclei = np.clip(smooth_field(rng, n, 25 * n / 512) - 1.2, 0, None)
    rgb = np.stack(
        [
            232 - 70 * nuclei - 12 * stroma,
            190 - 110 * nuclei - 18 * stroma,
            215 - 45 * nuclei - 10 * stroma,
        ],
        axis=-1,
    )
    rgb += rng.normal(0, 2, rgb.shape)
    return np.clip(rgb, 0, 255).astype(np.uint8)


def make_tiles(outdir):
    rng = np.random.default_rng(5)
    tiles = []
    for n in (256, 512):
        pixels = tissue(rng, n)
        codestream = imagecodecs.jpeg2k_encode(pixels, level=PSNR, codecformat="J2K")
        path = outdir / f"tile{n}.j2k"
        path.write_bytes(codestream)
        tiles.append(
            {
                "size": n,
                "path": path,
                "codestream": codestream,
                "ratio": pixels.nbytes / len(codestream),
            }
        )
    return tiles


def build_binary():
    build = ROOT / "build" / "bench"
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(build),
            "-DQUORVANE_BUILD_BENCH=ON",
            "-DCMAKE_BUILD_TYPE=Release",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", str(build), "--target", "bench_jpeg2000", "-j"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    return build / "bench" / "bench_jpeg2000"


def imagecodecs_rates(codestream, megapixels, pairs):
    """Median megapixels per second with 4 and with 1 thread, alternating
    single decodes the way the C++ side does."""
    decode = imagecodecs.jpeg2k_decode

    def rate(threads):
        start = time.perf_counter()
        decode(codestream, numthreads=threads)
        return megapixels / (time.perf_counter() - start)

    rate(4), rate(1)  # warm-up
    four, one = [], []
    for p in range(pairs):
        if p % 2 == 0:
            four.append(rate(4))
            one.append(rate(1))
        else:
            one.append(rate(1))
            four.append(rate(4))
    return statistics.median(four), statistics.median(one)


def native_rates(binary, tile, pairs):
    # One process per tile size: after decodes of another size glibc's
    # adaptive mmap threshold can leave every large buffer mmapped afresh,
    # and the page faults would then be measured instead of the decoder.
    # A slide's tiles all have one size, so each process sees what a reader does.
    native = subprocess.run(
        [str(binary), "--pairs", str(pairs), str(tile["path"])],
        check=True,
        capture_output=True,
        text=True,
    )
    return json.loads(native.stdout)["tiles"][0]


def measure(binary, tiles, pairs):
    rows = []
    for tile in tiles:
        result = native_rates(binary, tile, pairs)
        four, one = imagecodecs_rates(tile["codestream"], result["megapixels"], pairs)
        rows.append(
            {
                "tile": f"{tile['size']}x{tile['size']} RGB",
                "compression_ratio": round(tile["ratio"], 1),
                "ours_mps": result["ours_mps"],
                "bare1_mps": result["bare1_mps"],
                "ours_over_bare1": result["ours_over_bare1"],
                "bare_threads4_mps": result["threads4_mps"],
                "bare_threads1_mps": result["threads1_mps"],
                "bare_threads4_over_1": result["threads4_over_1"],
                "imagecodecs4_mps": four,
                "imagecodecs1_mps": one,
                "ours_over_imagecodecs1": result["ours_mps"] / one,
                "partial_tiles_per_s": result["partial_tiles_per_s"],
                "full_tiles_per_s": result["full_tiles_per_s"],
                "partial_over_full": result["partial_over_full"],
            }
        )
    return rows


def print_table(rows):
    print("megapixels per second; ours and bare1 measured in alternation, so were")
    print("bare 4 and bare 1 thread, imagecodecs 4 and 1 thread, and part and whole")
    print(
        f"{'tile':<14}{'ours':>7}{'bare1':>7}{'ours/bare1':>11}"
        f"{'4 thr':>8}{'1 thr':>7}{'4/1':>6}{'ic 4':>8}{'ic 1':>7}{'ours/ic1':>10}{'part/whole':>12}"
    )
    for r in rows:
        print(
            f"{r['tile']:<14}{r['ours_mps']:>7.1f}{r['bare1_mps']:>7.1f}{r['ours_over_bare1']:>11.3f}"
            f"{r['bare_threads4_mps']:>8.1f}{r['bare_threads1_mps']:>7.1f}{r['bare_threads4_over_1']:>6.2f}"
            f"{r['imagecodecs4_mps']:>8.1f}{r['imagecodecs1_mps']:>7.1f}{r['ours_over_imagecodecs1']:>10.3f}"
            f"{r['partial_over_full']:>12.2f}"
        )


def main():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--pairs", type=int, default=200, help="alternating decode pairs per comparison"
    )
    parser.add_argument("--binary", type=pathlib.Path)
    args = parser.parse_args()
    binary = args.binary or build_binary()
    with tempfile.TemporaryDirectory() as scratch:
        rows = measure(binary, make_tiles(pathlib.Path(scratch)), args.pairs)
    print_table(rows)
    RESULTS.mkdir(parents=True, exist_ok=True)
    report = {
        "psnr_db": PSNR,
        "pairs": args.pairs,
        "cpus": os.cpu_count(),
        "machine": platform.machine(),
        "python": sys.version.split()[0],
        "imagecodecs": imagecodecs.__version__,
        "tiles": rows,
    }
    out = RESULTS / "bench_jpeg2000.json"
    out.write_text(json.dumps(report, indent=2) + "\n")
    print(f"written {out.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
