"""quorvane-view over HTTP: only the slides it was given, every tile address
checked, no traceback to a client, caching by slide version, bounded work,
a burst of concurrent tile requests; pixels against tifffile's decode and the
Deep Zoom grid against openslide-python's over OpenSlide."""

import base64
import concurrent.futures
import hashlib
import http.client
import io
import json
import os
import shutil
import subprocess
import sys
import threading
import time
from urllib.parse import quote

import numpy as np
import pytest
import tifffile
from PIL import Image
from viewer_slides import damage_tile, tissue, write_slide

quorvane_view = pytest.importorskip("quorvane_view")
from quorvane_view import server as viewer_server  # noqa: E402

WORKERS = 3


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """A folder of slides beside an outside folder that its symlinks reach."""
    base = tmp_path_factory.mktemp("viewer")
    root, outside = base / "slides", base / "outside"
    (root / "sub").mkdir(parents=True)
    (root / ".hidden").mkdir()
    outside.mkdir()
    write_slide(root / "a.svs", tissue(768, 1024, seed=1))
    write_slide(root / "sub" / "b.tif", tissue(300, 400, seed=2), mpp=None)
    shutil.copy(root / "a.svs", root / "damaged.svs")
    damage_tile(root / "damaged.svs", 0, 5)
    shutil.copy(root / "a.svs", root / "changing.svs")
    shutil.copy(root / "a.svs", root / ".hidden" / "c.svs")
    shutil.copy(root / "a.svs", outside / "secret.svs")
    (root / "notes.txt").write_text("not a slide")
    (root / "broken.tif").write_bytes(b"II*\x00" + bytes(12))  # a header, no directory
    os.symlink(outside / "secret.svs", root / "escape.svs")
    os.symlink(outside, root / "linked")
    os.symlink(root / "a.svs", root / "inside-link.svs")
    return root


@pytest.fixture(scope="module")
def server(folder):
    server = viewer_server.make_server(str(folder), "127.0.0.1", 0, workers=WORKERS)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join(10)


def get(server, path, headers=None, method="GET"):
    connection = http.client.HTTPConnection(*server.server_address[:2], timeout=30)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def info(server, name):
    status, _, body = get(server, "/api/slide/" + quote(name, safe=""))
    assert status == 200, body
    return json.loads(body)


def tile_path(facts, level, address):
    name = quote(facts["name"], safe="")
    return f"/slide/{name}/{facts['version']}/tiles/{level}/{address}"


def reference_geometry(path, dzi=False):
    """level_count and level_tiles (and the DZI) as openslide-python's
    generator gives them over OpenSlide."""
    openslide = pytest.importorskip("openslide")
    from openslide.deepzoom import DeepZoomGenerator

    with openslide.OpenSlide(str(path)) as slide:
        generator = DeepZoomGenerator(slide, 254, 1, limit_bounds=False)
        geometry = generator.level_count, [list(t) for t in generator.level_tiles]
        return (*geometry, generator.get_dzi("jpeg")) if dzi else geometry


def assert_no_internals(body, folder):
    text = body.decode(errors="replace")
    assert "Traceback" not in text and str(folder.parent) not in text
    assert len(text.strip().splitlines()) <= 1


# --- the slides served ------------------------------------------------------------


def test_listing_holds_the_folders_slides_only(server):
    status, headers, body = get(server, "/api/slides")
    assert status == 200 and headers["Cache-Control"] == "no-cache"
    assert json.loads(body) == {
        "single": False,
        "slides": [
            "a.svs",
            "broken.tif",
            "changing.svs",
            "damaged.svs",
            "inside-link.svs",
            "sub/b.tif",
        ],
    }


@pytest.mark.parametrize(
    "path",
    [
        "/api/slide/escape.svs",  # a symlink to a file outside
        "/api/slide/linked%2Fsecret.svs",  # through a symlinked folder outside
        "/api/slide/..%2Foutside%2Fsecret.svs",
        "/api/slide/sub%2F..%2F..%2Foutside%2Fsecret.svs",
        "/api/slide/%2Fetc%2Fpasswd",
        "/api/slide/notes.txt",
        "/api/slide/.hidden%2Fc.svs",
        "/api/slide/a.svs%00.svs",
        "/api/slide/%ff.svs",
        "/api/slide/a.svs/extra",
        "/slide/escape.svs/0/dzi",
        "/static/..%2Fserver.py",
        "/static/../server.py",
        "/static/server.py",
        "/../../etc/passwd",
        "/etc/passwd",
    ],
)
def test_paths_outside_the_slides_are_not_found(server, folder, path):
    status, _, body = get(server, path)
    assert status == 404
    assert_no_internals(body, folder)


def test_a_single_slide_serves_that_slide_only(folder):
    catalogue = viewer_server.Catalogue(str(folder / "sub" / "b.tif"))
    assert catalogue.names() == ["b.tif"]
    assert catalogue.resolve("b.tif") == str(folder / "sub" / "b.tif")
    for name in ("a.svs", "../a.svs", "sub/b.tif"):
        assert catalogue.resolve(name) is None


def test_the_slides_facts(server, folder):
    facts = info(server, "a.svs")
    level_count, level_tiles, dzi = reference_geometry(folder / "a.svs", dzi=True)
    assert (facts["level_count"], facts["level_tiles"]) == (level_count, level_tiles)
    assert get(server, f"/slide/a.svs/{facts['version']}/dzi")[2].decode() == dzi
    assert (facts["width"], facts["height"], facts["mpp"]) == (1024, 768, [0.5, 0.5])
    assert facts["properties"]["aperio.MPP"] == "0.5"
    assert {a["name"] for a in facts["associated"]} == {"label", "macro", "thumbnail"}
    assert info(server, "sub/b.tif")["mpp"] is None
    # The label as a PNG, against tifffile's decode of its directory.
    status, headers, body = get(
        server, f"/slide/a.svs/{facts['version']}/associated/label.png", {"Host": "localhost:1"}
    )
    assert status == 421  # another port's name
    status, headers, body = get(server, f"/slide/a.svs/{facts['version']}/associated/label.png")
    assert status == 200 and headers["Content-Type"] == "image/png"
    with tifffile.TiffFile(folder / "a.svs") as tif:
        label = tif.pages[4].asarray()  # after three levels and the thumbnail
    np.testing.assert_array_equal(np.asarray(Image.open(io.BytesIO(body)).convert("RGB")), label)


# --- tile addresses -----------------------------------------------------------------


@pytest.mark.parametrize(
    "level, address, status",
    [
        ("abc", "0_0.jpeg", 400),
        ("1.0", "0_0.jpeg", 400),
        ("-1", "0_0.jpeg", 400),
        ("+1", "0_0.jpeg", 400),
        ("%201", "0_0.jpeg", 400),
        ("%D9%A1", "0_0.jpeg", 400),  # ARABIC-INDIC DIGIT ONE, which int() takes
        ("1_0", "0_0.jpeg", 400),
        ("9999999999", "0_0.jpeg", 400),
        ("TOP", "0_0", 400),
        ("TOP", "0x0.jpeg", 400),
        ("TOP", "-1_0.jpeg", 400),
        ("TOP", "0_1e1.jpeg", 400),
        ("TOP", "0_0.jpeg.jpeg", 400),
        ("COUNT", "0_0.jpeg", 404),
        ("TOP", "COLUMNS_0.jpeg", 404),
        ("TOP", "0_ROWS.jpeg", 404),
        ("TOP", "0_0.gif", 404),
        ("TOP", "0_0.jpeg", 200),
        ("TOP", "LAST.png", 200),
        ("0", "0_0.jpeg", 200),
    ],
)
def test_tile_addresses_are_checked(server, folder, level, address, status):
    facts = info(server, "a.svs")
    count, tiles = reference_geometry(folder / "a.svs")
    columns, rows = tiles[-1]
    level = level.replace("COUNT", str(count)).replace("TOP", str(count - 1))
    address = address.replace("COLUMNS", str(columns)).replace("ROWS", str(rows))
    address = address.replace("LAST", f"{columns - 1}_{rows - 1}")
    answer, headers, body = get(server, tile_path(facts, level, address))
    assert answer == status, body
    if status != 200:
        assert_no_internals(body, folder)
        assert headers["Cache-Control"] == "no-store"


def test_a_tiles_pixels_and_caching(server, folder):
    facts = info(server, "a.svs")
    top = facts["level_count"] - 1
    path = tile_path(facts, top, "1_0.jpeg")
    status, headers, body = get(server, path)
    assert status == 200 and headers["Content-Type"] == "image/jpeg"
    assert headers["Cache-Control"] == "public, max-age=31536000, immutable"
    # Tile (1, 0) of the full-resolution level: columns 253 to 508, rows 0 to 255.
    with tifffile.TiffFile(folder / "a.svs") as tif:
        expected = tif.pages[0].asarray()[0:255, 253:509].astype(int)
    pixels = np.asarray(Image.open(io.BytesIO(body)).convert("RGB")).astype(int)
    assert pixels.shape == expected.shape
    assert np.abs(pixels - expected).mean() < 2.5
    # The same address again: not modified, no body.
    status, again, body = get(server, path, {"If-None-Match": headers["ETag"]})
    assert (status, body, again["ETag"]) == (304, b"", headers["ETag"])
    status, facts_headers, _ = get(server, "/api/slide/a.svs")
    assert facts_headers["Cache-Control"] == "no-cache"
    assert get(server, "/api/slide/a.svs", {"If-None-Match": facts_headers["ETag"]})[0] == 304
    assert get(server, tile_path({**facts, "version": "0" * 16}, top, "1_0.jpeg"))[0] == 404


def test_a_changed_file_gets_a_new_version(server, folder):
    before = info(server, "changing.svs")
    old = tile_path(before, before["level_count"] - 1, "0_0.jpeg")
    assert get(server, old)[0] == 200
    write_slide(folder / "changing.svs", tissue(768, 1024, seed=9))
    after = info(server, "changing.svs")
    assert after["version"] != before["version"]
    status, _, body = get(server, old)
    assert status == 404 and b"changed" in body
    assert get(server, tile_path(after, after["level_count"] - 1, "0_0.jpeg"))[0] == 200


def batch(server, facts, level, names):
    """(status, headers, index, the tiles' bytes) of a batch answer."""
    name = quote(facts["name"], safe="")
    status, headers, body = get(server, f"/slide/{name}/{facts['version']}/batch/{level}/{names}")
    if status != 200:
        return status, headers, body, None
    head, _, rest = body.partition(b"\n")
    index = json.loads(head)["tiles"]
    parts, offset = [], 0
    for entry in index:
        length = entry.get("length", 0)
        parts.append(rest[offset : offset + length] if "length" in entry else None)
        offset += length
    assert offset == len(rest)
    return status, headers, index, parts


def test_a_batch_holds_the_tiles_asked_for(server, folder):
    for slide, addresses in (
        ("a.svs", ["0_0", "1_0", "3_2", "0_0"]),
        ("damaged.svs", ["0_0", "1_1", "3_2"]),
    ):
        facts = info(server, slide)
        top = facts["level_count"] - 1
        status, headers, index, parts = batch(server, facts, top, ",".join(addresses) + ".jpeg")
        assert status == 200 and [entry["address"] for entry in index] == addresses
        for address, entry, part in zip(addresses, index, parts):
            alone = get(server, tile_path(facts, top, address + ".jpeg"))
            if slide == "damaged.svs" and address == "1_1":
                assert part is None and entry["error"] == alone[2].decode().strip()
            else:
                assert alone[0] == 200 and part == alone[2]
        immutable = "public, max-age=31536000, immutable"
        assert headers["Cache-Control"] == (immutable if slide == "a.svs" else "no-store")


@pytest.mark.parametrize(
    "names, status",
    [
        ("0_0", 400),
        (".jpeg", 400),
        ("0_0,,1_0.jpeg", 400),
        ("0_0.jpeg,1_0.jpeg", 400),
        ("0_0,x_1.jpeg", 400),
        (",".join(["0_0"] * 17) + ".jpeg", 400),
        ("0_0,99_0.jpeg", 404),
        ("0_0,0_0.gif", 404),
        (",".join(["0_0"] * 16) + ".jpeg", 200),
    ],
)
def test_batch_addresses_are_checked(server, folder, names, status):
    facts = info(server, "a.svs")
    answer, headers, body, _ = batch(server, facts, facts["level_count"] - 1, names)
    assert answer == status
    if status != 200:
        assert_no_internals(body, folder)


# --- failures -----------------------------------------------------------------------


def stream(server, facts, level, names):
    """(status, headers, [(entry, bytes or None)] in the order sent) of a streamed answer."""
    name = quote(facts["name"], safe="")
    status, headers, body = get(server, f"/slide/{name}/{facts['version']}/stream/{level}/{names}")
    if status != 200:
        return status, headers, body
    parts = []
    while body:
        head, _, body = body.partition(b"\n")
        entry = json.loads(head)
        length = entry.get("length", 0)
        parts.append((entry, body[:length] if "length" in entry else None))
        body = body[length:]
    return status, headers, parts


def test_a_stream_holds_each_tile_asked_for(server):
    for slide in ("a.svs", "damaged.svs"):
        facts = info(server, slide)
        top = facts["level_count"] - 1
        columns, rows = facts["level_tiles"][top]
        addresses = [f"{c}_{r}" for r in range(rows) for c in range(columns)]
        status, headers, parts = stream(server, facts, top, ",".join(addresses) + ".jpeg")
        assert status == 200 and headers["Transfer-Encoding"] == "chunked"
        assert headers["Cache-Control"] == "no-store"
        assert sorted(entry["address"] for entry, _ in parts) == sorted(addresses)
        for entry, part in parts:
            alone = get(server, tile_path(facts, top, entry["address"] + ".jpeg"))
            if part is None:
                assert (slide, entry["error"]) == ("damaged.svs", alone[2].decode().strip())
            else:
                assert alone[0] == 200 and part == alone[2]
        assert any(part is None for _, part in parts) == (slide == "damaged.svs")
    # Its addresses are checked as a batch's are, and bounded.
    facts = info(server, "a.svs")
    top = facts["level_count"] - 1
    for names, wanted in (
        (",".join(["0_0"] * (viewer_server.MAX_STREAM + 1)) + ".jpeg", 400),
        ("0_0,x_1.jpeg", 400),
        ("0_0,99_0.jpeg", 404),
        ("0_0.gif", 404),
    ):
        assert stream(server, facts, top, names)[0] == wanted


def test_the_page_carries_the_first_requests_and_runs_only_its_own_code(folder, tmp_path):
    # A name with what would end or change a script element.
    odd = tmp_path / "a <!--<script>&.svs"
    shutil.copy(folder / "a.svs", odd)
    single = viewer_server.make_server(str(odd), "127.0.0.1", 0, workers=WORKERS)
    thread = threading.Thread(target=single.serve_forever, daemon=True)
    thread.start()
    try:
        status, headers, body = get(single, "/")
        assert status == 200
        page = body.decode()
        data = page.split('<script type="application/json" id="start">')[1].split("</script>")[0]
        assert not set("<>&") & set(data)
        started = json.loads(data)
        assert started["list"] == {"single": True, "slides": [odd.name]}
        assert started["facts"] == info(single, odd.name)
        # The page's style and script are inside it, allowed by their hashes only.
        policy = headers["Content-Security-Policy"]
        assert "unsafe-inline" not in policy and "/static/viewer.js" not in page
        script = page.split("<script>")[1].split("</script>")[0].encode()
        digest = base64.b64encode(hashlib.sha256(script).digest()).decode()
        assert f"script-src 'self' 'sha256-{digest}';" in policy
        assert get(single, "/", {"If-None-Match": headers["ETag"]})[0] == 304
    finally:
        single.shutdown()
        single.server_close()
        thread.join(10)
    # A folder's page carries its list (no facts: the page names the slide later).
    started = json.loads(get_page_data(viewer_server.Viewer(viewer_server.Catalogue(str(folder)))))
    assert "facts" not in started and "a.svs" in started["list"]["slides"]


def get_page_data(viewer):
    try:
        page = viewer.route("/", {}).body.decode()
    finally:
        viewer.close()
    return page.split('<script type="application/json" id="start">')[1].split("</script>")[0]


def test_the_slide_list_is_walked_again_when_a_folder_changes(tmp_path, folder):
    (tmp_path / "deep" / "er").mkdir(parents=True)
    shutil.copy(folder / "a.svs", tmp_path / "one.svs")
    settled = (time.time() - 10,) * 2  # folders changed long ago: the walk is kept
    for path in (tmp_path, tmp_path / "deep", tmp_path / "deep" / "er"):
        os.utime(path, settled)
    catalogue = viewer_server.Catalogue(str(tmp_path))
    assert catalogue.names() == ["one.svs"]
    assert catalogue._listed is not None
    for made, listed in (
        ("deep/er/two.svs", ["deep/er/two.svs", "one.svs"]),
        ("deep/three.svs", ["deep/er/two.svs", "deep/three.svs", "one.svs"]),
    ):
        shutil.copy(folder / "a.svs", tmp_path / made)
        assert catalogue.names() == listed
    (tmp_path / "one.svs").unlink()
    assert catalogue.names() == ["deep/er/two.svs", "deep/three.svs"]


def test_a_damaged_tile_answers_one_line_and_the_rest_serve(server, folder):
    facts = info(server, "damaged.svs")
    top = facts["level_count"] - 1
    # Stored tile 5 is (row 1, column 1) of 256-pixel tiles: Deep Zoom tile (1, 1) reads it.
    status, headers, body = get(server, tile_path(facts, top, "1_1.jpeg"))
    assert status == 500 and headers["Cache-Control"] == "no-store"
    assert body.startswith(b"tile %d/1_1: " % top)
    assert_no_internals(body, folder)
    for address in ("0_0.jpeg", "3_2.jpeg"):
        assert get(server, tile_path(facts, top, address))[0] == 200


def test_a_file_that_does_not_open_answers_one_line(server, folder):
    status, headers, body = get(server, "/api/slide/broken.tif")
    assert status == 422 and headers["Cache-Control"] == "no-store"
    assert body.startswith(b"cannot open broken.tif: ")
    assert_no_internals(body, folder)


def test_no_traceback_reaches_a_client(server, folder, monkeypatch, capsys):
    def broken(*args):
        raise KeyError("a path /secret/inside")

    monkeypatch.setattr(server.viewer, "route", broken)
    status, headers, body = get(server, "/api/slides")
    assert (status, body) == (500, b"internal error\n")
    assert "KeyError" in capsys.readouterr().err  # on the server's console only
    monkeypatch.undo()
    status, _, body = get(server, "/api/slides", method="POST")
    assert status == 501 and b"Traceback" not in body


# --- load -----------------------------------------------------------------------------


class CountingTiles:
    """A slide's tiles, counting the tiles being made at once."""

    def __init__(self, tiles):
        self._tiles = tiles
        self._lock = threading.Lock()
        self.now = self.most = 0

    def __getattr__(self, name):
        return getattr(self._tiles, name)

    def get_tile_bytes(self, *args, **kwargs):
        with self._lock:
            self.now += 1
            self.most = max(self.most, self.now)
        try:
            time.sleep(0.002)  # long enough for the requests to overlap
            return self._tiles.get_tile_bytes(*args, **kwargs)
        finally:
            with self._lock:
                self.now -= 1


def test_a_burst_of_200_tile_requests(server, monkeypatch):
    facts = info(server, "a.svs")
    slide = server.viewer.catalogue.slide("a.svs")
    counting = CountingTiles(slide.tiles)
    monkeypatch.setattr(slide, "tiles", counting)
    addresses = [
        (level, f"{c}_{r}.jpeg")
        for level in range(facts["level_count"])
        for c in range(facts["level_tiles"][level][0])
        for r in range(facts["level_tiles"][level][1])
    ]
    paths = [tile_path(facts, *addresses[i % len(addresses)]) for i in range(200)]
    with concurrent.futures.ThreadPoolExecutor(200) as pool:
        answers = list(pool.map(lambda path: get(server, path), paths))
    assert [status for status, _, _ in answers] == [200] * 200
    assert all(body[:3] == b"\xff\xd8\xff" for _, _, body in answers)
    by_path = {}
    for path, (_, _, body) in zip(paths, answers):
        assert by_path.setdefault(path, body) == body
    assert 1 <= counting.most <= WORKERS


# --- the command ------------------------------------------------------------------------


def test_the_command_serves_and_warns_beyond_this_machine(folder):
    command = [sys.executable, "-m", "quorvane_view", str(folder / "a.svs"), "--port", "0"]
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("quorvane-view: 1 slide(s) at http://127.0.0.1:"), line
        port = int(line.split("127.0.0.1:")[1].split("/")[0])
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/api/slides")
        assert json.loads(connection.getresponse().read())["slides"] == ["a.svs"]
        connection.close()
    finally:
        process.terminate()
        process.communicate(timeout=30)
    missing = subprocess.run(
        [sys.executable, "-m", "quorvane_view", str(folder / "none.svs")],
        capture_output=True,
        text=True,
    )
    assert missing.returncode == 2 and "no such slide or folder" in missing.stderr
    assert viewer_server.host_warning("127.0.0.1") is None
    assert "anyone who can reach this machine" in viewer_server.host_warning("0.0.0.0")
    assert shutil.which("quorvane-view") or os.path.exists(
        os.path.join(os.path.dirname(sys.executable), "quorvane-view")
    )


def test_a_remote_slide_is_served_with_its_etag_as_version(server, tmp_path):
    # A URL of tests/range_server.py: the tiles are those the local file
    # gives (checked against tifffile above); the version follows the ETag.
    # Noise makes the slide larger than what opening reads, so that a tile
    # of level 0 is a GET of its own.
    from range_server import RangeServer

    rng = np.random.default_rng(5)
    level0 = tissue(1024, 1536, seed=3) ^ rng.integers(0, 64, (1024, 1536, 3), np.uint8)
    write_slide(tmp_path / "noisy.svs", level0)
    data = (tmp_path / "noisy.svs").read_bytes()
    local = viewer_server.make_server(str(tmp_path / "noisy.svs"), "127.0.0.1", 0, workers=1)
    threading.Thread(target=local.serve_forever, daemon=True).start()
    remote = RangeServer()
    viewer = None
    try:
        remote.put("/store/noisy.svs", data)
        url = remote.url("/store/noisy.svs") + "?X-Amz-Signature=s3cr3t"  # a presigned URL
        viewer = viewer_server.make_server(url, "127.0.0.1", 0, workers=WORKERS)
        threading.Thread(target=viewer.serve_forever, daemon=True).start()
        status, _, body = get(viewer, "/api/slides")
        assert status == 200 and json.loads(body) == {"single": True, "slides": ["noisy.svs"]}
        before, facts = info(viewer, "noisy.svs"), info(local, "noisy.svs")
        assert before["version"] != facts["version"]
        assert before["level_tiles"] == facts["level_tiles"]
        level = before["level_count"] - 1
        columns, rows = before["level_tiles"][level]
        old = tile_path(before, level, "0_0.jpeg")
        status, _, tile = get(viewer, old)
        assert status == 200 and tile == get(local, tile_path(facts, level, "0_0.jpeg"))[2]
        assert info(viewer, "noisy.svs")["version"] == before["version"]
        # Replaced by an object of the same size: the next GET meets the new
        # ETag, and the slide opens again with a new version.
        remote.put("/store/noisy.svs", data[:-4] + b"XXXX")
        last = f"{columns - 1}_{rows - 1}.jpeg"
        status, _, body = get(viewer, tile_path(before, level, last))
        assert status == 500 and b"has changed" in body and b"s3cr3t" not in body
        after = info(viewer, "noisy.svs")
        assert after["version"] != before["version"]
        status, _, body = get(viewer, old)
        assert status == 404 and b"changed" in body
        assert get(viewer, tile_path(after, level, last))[0] == 200
        assert all(r["target"].endswith("?X-Amz-Signature=s3cr3t") for r in remote.requests())
    finally:
        for served in (viewer, local):
            if served is not None:
                served.shutdown()
                served.server_close()
        remote.close()
