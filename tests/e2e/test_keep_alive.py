"""Persistent connections on both sides: clients keep their connection for
further (and pipelined) requests, request bodies are read exactly, answers
are framed so their end is found, idle connections are closed, and misses
reuse the origin's connection."""

import socket
import subprocess
import threading
import time

import pytest

from conftest import local_group, wait_until
from http_origin import HttpOrigin, QuietHandler


def config(extra=""):
    return (
        "accesslog @DIR@/access.log\n" + extra +
        local_group(extra=("badports [1:79]",)))


class Origin(HttpOrigin):
    """An HTTP/1.1 origin that keeps connections and counts them.

    /data/N      N bytes with a length, cacheable
    /nolen/N     N bytes in an HTTP/1.0 answer without a length, then a close
    /upload      POST: answers with the body's length (Content-Length or chunked)
    /drop-second a cacheable answer, but a kept connection's second request is
                 dropped unanswered (an origin that closed it meanwhile)
    /stale       max-age=0 with an ETag: every fetch revalidates, answered 304;
                 /stale-drop likewise, dropping a kept connection's second request;
                 /stale-new answers every revalidation with a new 200
    """

    def __init__(self):
        self.connections = 0
        self.requests = 0
        lock = threading.Lock()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with lock:
                    origin.connections += 1
                self.served = 0

            def send_body(self, body, cacheable=True):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=3600" if cacheable else "no-store")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with lock:
                    origin.requests += 1
                self.served += 1
                parts = self.path.split("/")
                if "/nolen/" in self.path:
                    self.close_connection = True
                    self.wfile.write(b"HTTP/1.0 200 OK\r\nCache-Control: no-store\r\n\r\n")
                    self.wfile.write(b"n" * int(parts[-1]))
                elif ("/drop-second" in self.path or "/stale-drop" in self.path) and self.served == 2:
                    self.close_connection = True
                elif "/stale" in self.path:
                    unchanged = "/stale-new" not in self.path and self.headers.get("If-None-Match")
                    self.send_response(304 if unchanged else 200)
                    if not unchanged:
                        self.send_header("Content-Length", "100")
                    self.send_header("ETag", '"v1"' if unchanged else '"v%d"' % origin.requests)
                    self.send_header("Cache-Control", "max-age=0")
                    self.end_headers()
                    if not unchanged:
                        self.wfile.write(b"s" * 100)
                else:
                    size = int(parts[-1]) if "/data/" in self.path else 100
                    self.send_body(b"d" * size)

            def do_POST(self):
                with lock:
                    origin.requests += 1
                if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                    total = 0
                    while True:
                        size = int(self.rfile.readline().split(b";")[0], 16)
                        if size == 0:
                            while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                                pass
                            break
                        total += len(self.rfile.read(size))
                        self.rfile.readline()
                else:
                    total = len(self.rfile.read(int(self.headers["Content-Length"])))
                self.send_body(b"got %d" % total, cacheable=False)

        super().__init__(Handler)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


@pytest.fixture
def proxy(quib_factory):
    return quib_factory(config())


def read_answer(s):
    """One answer from a kept connection: (head, body), reading exactly its
    framed length (Content-Length or chunked)."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        assert got, "closed before the header block ended: %r" % data
        data += got
    head, _, rest = data.partition(b"\r\n\r\n")
    headers = {}
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    if b"content-length" in headers:
        want = int(headers[b"content-length"])
        while len(rest) < want:
            got = s.recv(65536)
            assert got, "closed inside the body"
            rest += got
        return head, rest[:want], rest[want:]
    assert headers.get(b"transfer-encoding") == b"chunked", head

    def more():
        got = s.recv(65536)
        assert got, "closed inside the chunks"
        return got

    body = b""
    while True:
        while b"\r\n" not in rest:
            rest += more()
        line, _, rest = rest.partition(b"\r\n")
        size = int(line, 16)
        while len(rest) < size + 2:
            rest += more()
        body += rest[:size]
        rest = rest[size + 2:]
        if size == 0:
            return head, body, rest


def access_lines(q):
    path = q.dir / "access.log"
    return path.read_text().splitlines() if path.exists() else []


def closed_by_server(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


def test_curl_sends_two_urls_over_one_connection(proxy, origin):
    out = subprocess.run(
        ["curl", "-s", "-x", "http://127.0.0.1:%d" % proxy.port, "-o", "/dev/null", "-o", "/dev/null",
         "-w", "%{http_code} %{num_connects}\n", origin.url("/data/1000"), origin.url("/data/2000")],
        capture_output=True, text=True, timeout=30)
    assert out.stdout.split("\n")[:2] == ["200 1", "200 0"], out.stdout + out.stderr
    assert wait_until(lambda: len(access_lines(proxy)) == 2), access_lines(proxy)


def test_pipelined_requests_are_answered_in_order(proxy, origin):
    first = "GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/data/300")
    second = "GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin.url("/data/700")
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall((first + second).encode())
        head1, body1, rest = read_answer(s)
        assert head1.startswith(b"HTTP/1.1 200") and b"Connection: keep-alive" in head1
        assert body1 == b"d" * 300
        data = rest
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    head2, _, body2 = data.partition(b"\r\n\r\n")
    assert b"Connection: close" in head2 and body2 == b"d" * 700


def test_many_kept_connections_each_get_their_own_answers(proxy, origin):
    """Many clients on kept connections, some sending at once and some after
    a pause, so their connections come out of the idle set both to threads
    just done with another request and through the pool: every answer is
    the one its own connection asked for, whole, and nothing more."""
    clients, rounds = 40, 12
    errors = []

    def client(n):
        try:
            with socket.create_connection(("127.0.0.1", proxy.port), timeout=20) as s:
                for i in range(rounds):
                    # Sizes tell the answers apart; the third of them are
                    # large bodies, and repeats are hits.
                    size = 500 + n * 997 + (i % 3) * 40000
                    s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/data/%d" % size).encode())
                    head, body, rest = read_answer(s)
                    if not head.startswith(b"HTTP/1.1 200") or body != b"d" * size or rest:
                        errors.append((n, i, head[:40], len(body), size, rest[:40]))
                        return
                    if i % 4 == 3:
                        time.sleep(0.005 * (n % 4))
        except (OSError, AssertionError) as e:
            errors.append((n, repr(e)))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors[:5]
    assert wait_until(lambda: len(access_lines(proxy)) == clients * rounds)


def test_http10_client_without_keep_alive_is_closed_after_its_answer(proxy, origin):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/data/50").encode())
        head, body, _ = read_answer(s)
        assert b"Connection: close" in head and body == b"d" * 50
        assert closed_by_server(s, 5)


def test_http10_client_asking_for_keep_alive_keeps_it(proxy, origin):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        for size in (10, 20):
            s.sendall(b"GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" %
                      origin.url("/data/%d" % size).encode())
            head, body, _ = read_answer(s)
            assert b"Connection: keep-alive" in head and body == b"d" * size


def test_idle_connection_is_closed_after_the_timeout(quib_factory, origin):
    q = quib_factory(config("keep_alive_timeout 1\n"))
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/data/10").encode())
        read_answer(s)
        started = time.monotonic()
        assert closed_by_server(s, 5)
        assert 0.8 < time.monotonic() - started < 4


def test_connection_closed_after_the_request_limit(quib_factory, origin):
    q = quib_factory(config("keep_alive_requests 2\n"))
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/data/10").encode())
        assert b"keep-alive" in read_answer(s)[0]
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/data/10").encode())
        assert b"Connection: close" in read_answer(s)[0]
        assert closed_by_server(s, 5)


def upload(proxy, url, path, *extra):
    return subprocess.run(
        ["curl", "-sv", "-x", "http://127.0.0.1:%d" % proxy.port, "--data-binary", "@%s" % path,
         *extra, "-w", "\n%{time_total} %{num_connects}", url, url],
        capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("extra", [
    ("-H", "Expect: 100-continue"),
    ("-H", "Transfer-Encoding: chunked"),
], ids=["expect-100-continue", "chunked"])
def test_uploads_are_read_exactly_and_the_connection_goes_on(proxy, origin, tmp_path, extra):
    body = tmp_path / "body.bin"
    body.write_bytes(b"u" * (1 << 20))
    out = upload(proxy, origin.url("/upload"), body, *extra)
    # Both uploads on one connection, each with its whole body; no wait for
    # an interim answer that never comes (curl gives up on it after a
    # second and says so).  Timing it instead fails on a loaded machine.
    assert out.stdout.count("got 1048576") == 2, out.stdout + out.stderr
    assert out.stdout.strip().endswith(" 0"), out.stdout
    assert "Done waiting for 100-continue" not in out.stderr, out.stderr


def test_expect_100_continue_is_answered_by_the_proxy(proxy, origin):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                  b"Expect: 100-continue\r\n\r\n" % origin.url("/upload").encode())
        s.settimeout(2)
        assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(b"hello")
        head, body, _ = read_answer(s)
        assert head.startswith(b"HTTP/1.1 200") and body == b"got 5"


def test_answer_of_unknown_length_goes_chunked_to_http11_client(proxy, origin):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        for size in (5000, 300000):
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/nolen/%d" % size).encode())
            head, body, _ = read_answer(s)
            assert head.startswith(b"HTTP/1.1 200"), head
            assert b"Transfer-Encoding: chunked" in head and b"Connection: keep-alive" in head
            assert body == b"n" * size


@pytest.mark.parametrize("upstream", ["origin", "parent"])
def test_misses_reuse_the_upstream_connection(quib_factory, origin, upstream):
    # The origin serves absolute-form requests too, so it stands in for a parent.
    proxy = quib_factory(config("parent 127.0.0.1 %d\n" % origin.port if upstream == "parent" else ""))
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        for n, size in enumerate((100, 200, 300), 1):
            s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/data/%d" % size).encode())
            assert read_answer(s)[1] == b"d" * size
            # The load gives its upstream connection back before its log
            # line; a client quicker than that would rightly get a new one.
            assert wait_until(lambda: len(access_lines(proxy)) >= n, 10)
            s.close()
            s = socket.create_connection(("127.0.0.1", proxy.port), timeout=10)
    assert (origin.requests, origin.connections) == (3, 1)


def test_stale_kept_connection_is_retried_on_a_new_one(proxy, origin):
    for n in (1, 2):
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/drop-second/%d" % n).encode())
            head, body, _ = read_answer(s)
            assert head.startswith(b"HTTP/1.1 200") and body == b"d" * 100
    # The second request went on the kept connection, found it gone, and
    # was sent again on a new one.
    assert (origin.requests, origin.connections) == (3, 2)


def fetch_stale(proxy, origin, path):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url(path).encode())
        head, body, _ = read_answer(s)
        assert head.startswith(b"HTTP/1.1 200") and body == b"s" * 100


# A 304 ends with its header block; a new 200 is read to its end by the loader.
@pytest.mark.parametrize("path, tag", [("/stale", "TCP_REFRESH_HIT"), ("/stale-new", "TCP_REFRESH_MISS")])
def test_revalidations_reuse_the_upstream_connection(proxy, origin, path, tag):
    for n in range(3):
        fetch_stale(proxy, origin, path)
        # Each fetch is over (logged) before the next: one that comes while
        # the load still holds the document would share its answer.
        assert wait_until(lambda: len(access_lines(proxy)) == n + 1)
    assert (origin.requests, origin.connections) == (3, 1)
    assert wait_until(lambda: sum(tag in l for l in access_lines(proxy)) == 2)


def test_revalidation_on_a_closed_kept_connection_is_retried(proxy, origin):
    fetch_stale(proxy, origin, "/stale-drop")
    fetch_stale(proxy, origin, "/stale-drop")
    # The revalidation found the kept connection gone and asked again on a
    # new one, which the origin answered 304.
    assert (origin.requests, origin.connections) == (3, 2)
    assert wait_until(lambda: any("TCP_REFRESH_HIT" in l for l in access_lines(proxy)))
