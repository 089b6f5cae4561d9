"""Slide metadata: properties, level_shapes, associated images and the repr,
on real Aperio files and on files written here, checked against tifffile's
own decode and what OpenSlide and tiffslide report on the same file."""

import concurrent.futures
import math
import os
import shutil

import numpy as np
import pytest
import quorvane
import tifffile
from conftest import patch_tag, pattern, write_pyramid

APERIO = "Aperio Image Library v10.0.50\r\n"
HEADER = APERIO + "2048x1536 [0,0 2048x1536] (64x64) JPEG/RGB Q=90"


def write_aperio(
    path,
    fields="|AppMag = 40|MPP = 0.2520|ScanScope ID = SS1234|Filename = x",
    label_compression="lzw",
    macro_compression="jpeg",
):
    """An Aperio-like slide: tiled level 0, stripped thumbnail, tiled level 1,
    stripped label and macro. Returns the pixels of each directory."""
    level0 = pattern((256, 320, 3), seed=1)
    pictures = {
        "thumbnail": pattern((64, 80, 3), seed=2),
        "label": pattern((40, 48, 3), seed=3),
        "macro": pattern((48, 120, 3), seed=4),
    }
    # JPEG compresses the smooth parts of real macros; noise is fine for a test.
    with tifffile.TiffWriter(path) as tif:
        options = dict(photometric="rgb", metadata=None)
        tif.write(
            level0,
            tile=(64, 64),
            compression="jpeg",
            description=HEADER + fields,
            compressionargs={"level": 90, "outcolorspace": "rgb"},
            subsampling=(1, 1),
            **options,
        )
        tif.write(
            pictures["thumbnail"],
            description=APERIO + "2048x1536 -> 80x64 - ",
            subfiletype=1,
            **options,
        )
        tif.write(
            level0[::4, ::4],
            tile=(64, 64),
            compression="jpeg",
            compressionargs={"level": 90, "outcolorspace": "rgb"},
            subsampling=(1, 1),
            description=APERIO + "512x384 (64x64) JPEG/RGB Q=90",
            subfiletype=1,
            **options,
        )
        tif.write(
            pictures["label"],
            compression=label_compression,
            description=APERIO + "label 48x40",
            subfiletype=1,
            **options,
        )
        tif.write(
            pictures["macro"],
            compression=macro_compression,
            compressionargs={"level": 95, "outcolorspace": "rgb"}
            if macro_compression == "jpeg"
            else None,
            subsampling=(1, 1) if macro_compression == "jpeg" else None,
            description=APERIO + "macro 120x48",
            subfiletype=9,
            **options,
        )
    return path


@pytest.fixture
def aperio(tmp_path):
    return write_aperio(tmp_path / "slide.svs")


def expected_associated(path):
    """tifffile's decode of the associated directories, by their position."""
    with tifffile.TiffFile(path) as tif:
        return {
            "thumbnail": tif.pages[1].asarray(),
            "label": tif.pages[3].asarray(),
            "macro": tif.pages[4].asarray(),
        }


# --- properties ---------------------------------------------------------------


def test_properties_of_a_real_aperio_slide(real):
    path = str(real("small.svs"))
    properties = quorvane.Image(path).properties
    description = properties["tiff.ImageDescription"]
    assert description.startswith("Aperio Image Library")
    assert properties["aperio.AppMag"] == "20"
    assert properties["aperio.MPP"] == "0.4990"
    assert properties["aperio.ScanScope ID"] == "CPAPERIOCS"
    # The description names OriginalWidth twice; the last one counts.
    assert properties["aperio.OriginalWidth"] == "46000"
    assert properties["quorvane.mpp-x"] == properties["quorvane.mpp-y"] == "0.499"
    assert properties["quorvane.objective-power"] == "20"
    with tifffile.TiffFile(path) as tif:
        assert description == tif.pages[0].description


def peer_metadata(path):
    """(mpp-x, mpp-y, objective power) as OpenSlide and tiffslide report them."""
    reports = []
    openslide = pytest.importorskip("openslide")
    with openslide.OpenSlide(str(path)) as slide:
        reports.append(
            tuple(
                slide.properties.get(f"openslide.{key}")
                for key in ("mpp-x", "mpp-y", "objective-power")
            )
        )
    tiffslide = pytest.importorskip("tiffslide")
    with tiffslide.TiffSlide(str(path)) as slide:
        reports.append(
            tuple(
                slide.properties.get(f"tiffslide.{key}")
                for key in ("mpp-x", "mpp-y", "objective-power")
            )
        )
    return [tuple(None if v is None else float(v) for v in report) for report in reports]


def ours(path):
    properties = quorvane.Image(str(path)).properties
    return tuple(
        float(properties[key]) if key in properties else None
        for key in ("quorvane.mpp-x", "quorvane.mpp-y", "quorvane.objective-power")
    )


def close(a, b):
    return all(
        (x is None and y is None)
        or (x is not None and y is not None and math.isclose(x, y, rel_tol=1e-6))
        for x, y in zip(a, b)
    )


def test_mpp_and_objective_power_agree_with_the_peers(real, tmp_path):
    slides = [real("small.svs"), write_aperio(tmp_path / "aperio.svs")]
    for path in slides:
        for report in peer_metadata(path):
            assert close(ours(path), report), (path, ours(path), report)
    assert ours(slides[1]) == (0.252, 0.252, 40.0)


@pytest.mark.parametrize(
    "resolution, unit, mpp",
    [
        ((40000, 40000), "CENTIMETER", (0.25, 0.25)),
        ((101600, 50800), "INCH", (0.25, 0.5)),
        ((40000, 20000), "NONE", None),  # no unit of length: nothing to derive
        ((40000, 40000), "absent", None),  # the TIFF default of inches is not assumed
    ],
)
def test_mpp_from_the_resolution_tags(tmp_path, resolution, unit, mpp):
    path = write_pyramid(
        tmp_path / "res.tif",
        [pattern((128, 128, 3)), pattern((64, 64, 3))],
        photometric="rgb",
        resolution=resolution,
        resolutionunit="INCH" if unit == "absent" else unit,
    )
    if unit == "absent":
        patch_tag(path, 296, None)
    properties = quorvane.Image(str(path)).properties
    # Without the tag, the TIFF default, as OpenSlide names it.
    assert properties["tiff.ResolutionUnit"] == ("inch" if unit == "absent" else unit.lower())
    assert float(properties["tiff.XResolution"]) == resolution[0]
    assert float(properties["tiff.YResolution"]) == resolution[1]
    assert "quorvane.objective-power" not in properties
    if mpp is None:
        assert "quorvane.mpp-x" not in properties and "quorvane.mpp-y" not in properties
    else:
        assert (float(properties["quorvane.mpp-x"]), float(properties["quorvane.mpp-y"])) == mpp
        for report in peer_metadata(path):
            assert close(ours(path), report), report


def with_unit(value):
    def edit(path):
        patch_tag(path, 296, value)

    return edit


@pytest.mark.parametrize(
    "resolution, options, edit",
    [
        ((28.34, 28.34), {"resolutionunit": "CENTIMETER"}, None),
        # a writer's float32, stored as the rational nearest to it
        ((float(np.float32(28.34)),) * 2, {"resolutionunit": "CENTIMETER"}, None),
        ((float(np.float32(28.34)),) * 2, {"resolutionunit": "CENTIMETER", "bigtiff": True}, None),
        ((1 / 3, 0.1), {"resolutionunit": "INCH"}, None),
        ((40000, 40000), {"resolutionunit": "INCH"}, with_unit(None)),  # the default applies
        ((72, 300), {"resolutionunit": "INCH"}, with_unit(7)),  # no unit TIFF knows
        (
            (1, 1),
            {
                "resolutionunit": "NONE",
                "extratags": [
                    (269, "s", 0, "a document", True),
                    (315, "s", 0, "an artist", True),
                    (316, "s", 0, "a host", True),
                    (33432, "s", 0, "(c) someone", True),
                ],
            },
            None,
        ),
    ],
    ids=["rational", "float32", "float32-bigtiff", "thirds", "no-unit", "unit-7", "texts"],
)
def test_tiff_properties_are_openslides(tmp_path, resolution, options, edit):
    openslide = pytest.importorskip("openslide")
    path = tmp_path / "tags.tif"
    tifffile.imwrite(
        path,
        pattern((64, 64, 3)),
        tile=(64, 64),
        photometric="rgb",
        metadata=None,
        resolution=resolution,
        **options,
    )
    if edit:
        edit(path)
    mine = {k: v for k, v in quorvane.Image(str(path)).properties.items() if k.startswith("tiff.")}
    with openslide.OpenSlide(str(path)) as slide:
        assert mine == {k: v for k, v in slide.properties.items() if k.startswith("tiff.")}


def own(properties):
    """The properties without OpenSlide's keys (tests/test_openslide.py checks those)."""
    return {k: v for k, v in properties.items() if not k.startswith("openslide.")}


def test_text_tags(tmp_path):
    path = write_pyramid(
        tmp_path / "tags.tif",
        [pattern((64, 64, 3))],
        photometric="rgb",
        description="no fields here = 3 | a = b",
        software="scanner 1.2",
        datetime="2026:01:02 03:04:05",
        resolution=(1, 1),
        resolutionunit="NONE",
        extratags=[(271, "s", 0, "Maker Inc.", True), (272, "s", 0, "Model 9", True)],
    )
    assert own(quorvane.Image(str(path)).properties) == {
        # Not an Aperio description: no fields are taken from it.
        "tiff.ImageDescription": "no fields here = 3 | a = b",
        "tiff.Software": "scanner 1.2",
        "tiff.DateTime": "2026:01:02 03:04:05",
        "tiff.Make": "Maker Inc.",
        "tiff.Model": "Model 9",
        "tiff.XResolution": "1",
        "tiff.YResolution": "1",
        "tiff.ResolutionUnit": "none",
    }


@pytest.mark.parametrize(
    "fields, expected",
    [
        # header only: no fields, nothing derived
        ("", {}),
        (
            "|AppMag = 40|MPP = 0.25",
            {
                "aperio.AppMag": "40",
                "aperio.MPP": "0.25",
                "quorvane.mpp-x": "0.25",
                "quorvane.mpp-y": "0.25",
                "quorvane.objective-power": "40",
            },
        ),
        # spaces around keys and values, a field without '=', an empty key, a
        # repeated key (the last counts), '=' inside a value
        (
            "| Key One =  a b |no equals||= orphan|AppMag=10|AppMag = 20.5|Expr = x=y",
            {
                "aperio.Key One": "a b",
                "aperio.AppMag": "20.5",
                "aperio.Expr": "x=y",
                "quorvane.objective-power": "20.5",
            },
        ),
        # values that are no positive numbers derive nothing
        ("|AppMag = forty|MPP = -0.5", {"aperio.AppMag": "forty", "aperio.MPP": "-0.5"}),
        ("|AppMag = 0|MPP = 0.25x", {"aperio.AppMag": "0", "aperio.MPP": "0.25x"}),
    ],
)
def test_aperio_fields(tmp_path, fields, expected):
    path = write_aperio(tmp_path / "fields.svs", fields=fields)
    properties = own(quorvane.Image(str(path)).properties)
    assert properties.pop("tiff.ImageDescription") == HEADER + fields
    assert properties.pop("tiff.Software") == "tifffile.py"
    for key in ("tiff.XResolution", "tiff.YResolution", "tiff.ResolutionUnit"):
        properties.pop(key)
    assert properties == expected


def test_properties_are_a_new_dict_each_time(aperio):
    image = quorvane.Image(str(aperio))
    first = image.properties
    first["aperio.AppMag"] = "changed"
    assert image.properties["aperio.AppMag"] == "40"
    assert image.properties is not image.properties


def test_a_description_that_is_not_utf8(tmp_path):
    path = write_pyramid(
        tmp_path / "latin.tif", [pattern((64, 64, 3))], photometric="rgb", description="caf?"
    )
    data = path.read_bytes()
    path.write_bytes(data.replace(b"caf?", b"caf\xe9"))
    assert quorvane.Image(str(path)).properties["tiff.ImageDescription"] == "caf\ufffd"


# --- level_shapes -------------------------------------------------------------


def test_level_shapes(tmp_path, real):
    # 1000 -> 400 rows is a scale of 2.5, shown rounded; a stripped directory
    # in between is no level.
    path = tmp_path / "odd.tif"
    with tifffile.TiffWriter(path) as tif:
        tif.write(pattern((1000, 900, 3)), tile=(128, 128), photometric="rgb", metadata=None)
        tif.write(pattern((50, 45, 3)), photometric="rgb", metadata=None, subfiletype=1)
        tif.write(
            pattern((400, 360, 3)), tile=(128, 128), photometric="rgb", metadata=None, subfiletype=1
        )
        tif.write(
            pattern((100, 90, 3)), tile=(64, 64), photometric="rgb", metadata=None, subfiletype=1
        )
    image = quorvane.Image(str(path))
    assert image.scales == [1, 3, 10]
    assert image.level_shapes == [(1000, 900), (400, 360), (100, 90)]
    assert quorvane.Image(str(real("boxes.tiff"))).level_shapes == [
        (250, 300),
        (125, 150),
        (62, 75),
        (31, 37),
    ]
    with tifffile.TiffFile(real("boxes.tiff")) as tif:
        assert [page.shape[:2] for page in tif.pages] == [
            (250, 300),
            (125, 150),
            (62, 75),
            (31, 37),
        ]


# --- associated images --------------------------------------------------------


def test_associated_images_of_a_real_aperio_slide(real):
    path = real("small.svs")
    associated = quorvane.Image(str(path)).associated
    assert list(associated) == ["thumbnail"]
    thumbnail = associated["thumbnail"]
    assert thumbnail.shape == (16, 16, 3) and thumbnail.dtype == np.uint8
    with tifffile.TiffFile(path) as tif:
        np.testing.assert_array_equal(thumbnail, tif.pages[1].asarray())


@pytest.mark.parametrize("label, macro", [("lzw", "jpeg"), ("none", "deflate"), ("jpeg", "lzw")])
def test_associated_images(tmp_path, label, macro):
    path = write_aperio(tmp_path / "slide.svs", label_compression=label, macro_compression=macro)
    associated = quorvane.Image(str(path)).associated
    expected = expected_associated(path)
    assert list(associated) == ["thumbnail", "label", "macro"]
    for name, pixels in associated.items():
        assert pixels.dtype == np.uint8 and pixels.flags.writeable
        assert pixels.flags.c_contiguous
        np.testing.assert_array_equal(pixels, expected[name], err_msg=name)
    openslide = pytest.importorskip("openslide")
    with openslide.OpenSlide(str(path)) as slide:
        assert sorted(slide.associated_images) == sorted(associated)
        for name, picture in slide.associated_images.items():
            np.testing.assert_array_equal(
                np.asarray(picture.convert("RGB")), associated[name], err_msg=name
            )


def test_associated_images_are_decoded_on_each_access(aperio):
    image = quorvane.Image(str(aperio))
    first = image.associated
    first["label"][:] = 0
    assert image.associated["label"].any()


def test_no_associated_images_outside_aperio_files(real, tmp_path):
    # A stripped directory of a generic pyramid, even one described as a
    # label, is not taken for one.
    path = tmp_path / "generic.tif"
    with tifffile.TiffWriter(path) as tif:
        tif.write(pattern((128, 128, 3)), tile=(64, 64), photometric="rgb", metadata=None)
        tif.write(
            pattern((32, 32, 3)),
            photometric="rgb",
            description="label 32x32",
            metadata=None,
            subfiletype=1,
        )
    assert quorvane.Image(str(path)).associated == {}
    assert quorvane.Image(str(real("boxes.tiff"))).associated == {}


def strip_of(path, page):
    with tifffile.TiffFile(path) as tif:
        return tif.pages[page].dataoffsets[0], tif.pages[page].databytecounts[0]


def damage_jpeg_header(path, page):
    offset, _ = strip_of(path, page)
    with open(path, "r+b") as f:
        f.seek(offset + 2)  # after SOI: a marker segment of length 1
        f.write(b"\xff\xc4\x00\x01")


def damage_byte_count(path, page):
    with tifffile.TiffFile(path) as tif:
        tag = tif.pages[page].tags["StripByteCounts"]
        where, kind = tag.valueoffset, tag.dtype
    with open(path, "r+b") as f:
        f.seek(where)
        f.write((60000).to_bytes({3: 2, 4: 4, 16: 8}[int(kind)], "little"))


def damage_compression(path, page):
    with tifffile.TiffFile(path) as tif:
        where = tif.pages[page].tags["Compression"].valueoffset
    with open(path, "r+b") as f:
        f.seek(where)
        f.write((52479).to_bytes(2, "little"))


@pytest.mark.parametrize(
    "damage, page, name",
    [
        (damage_jpeg_header, 4, "macro"),
        (damage_byte_count, 3, "label"),
        (damage_compression, 1, "thumbnail"),
    ],
)
def test_a_damaged_associated_image(tmp_path, damage, page, name):
    path = write_aperio(tmp_path / "damaged.svs")
    damage(path, page)
    image = quorvane.Image(str(path))
    with pytest.raises(RuntimeError, match=f"^Failed to read associated image '{name}': .+"):
        image.associated
    # The pyramid and the metadata are unaffected.
    with tifffile.TiffFile(path) as tif:
        np.testing.assert_array_equal(image[::4, ::4], tif.pages[2].asarray())
        np.testing.assert_array_equal(image[0:256, 0:320], tif.pages[0].asarray())
    assert image.properties["aperio.AppMag"] == "40"


def test_metadata_while_other_threads_read(aperio):
    image = quorvane.Image(str(aperio))
    expected = expected_associated(aperio)
    level = tifffile.imread(aperio, key=0)

    def work(i):
        if i % 3 == 0:
            return np.array_equal(image.associated["macro"], expected["macro"])
        if i % 3 == 1:
            return image.properties["quorvane.mpp-x"] == "0.252"
        return np.array_equal(image[64:192, 64:192], level[64:192, 64:192])

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert all(pool.map(work, range(60)))


# --- repr ---------------------------------------------------------------------


class Subclass(quorvane.Image):
    pass


def test_repr(tmp_path, real):
    path = str(real("boxes.tiff"))
    assert repr(quorvane.Image(path)) == (
        f"<quorvane.Image {path!r} shape=(250, 300, 3) dtype=uint8 scales=[1, 2, 4, 8]>"
    )
    assert repr(quorvane.Image(os.fsencode(path))) == repr(quorvane.Image(path))
    assert repr(Subclass(path)).startswith(f"<{__name__}.Subclass {path!r} shape=")
    assert repr(quorvane.Image.__new__(quorvane.Image)) == "<quorvane.Image (not initialised)>"

    odd = os.path.join(os.fsencode(tmp_path), b"caf\xe9 'x'.tif")
    shutil.copy(os.fsencode(path), odd)
    assert repr(quorvane.Image(odd)).startswith(f"<quorvane.Image {os.fsdecode(odd)!r} ")

    floats = write_pyramid(
        tmp_path / "f.tif", [pattern((100, 60), np.float32), pattern((50, 30), np.float32)]
    )
    assert repr(quorvane.Image(str(floats))).endswith(
        "shape=(100, 60, 1) dtype=float32 scales=[1, 2]>"
    )
