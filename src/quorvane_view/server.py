"""The viewer's HTTP server: the page, the slide list, each slide's facts and
its Deep Zoom tiles, from the standard library's threading HTTP server.

What it serves and how it guards that:
- only the slides it was given: one file or URL (http://, https://, s3://),
  or the slide files under one folder, named by their path relative to it; a name that leaves the folder
  (`..`, an absolute path, a symlink whose target is outside) is not found;
- tile addresses are ASCII digits checked against the level's grid;
- no traceback reaches a client: failures answer with one line;
- at most `workers` tiles are made at once (the rest wait their turn);
- every tile address carries the slide's version (from the file's
  identity; for a URL, from the object's ETag, else its Last-Modified, and
  size, as the image pinned them), so tiles are cached as immutable and a
  changed file gets new addresses.
"""

from __future__ import annotations

import argparse
import base64
import concurrent.futures
import hashlib
import io
import json
import os
import re
import socket
import sys
import threading
import time
import traceback
from collections import OrderedDict
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote, unquote, urlsplit

import quorvane

SLIDE_EXTENSIONS = (".svs", ".tif", ".tiff")
TILE_SIZE = 254
OVERLAP = 1
JPEG_QUALITY = 75
FORMATS = {"jpeg": "image/jpeg", "png": "image/png"}
STATIC = {
    "index.html": "text/html; charset=utf-8",
    "viewer.js": "text/javascript; charset=utf-8",
    "decoder.js": "text/javascript; charset=utf-8",
    "viewer.css": "text/css; charset=utf-8",
}
IMMUTABLE = "public, max-age=31536000, immutable"
REVALIDATE = "no-cache"
# The folder walk stops this deep, and names deeper than it are not served.
MAX_DEPTH = 6
# The slide list is walked again when one of its folders changed, or at the
# latest after this many seconds.
LIST_AGE = 30.0
# A folder changed this recently (nanoseconds) is walked again at every request.
SETTLED_NS = 2_000_000_000
# Slides kept open at once (each holds its handles and levels).
OPEN_SLIDES = 16
# Tiles in one batch answer at most.
MAX_BATCH = 16
# Tiles in one streamed answer at most (a 4K screen's view needs some 200).
MAX_STREAM = 512
# A tile waits this long for a worker before the server answers 503.
WORK_WAIT = 60.0
LOOPBACK = ("127.0.0.1", "localhost", "::1")
# ASCII digits only: int() alone also takes " 1", "+1", "1_0" and other scripts' digits.
NUMBER = re.compile(r"[0-9]{1,9}\Z")
TILE_NAME = re.compile(r"([0-9]{1,9})_([0-9]{1,9})\.([a-z]{1,5})\Z")
POLICY = (
    "default-src 'none'; script-src 'self'{script}; style-src 'self'{style}; "
    "img-src 'self' blob: data:; connect-src 'self'; worker-src 'self'"
)
SECURITY_HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": POLICY.format(script="", style=""),
}


class HttpError(Exception):
    """An answer other than 200, with its one-line reason for the client."""

    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


def not_found(what="not found"):
    return HttpError(404, what)


class Response:
    """An answer: `body` is bytes, or an iterable of bytes sent chunked as
    they come."""

    def __init__(self, body=b"", content_type="text/plain; charset=utf-8", status=200, **headers):
        self.status = status
        self.body = body
        self.headers = {"Content-Type": content_type, **headers}


def json_response(value, **headers):
    body = json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
    return Response(body, "application/json; charset=utf-8", **headers)


# --- Deep Zoom tiles ------------------------------------------------------------


def deep_zoom(image):
    """The Deep Zoom tiles of `image`, read, resized and encoded without the
    interpreter lock."""
    return image.deepzoom(tile_size=TILE_SIZE, overlap=OVERLAP, limit_bounds=False)


# --- the slides -----------------------------------------------------------------


def file_identity(path):
    status = os.stat(path)
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)


def is_url(text):
    """The module's rule: a URL begins with http://, https:// or s3:// (any case)."""
    return text.lower().startswith(("http://", "https://", "s3://"))


def url_name(url):
    """A URL's slide name: the last segment of its path, without query or fragment."""
    name = unquote(urlsplit(url).path.rstrip("/").rpartition("/")[2])
    return name if name and "/" not in name and "\x00" not in name else "slide"


def remote_identity(image):
    """The version an open remote image pinned: (size, a hash of its ETag or
    Last-Modified), as its pickle carries them."""
    return tuple(image.__reduce__()[2][1])


def is_slide_name(name):
    return name.lower().endswith(SLIDE_EXTENSIONS)


class Slide:
    """One open slide: its Image, its tiles and its version."""

    def __init__(self, name, path, identity):
        self.name = name
        self.path = path
        self.image = quorvane.Image(path)
        if identity is None:  # a URL: the version the image pinned at open
            identity = remote_identity(self.image)
        self.identity = identity
        self.tiles = deep_zoom(self.image)
        self.version = hashlib.sha1(repr((path, identity)).encode()).hexdigest()[:16]
        self._associated = {}
        self._info = None
        self._lock = threading.Lock()

    def info(self):
        """The slide's facts for the page (made once: the slide's version fixes them)."""
        with self._lock:
            if self._info is None:
                self._info = self._facts()
            return self._info

    def _facts(self):
        properties = dict(self.image.properties)
        mpp = [properties.get("openslide.mpp-x"), properties.get("openslide.mpp-y")]
        try:
            mpp = [float(value) for value in mpp]
        except (TypeError, ValueError):
            mpp = None
        power = properties.get("openslide.objective-power")
        try:
            power = float(power) if power is not None else None
        except ValueError:
            power = None
        width, height = self.image.dimensions
        associated = [
            {"name": name, "width": picture.shape[1], "height": picture.shape[0]}
            for name, picture in sorted(self.image.associated.items())
        ]
        return {
            "name": self.name,
            "version": self.version,
            "width": width,
            "height": height,
            "mpp": mpp,
            "objective_power": power,
            "tile_size": TILE_SIZE,
            "overlap": OVERLAP,
            "format": "jpeg",
            "level_count": self.tiles.level_count,
            "level_dimensions": [list(size) for size in self.tiles.level_dimensions],
            "level_tiles": [list(size) for size in self.tiles.level_tiles],
            "slide_levels": [list(size) for size in self.image.level_dimensions],
            "properties": properties,
            "associated": associated,
        }

    def associated_png(self, name):
        with self._lock:
            if name in self._associated:
                return self._associated[name]
        pictures = self.image.associated_images
        if name not in pictures:
            raise not_found("no such associated image")
        out = io.BytesIO()
        pictures[name].save(out, "PNG")
        with self._lock:
            self._associated[name] = out.getvalue()
        return self._associated[name]


class Catalogue:
    """The slides the server was given: one file or URL, or the slide files
    under one folder, by their paths relative to it. A name is served only
    when its real path (symlinks resolved) stays inside the folder."""

    def __init__(self, path):
        self._open = OrderedDict()
        self._lock = threading.Lock()
        self._opening = threading.Lock()
        self._listed = None  # (names, the walked folders' identities, when)
        self.url = None
        if is_url(path):  # one remote slide, named by its URL's last segment
            self.url, self.root, self.single = path, None, url_name(path)
            return
        real = os.path.realpath(path)
        if os.path.isdir(real):
            self.root, self.single = real, None
        elif os.path.isfile(real):
            self.root, self.single = os.path.dirname(real), os.path.basename(real)
        else:
            raise FileNotFoundError(f"no such slide or folder: {path}")

    def names(self):
        """The slides' names, walked again only when a folder of the last
        walk changed (its entries change its mtime) or the walk is old."""
        if self.single is not None:
            return [self.single]
        with self._lock:
            listed = self._listed
        if listed is not None:
            names, folders, when = listed
            if time.monotonic() - when < LIST_AGE and all(
                folder_identity(folder) == identity for folder, identity in folders
            ):
                return list(names)
        start, clock = time.monotonic(), time.time_ns()
        names, folders = self._walk()
        # A folder changed just before the walk may change again within its
        # mtime's granularity (a few milliseconds) unseen: not kept then.
        settled = all(
            identity is not None and identity[2] < clock - SETTLED_NS for _, identity in folders
        )
        with self._lock:
            self._listed = (names, folders, start) if settled else None
        return list(names)

    def _walk(self):
        found, walked = [], []
        for folder, folders, files in os.walk(self.root):
            walked.append((folder, folder_identity(folder)))
            depth = os.path.relpath(folder, self.root).count(os.sep)
            folders[:] = sorted(
                name for name in folders if not name.startswith(".") and depth < MAX_DEPTH - 1
            )
            for file in files:
                name = os.path.relpath(os.path.join(folder, file), self.root)
                if os.sep != "/":
                    name = name.replace(os.sep, "/")
                if self.resolve(name) is not None:
                    found.append(name)
        return sorted(found), walked

    def resolve(self, name):
        """The real path (or URL) of slide `name`, or None when it is not one of ours."""
        if self.url is not None:
            return self.url if name == self.single else None
        if self.single is not None:
            return os.path.join(self.root, self.single) if name == self.single else None
        parts = name.split("/")
        if (
            len(parts) > MAX_DEPTH
            or "\x00" in name
            or "\\" in name
            or any(part in ("", ".", "..") or part.startswith(".") for part in parts)
            or not is_slide_name(name)
        ):
            return None
        real = os.path.realpath(os.path.join(self.root, *parts))
        if os.path.commonpath([real, self.root]) != self.root or not os.path.isfile(real):
            return None
        return real

    def preopen(self, name):
        """Opens slide `name` ahead of its first request; a failure waits for that request."""
        try:
            self.slide(name)
        except HttpError:
            pass

    def slide(self, name):
        """The open slide `name` (opened again when its file changed)."""
        path = self.resolve(name)
        if path is None:
            raise not_found("no such slide")
        if self.url is not None:
            # Asking the store each time costs a round trip: the slide is
            # opened again once a read found the object changed (forget).
            identity = None
        else:
            try:
                identity = file_identity(path)
            except OSError:
                raise not_found("no such slide") from None
        slide = self._opened(name, path, identity)
        if slide is not None:
            return slide
        # One opening at a time: the requests that arrive meanwhile take its result.
        with self._opening:
            slide = self._opened(name, path, identity)
            if slide is not None:
                return slide
            try:
                slide = Slide(name, path, identity)
            except Exception as error:
                raise HttpError(422, f"cannot open {name}: {describe(error, path, name)}") from None
            with self._lock:
                self._open[name] = slide
                while len(self._open) > OPEN_SLIDES:
                    self._open.popitem(last=False)
        return slide

    def _opened(self, name, path, identity):
        with self._lock:
            slide = self._open.get(name)
            if slide is not None and identity in (None, slide.identity) and slide.path == path:
                self._open.move_to_end(name)
                return slide
        return None

    def forget(self, slide):
        """Drops `slide` (its object changed): the next request opens it again."""
        with self._lock:
            if self._open.get(slide.name) is slide:
                del self._open[slide.name]


def folder_identity(folder):
    try:
        status = os.stat(folder)
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_mtime_ns)


def describe(error, path, name):
    """An error's first line for a client, with the slide's real path told
    by its name only."""
    text = str(error).splitlines()[0] if str(error) else type(error).__name__
    return text.replace(path, name)[:300]


# --- the application ------------------------------------------------------------


class Viewer:
    """Answers each request's path; the HTTP handler only writes the answer."""

    def __init__(self, catalogue, workers=None):
        self.catalogue = catalogue
        self.workers = workers or max(2, min(32, os.cpu_count() or 4))
        self._work = threading.BoundedSemaphore(self.workers)
        # Threads for the tiles of batches; each still takes a worker's turn.
        self._pool = concurrent.futures.ThreadPoolExecutor(
            self.workers, thread_name_prefix="quorvane-view"
        )
        folder = os.path.join(os.path.dirname(__file__), "static")
        self.static = {}
        for name, content_type in STATIC.items():
            with open(os.path.join(folder, name), "rb") as file:
                body = file.read()
            tag = '"' + hashlib.sha1(body).hexdigest()[:16] + '"'
            self.static[name] = (body, content_type, tag)
        self.page_body, self.page_policy = inline_page(self.static)

    def close(self):
        """Lets the batch threads go (those at work finish their tiles)."""
        self._pool.shutdown(wait=False)

    def route(self, raw_path, request_headers):
        path = urlsplit(raw_path).path
        try:
            segments = [unquote(part, errors="strict") for part in path.split("/")[1:]]
        except UnicodeDecodeError:
            raise not_found() from None
        if segments in ([""], ["index.html"]):
            return self.page(request_headers)
        if len(segments) == 2 and segments[0] == "static" and segments[1] != "index.html":
            return self.static_file(segments[1], request_headers)
        if segments == ["api", "slides"]:
            return json_response(self.slide_list(), **{"Cache-Control": REVALIDATE})
        if len(segments) == 3 and segments[:2] == ["api", "slide"]:
            slide = self.catalogue.slide(segments[2])
            tag = f'"{slide.version}"'
            if matches(request_headers, tag):
                return Response(status=304, ETag=tag, **{"Cache-Control": REVALIDATE})
            return json_response(slide.info(), ETag=tag, **{"Cache-Control": REVALIDATE})
        if len(segments) >= 4 and segments[0] == "slide":
            return self.slide_resource(segments[1], segments[2], segments[3:], request_headers)
        raise not_found()

    def slide_list(self):
        return {"single": self.catalogue.single is not None, "slides": self.catalogue.names()}

    def page(self, request_headers):
        """The page, with what it would ask first inside it (the slide list,
        and a single slide's facts), so that its first tile requests need
        no round trip before them."""
        body, content_type = self.page_body, STATIC["index.html"]
        start = {"list": self.slide_list()}
        if self.catalogue.single is not None:
            try:
                start["facts"] = self.catalogue.slide(self.catalogue.single).info()
            except HttpError:
                pass  # the page asks, and shows the reason
        text = json.dumps(start, ensure_ascii=False, separators=(",", ":"))
        # No "<" at all inside the element: "</script" or "<!--" would end or change it.
        for mark, escaped in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026")):
            text = text.replace(mark, escaped)
        data = f'<script type="application/json" id="start">{text}</script>'
        body = body.replace(b"<!-- start -->", data.encode())
        tag = '"' + hashlib.sha1(body).hexdigest()[:16] + '"'
        headers = {
            "ETag": tag,
            "Cache-Control": REVALIDATE,
            "Content-Security-Policy": self.page_policy,
        }
        if matches(request_headers, tag):
            return Response(status=304, **headers)
        return Response(body, content_type, **headers)

    def static_file(self, name, request_headers):
        if name not in self.static:
            raise not_found()
        body, content_type, tag = self.static[name]
        if matches(request_headers, tag):
            return Response(status=304, ETag=tag, **{"Cache-Control": REVALIDATE})
        return Response(body, content_type, ETag=tag, **{"Cache-Control": REVALIDATE})

    def slide_resource(self, name, version, rest, request_headers):
        slide = self.catalogue.slide(name)
        if version != slide.version:
            raise not_found("this slide has changed: reload the page")
        tag = '"' + slide.version + "/" + "/".join(rest) + '"'
        cached = {"ETag": tag, "Cache-Control": IMMUTABLE}
        if rest == ["dzi"]:
            body = slide.tiles.get_dzi("jpeg").encode()
            return Response(body, "application/xml; charset=utf-8", **cached)
        if len(rest) == 2 and rest[0] == "associated" and rest[1].endswith(".png"):
            if matches(request_headers, tag):
                return Response(status=304, **cached)
            with self.work():
                body = slide.associated_png(rest[1][: -len(".png")])
            return Response(body, "image/png", **cached)
        if len(rest) == 3 and rest[0] == "tiles":
            level, column, row, format = tile_address(slide, rest[1], rest[2])
            if matches(request_headers, tag):
                return Response(status=304, **cached)
            body = self.tile(slide, level, column, row, format)
            return Response(body, FORMATS[format], **cached)
        if len(rest) == 3 and rest[0] == "batch":
            return self.batch(slide, rest[1], rest[2], request_headers, cached)
        if len(rest) == 3 and rest[0] == "stream":
            return self.stream(slide, rest[1], rest[2])
        raise not_found()

    def tile(self, slide, level, column, row, format):
        """A tile's bytes, made in a worker's turn; HttpError 500 when it cannot be."""
        with self.work():
            try:
                return slide.tiles.get_tile_bytes(level, (column, row), format=format)
            except Exception as error:
                if str(error).startswith("The file has changed since it was opened"):
                    self.catalogue.forget(slide)
                reason = describe(error, slide.path, slide.name)
                print(
                    f"quorvane-view: tile {level}/{column}_{row} of {slide.name}: {reason}",
                    file=sys.stderr,
                )
                raise HttpError(500, f"tile {level}/{column}_{row}: {reason}") from None

    def batch(self, slide, level_text, names, request_headers, cached):
        """Several tiles of one level in one answer: a JSON line that gives
        each tile's length (or its error), then their bytes one after another.
        The page asks so because a browser keeps only 6 connections to a host."""
        stem, dot, format = names.rpartition(".")
        addresses = stem.split(",") if dot else []
        if not 1 <= len(addresses) <= MAX_BATCH:
            raise HttpError(400, f"a batch is LEVEL/C_R,C_R,....jpeg, of 1 to {MAX_BATCH} tiles")
        checked = [tile_address(slide, level_text, f"{a}.{format}") for a in addresses]
        if matches(request_headers, cached["ETag"]):
            return Response(status=304, **cached)
        # The tiles of a batch are made at once on the workers' pool.
        made = [
            self._pool.submit(self.tile, slide, level, column, row, format)
            for level, column, row, _ in checked
        ]
        index, parts = [], []
        for (_, column, row, _), future in zip(checked, made):
            try:
                part = future.result()
            except HttpError as error:
                index.append({"address": f"{column}_{row}", "error": error.reason})
                continue
            index.append({"address": f"{column}_{row}", "length": len(part)})
            parts.append(part)
        head = json.dumps({"format": format, "tiles": index}, separators=(",", ":")).encode()
        failed = any("error" in entry for entry in index)
        headers = {"Cache-Control": "no-store"} if failed else cached
        return Response(b"".join([head, b"\n", *parts]), "application/octet-stream", **headers)

    def stream(self, slide, level_text, names):
        """Tiles of one level in one answer, each sent as soon as it is made
        (so in no fixed order): per tile a JSON line with its address and
        its length (or its error), then its bytes. One request fills a
        screen, and the page decodes the first tiles while the others are
        made."""
        stem, dot, format = names.rpartition(".")
        addresses = stem.split(",") if dot else []
        if not 1 <= len(addresses) <= MAX_STREAM:
            raise HttpError(400, f"a stream is LEVEL/C_R,C_R,....jpeg, of 1 to {MAX_STREAM} tiles")
        checked = [tile_address(slide, level_text, f"{a}.{format}") for a in addresses]
        # Made in completion order: no answer is cached.
        parts = self._stream_parts(slide, checked)
        return Response(parts, "application/octet-stream", **{"Cache-Control": "no-store"})

    def _stream_parts(self, slide, checked):
        made = {}
        try:
            for level, column, row, format in checked:
                future = self._pool.submit(self.tile, slide, level, column, row, format)
                made[future] = f"{column}_{row}"
            for future in concurrent.futures.as_completed(made):
                address = made[future]
                try:
                    part = future.result()
                except HttpError as error:
                    entry = {"address": address, "error": error.reason}
                    yield json.dumps(entry, separators=(",", ":")).encode() + b"\n"
                    continue
                entry = {"address": address, "length": len(part)}
                yield json.dumps(entry, separators=(",", ":")).encode() + b"\n" + part
        finally:
            # A client gone mid-answer: the tiles not yet begun are not made.
            for future in made:
                future.cancel()

    def work(self):
        """A turn of one of the workers (at most `workers` tiles at once)."""
        return WorkTurn(self._work)


def inline_page(static):
    """The page with its style and script inside it (one answer, no
    requests before the page's script runs), and the policy that lets
    exactly those two run, by their hashes."""
    page = static["index.html"][0]
    css, js = static["viewer.css"][0], static["viewer.js"][0]
    link = b'<link rel="stylesheet" href="/static/viewer.css">'
    script = b'<script src="/static/viewer.js"></script>'
    if b"</" in css or b"</script" in js.lower() or link not in page or script not in page:
        return page, SECURITY_HEADERS["Content-Security-Policy"]

    def digest(body):
        return "'sha256-" + base64.b64encode(hashlib.sha256(body).digest()).decode() + "'"

    page = page.replace(link, b"<style>" + css + b"</style>")
    page = page.replace(script, b"<script>" + js + b"</script>")
    return page, POLICY.format(script=" " + digest(js), style=" " + digest(css))


class WorkTurn:
    def __init__(self, semaphore):
        self._semaphore = semaphore

    def __enter__(self):
        if not self._semaphore.acquire(timeout=WORK_WAIT):
            raise HttpError(503, "busy: try again")

    def __exit__(self, *exc):
        self._semaphore.release()


def tile_address(slide, level_text, tile_text):
    """(level, column, row, format) of a tile name, each checked: ASCII
    digits only, inside the level's grid, a format we encode."""
    match = TILE_NAME.match(tile_text)
    if not NUMBER.match(level_text) or not match:
        raise HttpError(400, "a tile is LEVEL/COLUMN_ROW.jpeg, in decimal digits")
    level, column, row = int(level_text), int(match[1]), int(match[2])
    format = match[3]
    if format not in FORMATS:
        raise not_found("tiles are jpeg or png")
    if level >= slide.tiles.level_count:
        raise not_found("no such level")
    columns, rows = slide.tiles.level_tiles[level]
    if column >= columns or row >= rows:
        raise not_found("no such tile")
    return level, column, row, format


def matches(request_headers, tag):
    wanted = request_headers.get("If-None-Match")
    return wanted is not None and (
        wanted.strip() == "*" or tag in [part.strip() for part in wanted.split(",")]
    )


# --- HTTP -------------------------------------------------------------------------


class Handler(BaseHTTPRequestHandler):
    server_version = "quorvane-view"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    # Headers and body leave at once: with Nagle's algorithm the body would wait
    # for the ACK of the headers, which the client delays (some 40 ms a response).
    disable_nagle_algorithm = True
    # An idle kept-alive connection ends after this many seconds.
    timeout = 60

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self.answer(head=False)

    def do_HEAD(self):
        self.answer(head=True)

    def answer(self, head):
        try:
            if not self.server.host_allowed(self.headers.get("Host")):
                raise HttpError(421, "this server answers to its own address only")
            response = self.server.viewer.route(self.path, self.headers)
        except HttpError as error:
            response = Response(
                (error.reason + "\n").encode(), status=error.status, **{"Cache-Control": "no-store"}
            )
        except Exception:
            # The traceback stays on the server's console; the client gets one line.
            traceback.print_exc(file=sys.stderr)
            response = Response(b"internal error\n", status=500, **{"Cache-Control": "no-store"})
        streamed = not isinstance(response.body, bytes)
        try:
            self.send_response(response.status)
            for key, value in {**SECURITY_HEADERS, **response.headers}.items():
                self.send_header(key, value)
            if streamed:
                self.send_header("Transfer-Encoding", "chunked")
            elif response.status != 304:
                self.send_header("Content-Length", str(len(response.body)))
            self.end_headers()
            if head or response.status == 304:
                pass
            elif streamed:
                self.send_chunks(response.body)
            else:
                self.wfile.write(response.body)
        finally:
            if streamed:
                response.body.close()

    def send_chunks(self, parts):
        """Sends each part as an HTTP chunk as it comes; a failure midway
        (the client gone, or a part that could not be made) ends the
        connection without the last chunk, so the client sees the answer cut."""
        try:
            for part in parts:
                if part:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            self.close_connection = True
        except Exception as error:
            self.close_connection = True
            print(f"quorvane-view: {self.path}: {type(error).__name__}: {error}", file=sys.stderr)

    def log_message(self, format, *args):
        if self.server.verbose:
            super().log_message(format, *args)


class ViewerServer(ThreadingHTTPServer):
    daemon_threads = True
    # A burst of connections waits in the listen queue rather than being refused.
    request_queue_size = 512

    def __init__(self, address, viewer, verbose=False):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.viewer = viewer
        self.verbose = verbose
        super().__init__(address, Handler)
        port = self.server_address[1]
        host = address[0]
        self.allowed_hosts = None
        if host in LOOPBACK:
            self.allowed_hosts = {f"{name}:{port}" for name in ("127.0.0.1", "localhost", "[::1]")}

    def server_close(self):
        super().server_close()
        self.viewer.close()

    def host_allowed(self, host):
        """A loopback server answers only to its own names: a page of another
        site cannot reach it through a name that it rebinds to 127.0.0.1."""
        return self.allowed_hosts is None or (host or "").lower() in self.allowed_hosts

    @property
    def url(self):
        host, port = self.server_address[:2]
        return f"http://{'[' + host + ']' if ':' in host else host}:{port}/"


def make_server(path, host="127.0.0.1", port=0, workers=None, verbose=False):
    """A viewer server for the slide or folder `path`, bound to host:port
    (port 0: a free one), not yet serving: call serve_forever()."""
    return ViewerServer((host, port), Viewer(Catalogue(path), workers), verbose)


def host_warning(host):
    """What to say when the server listens beyond this machine."""
    if host in LOOPBACK:
        return None
    return (
        f"quorvane-view: warning: listening on {host}: anyone who can reach this machine "
        "can see these slides (there is no login); the default, 127.0.0.1, is this machine only"
    )


def slide_url(server, name):
    return server.url + "#slide=" + quote(name, safe="")


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="quorvane-view",
        description="Look at a slide, or the slides of a folder, in the browser.",
    )
    parser.add_argument(
        "slide",
        metavar="SLIDE_OR_FOLDER",
        help="a slide file, an http://, https:// or s3:// URL of one, or a folder",
    )
    parser.add_argument("--port", type=int, default=8000, help="port (default 8000; 0: any free)")
    parser.add_argument("--host", default="127.0.0.1", help="address (default 127.0.0.1)")
    parser.add_argument("--workers", type=int, default=None, help="tiles made at once")
    parser.add_argument("--verbose", action="store_true", help="log every request")
    args = parser.parse_args(argv)
    if not is_url(args.slide) and not os.path.exists(args.slide):
        parser.error(f"no such slide or folder: {args.slide}")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    warning = host_warning(args.host)
    if warning:
        print(warning, file=sys.stderr, flush=True)
    try:
        server = make_server(args.slide, args.host, args.port, args.workers, args.verbose)
    except OSError as error:
        print(f"quorvane-view: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    catalogue = server.viewer.catalogue
    names = catalogue.names()
    where = slide_url(server, names[0]) if catalogue.single else server.url
    if catalogue.single:
        # Opened while the browser starts, so that the page finds it open.
        threading.Thread(target=catalogue.preopen, args=(names[0],), daemon=True).start()
    print(f"quorvane-view: {len(names)} slide(s) at {where} (Ctrl-C stops)", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
