"""quorvane.Image under openslide-python's names, for openslide-python's own
tests: OpenSlide and open_slide are quorvane.Image renamed, with paths passed
through os.fspath (quorvane takes str and bytes only). Every other name
(errors, OpenSlideCache, ImageSlide, lowlevel, deepzoom, the property names)
is openslide-python's own, so that its test modules import."""

import os

import openslide as _peer
import quorvane

__path__ = _peer.__path__  # openslide.deepzoom is the peer's module


def __getattr__(name):
    return getattr(_peer, name)


class OpenSlide(quorvane.Image):
    def __init__(self, filename):
        super().__init__(os.fspath(filename))

    @staticmethod
    def detect_format(filename):
        return quorvane.Image.detect_format(os.fspath(filename))


open_slide = OpenSlide
