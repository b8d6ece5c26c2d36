"""Origin answers that would desynchronise a downstream connection: the
proxy answers 502 (or passes the answer repaired), closes the upstream,
keeps nothing and logs TCP_ERROR/502; never a second field, never a raw
pipe.  Each case also runs as the first of two requests on one kept client
connection, where a desync would show as the smuggled answer."""

import socket
import time

import pytest

from conftest import local_group, wait_until
from raw_origin import RawOrigin

SMUGGLED = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\nX-Smuggled: yes\r\n\r\nSMUGGLED"
FRESH = b"Cache-Control: max-age=600\r\n"


def endless_headers(conn):
    conn.sendall(b"HTTP/1.1 200 OK\r\n" + FRESH)
    line = b"X-More: " + b"m" * 200 + b"\r\n"
    for _ in range(100000):
        conn.sendall(line * 20)


def endless_interims(conn):
    for _ in range(100000):
        conn.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")
        time.sleep(0.005)


# path: (what the origin sends, what the client must see: 502, or the
# repaired field as (name, value) with no field that the repair joined).
CASES = {
    "/two-lengths": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Content-Length: 5\r\nContent-Length: 30\r\n\r\nhello"
                     + SMUGGLED, 502),
    "/signed-length": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Content-Length: +5\r\n\r\nhello" + SMUGGLED, 502),
    "/length-list": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Content-Length: 5, 30\r\n\r\nhello" + SMUGGLED, 502),
    "/no-colon": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Content-Length 5\r\n\r\nhello" + SMUGGLED, 502),
    "/blank-before-colon": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"Content-Length : 5\r\n\r\nhello" + SMUGGLED, 502),
    "/nul": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"X-A: a\x00b\r\nContent-Length: 5\r\n\r\nhello", 502),
    "/big-block": (b"HTTP/1.1 200 OK\r\n" + FRESH + (b"X-Big: " + b"b" * 1000 + b"\r\n") * 70
                   + b"Content-Length: 5\r\n\r\nhello", 502),
    "/endless-headers": (endless_headers, 502),
    "/endless-102": (endless_interims, 502),
    "/folded": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"X-F: a\r\n Set-Cookie: x=1\r\nContent-Length: 5\r\n\r\nhello",
                ("x-f", "a Set-Cookie: x=1")),
    "/bare-cr": (b"HTTP/1.1 200 OK\r\n" + FRESH + b"X-F: a\rSet-Cookie: x=1\r\nContent-Length: 5\r\n\r\nhello",
                 ("x-f", "a Set-Cookie: x=1")),
}

GOOD = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nCache-Control: max-age=600\r\n\r\ngood"


def scripted(head):
    path = head.split(b" ")[1].decode()
    path = path[path.index("/", 8):] if path.startswith("http") else path
    for prefix, (answer, _) in CASES.items():
        if path.startswith(prefix):
            return answer
    if path.startswith("/interim-then-ok"):
        return b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n" + GOOD
    return GOOD


@pytest.fixture
def origin():
    with RawOrigin(scripted) as o:
        yield o


@pytest.fixture
def proxy(quib_factory):
    return quib_factory("accesslog @DIR@/access.log\nfirst_byte_timeout 20\n" + local_group())


class Reader:
    """Answers off one client connection, bytes kept between them."""

    def __init__(self, s):
        self.s = s
        self.buf = b""

    def more(self):
        got = self.s.recv(65536)
        self.buf += got
        return bool(got)

    def answer(self):
        """(status, {name: [values]}, body); body by its Content-Length,
        else to the close."""
        while b"\r\n\r\n" not in self.buf and b"\n\n" not in self.buf:
            if not self.more():
                break
        sep = b"\r\n\r\n" if b"\r\n\r\n" in self.buf else b"\n\n"
        head, _, self.buf = self.buf.partition(sep)
        lines = head.replace(b"\r\n", b"\n").split(b"\n")
        fields = {}
        for line in lines[1:]:
            name, _, value = line.decode("latin-1").partition(":")
            fields.setdefault(name.strip().lower(), []).append(value.strip())
        words = lines[0].split()
        status = int(words[1]) if len(words) > 1 and words[1].isdigit() else 0
        if 100 <= status < 200:
            return status, fields, b""
        if "content-length" in fields:
            n = int(fields["content-length"][0])
            while len(self.buf) < n and self.more():
                pass
            body, self.buf = self.buf[:n], self.buf[n:]
            return status, fields, body
        while self.more():
            pass
        body, self.buf = self.buf, b""
        return status, fields, body

    def final(self):
        while True:
            status, fields, body = self.answer()
            if not 100 <= status < 200:
                return status, fields, body

    def rest(self):
        try:
            while self.more():
                pass
        except OSError:
            pass
        return self.buf


def get(port, path, origin_port, version=b"HTTP/1.1", method=b"GET"):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        body = b"" if method == b"GET" else b"Content-Length: 1\r\n\r\nx"
        s.sendall(b"%s http://127.0.0.1:%d%s %s\r\nHost: o\r\nConnection: close\r\n%s" % (
            method, origin_port, path.encode(), version, body or b"\r\n"))
        start = time.monotonic()
        r = Reader(s)
        answer = r.final()
        return answer, r.rest(), time.monotonic() - start


def check(expected, status, fields, body):
    if expected == 502:
        assert status == 502, (status, fields, body[:200])
        assert b"SMUGGLED" not in body
        return
    name, value = expected
    assert status == 200 and body == b"hello", (status, fields, body)
    assert fields[name] == [value]
    assert "set-cookie" not in fields


@pytest.mark.parametrize("method", [b"GET", b"POST"])
@pytest.mark.parametrize("path", sorted(CASES))
def test_broken_answer(proxy, origin, path, method):
    expected = CASES[path][1]
    (status, fields, body), rest, took = get(proxy.port, path, origin.port, method=method)
    check(expected, status, fields, body)
    assert b"SMUGGLED" not in rest and took < 15
    # Nothing kept: the origin is asked again, and says the same.
    before = origin.count()
    (status2, fields2, body2), _, _ = get(proxy.port, path, origin.port, method=method)
    check(expected, status2, fields2, body2)
    if expected == 502:
        assert origin.count() == before + 1
        log = proxy.dir / "access.log"
        assert wait_until(lambda: log.exists() and log.read_text().count("TCP_ERROR/502") >= 2, 5), \
            log.read_text() if log.exists() else ""


@pytest.mark.parametrize("path", sorted(CASES))
def test_broken_answer_then_another_on_one_connection(proxy, origin, path):
    """The second answer on the kept connection is its own: the proxy either
    serves it or has closed the connection, and never shows smuggled bytes."""
    expected = CASES[path][1]
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=30) as s:
        s.sendall(b"GET http://127.0.0.1:%d%s HTTP/1.1\r\nHost: o\r\n\r\n" % (origin.port, path.encode()))
        r = Reader(s)
        status, fields, body = r.final()
        check(expected, status, fields, body)
        try:
            s.sendall(b"GET http://127.0.0.1:%d/second HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n"
                      % origin.port)
        except OSError:
            pass
        rest = r.rest()
    assert b"SMUGGLED" not in rest
    if rest:
        assert rest.startswith(b"HTTP/1.1 200") or rest.startswith(b"HTTP/1.0 200"), rest[:200]
        assert rest.endswith(b"good")


def test_interim_answers_reach_only_http11_clients(proxy, origin):
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        s.sendall(b"GET http://127.0.0.1:%d/interim-then-ok/1 HTTP/1.1\r\nHost: o\r\n\r\n" % origin.port)
        r = Reader(s)
        assert r.answer()[0] == 100
        status, fields, _ = r.answer()
        assert status == 103 and fields["link"] == ["</s>"]
        assert r.final()[2] == b"good"
    for method in (b"GET", b"POST"):
        with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
            body = b"" if method == b"GET" else b"Content-Length: 1\r\n\r\nx"
            s.sendall(b"%s http://127.0.0.1:%d/interim-then-ok/%s HTTP/1.0\r\n%s" % (
                method, origin.port, method, body or b"\r\n"))
            status, _, got = Reader(s).answer()
            assert status == 200 and got == b"good", (method, status, got)


def test_revalidation_reads_over_interim_answers(proxy):
    """A conditional request answered 100 and then 304: the copy is still
    good, and the client gets it whole."""
    def answer(head):
        if b"if-modified-since" in head.lower() or b"if-none-match" in head.lower():
            return b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n"
        return (b"HTTP/1.1 200 OK\r\nCache-Control: max-age=0\r\nETag: \"v1\"\r\n"
                b"Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: 6\r\n\r\ncached")
    with RawOrigin(answer) as o:
        for _ in range(2):
            (status, _, body), _, _ = get(proxy.port, "/reval", o.port)
            assert (status, body) == (200, b"cached")
        assert wait_until(lambda: o.count() == 2, 5)
        assert any(b"if-none-match" in r.lower() or b"if-modified-since" in r.lower() for r in o.requests)
