"""The caching engine end to end: real curl through the real server to a
small scripted origin.  Misses and hits, shared downloads, ranges, chunked
bodies for HTTP/1.0 clients, revalidation, uncached methods, errors."""

import random
import socket
import subprocess
import threading
import time
from email.utils import formatdate

import pytest

from conftest import local_group, wait_until
from http_origin import HttpOrigin, QuietHandler

CONFIG = (
    "accesslog @DIR@/access.log\n"
    + local_group())

HUGE = random.Random(7).randbytes(1200 * 1024)  # above maxresident (1 MB)
LAST_MODIFIED = formatdate(time.time() - 100000, usegmt=True)


class Origin(HttpOrigin):
    """A threaded HTTP origin with scripted paths; counts what it gets."""

    def __init__(self):
        self.hits = {}
        self.requests = []
        self.lock = threading.Lock()
        self.release = threading.Event()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.record(self)
                origin.answer(self)

            def do_POST(self):
                origin.record(self)
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body) + 5))
                self.end_headers()
                self.wfile.write(b"echo:" + body)

        super().__init__(Handler, poll_interval=0.05)

    def record(self, h):
        with self.lock:
            self.hits[h.path.split("?")[0]] = self.hits.get(h.path.split("?")[0], 0) + 1
            self.requests.append((h.command, h.path, dict(h.headers)))

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)

    def plain(self, h, body, extra=(), status=200):
        h.send_response(status)
        h.send_header("Content-Length", str(len(body)))
        h.send_header("Last-Modified", LAST_MODIFIED)
        for k, v in extra:
            h.send_header(k, v)
        h.end_headers()
        h.wfile.write(body)

    def answer(self, h):
        path = h.path.split("?")[0]
        if path == "/cacheable":
            self.plain(h, b"cached body\n", [("Cache-Control", "max-age=600"),
                                             ("Set-Cookie", "secret=1")])
        elif path == "/big":
            self.plain(h, bytes(range(256)) * 4, [("Cache-Control", "max-age=600")])
        elif path == "/nostore":
            self.plain(h, b"private stuff\n", [("Cache-Control", "no-store")])
        elif path == "/slow":
            # Headers at once, then the body in pieces once released.
            body = b"x" * 20000
            h.send_response(200)
            h.send_header("Content-Length", str(len(body)))
            h.send_header("Cache-Control", "max-age=600")
            h.end_headers()
            h.wfile.write(body[:1000])
            h.wfile.flush()
            self.release.wait(10)
            for i in range(1000, len(body), 4000):
                h.wfile.write(body[i:i + 4000])
                h.wfile.flush()
                time.sleep(0.05)
        elif path == "/chunked":
            h.send_response(200)
            h.send_header("Transfer-Encoding", "chunked")
            h.send_header("Cache-Control", "max-age=600")
            h.end_headers()
            for piece in (b"hello ", b"chunked ", b"world\n"):
                h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                h.wfile.flush()
                time.sleep(0.02)
            h.wfile.write(b"0\r\n\r\n")
            h.close_connection = True
        elif path == "/stale":
            if h.headers.get("If-Modified-Since"):
                h.send_response(304)
                h.send_header("Date", formatdate(usegmt=True))
                h.end_headers()
                return
            self.plain(h, b"stale but valid\n", [("Cache-Control", "max-age=0")])
        elif path in ("/leave80", "/leave50"):
            # 10000 bytes: most at once, then a trickle the proxy relays
            # until it finds its client gone.
            body = b"L" * 10000
            first = 8000 if path == "/leave80" else 5000
            h.send_response(200)
            h.send_header("Content-Length", str(len(body)))
            h.send_header("Cache-Control", "max-age=600")
            h.end_headers()
            h.wfile.write(body[:first])
            h.wfile.flush()
            try:
                for i in range(first, len(body), 100):
                    time.sleep(0.02)
                    h.wfile.write(body[i:i + 100])
                    h.wfile.flush()
            except OSError:
                pass
        elif path == "/slow304":
            if h.headers.get("If-Modified-Since"):
                time.sleep(0.3)
                h.send_response(304)
                h.end_headers()
                return
            self.plain(h, b"revalidated once\n")
        elif path == "/changing":
            if h.headers.get("If-Modified-Since"):
                time.sleep(0.3)
                self.plain(h, b"version 2\n", [("Cache-Control", "max-age=600")])
                return
            self.plain(h, b"version 1\n", [("Cache-Control", "max-age=600")])
        elif path == "/vary":
            self.plain(h, b"variant\n", [("Vary", "Accept-Language, User-Agent"),
                                         ("Cache-Control", "max-age=600")])
        elif path in ("/huge", "/huge-chunked"):
            body = HUGE
            h.send_response(200)
            if path == "/huge":
                h.send_header("Content-Length", str(len(body)))
                h.end_headers()
                h.wfile.write(body)
            else:
                h.send_header("Transfer-Encoding", "chunked")
                h.end_headers()
                for i in range(0, len(body), 65536):
                    piece = body[i:i + 65536]
                    h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                h.wfile.write(b"0\r\n\r\n")
                h.close_connection = True
        elif path == "/proxyauth":
            self.plain(h, b"auth\n", [("Proxy-Authenticate", "Basic realm=x"),
                                      ("Cache-Control", "max-age=600")])
        elif path == "/truncated":
            h.send_response(200)
            h.send_header("Content-Length", "5000")
            h.end_headers()
            h.wfile.write(b"y" * 1000)
            h.wfile.flush()
            h.close_connection = True
        else:
            self.plain(h, b"not here\n", status=404)

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


@pytest.fixture
def proxy(quib_factory):
    return quib_factory(CONFIG)


def curl(proxy, url, *args, timeout=20):
    """Runs curl through the proxy; returns (headers text, body bytes)."""
    cmd = ["curl", "-s", "-S", "--max-time", str(timeout), "-x",
           "http://127.0.0.1:%d" % proxy.port, "-D", "-", *args, url]
    out = subprocess.run(cmd, capture_output=True, timeout=timeout + 5).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def header(head, name):
    for line in head.split("\r\n")[1:]:
        k, _, v = line.partition(":")
        if k.strip().lower() == name.lower():
            return v.strip()
    return None


def access_tags(q):
    path = q.dir / "access.log"
    if not path.exists():
        return []
    return [line.split()[3] for line in path.read_text().splitlines() if line.strip()]


def test_miss_then_hit_from_memory(origin, proxy):
    head, body = curl(proxy, origin.url("/cacheable"))
    assert head.startswith("HTTP/1.") and " 200 " in head.split("\r\n")[0]
    assert body == b"cached body\n"
    head2, body2 = curl(proxy, origin.url("/cacheable"))
    assert body2 == b"cached body\n"
    assert origin.count("/cacheable") == 1
    assert header(head2, "Age") is not None
    assert header(head2, "Set-Cookie") == "secret=1"  # an end-to-end field: kept with the copy
    wait_until(lambda: len(access_tags(proxy)) >= 2)
    tags = access_tags(proxy)
    assert tags[0].startswith("TCP_MISS") and tags[1].startswith("TCP_HIT")


@pytest.mark.parametrize("rng, status, content_range, body_len, first", [
    ("100-", 206, "bytes 100-1023/1024", 924, 100),
    ("100-199", 206, "bytes 100-199/1024", 100, 100),
    ("5000-", 206, "bytes 1024-1023/1024", 0, None),
])
def test_range_on_cached_object(origin, proxy, rng, status, content_range, body_len, first):
    full = bytes(range(256)) * 4
    assert curl(proxy, origin.url("/big"))[1] == full
    head, body = curl(proxy, origin.url("/big"), "-r", rng)
    assert (" %d " % status) in head.split("\r\n")[0]
    assert header(head, "Content-Range") == content_range
    assert int(header(head, "Content-Length")) == body_len
    assert len(body) == body_len
    if first is not None:
        assert body == full[first:first + body_len]
    assert origin.count("/big") == 1


def test_shared_download_of_slow_body(origin, proxy):
    results = []

    def fetch():
        results.append(curl(proxy, origin.url("/slow"), timeout=30)[1])

    first = threading.Thread(target=fetch)
    first.start()
    wait_until(lambda: origin.count("/slow") == 1)
    time.sleep(0.2)  # the headers reach the proxy: the object becomes shared
    others = [threading.Thread(target=fetch) for _ in range(3)]
    for t in others:
        t.start()
    time.sleep(0.3)
    origin.release.set()
    for t in [first, *others]:
        t.join(40)
    assert len(results) == 4
    assert all(r == b"x" * 20000 for r in results)
    assert origin.count("/slow") == 1


def test_chunked_body_decoded_for_http10_client(origin, proxy):
    head, body = curl(proxy, origin.url("/chunked"), "-0")
    assert body == b"hello chunked world\n"
    assert header(head, "Transfer-Encoding") is None
    # This proxy's version in the status line, but no chunks for HTTP/1.0.
    assert head.startswith("HTTP/1.1 200")
    # From memory, once complete: the decoded length is announced.
    head2, body2 = curl(proxy, origin.url("/chunked"), "-0")
    assert body2 == b"hello chunked world\n"
    assert header(head2, "Content-Length") == str(len(body2))
    # An HTTP/1.1 client gets the stored document too: the chunks were the
    # framing of the transfer that brought it, and are not kept with it.
    head3, body3 = curl(proxy, origin.url("/chunked"))
    assert body3 == b"hello chunked world\n"
    assert header(head3, "Transfer-Encoding") is None
    assert header(head3, "Content-Length") == str(len(body3))
    assert origin.count("/chunked") == 1


def test_revalidation_with_304(origin, proxy):
    assert curl(proxy, origin.url("/stale"))[1] == b"stale but valid\n"
    # The client asks for a revalidated copy; the origin says 304.
    head, body = curl(proxy, origin.url("/stale"), "-H", "Cache-Control: no-cache")
    assert body == b"stale but valid\n"
    assert " 200 " in head.split("\r\n")[0]
    assert origin.count("/stale") == 2
    conditional = [r for r in origin.requests if r[1] == "/stale"][1]
    assert "If-Modified-Since" in conditional[2]
    wait_until(lambda: len(access_tags(proxy)) >= 2)
    assert access_tags(proxy)[1].startswith("TCP_REFRESH_HIT")
    # The client's own If-Modified-Since on a copy without expiry goes
    # upstream with the client's date, and the 304 reaches the client.
    ims = formatdate(time.time() - 50, usegmt=True)
    head, body = curl(proxy, origin.url("/stale"), "-H", "If-Modified-Since: " + ims)
    assert " 304 " in head.split("\r\n")[0] and body == b""
    assert origin.count("/stale") == 3
    assert [r for r in origin.requests if r[1] == "/stale"][2][2]["If-Modified-Since"] == ims


def test_post_passes_through_uncached(origin, proxy):
    for _ in range(2):
        head, body = curl(proxy, origin.url("/post"), "--data-binary", "abc")
        assert body == b"echo:abc"
    posts = [r for r in origin.requests if r[0] == "POST"]
    assert len(posts) == 2


def test_no_store_is_not_cached(origin, proxy):
    for _ in range(2):
        assert curl(proxy, origin.url("/nostore"))[1] == b"private stuff\n"
    assert origin.count("/nostore") == 2


def test_not_found_and_truncated_are_not_kept(origin, proxy):
    for _ in range(2):
        head, body = curl(proxy, origin.url("/missing"))
        assert " 404 " in head.split("\r\n")[0] and body == b"not here\n"
    assert origin.count("/missing") == 2
    for _ in range(2):
        curl(proxy, origin.url("/truncated"))
    assert origin.count("/truncated") == 2


def test_unreachable_origin_gets_error_answer(proxy):
    # A low port nobody listens on: an ephemeral one could connect to itself.
    head, body = curl(proxy, "http://127.0.0.1:9/x")
    # The origin's failure, not the client's: 502 Bad Gateway.
    assert head.startswith("HTTP/1.1 502 Bad Gateway")
    assert "Can't connect to host." in head + body.decode("latin-1")
    wait_until(lambda: len(access_tags(proxy)) >= 1)
    assert access_tags(proxy)[0] == "TCP_ERROR/502"
    assert proxy.alive()


def test_client_leaving_early_does_not_break_the_server(origin, proxy):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=5) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/slow").encode())
        s.recv(100)
    origin.release.set()
    head, body = curl(proxy, origin.url("/cacheable"))
    assert body == b"cached body\n"
    assert proxy.alive()


def leave_early(proxy, url, keep):
    """Reads `keep` bytes of the answer, then hangs up."""
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
    s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
    got = b""
    while len(got) < keep:
        piece = s.recv(keep - len(got))
        if not piece:
            break
        got += piece
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()  # an RST: the proxy's next write fails at once


@pytest.mark.parametrize("path, kept", [("/leave80", True), ("/leave50", False)])
def test_departing_client_and_force_completion(origin, proxy, path, kept):
    leave_early(proxy, origin.url(path), 3000)
    # The loader has ended (log line written) before the second request.
    wait_until(lambda: len(access_tags(proxy)) >= 1, timeout=20)
    head, body = curl(proxy, origin.url(path))
    assert body == b"L" * 10000
    assert origin.count(path) == (1 if kept else 2)


def test_concurrent_revalidations_ask_once(origin, proxy):
    assert curl(proxy, origin.url("/slow304"))[1] == b"revalidated once\n"
    results = []

    def fetch():
        results.append(curl(proxy, origin.url("/slow304"), "-H", "Cache-Control: no-cache")[1])

    threads = [threading.Thread(target=fetch) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert results == [b"revalidated once\n"] * 3
    conditional = [r for r in origin.requests if r[1] == "/slow304" and "If-Modified-Since" in r[2]]
    assert len(conditional) == 1


def test_revalidation_with_new_copy_serves_everyone_the_new_copy(origin, proxy):
    assert curl(proxy, origin.url("/changing"))[1] == b"version 1\n"
    results = []

    def fetch():
        results.append(curl(proxy, origin.url("/changing"), "-H", "Cache-Control: no-cache")[1])

    threads = [threading.Thread(target=fetch) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert results == [b"version 2\n"] * 2
    assert origin.count("/changing") == 2
    # The newer copy is the cached one now.
    assert curl(proxy, origin.url("/changing"))[1] == b"version 2\n"
    assert origin.count("/changing") == 2
    wait_until(lambda: len(access_tags(proxy)) >= 4)
    assert sorted(t.split("/")[0] for t in access_tags(proxy)[1:3]) == ["TCP_REFRESH_HIT",
                                                                   "TCP_REFRESH_MISS"]


def test_proxy_authenticate_is_dropped_while_loading(origin, proxy):
    head, body = curl(proxy, origin.url("/proxyauth"))
    assert body == b"auth\n"
    assert header(head, "Proxy-Authenticate") is None
    assert header(head, "Cache-Control") == "max-age=600"


def test_body_above_maxresident_is_served_but_not_kept(origin, quib_factory):
    q = quib_factory("maxresident 500\n" + CONFIG)
    full = bytes(range(256)) * 4
    for _ in range(2):
        assert curl(q, origin.url("/big"))[1] == full
    assert origin.count("/big") == 2


class ForbiddingParent(HttpOrigin):
    """A parent proxy that refuses everything with 403."""

    def __init__(self):
        parent = self
        self.count = 0

        class Handler(QuietHandler):
            def do_GET(self):
                parent.count += 1
                self.send_response(403)
                self.send_header("Content-Length", "0")
                self.end_headers()

        super().__init__(Handler, poll_interval=0.05, daemon_threads=False)


def test_parent_403_is_bypassed_for_the_origin(origin, quib_factory):
    parent = ForbiddingParent()
    try:
        q = quib_factory("parent 127.0.0.1 %d\n" % parent.port + CONFIG)
        head, body = curl(q, origin.url("/cacheable"))
        assert body == b"cached body\n"
        assert parent.count == 1 and origin.count("/cacheable") == 1
        wait_until(lambda: len(access_tags(q)) >= 1)
        line = (q.dir / "access.log").read_text().splitlines()[0]
        assert line.split()[3].startswith("TCP_MISS") and "DIRECT" in line
    finally:
        parent.stop()


def test_vary_marks_never_reach_clients(origin, proxy):
    for _ in range(2):
        head, body = curl(proxy, origin.url("/vary"), "-H", "Accept-Language: de")
        assert body == b"variant\n"
        assert "X-quib-internal" not in head
        assert header(head, "Vary") == "Accept-Language, User-Agent"
    assert origin.count("/vary") == 1


@pytest.mark.parametrize("path, http10", [("/huge", False), ("/huge-chunked", True)])
def test_big_bodies_are_served_whole_but_not_kept(origin, proxy, path, http10):
    args = ["-0"] if http10 else []
    for _ in range(2):
        head, body = curl(proxy, origin.url(path), *args)
        assert len(body) == len(HUGE) and body == HUGE
    assert origin.count(path) == 2


class RawOrigin:
    """Answers each connection with fixed bytes (or nothing) and closes."""

    def __init__(self, reply):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.reply = reply
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(5)
                data = b""
                while b"\r\n\r\n" not in data:
                    piece = conn.recv(4096)
                    if not piece:
                        break
                    data += piece
                conn.sendall(self.reply)

    def stop(self):
        self.sock.close()


@pytest.mark.parametrize("reply", [b"no status line, just bytes\n", b""])
def test_uncached_answer_without_status_line(proxy, reply):
    raw = RawOrigin(reply)
    try:
        cmd = ["curl", "-s", "--http0.9", "--max-time", "10", "-x",
               "http://127.0.0.1:%d" % proxy.port, "--data-binary", "x",
               "http://127.0.0.1:%d/raw" % raw.port]
        out = subprocess.run(cmd, capture_output=True, timeout=15).stdout
        if reply:
            assert out == reply  # relayed byte for byte
        else:
            assert b"Can't read" in out
    finally:
        raw.stop()
