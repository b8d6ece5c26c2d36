"""The proxy says it is one: its Via entry on the answers it passes on
(with the version the answer came in, once, on misses and hits), its own
HTTP/1.1 status line to every client, and kept connections for HTTP/1.0
clients that ask for them."""

import re
import socket
import subprocess

import pytest

from conftest import local_group, wait_until
from http_origin import HttpOrigin, QuietHandler
from test_keep_alive import read_answer


def config(extra=""):
    return "accesslog @DIR@/access.log\n" + extra + local_group(extra=("badports [1:79]",))


class Origin(HttpOrigin):
    """/v10/*  an HTTP/1.0 answer with a length, cacheable
    /v11/*  an HTTP/1.1 answer with a length, cacheable
    /via/*  like /v11, carrying the Via of a proxy behind the origin
    /chunk/* an HTTP/1.1 chunked answer, not cacheable
    /nolen/* an HTTP/1.0 answer without a length, ended by the close"""

    def __init__(self):
        self.fetches = 0
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.fetches += 1
                body = b"b" * 50
                if self.path.startswith("/nolen/"):
                    self.close_connection = True
                    self.wfile.write(b"HTTP/1.0 200 OK\r\nCache-Control: no-store\r\n\r\n" + body)
                    return
                if self.path.startswith("/v10/"):
                    self.close_connection = True
                    self.wfile.write(b"HTTP/1.0 200 OK\r\nCache-Control: max-age=600\r\n"
                                     b"Content-Length: 50\r\n\r\n" + body)
                    return
                self.send_response(200)
                if self.path.startswith("/chunk/"):
                    self.send_header("Transfer-Encoding", "chunked")
                    self.send_header("Cache-Control", "no-store")
                    self.end_headers()
                    self.wfile.write(b"32\r\n" + body + b"\r\n0\r\n\r\n")
                    return
                if self.path.startswith("/via/"):
                    self.send_header("Via", "1.0 behind")
                self.send_header("Cache-Control", "max-age=600")
                self.send_header("Content-Length", "50")
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def curl_head(port, url, *extra):
    """(status line, [Via values], body) of one request through the proxy."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "10", "-x", "127.0.0.1:%d" % port,
                          *extra, url], capture_output=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    vias = [l.partition(":")[2].strip() for l in lines[1:] if l.lower().startswith("via:")]
    return lines[0], vias, body


def mark(port):
    """This proxy's entry after the protocol version."""
    return r"\S+:%d \(Quib [0-9][0-9.]*\)" % port


def access_lines(q):
    path = q.dir / "access.log"
    return path.read_text().splitlines() if path.exists() else []


@pytest.mark.parametrize("path, before, version", [
    ("/v10/a", [], "1.0"),
    ("/v11/a", [], "1.1"),
    ("/via/a", ["1.0 behind"], "1.1"),
])
def test_via_on_miss_and_hit(quib_factory, origin, path, before, version):
    q = quib_factory(config())
    for round_ in ("miss", "hit"):
        status, vias, body = curl_head(q.port, origin.url(path))
        assert status.startswith("HTTP/1.1 200") and body == b"b" * 50, (round_, status)
        # The server's entries first, then this proxy's one, never twice.
        assert vias[:-1] == before, (round_, vias)
        assert re.fullmatch(version + " " + mark(q.port), vias[-1]), (round_, vias)
    assert origin.fetches == 1
    assert wait_until(lambda: len(access_lines(q)) == 2)
    assert "HIT" in access_lines(q)[1].split()[3]


def test_insert_via_off_adds_none(quib_factory, origin):
    q = quib_factory(config("insert_via no\n"))
    for path in ("/v11/b", "/via/b"):
        _, vias, _ = curl_head(q.port, origin.url(path))
        assert vias == ([] if path == "/v11/b" else ["1.0 behind"])


@pytest.mark.parametrize("path", ["/v11/c", "/chunk/c", "/nolen/c"])
def test_http10_client_gets_http11_status_and_a_body_it_can_read(quib_factory, origin, path):
    """An HTTP/1.0 client hears HTTP/1.1 but never chunks: a chunked answer
    is decoded for it and ends with the close."""
    q = quib_factory(config())
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url(path).encode())
        data = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 "), head
    assert b"chunked" not in head.lower() and body == b"b" * 50, data
    assert b"Connection: close" in head


def test_refusal_pages_have_http11_status_lines(quib_factory):
    q = quib_factory(config())
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        s.sendall(b"GET http://127.0.0.1:22/ HTTP/1.0\r\n\r\n")
        answer = s.recv(65536)
    assert answer.startswith(b"HTTP/1.1 "), answer


def test_curl_http10_keeps_one_connection_for_five_urls(quib_factory, origin):
    q = quib_factory(config())
    urls = [origin.url("/v11/k%d" % n) for n in range(5)]
    out = subprocess.run(
        ["curl", "-s", "--http1.0", "-x", "http://127.0.0.1:%d" % q.port, *sum([["-o", "/dev/null"] for _ in urls], []),
         "-w", "%{http_code} %{num_connects}\n", *urls],
        capture_output=True, text=True, timeout=60)
    # curl --http1.0 asks with "Proxy-Connection: keep-alive".
    assert out.stdout.split("\n")[:5] == ["200 1"] + ["200 0"] * 4, out.stdout + out.stderr
    assert wait_until(lambda: len(access_lines(q)) == 5)


@pytest.mark.parametrize("asks, kept", [
    (b"Connection: keep-alive\r\n", True),
    (b"Proxy-Connection: keep-alive\r\n", True),
    (b"", False),
    (b"Connection: close\r\nProxy-Connection: close\r\n", False),
])
def test_http10_keep_alive_asked_either_way(quib_factory, origin, asks, kept):
    q = quib_factory(config())
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n%s\r\n" % (origin.url("/v11/e").encode(), asks))
        head, body, rest = read_answer(s)
        assert head.startswith(b"HTTP/1.1 200") and body == b"b" * 50 and rest == b""
        assert (b"Connection: keep-alive" in head) == kept, head
        assert (b"Connection: close" in head) == (not kept), head
        if not kept:
            assert s.recv(1) == b""
            return
        # The same connection carries the next request (a hit now).
        s.sendall(b"GET %s HTTP/1.0\r\n%s\r\n" % (origin.url("/v11/e").encode(), asks))
        head, body, _ = read_answer(s)
        assert head.startswith(b"HTTP/1.1 200") and body == b"b" * 50


def test_http10_keep_alive_answer_without_length_closes(quib_factory, origin):
    """A length the client cannot be told ends with the close, asked or not."""
    q = quib_factory(config())
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n" % origin.url("/chunk/f").encode())
        data = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"Connection: close" in head and body == b"b" * 50, data


def test_not_modified_keeps_the_connection(quib_factory, origin):
    """A 304 ends with its header block: the connection carries the next
    request."""
    q = quib_factory(config())
    url = origin.url("/v11/h").encode()
    assert curl_head(q.port, url.decode())[0].startswith("HTTP/1.1 200")
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n" % url)
        data = b""
        while b"\r\n\r\n" not in data:
            got = s.recv(65536)
            assert got, data
            data += got
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 304 ") and b"Connection: keep-alive" in head, head
        assert re.search(rb"\r\nVia: 1\.1 " + mark(q.port).encode(), head), head
        assert rest == b""
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % url)
        head, body, _ = read_answer(s)
        assert head.startswith(b"HTTP/1.1 200") and body == b"b" * 50
    assert origin.fetches == 1
