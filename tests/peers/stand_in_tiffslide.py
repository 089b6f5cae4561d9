"""quorvane.Image under tiffslide's names, for tiffslide's own tests:
TiffSlide and open_slide are quorvane.Image renamed, with paths passed
through os.fspath (quorvane takes str and bytes only). Every other name
(TiffFileError, the property names, its submodules) is tiffslide's own, so
that its test modules import."""

import os

import quorvane
import tiffslide as _peer

__path__ = _peer.__path__  # tiffslide._zarr and tiffslide._kerchunk are the peer's


def __getattr__(name):
    return getattr(_peer, name)


class TiffSlide(quorvane.Image):
    def __init__(self, filename):
        super().__init__(os.fspath(filename))

    @staticmethod
    def detect_format(filename):
        return quorvane.Image.detect_format(os.fspath(filename))


open_slide = TiffSlide
