"""Remote slides over HTTP(S) and S3: pixels, requests, messages, faults.

Every server is started here on 127.0.0.1 (tests/range_server.py)."""

import concurrent.futures
import multiprocessing
import operator
import os
import pickle
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest
import quorvane
import tifffile
from conftest import fork_under_load, pattern, smooth, tifffile_level, write_pyramid
from range_server import Fault, RangeServer


@pytest.fixture(scope="module")
def server():
    served = RangeServer()
    yield served
    served.close()


def subifd_pyramid(path, levels, **options):
    with tifffile.TiffWriter(path) as tif:
        tif.write(levels[0], tile=(64, 64), subifds=len(levels) - 1, metadata=None, **options)
        for level in levels[1:]:
            tif.write(level, tile=(64, 64), subfiletype=1, metadata=None, **options)
    return path


def bigtiff_pyramid(path, levels, **options):
    with tifffile.TiffWriter(path, bigtiff=True) as tif:
        for i, level in enumerate(levels):
            tif.write(level, tile=(64, 64), subfiletype=1 if i else 0, metadata=None, **options)
    return path


def jpeg2000_pyramid(path, levels):
    """Raw J2K code-streams as tiles (compression 33005), lossless."""
    import imagecodecs

    with tifffile.TiffWriter(path) as tif:
        for i, level in enumerate(levels):
            rows, cols = level.shape[:2]
            padded = np.zeros((-(-rows // 64) * 64, -(-cols // 64) * 64, 3), np.uint8)
            padded[:rows, :cols] = level
            streams = (
                imagecodecs.jpeg2k_encode(
                    padded[y : y + 64, x : x + 64], level=0, codecformat="J2K"
                )
                for y in range(0, padded.shape[0], 64)
                for x in range(0, padded.shape[1], 64)
            )
            tif.write(
                streams,
                shape=level.shape,
                dtype=np.uint8,
                tile=(64, 64),
                compression=33005,
                photometric="rgb",
                metadata=None,
                subfiletype=1 if i else 0,
            )
    return path


RGB = pattern((300, 260, 3))
SMOOTH = smooth((300, 260, 3))
LOSSY = [SMOOTH, SMOOTH[::2, ::2]]
LOSSLESS = [RGB, RGB[::2, ::2]]
# name: (writer, lossless); lossy layouts are compared with tifffile's decode
LAYOUTS = {
    "jpeg-ycbcr": (lambda p: write_pyramid(p, LOSSY, photometric="rgb", compression="jpeg"), False),
    "jpeg-rgb": (
        lambda p: write_pyramid(
            p,
            LOSSY,
            photometric="rgb",
            compression="jpeg",
            subsampling=(1, 1),
            compressionargs={"outcolorspace": "rgb"},
        ),
        False,
    ),
    "jpeg2000": (lambda p: jpeg2000_pyramid(p, LOSSLESS), True),
    "deflate": (lambda p: write_pyramid(p, LOSSLESS, photometric="rgb", compression="zlib"), True),
    "bigtiff": (
        lambda p: bigtiff_pyramid(p, LOSSLESS, photometric="rgb", compression="zlib"),
        True,
    ),
    "subifds": (lambda p: subifd_pyramid(p, LOSSLESS, photometric="rgb", compression="zlib"), True),
}


def serve(server, tmp_path, name, data=None, **options):
    path = tmp_path / name
    if data is not None:
        path.write_bytes(data)
    server.put("/" + name, path.read_bytes(), **options)
    return path, server.url("/" + name)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_pixels_match_the_local_file(server, tmp_path, layout):
    write, lossless = LAYOUTS[layout]
    path = write(tmp_path / f"{layout}.tif")
    _, url = serve(server, tmp_path, f"{layout}.tif")
    remote, local = quorvane.Image(url), quorvane.Image(str(path))
    assert remote.shape == local.shape and remote.scales == local.scales
    for page, step in [(0, 1), (1, 2)]:
        got = remote[::step, ::step]
        np.testing.assert_array_equal(got, local[::step, ::step])
        if lossless:
            np.testing.assert_array_equal(got, LOSSLESS[page])
        else:  # libjpeg's colour conversion against imagecodecs': a rounding step at most
            expected = tifffile_level(path, page).astype(int)
            assert np.abs(got[..., :3].astype(int) - expected).max() <= 1
    origins = [(0, 0), (37, 61), (200, 150), (0, 0)]
    np.testing.assert_array_equal(
        remote.read_patches(origins, (64, 80)), local.read_patches(origins, (64, 80))
    )
    assert remote.properties == local.properties


def read_diagonal(image, call):
    origins = [(256 * k, 256 * k) for k in range(8)]
    if call == "read_patches":
        return image.read_patches(origins, (256, 256))
    # Batches of 3, 3 and 2, their tiles' bytes asked for ahead as for one call.
    return np.concatenate(list(image.iter_patches(origins, (256, 256), batch_size=3)))


@pytest.mark.parametrize("call", ["read_patches", "iter_patches"])
def test_a_pyramid_opens_in_three_requests_and_reads_only_its_tiles(server, tmp_path, call):
    levels = [smooth((2048, 2560, 3), noise=40)]
    levels += [levels[0][::2, ::2], levels[0][::4, ::4]]
    path = write_pyramid(
        tmp_path / "big.tif", levels, tile=(256, 256), compression="jpeg", photometric="rgb"
    )
    _, url = serve(server, tmp_path, "big.tif")
    server.clear()
    image = quorvane.Image(url)
    opened = server.requests("/big.tif")
    assert len(opened) <= 3, opened
    server.clear()
    got = read_diagonal(image, call)
    reads = server.requests("/big.tif")
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        needed = sum(page.databytecounts[k * 10 + k] for k in range(8))  # the diagonal tiles
        tiles = sorted(zip(page.dataoffsets, page.databytecounts))
    fetched = 0
    for request in reads:
        first, last = map(int, request["range"].removeprefix("bytes=").split("-"))
        fetched += last - first + 1
        assert request["if-match"]  # the version pinned at open
    # The tile tables of the level may come in blocks once; the tiles' bytes exactly.
    assert fetched <= needed + 2 * 64 * 1024, (fetched, needed)
    assert len(reads) <= 8 + 2
    np.testing.assert_array_equal(got, read_diagonal(quorvane.Image(str(path)), "read_patches"))
    assert tiles


CAPPED = """
import sys, quorvane
image = quorvane.Image(sys.argv[1])
# Every other tile of level 0: no two adjacent, so one request each.
origins = [(y, x) for y in range(0, 1024, 128) for x in range(0, 1024, 256)]
for _ in range(3):
    image.read_patches(origins, (128, 128))
"""


@pytest.mark.parametrize("cap", [1, 2, 5])
def test_the_cap_on_connections_holds_for_the_process(server, tmp_path, cap):
    path = write_pyramid(
        tmp_path / "capped.tif",
        [smooth((1024, 1024, 3), noise=40)],
        tile=(128, 128),
        compression="zlib",
    )
    name = f"capped{cap}.tif"
    _, url = serve(server, tmp_path, name, path.read_bytes())
    server.clear()
    env = {**os.environ, "QUORVANE_HTTP_CONNECTIONS": str(cap), "QUORVANE_CACHE_MB": "0"}
    subprocess.run([sys.executable, "-c", CAPPED, url], env=env, timeout=120, check=True)
    reads = server.requests("/" + name)
    assert len(reads) >= 32  # many more requests than connections
    assert 1 <= len({read["client"] for read in reads}) <= cap


def slide_bytes(tmp_path, name="small.tif"):
    """A deflate slide larger than the first GET, so that reads fetch tiles."""
    data = pattern((640, 600, 3))
    return write_pyramid(
        tmp_path / name, [data, data[::2, ::2]], photometric="rgb", compression="zlib"
    ).read_bytes()


@pytest.mark.parametrize(
    "fault, message",
    [
        (Fault("status", status=404), r"Failed to open: {url}: HTTP 404 Not Found$"),
        (Fault("status", status=403), r"Failed to open: {url}: HTTP 403 Forbidden$"),
        (Fault("whole"), r"Failed to open: {url}: the server does not serve byte ranges$"),
    ],
)
def test_open_failures_name_the_url_and_the_reason(server, tmp_path, fault, message):
    _, url = serve(server, tmp_path, "refused.tif", slide_bytes(tmp_path))
    server.fault("/refused.tif", fault)
    with pytest.raises(RuntimeError, match=message.format(url=url.replace(".", r"\."))):
        quorvane.Image(url)
    server.clear()


def test_connection_refused_and_missing_file_keep_their_messages(tmp_path):
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    url = f"http://127.0.0.1:{port}/slide.tif"
    with pytest.raises(RuntimeError, match=f"^Failed to open: {url}: connection refused$"):
        quorvane.Image(url)


def test_the_url_rule(server, tmp_path):
    data = slide_bytes(tmp_path)
    # A local path that merely contains "://" stays a path.
    (tmp_path / "a:").mkdir()
    (tmp_path / "a:" / "b.tif").write_bytes(data)
    assert quorvane.Image(str(tmp_path) + "/a://b.tif").shape == (640, 600, 3)
    assert quorvane.Image(os.fsencode(str(tmp_path) + "/a://b.tif")).shape == (640, 600, 3)
    # The scheme in any case; the extension is the path's, before ? and #.
    server.put("/rule/slide.tif", data)
    url = server.url("/rule/slide.tif")
    for name in (url.replace("http", "HTTP"), url + "?x=a.txt", url + "#part", url.encode()):
        assert quorvane.Image(name).shape == (640, 600, 3)
    for name in (url + ".txt?x=a.tif", server.url("/rule/slide.TIF"), server.url("/x?y.tif")):
        with pytest.raises(RuntimeError, match="^Unsupported extension$"):
            quorvane.Image(name)
    server.clear()


def test_credentials_and_signatures_are_masked(server, tmp_path):
    _, url = serve(server, tmp_path, "masked.tif", slide_bytes(tmp_path))
    signed = url.replace("http://", "http://user:secret@") + (
        "?X-Amz-Credential=AKIA&X-Amz-Signature=deadbeef&sig=abc&part=1"
    )
    image = quorvane.Image(signed)
    shown = repr(image)
    for secret in ("secret", "AKIA", "deadbeef", "abc"):
        assert secret not in shown
    assert "part=1" in shown and "X-Amz-Signature=***" in shown
    server.put("/masked.tif", slide_bytes(tmp_path)[:-1] + b"!")
    with pytest.raises(RuntimeError) as raised:
        image[:, :]
    assert str(raised.value).startswith("The file has changed since it was opened: http://***@")
    assert "deadbeef" not in str(raised.value)


def test_a_changed_object_fails_the_read(server, tmp_path):
    data = slide_bytes(tmp_path)
    _, url = serve(server, tmp_path, "changing.tif", data)
    image = quorvane.Image(url)
    # Same size, other bytes: the ETag tells it.
    server.put("/changing.tif", data[:-16] + bytes(16))
    with pytest.raises(RuntimeError, match=f"^The file has changed since it was opened: {url}$"):
        image[:, :]
    # Without an ETag, Last-Modified and the size: another size is another object.
    server.put("/changing.tif", data, etag=False)
    image = quorvane.Image(url)
    server.put("/changing.tif", data + bytes(10), etag=False)
    with pytest.raises(RuntimeError, match="^The file has changed since it was opened: "):
        image[:, :]


@pytest.mark.parametrize(
    "faults, reason",
    [
        ([Fault("status", status=503)], None),
        ([Fault("status", status=429, headers={"Retry-After": "0"})], None),
        ([Fault("status", status=500), Fault("reset")], None),
        ([Fault("short")], None),
        ([Fault("wrong-range")], None),
        ([Fault("status", status=503)] * 60, "HTTP 503 Service Unavailable"),
        ([Fault("short")] * 60, "transfer closed with"),
        ([Fault("wrong-range")] * 60, "the server sent bytes"),
        ([Fault("status", status=404)], "HTTP 404 Not Found"),
    ],
)
def test_faults_are_retried_within_bounds(server, tmp_path, faults, reason):
    server.clear()
    _, url = serve(server, tmp_path, "faulty.tif", slide_bytes(tmp_path))
    image = quorvane.Image(url)
    local = quorvane.Image(str(tmp_path / "small.tif"))
    server.clear()
    server.fault("/faulty.tif", *faults)
    if reason is None:
        np.testing.assert_array_equal(image[:, :], local[:, :])
    else:
        with pytest.raises(
            RuntimeError,
            match=r"Failed to read \d+ bytes at offset \d+ of "
            + url.replace(".", r"\.")
            + ": "
            + reason,
        ):
            image[:, :]
        # Bounded: the tries end before the faults do; a 404 is not retried.
        if len(faults) > 1:
            assert server.faults["/faulty.tif"]
        else:
            assert len(server.requests("/faulty.tif")) == 1
    server.clear()


def test_retry_after_beyond_the_retry_time_fails_at_once(server, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVANE_HTTP_RETRY_TIME", "5")
    server.clear()
    _, url = serve(server, tmp_path, "later.tif", slide_bytes(tmp_path))
    image = quorvane.Image(url)
    server.clear()
    server.fault("/later.tif", Fault("status", status=429, headers={"Retry-After": "3600"}))
    with pytest.raises(RuntimeError, match=": HTTP 429 Too Many Requests$"):
        image[:, :]
    server.clear()


def test_pickled_images_read_in_spawn_workers(server, tmp_path):
    _, url = serve(server, tmp_path, "spawned.tif", slide_bytes(tmp_path))
    image = quorvane.Image(url)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        got = pool.submit(operator.getitem, image, (slice(100, 200), slice(50, 150))).result(60)
    np.testing.assert_array_equal(got, image[100:200, 50:150])


def test_redirects_are_followed_a_bounded_number_of_times(server, tmp_path):
    _, url = serve(server, tmp_path, "moved.tif", slide_bytes(tmp_path))
    server.redirects["/moved-from.tif"] = url
    image = quorvane.Image(server.url("/moved-from.tif"))
    np.testing.assert_array_equal(image[:, :], quorvane.Image(str(tmp_path / "small.tif"))[:, :])
    # Credentials of the URL are never sent on to another host.
    server.clear()
    server.redirects["/elsewhere.tif"] = url.replace("127.0.0.1", "localhost")
    signed = server.url("/elsewhere.tif").replace("http://", "http://user:secret@")
    quorvane.Image(signed)[:, :]
    assert server.requests("/elsewhere.tif")[0]["authorization"].startswith("Basic ")
    moved = server.requests("/moved.tif")
    assert moved and not any(request["authorization"] for request in moved)
    server.redirects["/loop.tif"] = server.url("/loop.tif")
    with pytest.raises(RuntimeError, match="^Failed to open: .*/loop.tif: .*[Rr]edirect"):
        quorvane.Image(server.url("/loop.tif"))
    server.clear()


def test_pickling_keeps_the_url(server, tmp_path):
    _, url = serve(server, tmp_path, "pickled.tif", slide_bytes(tmp_path))
    image = quorvane.Image(url)
    copy = pickle.loads(pickle.dumps(image))
    np.testing.assert_array_equal(copy[:, :], image[:, :])
    assert url.encode() in pickle.dumps(image)
    server.put("/pickled.tif", slide_bytes(tmp_path)[:-1] + b"?")
    with pytest.raises(RuntimeError, match="^The file has changed since it was opened: "):
        pickle.loads(pickle.dumps(image))


@fork_under_load
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_reads_with_fresh_connections(server, tmp_path):
    _, url = serve(server, tmp_path, "forked.tif", slide_bytes(tmp_path))
    image = quorvane.Image(url)
    expected = image[:, :]
    # Another thread is waiting for bytes at the fork: the child never waits for them.
    server.clear()
    server.fault("/forked.tif", Fault("stall", seconds=60))
    waiting = threading.Thread(
        target=lambda: pytest.raises(RuntimeError, image.__getitem__, (slice(None), slice(None)))
    )
    waiting.start()
    wait_for_request(server, "/forked.tif")
    pid = os.fork()
    if pid == 0:
        try:
            same = np.array_equal(image[:, :], expected)
            os._exit(0 if same else 3)
        except BaseException:
            os._exit(4)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    image.close()  # ends the waiting read
    waiting.join(timeout=20)
    assert not waiting.is_alive()
    server.clear()
    np.testing.assert_array_equal(quorvane.Image(url)[:, :], expected)


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    """A range server on 127.0.0.1 with a self-signed certificate for the name
    localhost, made here: the wheels' TLS library checks no IP address in a
    certificate, so the URL names the host."""
    folder = tmp_path_factory.mktemp("tls")
    key, cert = folder / "key.pem", folder / "cert.pem"
    made = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost",
         "-keyout", str(key), "-out", str(cert)],
        capture_output=True, timeout=60,
    )  # fmt: skip
    if made.returncode != 0:
        pytest.skip("openssl cannot make a certificate: " + made.stderr.decode()[-200:])
    served = RangeServer(certificate=(str(cert), str(key)))
    yield served, cert
    served.close()


def test_tls_is_verified(tls_server, tmp_path, monkeypatch):
    served, cert = tls_server
    _, url = serve(served, tmp_path, "secure.tif", slide_bytes(tmp_path))
    url = url.replace("://127.0.0.1:", "://localhost:")
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    with pytest.raises(
        RuntimeError, match=f"^Failed to open: {url}: TLS certificate verification failed: .+"
    ):
        quorvane.Image(url)
    monkeypatch.setenv("CURL_CA_BUNDLE", str(cert))
    image = quorvane.Image(url)
    np.testing.assert_array_equal(image[:, :], quorvane.Image(str(tmp_path / "small.tif"))[:, :])


AWS_VARIABLES = (
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE",
    "AWS_REGION", "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3",
    "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
)  # fmt: skip


@pytest.fixture
def aws(monkeypatch, tmp_path):
    """No AWS configuration but what a test sets; HOME without ~/.aws."""
    for name in AWS_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path))
    return monkeypatch


KEYS = {"AWS_ACCESS_KEY_ID": "AKIDEXAMPLE", "AWS_SECRET_ACCESS_KEY": "s3cr3t/+Key"}
PROFILE = "[work]\naws_access_key_id = AKIDEXAMPLE\naws_secret_access_key = s3cr3t/+Key\n"


@pytest.mark.parametrize(
    "credentials, signed, token",
    [
        ({}, False, None),
        (KEYS, True, None),
        ({**KEYS, "AWS_SESSION_TOKEN": "t0ken/+="}, True, "t0ken/+="),
        ({"profile": PROFILE}, True, None),
        ({"profile": PROFILE + "aws_session_token = t0ken/+=\n"}, True, "t0ken/+="),
        ({"config": "[profile work]\nregion = eu-west-3\naws_access_key_id = AKIDEXAMPLE\n"
                    "aws_secret_access_key = s3cr3t/+Key\n"}, True, None),
        # the environment's keys before the profile's
        ({**KEYS, "profile": "[work]\naws_access_key_id = AKIDOTHER\n"
                             "aws_secret_access_key = other\n"}, True, None),
    ],
)  # fmt: skip
def test_s3_requests_are_signed_when_credentials_are_found(
    server, tmp_path, aws, credentials, signed, token
):
    # The server computes each signature again (botocore's signer) and
    # refuses a mismatch; the key's space is encoded in the signed path.
    path = "/bucket/key/a%20b.tif"
    server.put(path, slide_bytes(tmp_path))
    server.keys = {"AKIDEXAMPLE": ("s3cr3t/+Key", token)}
    aws.setenv("AWS_ENDPOINT_URL_S3", server.url(""))
    for name, value in credentials.items():
        if name in ("profile", "config"):
            (tmp_path / ".aws").mkdir()
            (tmp_path / ".aws" / ("credentials" if name == "profile" else "config")).write_text(
                value
            )
            aws.setenv("AWS_PROFILE", "work")
        else:
            aws.setenv(name, value)
    if "config" not in credentials:  # else the profile's region
        aws.setenv("AWS_REGION", "eu-west-3")
    server.clear()
    try:
        image = quorvane.Image("s3://bucket/key/a b.tif")
        np.testing.assert_array_equal(
            image[:, :], quorvane.Image(str(tmp_path / "small.tif"))[:, :]
        )
        requests = server.requests(path)
        assert requests
        for request in requests:
            authorization = request["authorization"] or ""
            assert authorization.startswith("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/") == signed
            assert "/eu-west-3/s3/aws4_request" in authorization or not signed
            assert request["signature"] == ("valid" if signed else None)
            assert request["token"] == token
        shown = repr(image) + str(pickle.dumps(image))
        assert "s3://bucket/key/a b.tif" in repr(image)
        # A signature the server refuses: the message names the URL alone.
        server.keys = {"AKIDEXAMPLE": ("another secret", token)}
        if signed:
            with pytest.raises(RuntimeError) as refused:
                quorvane.Image("s3://bucket/key/a b.tif")
            assert (
                str(refused.value) == "Failed to open: s3://bucket/key/a b.tif: HTTP 403 Forbidden"
            )
            shown += str(refused.value)
            with pytest.raises(RuntimeError) as failed:
                image.read_region((0, 0), 0, (260, 300))
            assert "s3://bucket/key/a b.tif: HTTP 403 Forbidden" in str(failed.value)
            shown += str(failed.value)
        for secret in ("s3cr3t", "AKIDEXAMPLE", "t0ken", "other"):
            assert secret not in shown
    finally:
        server.keys = None
        server.clear()


@pytest.fixture(scope="module")
def moto_server():
    moto_server = pytest.importorskip("moto.server")
    served = moto_server.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    served.start()
    host, port = served.get_host_and_port()
    yield f"http://{host}:{port}"
    served.stop()


# boto3 warns on the Pythons it will leave (3.9): the test runs on every one.
@pytest.mark.filterwarnings("ignore:Boto3 will no longer support Python")
def test_s3_against_moto(moto_server, tmp_path, aws):
    boto3 = pytest.importorskip("boto3")
    aws.setenv("AWS_ACCESS_KEY_ID", "testing")
    aws.setenv("AWS_SECRET_ACCESS_KEY", "testing")
    aws.setenv("AWS_ENDPOINT_URL", moto_server)
    client = boto3.client("s3", region_name="us-east-1", endpoint_url=moto_server)
    client.create_bucket(Bucket="slides")
    data = slide_bytes(tmp_path)
    client.put_object(Bucket="slides", Key="a b/slide.tif", Body=data)
    image = quorvane.Image("s3://slides/a b/slide.tif")
    np.testing.assert_array_equal(image[:, :], quorvane.Image(str(tmp_path / "small.tif"))[:, :])
    # Replaced by another object of the same size: the ETag differs.
    client.put_object(Bucket="slides", Key="a b/slide.tif", Body=data[:-4] + b"XXXX")
    with pytest.raises(RuntimeError, match="^The file has changed since it was opened: s3://"):
        image[:, :]
    with pytest.raises(RuntimeError, match=r"^Failed to open: s3://slides/missing\.tif: HTTP 404"):
        quorvane.Image("s3://slides/missing.tif")


def stalled_read(server, tmp_path, name):
    """An open image whose next GET the server holds without an answer."""
    _, url = serve(server, tmp_path, name, slide_bytes(tmp_path))
    image = quorvane.Image(url)
    server.clear()
    server.fault("/" + name, *[Fault("stall", seconds=60)] * 40)
    return image


def wait_for_request(server, path):
    for _ in range(500):
        if server.requests(path):
            return
        threading.Event().wait(0.01)
    raise AssertionError("no request came")


def test_close_stops_a_read_in_flight(server, tmp_path):
    image = stalled_read(server, tmp_path, "closed.tif")
    failures = []

    def read():
        try:
            image[:, :]
        except RuntimeError as error:
            failures.append(str(error))

    reader = threading.Thread(target=read)
    reader.start()
    wait_for_request(server, "/closed.tif")
    image.close()
    reader.join(timeout=20)  # far less than the stall: the transfer was stopped
    assert not reader.is_alive()
    # Mostly the wait for bytes names it; a slow build may stop in a directory read first.
    assert failures and (
        failures[0].endswith(": the image was closed") or "directory" in failures[0]
    ), failures
    server.clear()


@pytest.mark.parametrize("closing", ["iterator", "image"])
def test_closing_a_stream_stops_its_transfers(server, tmp_path, closing):
    image = stalled_read(server, tmp_path, f"stream-{closing}.tif")
    batches = image.iter_patches([(0, 0), (300, 0), (0, 300), (300, 300)], (300, 300), batch_size=1)
    failures = []

    def read():
        try:
            next(batches)
        except RuntimeError as error:
            failures.append(str(error))

    reader = threading.Thread(target=read)
    reader.start()
    wait_for_request(server, f"/stream-{closing}.tif")
    (image if closing == "image" else batches).close()
    reader.join(timeout=20)  # far less than the stall: the transfers were stopped
    assert not reader.is_alive()
    assert failures, "a batch came from a stalled server"
    server.clear()


def test_ctrl_c_stops_a_read_in_flight(server, tmp_path):
    image = stalled_read(server, tmp_path, "interrupted.tif")

    class Interrupted(Exception):
        pass

    def interrupt(*_):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(Interrupted):
            image[:, :]
        # And the open of a slide whose server holds the first GET.
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(Interrupted):
            quorvane.Image(server.url("/interrupted.tif"))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    server.clear()
    np.testing.assert_array_equal(image[:, :], quorvane.Image(str(tmp_path / "small.tif"))[:, :])


def test_a_stalled_server_fails_the_read(server, tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVANE_HTTP_STALL_TIMEOUT", "1")
    monkeypatch.setenv("QUORVANE_HTTP_TRIES", "2")
    image = stalled_read(server, tmp_path, "stalled.tif")
    with pytest.raises(RuntimeError, match=r"Failed to read \d+ bytes at offset \d+ of .*stalled"):
        image[:, :]
    server.clear()


def test_reads_past_a_full_block_cache_end(server, tmp_path):
    # An uncompressed macro image of 64 KiB strips, larger than the block
    # cache (16 MiB): its strips come through the cache, and the second
    # pass needs the block the cache would drop first.
    from viewer_slides import APERIO

    macro = np.random.default_rng(7).integers(0, 256, (2400, 2600, 3), np.uint8)
    path = tmp_path / "macro.svs"
    with tifffile.TiffWriter(path) as tif:
        tif.write(
            SMOOTH,
            tile=(64, 64),
            photometric="rgb",
            compression="zlib",
            metadata=None,
            description=APERIO + "260x300 [0,0 260x300] (64x64)",
        )
        tif.write(
            macro,
            rowsperstrip=8,
            photometric="rgb",
            subfiletype=9,
            metadata=None,
            description=APERIO + "macro",
        )
    _, url = serve(server, tmp_path, "macro.svs")
    image = quorvane.Image(url)
    got = []
    # A daemon thread, so that a read that never ends fails the test alone.
    reader = threading.Thread(
        target=lambda: got.extend(image.associated["macro"] for _ in range(2)), daemon=True
    )
    reader.start()
    reader.join(60)
    assert len(got) == 2, "the reads did not end"
    for picture in got:
        np.testing.assert_array_equal(picture, macro)
