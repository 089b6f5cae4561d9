"""What Python sees of the module: attributes, enumerations, the Image type."""

import importlib.metadata
import pathlib
import subprocess
import sys

import numpy as np
import pytest
import quorvane
from conftest import fd_count, pattern, write_pyramid


@pytest.fixture
def slide(tmp_path):
    return write_pyramid(tmp_path / "slide.tif", [pattern((128, 96, 3)), pattern((64, 48, 3))])


def test_attributes():
    assert quorvane.__version__ == importlib.metadata.version("quorvane")
    assert quorvane.__all__ == ("Bitstream", "Interpolation", "Image")
    names = {}
    exec("from quorvane import *", names)
    assert sorted(k for k in names if not k.startswith("__")) == sorted(quorvane.__all__)
    assert not [n for n in vars(quorvane) if not n.startswith("__") and n not in quorvane.__all__]


@pytest.mark.parametrize(
    "enum, members",
    [
        (quorvane.Bitstream, {"RAW": 0, "LZW": 1, "JPEG": 2, "JPEG2000": 3}),
        (quorvane.Interpolation, {"Nearest": 0, "Linear": 1}),
    ],
)
def test_enumerations(enum, members):
    assert list(enum.__members__) == list(members)
    for name, value in members.items():
        member = getattr(enum, name)
        assert int(member) == value and hash(member) == value
        assert enum(value) == member
        assert repr(member).startswith(f"<{enum.__name__}.{name}") or repr(member) == (
            f"{enum.__name__}.{name}"
        )
        with pytest.raises(AttributeError):
            getattr(quorvane, name)
    import pickle

    assert pickle.loads(pickle.dumps(getattr(enum, next(iter(members))))) == enum(0)


def test_path_may_be_str_bytes_or_keyword(slide):
    for argument in (str(slide), bytes(slide), {"path": str(slide)}):
        image = (
            quorvane.Image(**argument) if isinstance(argument, dict) else quorvane.Image(argument)
        )
        assert image.shape == (128, 96, 3)


@pytest.mark.parametrize(
    "arguments", [(), (None,), (3,), ("\ud800.tif",), (bytearray(b"a.tif"),), ("a.tif", "b.tif")]
)
def test_other_arguments_fail_matching(arguments):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        quorvane.Image(*arguments)


def test_path_objects_are_refused(slide):
    with pytest.raises(TypeError):
        quorvane.Image(pathlib.Path(slide))
    assert fd_count(slide) == 0


def test_non_ascii_path(tmp_path, slide):
    moved = tmp_path / "😐 slide.svs"
    slide.rename(moved)
    assert quorvane.Image(str(moved)).scales == [1, 2]
    assert quorvane.Image(bytes(moved)).scales == [1, 2]


def test_properties(slide):
    image = quorvane.Image(str(slide))
    assert image.dtype == np.dtype("uint8") and isinstance(image.dtype, np.dtype)
    assert image.shape == (128, 96, 3)
    assert image.scales == [1, 2]
    assert image.scales is not image.scales
    for name, doc in [("dtype", "Data type"), ("shape", "Shape"), ("scales", "Scales")]:
        prop = vars(quorvane.Image)[name]
        assert isinstance(prop, property) and prop.__doc__.startswith(doc + " ")
        assert prop.fset is None and prop.fdel is None
        with pytest.raises(AttributeError):
            setattr(image, name, None)
        with pytest.raises(AttributeError):
            delattr(image, name)


def test_instances_have_no_dict_but_subclasses_work(slide):
    image = quorvane.Image(str(slide))
    with pytest.raises(AttributeError):
        image.extra = 1

    class Slide(quorvane.Image):
        pass

    assert Slide(str(slide)).shape == (128, 96, 3)


def test_second_init_does_nothing(tmp_path, slide):
    other = write_pyramid(tmp_path / "other.tif", [pattern((32, 32, 1))])
    image = quorvane.Image(str(slide))
    assert image.__init__(str(other)) is None
    assert image.shape == (128, 96, 3)
    assert fd_count(other) == 0


def test_uninitialised_instance_raises_empty_runtime_error():
    image = quorvane.Image.__new__(quorvane.Image)
    for use in (
        lambda: image.dtype,
        lambda: image.shape,
        lambda: image.scales,
        lambda: image[0:1, 0:1],
    ):
        with pytest.raises(RuntimeError) as raised:
            use()
        assert str(raised.value) == ""


def test_dropping_the_image_closes_its_file(slide):
    image = quorvane.Image(str(slide))
    image[0:128, 0:96]
    assert fd_count(slide) >= 1
    del image
    assert fd_count(slide) == 0


def test_failed_construction_leaves_no_handle(tmp_path):
    path = tmp_path / "strips.tif"
    import tifffile

    tifffile.imwrite(path, pattern((32, 32)))
    with pytest.raises(RuntimeError, match="Tiff is not tiled"):
        quorvane.Image(str(path))
    assert fd_count(path) == 0


BLOCK_NUMPY = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "numpy" or name.startswith("numpy."):
            raise ImportError("numpy is blocked")
sys.meta_path.insert(0, Block())
import quorvane
image = quorvane.Image(sys.argv[1])
print(image.shape, image.scales)
for use in (lambda: image.dtype, lambda: image[0:1, 0:1]):
    try:
        use()
    except ImportError as e:
        print("ImportError", e)
"""


def test_numpy_is_imported_only_when_needed(slide):
    run = subprocess.run(
        [sys.executable, "-c", BLOCK_NUMPY, str(slide)], capture_output=True, text=True, check=True
    )
    lines = run.stdout.splitlines()
    assert lines[0] == "(128, 96, 3) [1, 2]"
    assert lines[1:] == ["ImportError numpy is blocked"] * 2


# What help(), Jupyter's `?` and IDEs show. Callers may show the first words
# of the three descriptive properties, so those stay.
DOCUMENTED = {
    "Image": "A pyramidal tiled TIFF slide",
    "Image.__init__": "",
    "Image.__getitem__": "",
    "Image.dtype": "Data type",
    "Image.shape": "Shape",
    "Image.scales": "Scales",
    "Image.level_shapes": "",
    "Image.properties": "",
    "Image.associated": "",
    "Image.levels": "",
    "Image.read_patches": "",
    "Image.close": "",
    "Image.closed": "",
    "Image.read_region": "",
    "Image.get_thumbnail": "",
    "Image.Level": "",
    "Image.Level.read_patches": "",
    "Image.ClosedError": "",
    "Image.deepzoom": "",
    "Image.DeepZoom": "",
    "Image.DeepZoom.get_tile": "",
    "Image.DeepZoom.get_tile_bytes": "",
}


def own_doc(member):
    """The text of a docstring without pybind11's signature line in front."""
    doc = member.__doc__ or ""
    name = getattr(member, "__name__", "")
    if name and doc.startswith(name + "("):
        doc = doc.partition("\n\n")[2]
    return doc.strip()


@pytest.mark.parametrize("name, start", DOCUMENTED.items())
def test_docstrings_explain(name, start):
    member = quorvane
    for part in name.split("."):
        member = getattr(member, part)
    doc = own_doc(member)
    assert doc.startswith(start), doc
    # a sentence, not a label
    assert len(doc.split()) >= 8, doc


def test_class_docstring_shows_the_step_rule_and_an_example():
    doc = quorvane.Image.__doc__
    assert "image[y0:y1:step, x0:x1:step]" in doc and "scale is at least the step" in doc
    assert '>>> image = quorvane.Image("slide.svs")' in doc
    assert "(1000, 750, 3)" in doc  # rows 0..4000 and columns 0..3000 at scale 4
    assert quorvane.__doc__.startswith("Random access")
