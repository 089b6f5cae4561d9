"""quorvane-view: a slide viewer in the browser, served from this machine.

`quorvane-view SLIDE_OR_FOLDER` serves a pan/zoom page for one slide or the
slides of a folder; `make_server` builds the same server for a program."""

from .server import Catalogue, main, make_server

__all__ = ["Catalogue", "make_server", "main"]
