"""Opening slides: the extension registry, validation of directory 0, levels."""

import os
import socket
import subprocess
import sys

import numpy as np
import pytest
import quorvane
import tifffile
from conftest import fd_count, patch_tag, pattern, write_pyramid

SUBFILETYPE, PHOTOMETRIC, SAMPLES, BITS, PLANAR = 254, 262, 277, 258, 284


def gray(path, shape=(64, 64), dtype=np.uint8, **options):
    return write_pyramid(path, [pattern(shape, dtype)], **options)


def reduced(path):
    """A tiled gray directory 0 marked as a reduced image (NewSubfileType 1)."""
    tifffile.imwrite(path, pattern((64, 64)), tile=(16, 16), subfiletype=1, metadata=None)
    return path


def rgb(path, samples=3, **options):
    return write_pyramid(path, [pattern((64, 64, samples))], photometric="rgb", **options)


def refusal(path, message):
    with pytest.raises(RuntimeError) as raised:
        quorvane.Image(str(path))
    assert str(raised.value) == message
    assert fd_count(path) == 0


@pytest.mark.parametrize(
    "name", ["slide.svs", "slide.tif", "slide.tiff", "C:slide.tif", "slide.svs:meta"]
)
def test_registered_extensions_reach_the_tiff_backend(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)  # a drive is a root name only at the start of the path
    gray(tmp_path / name)
    assert quorvane.Image(name).shape == (64, 64, 1)


@pytest.mark.parametrize(
    "name", ["slide.SVS", "slide.Tif", "slide.tif.gz", ".tif", "slide.", "slide.png", "dir/"]
)
def test_other_extensions_are_refused_before_the_file_is_touched(tmp_path, name):
    with pytest.raises(RuntimeError, match="^Unsupported extension$"):
        quorvane.Image(str(tmp_path / name))


@pytest.mark.parametrize("kind", [str, os.fsencode])
@pytest.mark.parametrize("name", ["slide.svs\0.tif", "notes.txt\0.tif", "slide.tif\0", "\0"])
def test_paths_with_a_nul_byte_are_refused_before_the_file_is_touched(
    tmp_path, monkeypatch, kind, name
):
    """The system would open the path up to the NUL, another file than the
    one whose extension was checked."""
    monkeypatch.chdir(tmp_path)
    gray(tmp_path / "slide.svs")
    gray(tmp_path / "slide.tif")
    (tmp_path / "notes.txt").write_bytes(b"II*\0")
    with pytest.raises(ValueError, match="^embedded null byte$"):
        quorvane.Image(kind(name))
    assert fd_count(tmp_path / "slide.svs") == fd_count(tmp_path / "notes.txt") == 0


def test_missing_files_by_extension(tmp_path):
    with pytest.raises(RuntimeError, match="^Unsupported extension$"):
        quorvane.Image(str(tmp_path / "x.png"))
    refusal(tmp_path / "x.tif", f"Failed to open: {tmp_path / 'x.tif'}")


@pytest.mark.parametrize(
    "make",
    [
        lambda p: p.mkdir(),
        lambda p: p.write_bytes(b""),
        lambda p: p.write_bytes(np.random.default_rng(1).bytes(4096)),
        lambda p: p.write_bytes(b"II*\x00" + b"\xff" * 4),  # first directory past the end
        lambda p: p.write_bytes(b"MM\x00*\x00\x00\x00\x08\x00"),  # directory cut short
    ],
    ids=["directory", "empty", "random", "offset-past-end", "cut-directory"],
)
def test_files_that_are_no_tiff_fail_to_open(tmp_path, capfd, make):
    path = tmp_path / "bad.tif"
    make(path)
    refusal(path, f"Failed to open: {path}")
    assert capfd.readouterr() == ("", "")


def unix_socket(path):
    with socket.socket(socket.AF_UNIX) as listening:
        listening.bind(str(path))


@pytest.mark.parametrize(
    "make",
    [
        os.mkfifo,
        unix_socket,
        lambda p: p.symlink_to("/dev/zero"),
        lambda p: p.symlink_to("/dev/null"),
    ],
    ids=["fifo", "socket", "dev-zero", "dev-null"],
)
def test_anything_but_a_regular_file_is_refused_without_waiting(tmp_path, make):
    """A FIFO without a writer would block the open for ever, with the
    interpreter lock held: checked in a child that must finish in time."""
    path = tmp_path / "special.tif"
    make(path)
    script = (
        "import sys, quorvane\n"
        "try:\n"
        "    quorvane.Image(sys.argv[1])\n"
        "except RuntimeError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", script, str(path)], capture_output=True, text=True, timeout=30
    )
    assert (done.returncode, done.stdout, done.stderr) == (0, f"Failed to open: {path}\n", "")


def test_truncated_files_open_or_refuse_without_noise(tmp_path, capfd):
    whole = write_pyramid(
        tmp_path / "whole.tif",
        [pattern((256, 256, 3)), pattern((128, 128, 3))],
        photometric="rgb",
        compression="zlib",
    ).read_bytes()
    cut = tmp_path / "cut.tif"
    for end in range(0, len(whole), max(1, len(whole) // 97)):
        cut.write_bytes(whole[:end])
        image = None
        try:
            image = quorvane.Image(str(cut))
            image[:, :]
        except (RuntimeError, ValueError):
            pass
        # A refused file leaves no descriptor behind; an opened one holds its
        # descriptors only while the image lives.
        if image is None:
            assert fd_count(cut) == 0, f"refused at {end} bytes"
        image = None
        assert fd_count(cut) == 0, f"dropped at {end} bytes"
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda p: tifffile.imwrite(p, pattern((32, 32))), "Tiff is not tiled"),
        (
            lambda p: tifffile.imwrite(p, pattern((32, 32)), description="<xml/>", metadata=None),
            "Unsupported format: <xml/>",
        ),
        (lambda p: gray(p, description="a DICOM file"), "Unsupported format: a DICOM file"),
        (lambda p: gray(p, description="<?XML?>"), "Unsupported format: <?XML?>"),
        (lambda p: rgb(p, planarconfig="separate"), "Tiff is not contiguous"),
        (
            lambda p: gray(p, (64, 64, 3), photometric="minisblack", planarconfig="contig"),
            "Indexed color is not supported",
        ),
        (lambda p: patch_tag(gray(p), SAMPLES), "Indexed color is not supported"),
        (lambda p: patch_tag(gray(p), PHOTOMETRIC, 2), "Unsupported sample count: 1"),
        (lambda p: patch_tag(rgb(p), SAMPLES), "Unsupported sample count: 0"),
        (
            lambda p: gray(p, photometric="palette", colormap=np.zeros((3, 256), np.uint16)),
            "Unsupported color type",
        ),
        (lambda p: patch_tag(gray(p), PHOTOMETRIC, 0), "Unsupported color type"),
        (lambda p: patch_tag(gray(p), PHOTOMETRIC, 5), "Unsupported color type"),
        (lambda p: patch_tag(gray(p), PHOTOMETRIC, 4), "Unsupported color type"),  # a mask
        (
            lambda p: patch_tag(reduced(p), SUBFILETYPE, 4),
            "Invalid tiled directory 0: a transparency mask",
        ),
        (
            lambda p: patch_tag(reduced(p), SUBFILETYPE, 5),
            "Invalid tiled directory 0: a transparency mask",
        ),
        (lambda p: patch_tag(gray(p), PHOTOMETRIC), "Unsupported color type"),
        (lambda p: gray(p, dtype=np.int16), "Unsupported data type"),
        (lambda p: gray(p, dtype=np.float16), "Unsupported bitdepth 16"),
        (lambda p: gray(p, dtype=np.float64), "Unsupported bitdepth 64"),
        (lambda p: patch_tag(gray(p, dtype=np.float32), BITS, 8), "Unsupported bitdepth 8"),
        (lambda p: patch_tag(gray(p, dtype=np.uint16), BITS, 12), "Unsupported bitdepth 12"),
        (lambda p: patch_tag(gray(p), BITS), "Unsupported bitdepth 0"),
    ],
    ids=lambda v: v if isinstance(v, str) else "",
)
def test_refusals(tmp_path, capfd, make, message):
    path = tmp_path / "slide.tif"
    make(path)
    refusal(path, message)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "make, shape, dtype",
    [
        (lambda p: gray(p, (1000, 2000)), (1000, 2000, 1), "uint8"),
        (lambda p: gray(p, dtype=np.uint16), (64, 64, 1), "uint16"),
        (lambda p: gray(p, dtype=np.uint32), (64, 64, 1), "uint32"),
        (lambda p: gray(p, dtype=np.float32), (64, 64, 1), "float32"),
        (lambda p: rgb(p), (64, 64, 3), "uint8"),
        (lambda p: rgb(p, 4, extrasamples=[2]), (64, 64, 4), "uint8"),
        (lambda p: patch_tag(gray(p), PHOTOMETRIC, 6), (64, 64, 4), "uint8"),
        (lambda p: gray(p, dtype=np.uint16), (64, 64, 1), "uint16"),
        (lambda p: gray(p, description="Xml Dicom dicom"), (64, 64, 1), "uint8"),
        # libtiff reads an absent PlanarConfiguration as contiguous
        (lambda p: patch_tag(rgb(p, planarconfig="contig"), PLANAR), (64, 64, 3), "uint8"),
    ],
    ids=[
        "gray",
        "uint16",
        "uint32",
        "float32",
        "rgb",
        "rgba",
        "ycbcr",
        "no-sampleformat",
        "other-case-words",
        "no-planarconfig",
    ],
)
def test_accepted(tmp_path, make, shape, dtype):
    path = tmp_path / "slide.tif"
    make(path)
    image = quorvane.Image(str(path))
    assert image.shape == shape and image.dtype == np.dtype(dtype) and image.scales == [1]


def test_ycbcr_has_four_channels_whatever_its_samples(tmp_path):
    path = write_pyramid(
        tmp_path / "ycbcr.tif", [pattern((64, 64, 3))], photometric="rgb", compression="jpeg"
    )
    with tifffile.TiffFile(path) as tif:
        assert tif.pages[0].photometric == 6
    assert quorvane.Image(str(path)).shape == (64, 64, 4)


def test_levels_are_the_tiled_directories(tmp_path):
    path = tmp_path / "mixed.tif"
    level = pattern((512, 256))
    with tifffile.TiffWriter(path) as tif:
        for tiled, rows in [(1, 512), (0, 64), (1, 128), (1, 32), (0, 16), (0, 8)]:
            tif.write(
                level[:: 512 // rows, :: 512 // rows],
                tile=(16, 16) if tiled else None,
                metadata=None,
                subfiletype=1 if rows < 512 else 0,
            )
    image = quorvane.Image(str(path))
    assert image.scales == [1, 4, 16]
    assert image[::4, ::4].shape == (128, 64, 1)
    assert image[::16, ::16].shape == (32, 16, 1)


def test_a_slide_with_thousands_of_directories(tmp_path):
    path = tmp_path / "many.tif"
    with tifffile.TiffWriter(path) as tif:
        for i in range(3000):
            tif.write(
                np.full((16, 16), i % 256, np.uint8),
                tile=(16, 16),
                metadata=None,
                subfiletype=1 if i else 0,
            )
    image = quorvane.Image(str(path))
    assert len(image.scales) == 3000
    assert image[:, :].max() == 0


def test_a_looping_directory_chain_is_cut(tmp_path, capfd):
    path = write_pyramid(tmp_path / "loop.tif", [pattern((64, 64)), pattern((32, 32))])
    with tifffile.TiffFile(path) as tif:
        first = tif.pages[0].offset
        second = tif.pages[1]
        count = len(second.tags)
        link = second.offset + 2 + 12 * count
    with open(path, "r+b") as f:  # the second directory points back at the first
        f.seek(link)
        f.write(first.to_bytes(4, "little"))
    image = quorvane.Image(str(path))
    assert image.scales == [1, 2]
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("tag", [256, 257, 322, 323])
def test_a_level_with_a_zero_size_is_no_level(tmp_path, tag):
    path = write_pyramid(
        tmp_path / "zero.tif", [pattern((64, 64)), pattern((32, 32))], tile=(16, 16)
    )
    with tifffile.TiffFile(path) as tif:
        where = tif.pages[1].tags[tag].valueoffset
    with open(path, "r+b") as f:
        f.seek(where)
        f.write(b"\x00\x00\x00\x00")
    assert quorvane.Image(str(path)).scales == [1]
    with tifffile.TiffFile(path) as tif:
        where = tif.pages[0].tags[tag].valueoffset
    with open(path, "r+b") as f:
        f.seek(where)
        f.write(b"\x00\x00\x00\x00")
    with pytest.raises(RuntimeError):
        quorvane.Image(str(path))
    assert fd_count(path) == 0


def test_real_slides_open(real):
    expected = {
        "small.svs": ((16, 16, 3), [1]),
        "boxes.tiff": ((250, 300, 3), [1, 2, 4, 8]),
        "unreadable.svs": ((16, 16, 3), [1]),
        "unopenable.tiff": ((1, 1, 3), [1]),
    }
    for name, (shape, scales) in expected.items():
        image = quorvane.Image(str(real(name)))
        assert (image.shape, image.scales, image.dtype) == (shape, scales, np.dtype("uint8"))


def test_real_slide_under_a_non_ascii_name(real, tmp_path):
    copy = tmp_path / "😐.svs"
    copy.write_bytes(real("small.svs").read_bytes())
    assert quorvane.Image(str(copy)).shape == (16, 16, 3)
    assert quorvane.Image(os.fsencode(copy)).shape == (16, 16, 3)
