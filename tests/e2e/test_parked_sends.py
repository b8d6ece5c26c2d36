"""Readers slower than the server: the rest of a hit's body goes out from
the writer set as the client's socket drains, not from a thread held in a
write.  A reader that takes nothing for send_timeout is cut and logged with
what it got; one that resumes gets every byte; a kept connection serves its
next request after the parked send; a request that waits for a worker longer
than request_timeout gets 503."""

import hashlib
import re
import socket
import threading
import time

import pytest

from conftest import wait_until
from http_origin import HttpOrigin, QuietHandler
from test_hostile import ask, client_socket, close_all, server_threads

BIG = 10 * 1024 * 1024
# A period that no buffer or page size divides: a byte out of place shows.
PATTERN = (bytes(range(251)) * (BIG // 251 + 1))[:BIG]
ONE_WORKER = ("-w", "1", "-W", "1")
RELEASE = threading.Event()
ARRIVED = threading.Event()


class Handler(QuietHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/held"):
            ARRIVED.set()
            RELEASE.wait(30)
        body = PATTERN if self.path.startswith("/big") else b"hello"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=3600")
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass


@pytest.fixture
def origin():
    RELEASE.clear()
    ARRIVED.clear()
    with HttpOrigin(Handler) as o:
        yield o
    RELEASE.set()


def config(extra=""):
    return ("accesslog @DIR@/access.log\nmaxresident 16m\nmem_max 64m\n"
            "group local {\n    networks 127.0.0.1/32;\n    http {\n        allow dstdomain * ;\n    }\n}\n"
            + extra)


def start(quib_factory, origin, extra="", args=()):
    q = quib_factory(config("send_timeout 30\n" + extra), args=args)
    head, body = fetch(q.port, origin.url("/big"))
    assert b" 200 " in head.split(b"\r\n", 1)[0] and body == PATTERN   # cached now
    return q


def slow_reader(port, url, extra=b"", version=b"1.0"):
    """A client that asks and then reads nothing: a small receive buffer,
    so the server's socket fills soon."""
    s = client_socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET %s HTTP/%s\r\n%s\r\n" % (url.encode(), version, extra))
    return s


def read_answer(s, timeout=30):
    """(header block, body) of one answer framed by Content-Length."""
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        if not got:
            raise AssertionError("closed in the header block: %r" % data[:200])
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = int(re.search(rb"(?im)^content-length:\s*(\d+)", head).group(1))
    while len(body) < length:
        got = s.recv(1 << 20)
        if not got:
            break
        body += got
    return head, body


def fetch(port, url, extra=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n%s\r\n" % (url.encode(), extra))
        return read_answer(s)


def access_lines(q, path):
    try:
        text = (q.dir / "access.log").read_text()
    except FileNotFoundError:
        return []
    return [line.split() for line in text.splitlines() if path in line]


def worker_free(q):
    """With a pool of one worker, a request is answered at once only when
    no slow reader's send holds it: the send waits in the writer set."""
    return ask(q.port, "http://127.0.0.1:1/", timeout=5)[1] < 1.0


def test_slow_readers_hold_no_thread(quib_factory, origin):
    q = start(quib_factory, origin)
    url = origin.url("/big")
    readers = []
    try:
        for _ in range(500):
            readers.append(slow_reader(q.port, url))
        # each reader was served its first bytes: the server has them all
        # (a thread each would be 500 and more; the pool grows for the
        # burst of requests, then its threads are idle again)
        assert wait_until(lambda: server_threads(q) < 250, timeout=60), server_threads(q)
        for _ in range(3):
            status, took = ask(q.port, origin.url("/small"), timeout=5)
            assert b" 200 " in status
            assert took < 1.0
        # still few while every reader is connected (the pool may have grown
        # again for a late part of the burst on a loaded machine)
        assert wait_until(lambda: server_threads(q) < 250, timeout=60), server_threads(q)
        # none of them was logged yet: their answers are not over
        assert len(access_lines(q, "/big")) == 1
    finally:
        close_all(readers)
    # closed by their clients: logged, each with what it took
    assert wait_until(lambda: len(access_lines(q, "/big")) == 501, timeout=30)
    assert all(int(f[4]) < BIG for f in access_lines(q, "/big")[1:])


def test_reader_that_takes_nothing_is_cut_and_logged(quib_factory, origin):
    q = quib_factory(config("send_timeout 2\n"))
    assert fetch(q.port, origin.url("/big"))[1] == PATTERN
    s = slow_reader(q.port, origin.url("/big"))
    try:
        start_at = time.monotonic()
        assert q.wait_for_log(r"took no byte for 2 s, cut after \d+ bytes", timeout=20)
        assert time.monotonic() - start_at > 1.5
        assert wait_until(lambda: len(access_lines(q, "/big")) == 2, timeout=10)
        fields = access_lines(q, "/big")[1]
        sent = int(fields[4])
        assert 0 < sent < BIG and fields[3].endswith("/200")
        cut = re.findall(r"cut after (\d+) bytes", q.log())
        assert int(cut[-1]) == sent
        # its connection is gone: what it can still read ends early
        got = b""
        s.settimeout(10)
        while True:
            part = s.recv(1 << 20)
            if not part:
                break
            got += part
        assert len(got) < BIG
    finally:
        s.close()


@pytest.mark.parametrize("range_header,first,last", [
    (b"", 0, BIG - 1),
    (b"Range: bytes=1000-8000999\r\n", 1000, 8000999),
], ids=["whole", "range"])
def test_reader_that_resumes_gets_every_byte(quib_factory, origin, range_header, first, last):
    expected = PATTERN[first:last + 1]
    q = start(quib_factory, origin, args=ONE_WORKER)
    s = slow_reader(q.port, origin.url("/big"), range_header)
    try:
        # the send waits in the writer set, no thread holds it
        assert wait_until(lambda: worker_free(q), timeout=20)
        head, body = read_answer(s)
        assert (b" 206 " if range_header else b" 200 ") in head.split(b"\r\n", 1)[0]
        assert len(body) == len(expected)
        assert hashlib.sha256(body).digest() == hashlib.sha256(expected).digest()
    finally:
        s.close()
    assert wait_until(lambda: len(access_lines(q, "/big")) == 2, timeout=10)
    fields = access_lines(q, "/big")[1]
    assert int(fields[4]) >= len(expected)   # the header block counts too
    assert fields[3].endswith("/206" if range_header else "/200")


def test_kept_connection_serves_next_request_after_parked_send(quib_factory, origin):
    q = start(quib_factory, origin, args=ONE_WORKER)
    s = slow_reader(q.port, origin.url("/big"), version=b"1.1", extra=b"Host: x\r\n")
    try:
        assert wait_until(lambda: worker_free(q), timeout=20)
        head, body = read_answer(s)
        assert b"keep-alive" in head.lower() and body == PATTERN
        s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % origin.url("/small").encode())
        head, body = read_answer(s)
        assert b" 200 " in head.split(b"\r\n", 1)[0] and body == b"hello"
    finally:
        s.close()


def test_request_waiting_for_a_worker_too_long_gets_503(quib_factory, origin):
    # one worker, held by a miss whose origin does not answer yet
    q = quib_factory(config("request_timeout 1\n"), args=ONE_WORKER)
    held = socket.create_connection(("127.0.0.1", q.port), timeout=30)
    waiting = None
    try:
        held.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/held").encode())
        assert ARRIVED.wait(10)   # the worker waits for the origin now
        waiting = socket.create_connection(("127.0.0.1", q.port), timeout=30)
        waiting.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/small").encode())
        sent_at = time.monotonic()
        assert wait_until(lambda: time.monotonic() - sent_at > 1.5, timeout=5)
        RELEASE.set()
        answer = b""
        while True:
            got = waiting.recv(65536)
            if not got:
                break
            answer += got
        assert answer.split(b"\r\n", 1)[0].split()[1] == b"503"
        assert b"too busy" in answer
        assert q.wait_for_log(r"for a worker, answering 503")
    finally:
        held.close()
        if waiting:
            waiting.close()
