"""A small HTTP range server for the remote tests, on 127.0.0.1 only.

Serves objects from memory with byte ranges, an ETag and Last-Modified;
faults are queued per path and each one is used by one request. Every
request is logged (method, path, Range and If-Match headers). With `keys`
set, the AWS Signature Version 4 of every signed request is computed again
with botocore's signer and a mismatch is refused with a 403.
"""

from __future__ import annotations

import hashlib
import http.server
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field


@dataclass
class Fault:
    """What the next request of a path meets instead of a plain answer.

    kind: "status" (answer `status` with `headers`), "short" (send fewer
    bytes than the range), "wrong-range" (another range), "reset" (close
    the connection), "stall" (send nothing for `seconds`), "whole" (a 200 with
    the whole body), "redirect" (a 302 to `location`).
    """

    kind: str
    status: int = 503
    headers: dict = field(default_factory=dict)
    seconds: float = 0.0
    location: str = ""


class RangeServer:
    def __init__(self, certificate: tuple[str, str] | None = None) -> None:
        self.objects: dict[str, bytes] = {}
        self.etags: dict[str, str | None] = {}
        self.faults: dict[str, list[Fault]] = {}
        self.redirects: dict[str, str] = {}  # path: location, for every request
        self.log: list[dict] = []
        self.delay = 0.0
        # access key: (secret key, session token or None); None checks nothing
        self.keys: dict[str, tuple[str, str | None]] | None = None
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def do_GET(self) -> None:
                server._serve(self)

            def do_HEAD(self) -> None:
                server._serve(self)

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = 256  # curl opens many connections at once

            def handle_error(self, request, client_address) -> None:
                pass  # a client gone mid-answer (a cancelled transfer) is expected

        self.httpd = Server(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.timeout = 0.5
        self.scheme = "http"
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
            self.scheme = "https"
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(
            target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}
        )
        self.thread.daemon = True
        self.thread.start()

    def url(self, path: str) -> str:
        return f"{self.scheme}://127.0.0.1:{self.port}{path}"

    def put(self, path: str, data: bytes, etag: bool = True) -> None:
        with self.lock:
            self.objects[path] = data
            self.etags[path] = f'"{hashlib.md5(data).hexdigest()}"' if etag else None

    def fault(self, path: str, *faults: Fault) -> None:
        with self.lock:
            self.faults.setdefault(path, []).extend(faults)

    def requests(self, path: str | None = None) -> list[dict]:
        with self.lock:
            return [r for r in self.log if path is None or r["path"] == path]

    def clear(self) -> None:
        with self.lock:
            self.log.clear()
            self.faults.clear()
            self.redirects.clear()

    def close(self) -> None:
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)

    def _serve(self, handler: http.server.BaseHTTPRequestHandler) -> None:
        path = handler.path.split("?")[0]
        with self.lock:
            self.log.append(
                {
                    "method": handler.command,
                    "path": path,
                    "target": handler.path,
                    "client": handler.client_address[1],  # one port a connection
                    "range": handler.headers.get("Range"),
                    "if-match": handler.headers.get("If-Match"),
                    "authorization": handler.headers.get("Authorization"),
                    "token": handler.headers.get("x-amz-security-token"),
                    "signature": self._check_signature(handler),
                }
            )
            refused = self.log[-1]["signature"] not in (None, "valid")
            data = self.objects.get(path)
            etag = self.etags.get(path)
            queue = self.faults.get(path)
            fault = queue.pop(0) if queue else None
            if not fault and path in self.redirects:
                fault = Fault("redirect", location=self.redirects[path])
        if self.delay:
            time.sleep(self.delay)
        if refused:
            self._answer(handler, 403, b"SignatureDoesNotMatch", {})
            return
        if fault and fault.kind == "stall":
            self.stopping.wait(fault.seconds)
            handler.close_connection = True
            return
        if fault and fault.kind == "reset":
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            handler.close_connection = True
            handler.connection.close()
            return
        if fault and fault.kind == "redirect":
            self._answer(handler, 302, b"", {"Location": fault.location})
            return
        if fault and fault.kind == "status":
            self._answer(handler, fault.status, b"fault", fault.headers)
            return
        if data is None:
            self._answer(handler, 404, b"not found", {})
            return
        headers = {"Last-Modified": "Mon, 01 Jan 2024 00:00:00 GMT"}
        if etag:
            headers["ETag"] = etag
        if_match = handler.headers.get("If-Match")
        if if_match and etag and if_match != etag:
            self._answer(handler, 412, b"precondition", headers)
            return
        wanted = handler.headers.get("Range")
        if not wanted or (fault and fault.kind == "whole"):
            self._answer(handler, 200, data, headers)
            return
        first, _, last = wanted.removeprefix("bytes=").partition("-")
        first, last = int(first), min(int(last or len(data) - 1), len(data) - 1)
        if first >= len(data):
            self._answer(handler, 416, b"", {"Content-Range": f"bytes */{len(data)}"})
            return
        body = data[first : last + 1]
        sent_first, sent_last = first, last
        if fault and fault.kind == "wrong-range":
            sent_first, sent_last = first + 1, last + 1
        headers["Content-Range"] = f"bytes {sent_first}-{sent_last}/{len(data)}"
        if fault and fault.kind == "short":
            handler.send_response(206)
            for name, value in headers.items():
                handler.send_header(name, value)
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body[: len(body) // 2])
            handler.wfile.flush()
            handler.close_connection = True
            return
        self._answer(handler, 206, body, headers)

    def _check_signature(self, handler) -> str | None:
        """None when unsigned or unchecked, "valid", or why the signature fails."""
        authorization = handler.headers.get("Authorization")
        if self.keys is None or authorization is None:
            return None
        from botocore.auth import EMPTY_SHA256_HASH, UNSIGNED_PAYLOAD, S3SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials

        scheme, _, fields = authorization.partition(" ")
        parts = dict(
            field.strip().partition("=")[::2] for field in fields.split(",") if "=" in field
        )
        if scheme != "AWS4-HMAC-SHA256" or not {"Credential", "SignedHeaders", "Signature"} <= set(
            parts
        ):
            return "malformed"
        key, date, region, service, end = (parts["Credential"].split("/") + [""] * 5)[:5]
        if key not in self.keys or service != "s3" or end != "aws4_request":
            return "unknown key or scope"
        secret, token = self.keys[key]
        signed = parts["SignedHeaders"].split(";")
        stamp = handler.headers.get("x-amz-date") or ""
        if not stamp.startswith(date) or "host" not in signed or "x-amz-date" not in signed:
            return "date or host not signed"
        if handler.headers.get("x-amz-security-token") != token or (
            token and "x-amz-security-token" not in signed
        ):
            return "session token"
        if handler.headers.get("x-amz-content-sha256") not in (EMPTY_SHA256_HASH, UNSIGNED_PAYLOAD):
            return "payload hash"
        request = AWSRequest(
            method=handler.command,
            url=f"{self.scheme}://{handler.headers['host']}{handler.path}",
            headers={name: handler.headers.get(name, "") for name in signed},
        )
        request.context["timestamp"] = stamp
        signer = S3SigV4Auth(Credentials(key, secret, token), "s3", region)
        expected = signer.signature(
            signer.string_to_sign(request, signer.canonical_request(request)), request
        )
        return "valid" if expected == parts["Signature"] else "mismatch"

    def _answer(self, handler, status: int, body: bytes, headers: dict) -> None:
        handler.send_response(status)
        for name, value in headers.items():
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        if handler.command != "HEAD":
            try:
                handler.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                handler.close_connection = True
