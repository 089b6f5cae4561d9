"""The installed type stub matches the built module and types a user's code."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

ALLOWLIST = pathlib.Path(__file__).with_name("stubtest_allowlist.txt")


def mypy(tmp_path, *args):
    # From an empty folder, so that only the installed stub can be found.
    return subprocess.run(
        [sys.executable, "-m", *args], cwd=tmp_path, capture_output=True, text=True
    )


def test_stubtest_passes(tmp_path):
    run = mypy(tmp_path, "mypy.stubtest", "quorvane", "--allowlist", str(ALLOWLIST))
    assert run.returncode == 0, run.stdout + run.stderr


def test_user_code_is_typed(tmp_path):
    (tmp_path / "use.py").write_text(
        textwrap.dedent("""\
        import quorvane

        image = quorvane.Image("slide.svs")
        reveal_type(image.shape)
        reveal_type(image.scales)
        reveal_type(image.dtype)
        reveal_type(image[0:256, 0:256])
        reveal_type(quorvane.Bitstream.JPEG2000.value)
        quorvane.Image(b"slide.svs")
        image[0:256]
        quorvane.Image(3)
        image.shape = (1, 1, 1)
        """)
    )
    run = mypy(tmp_path, "mypy", "--strict", "--no-incremental", "use.py")
    lines = run.stdout.splitlines()
    # Older mypy releases spell builtins out; the shape parameter of ndarray
    # depends on the NumPy release.
    notes = [
        line.split("Revealed type is ")[1].strip('"').replace("builtins.", "")
        for line in lines
        if "Revealed" in line
    ]
    assert notes[:3] == ["tuple[int, int, int]", "list[int]", "numpy.dtype[Any]"], run.stdout
    assert notes[3].startswith("numpy.ndarray[") and notes[3].endswith("numpy.dtype[Any]]")
    assert notes[4:] == ["int"], run.stdout
    errors = [int(line.split(":")[1]) for line in lines if ": error:" in line]
    assert errors == [10, 11, 12], run.stdout


def test_metadata_is_typed(tmp_path):
    (tmp_path / "use.py").write_text(
        textwrap.dedent("""\
        import quorvane

        image = quorvane.Image("slide.svs")
        reveal_type(image.level_shapes)
        reveal_type(image.properties)
        reveal_type(image.associated)
        reveal_type(repr(image))
        image.properties = {}
        """)
    )
    run = mypy(tmp_path, "mypy", "--strict", "--no-incremental", "use.py")
    lines = run.stdout.splitlines()
    notes = [
        line.split("Revealed type is ")[1].strip('"').replace("builtins.", "")
        for line in lines
        if "Revealed" in line
    ]
    assert notes[:2] == ["list[tuple[int, int]]", "dict[str, str]"], run.stdout
    assert notes[2].startswith("dict[str, numpy.ndarray[") and "8Bit" in notes[2], run.stdout
    assert notes[3] == "str", run.stdout
    errors = [int(line.split(":")[1]) for line in lines if ": error:" in line]
    assert errors == [8], run.stdout


def test_numpy_integers_are_taken_wherever_integers_are(tmp_path):
    # Each call runs against the module too (tests/test_read.py and others);
    # here the stub must let them through mypy --strict.
    (tmp_path / "use.py").write_text(
        textwrap.dedent("""\
        import numpy as np
        import quorvane

        image = quorvane.Image("slide.svs")
        n, k = np.int64(4), np.uint8(1)
        image[0:n:n, np.int32(0) : 8 : n]
        image.read_patches(np.zeros((2, 2), np.int64), (n, k), step=n)
        image.read_patches([(0, 0)], (8, 8), n)
        image.levels[k].read_patches([(0, 0)], (n, np.int32(8)))
        quorvane.Image.Level(image, k)
        image.read_region((n, n), k, (n, np.int16(8)))
        image.read_region((n, n), k, (n, n), as_array=True)
        image.get_thumbnail((n, np.float32(100.0)))
        image.get_best_level_for_downsample(np.float64(3.5))
        image.get_best_level_for_downsample(n)
        image.read_patches([(0, 0)], (8, 8), step=1.5)
        image.read_region((n, n), 2.0, (n, n))
        """)
    )
    run = mypy(tmp_path, "mypy", "--strict", "--no-incremental", "use.py")
    errors = [int(line.split(":")[1]) for line in run.stdout.splitlines() if ": error:" in line]
    # floats stay refused where the module refuses them
    assert errors == [16, 17], run.stdout
