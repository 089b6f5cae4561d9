"""The cases of the peers' own test suites that differ on quorvane, each with
its reason. A reason starts with its kind:

- "by design: " quorvane does otherwise, or lacks the feature, on purpose;
  the case runs and must fail.
- "gap, being fixed: " a known difference being fixed now; the case runs and
  must fail, so that its entry goes once the fix lands.
- "gap, open: " a fault these runs found that nobody is fixing yet; the case
  runs and must fail.
- "n/a: " the case cannot run here (its data is not in the source
  distribution) or runs only the peer's own code; it is skipped.

A case that fails and is not here fails the run, and so does a case here that
passes, or an entry that names no case. Keys are pytest's ids, relative to the
unpacked source distribution; `*` stands for any text, and the first key
that matches a case gives its reason.
"""

KINDS = ("by design", "gap, being fixed", "gap, open", "n/a")

IMAGE_SLIDE = "n/a: openslide-python's ImageSlide (PIL), no quorvane code runs"
CLOSED = "by design: a closed Image raises Image.ClosedError (openslide-python: ArgumentError)"
TIFF_ONLY = "by design: TIFF slides only, no fallback for other pictures"
SIXTEEN_BIT_JP2K = "gap, open: reads of 1-channel 16-bit JPEG 2000 tiles fail"
PADDING = "by design: read_region takes no padding argument and always pads (no warning)"
TIFFSLIDE_ALIASES = (
    "n/a: tiffslide's own aliases of openslide-python's names, no quorvane code runs"
)
FSSPEC = "by design: Image takes a path only, no file object or fsspec URL"

EXPECTED = {
    "openslide": {
        "tests/test_base.py::TestLibrary::test_open_slide": TIFF_ONLY
        + " (open_slide of a PNG gives an ImageSlide)",
        "tests/test_base.py::TestLibrary::test_lowlevel_available": "n/a: "
        "openslide-python's ctypes layer",
        "tests/test_deepzoom.py::TestImageDeepZoom::*": IMAGE_SLIDE,
        "tests/test_imageslide.py::*": IMAGE_SLIDE,
        "tests/test_openslide.py::TestCache::test_create_cache": "n/a: OpenSlide's own "
        "cache object, no quorvane code runs",
        "tests/test_openslide.py::TestSlideWithoutOpening::test_open": "by design: error types "
        "(RuntimeError for a file it cannot open, TypeError for a non-path; openslide-python: "
        "OpenSlideUnsupportedFormatError, ArgumentError)",
        "tests/test_openslide.py::TestSlideWithoutOpening::test_operations_on_closed_handle": CLOSED
        + "; properties and associated_images are new dicts, still readable after close()",
        "tests/test_openslide.py::TestSlideWithoutOpening::test_context_manager": CLOSED,
        "tests/test_openslide.py::TestSlide::test_repr": "by design: quorvane's repr",
        "tests/test_openslide.py::TestSlide::test_properties": "by design: properties is a "
        "plain dict (its repr is a dict's)",
        "tests/test_openslide.py::TestAperioSlide::test_associated_images": "by design: "
        "associated_images is a plain dict (its repr is a dict's)",
        "tests/test_openslide.py::TestSlide::test_read_region_bad_level": "by design: a level "
        "out of range raises IndexError (OpenSlide: a transparent picture)",
        "tests/test_openslide.py::TestSlide::test_read_region_bad_size": "by design: a negative "
        "size raises ValueError (OpenSlide: OpenSlideError)",
        "tests/test_openslide.py::TestSlide::test_set_cache": "by design: one process-wide tile "
        "cache (QUORVANE_CACHE_MB), no set_cache",
        "tests/test_openslide.py::TestDicomSlide::test_color_profile": TIFF_ONLY + " (DICOM)",
        "tests/test_openslide.py::TestUnreadableSlide::*": "by design: a damaged tile or "
        "associated image raises RuntimeError, and the Image stays usable (OpenSlide: "
        "OpenSlideError, and every later call fails)",
    },
    "tiffslide": {
        "tiffslide/tests/*[CMU-1-Small-Region.svs*": "n/a: CMU-1-Small-Region.svs is "
        "downloaded at test time, not in the source distribution",
        "tiffslide/tests/test_benchmark.py::*": "n/a: needs OpenSlide's test slides "
        "(OPENSLIDE_TESTDATA_DIR), downloaded separately",
        "tiffslide/tests/test_tiffslide.py::test_thread_safety*": "n/a: runs tiffslide "
        "itself in a new interpreter, which the stand-in does not reach",
        "tiffslide/tests/test_zarr.py::test_decode_only_once*": "n/a: counts the calls to "
        "tifffile's zarr store, which quorvane never makes",
        "tiffslide/tests/test_tiffslide.py::test_compat_alias_*": TIFFSLIDE_ALIASES,
        "tiffslide/tests/test_tiffslide.py::test_compat_unsupported_abstractslide": (
            TIFFSLIDE_ALIASES
        ),
        "tiffslide/tests/*[generated-pyramidal]": "by design: OME-TIFF is refused",
        "tiffslide/tests/test_kerchunk.py::*": "by design: no kerchunk references (they come "
        "from tiffslide's TiffFile)",
        "tiffslide/tests/test_zarr.py::test_get_chunk_sizes*": "by design: no zarr group",
        "tiffslide/tests/test_tiffslide.py::test_image_context_manager*": "by design: no "
        "ts_zarr_grp (tiffslide's zarr group)",
        "tiffslide/tests/test_tiffslide.py::test_image_properties*": "by design: no ts_tifffile "
        "(tiffslide's TiffFile)",
        "tiffslide/tests/test_tiffslide.py::test_image_get_thumbnail*": "by design: get_thumbnail "
        "takes no use_embedded argument",
        "tiffslide/tests/test_tiffslide.py::test_tiffslide_from_fsspec_*": FSSPEC,
        "tiffslide/tests/test_tiffslide.py::test_read_region_padding_*": PADDING,
        "tiffslide/tests/test_tiffslide.py::test_read_region_nopadding_oob*": PADDING,
        "tiffslide/tests/test_tiffslide.py::test_padding_no_padding*": PADDING,
        "tiffslide/tests/test_tiffslide.py::test_image_read_region[generated-pyramidal-1ch-16b-svs]": (
            "by design: a picture needs 8-bit samples (ValueError; use as_array=True)"
        ),
        "tiffslide/tests/test_tiffslide.py::test_image_associated_images[generated-pyramidal-1ch-16b-svs]": (
            "gap, open: associated images stored as JPEG 2000 strips do not decode"
        ),
        "tiffslide/tests/test_tiffslide.py::test_image_read_region_as_array[generated-pyramidal-1ch-16b-svs]": (
            SIXTEEN_BIT_JP2K
        ),
        "tiffslide/tests/test_tiffslide.py::test_padding_br_on_nonzero_level[generated-pyramidal-1ch-16b-svs]": (
            SIXTEEN_BIT_JP2K
        ),
        "tiffslide/tests/test_tiffslide.py::test_no_numpy_scalar_overflow[generated-pyramidal-1ch-16b-svs]": (
            SIXTEEN_BIT_JP2K
        ),
        "tiffslide/tests/test_tiffslide.py::test_read_region_intermediate_level_non_zero_loc*": (
            "by design: OME-TIFF is refused (the slide of this case is one)"
        ),
        "tiffslide/tests/test_tiffslide.py::test_image_open_incorrect_path": "by design: error "
        "types (RuntimeError for a path without .svs, .tif or .tiff; tiffslide: "
        "FileNotFoundError)",
        "tiffslide/tests/test_tiffslide.py::test_image_open_unsupported_image": "by design: "
        "error types (RuntimeError; tiffslide: TiffFileError)",
        "tiffslide/tests/test_tiffslide.py::test_tiffslide_reject_unsupported_file": "by design: "
        "a non-path raises TypeError (tiffslide: ValueError)",
        "tiffslide/tests/test_tiffslide.py::test_non_tiff_fallback": TIFF_ONLY
        + " (open_slide of a JPEG gives tiffslide's NotTiffSlide)",
    },
}

for _table in EXPECTED.values():
    for _key, _reason in _table.items():
        assert _reason.startswith(KINDS), f"{_key}: a reason starts with one of {KINDS}"
