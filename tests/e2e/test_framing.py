"""Message framing against hostile clients and broken origins.  A raw
recording origin shows what the proxy forwards: a request the proxy could
not check never reaches it, and what does reach it is rebuilt from parsed
fields.  Scripted origins that cut, overrun or botch their bodies show that
nothing truncated is served from the cache and that every such load is
logged as an error.  Failures of the upstream answer 502 or 504."""

import socket
import threading
import time

import pytest

from conftest import local_group, wait_until
from test_resolver import dnsmasq  # noqa: F401  (the fixture)

CONFIG = (
    "accesslog @DIR@/access.log\n"
    "first_byte_timeout 2\n"
    + local_group())

OK_BODY = b"plain ok\n"
OK = (b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nCache-Control: max-age=600\r\n\r\n%s"
      % (len(OK_BODY), OK_BODY))
CACHE = b"Cache-Control: max-age=600\r\n"


def chunked(*pieces, end=b"0\r\n\r\n"):
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + end


# Scripted answers by path: the bytes to send, then whether to hold the
# connection open (a silent origin) instead of closing it.
ANSWERS = {
    "/ok": (OK, False),
    # Body framing the proxy must honour.
    "/cut-chunked": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + CACHE + b"\r\n"
                     + chunked(b"first part ", end=b"5\r\nsec"), False),
    "/over-length": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n" + CACHE + b"\r\n"
                     + b"a" * 100 + b"EXTRA" * 40, False),
    "/short-length": (b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n" + CACHE + b"\r\n"
                      + b"s" * 50, False),
    "/chunked-extra": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + CACHE + b"\r\n"
                       + chunked(b"whole ", b"body", end=b"0\r\nX-Trailer: t\r\n\r\n")
                       + b"HTTP/1.1 200 OK\r\nSMUGGLED", False),
    "/bad-chunks": (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + CACHE + b"\r\n"
                    + b"zz\r\nnot hex\r\n0\r\n\r\n", False),
    "/empty-length": (b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + CACHE + b"\r\n"
                      + b"HTTP/1.1 200 OK\r\nSMUGGLED", False),
    "/length-and-chunks": (b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
                           + CACHE + b"\r\n" + chunked(b"by ", b"chunks") + b"SMUGGLED", False),
    "/no-answer": (b"", False),
    "/half-header": (b"HTTP/1.1 200 OK\r\nContent-Le", False),
    "/silent": (b"", True),
}


class RecordingOrigin:
    """An origin on a raw socket: records every request's bytes and answers
    from ANSWERS by path (the request line's last path)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.received = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.held = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        conn.settimeout(0.5)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                got = conn.recv(65536)
                if not got:
                    break
                data += got
            head = data.split(b"\r\n\r\n", 1)[0]
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            body_have = len(data) - len(head) - 4
            while body_have < length:
                got = conn.recv(65536)
                if not got:
                    break
                data += got
                body_have += len(got)
        except OSError:
            pass
        with self.lock:
            self.received.append(data)
        path = data.split(b" ", 2)[1].decode("latin-1") if data.count(b" ") >= 2 else ""
        answer, hold = ANSWERS.get(path, (OK, False))
        try:
            conn.sendall(answer)
        except OSError:
            pass
        if hold:
            self.held.append(conn)
        else:
            conn.close()

    def requests_for(self, path):
        with self.lock:
            return [r for r in self.received if r.split(b" ", 2)[1:2] == [path.encode()]]

    def everything(self):
        with self.lock:
            return b"".join(self.received)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.stop.set()
        for c in self.held:
            c.close()
        self.sock.close()


@pytest.fixture
def origin():
    o = RecordingOrigin()
    yield o
    o.close()


@pytest.fixture
def proxy(quib_factory):
    return quib_factory(CONFIG)


def exchange(port, data, timeout=10):
    """Sends raw bytes, half-closes, reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        out = b""
        while True:
            try:
                got = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                return out
            if not got:
                return out
            out += got


def status_of(answer):
    line = answer.split(b"\n", 1)[0]
    parts = line.split(b" ")
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else None


def access_lines(q, count):
    path = q.dir / "access.log"
    wait_until(lambda: path.exists() and len(path.read_text().splitlines()) >= count)
    return [line.split() for line in path.read_text().splitlines() if line.strip()]


def line_for(q, url, count):
    """The access-log fields (tag/status, size) of the last line for url,
    once the log has count lines."""
    path = "/" + url.split("/", 3)[3]
    lines = [f for f in access_lines(q, count) if len(f) > 6 and f[6].endswith(path)]
    assert lines, access_lines(q, count)
    return lines[-1][3], int(lines[-1][4])


# (name, request after the request line's target, status).  Every request
# carries the marker "SMUGGLED" in a place only a broken parser would send
# on; the origin must never see it.
def hostile_cases(port):
    line = b"GET http://127.0.0.1:%d/a HTTP/1.1\r\nHost: h\r\n" % port
    post = b"POST http://127.0.0.1:%d/a HTTP/1.1\r\nHost: h\r\n" % port
    smuggled = b"GET /SMUGGLED HTTP/1.1\r\nHost: h\r\n\r\n"
    return [
        ("obs-fold", line + b"X-A: a\r\n folded\r\n" + smuggled, 400),
        ("tab fold", line + b"X-A: a\r\n\tfolded\r\n" + smuggled, 400),
        ("blank before the first header",
         b"GET http://127.0.0.1:%d/a HTTP/1.1\r\n Host: h\r\n\r\n" % port + smuggled, 400),
        ("bare CR", line + b"X-A: a\rContent-Length: 45\r\n\r\n" + smuggled, 400),
        ("NUL in a value", line + b"X-A: a\x00SMUGGLED\r\n\r\n", 400),
        ("blank before the colon", post + b"Content-Length : 37\r\n\r\n" + smuggled, 400),
        ("list-valued length", post + b"Content-Length: 0, 37\r\n\r\n" + smuggled, 400),
        ("lengths that disagree", post + b"Content-Length: 0\r\nContent-Length: 37\r\n\r\n"
         + smuggled, 400),
        ("length with chunked", post + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
         b"0\r\n\r\n" + smuggled, 400),
        ("chunked then gzip", post + b"Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400),
        ("coding under chunked", post + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"
         + smuggled, 501),
        ("chunked in HTTP/1.0", b"POST http://127.0.0.1:%d/a HTTP/1.0\r\n"
         b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" % port + smuggled, 400),
        ("broken chunk size", post + b"Transfer-Encoding: chunked\r\n\r\n"
         b"zz\r\n" + smuggled, 400),
        ("two Host headers", b"GET http://127.0.0.1:%d/a HTTP/1.1\r\nHost: a\r\n"
         b"Host: SMUGGLED\r\n\r\n" % port, 400),
        ("version 2.0", b"GET http://127.0.0.1:%d/SMUGGLED HTTP/2.0\r\n\r\n" % port, 505),
        ("huge version", b"GET http://127.0.0.1:%d/SMUGGLED HTTP/99999999999999999999.1\r\n\r\n"
         % port, 505),
        ("no version", b"GET http://127.0.0.1:%d/SMUGGLED\r\n\r\n" % port, 400),
        ("blank in the target", b"GET http://127.0.0.1:%d/a SMUGGLED HTTP/1.1\r\n\r\n" % port, 400),
        ("wrapping port", b"GET http://127.0.0.1:%d/SMUGGLED HTTP/1.1\r\n\r\n"
         % (port + 65536), 400),
    ]


def test_hostile_requests_are_refused_before_the_origin(origin, proxy):
    cases = hostile_cases(origin.port)
    for name, data, status in cases:
        answer = exchange(proxy.port, data)
        assert status_of(answer) == status, (name, answer[:200])
        assert b"text/html" in answer.split(b"\n\n", 1)[0], name
    # The last one is a normal request: the origin is up and sees it alone.
    assert exchange(proxy.port, b"GET %s HTTP/1.0\r\n\r\n" % origin.url("/ok").encode()).endswith(
        OK_BODY)
    assert b"SMUGGLED" not in origin.everything()
    assert len(origin.received) == 1, origin.received


def test_what_goes_upstream_is_rebuilt_from_parsed_fields(origin, proxy):
    data = (b"GET %s HTTP/1.1\r\nHost: h\r\nX-Spaces:   padded value \t\r\n"
            b"Content-Length: 0\r\nContent-Length: 0\r\nX-Obs: caf\xe9\r\n\r\n"
            % origin.url("/ok").encode())
    assert exchange(proxy.port, data).endswith(OK_BODY)
    got = origin.requests_for("/ok")[0]
    head = got.split(b"\r\n\r\n", 1)[0]
    lines = head.split(b"\r\n")
    assert lines[0] == b"GET /ok HTTP/1.1"
    assert b"X-Spaces: padded value" in lines
    assert b"X-Obs: caf\xe9" in lines
    # One length, one line ending, nothing bare.
    assert sum(l.lower().startswith(b"content-length:") for l in lines) <= 1
    assert b"\r" not in head.replace(b"\r\n", b"")
    assert b"\n" not in head.replace(b"\r\n", b"")


@pytest.mark.parametrize("pieces", [
    [b"wiki", b"pedia ", b"in ", b"chunks"],
    [b"x" * 70000, b"y" * 3],
])
def test_chunked_request_body_goes_upstream_with_its_length(origin, proxy, pieces):
    body = b"".join(pieces)
    data = (b"POST %s HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            % origin.url("/post").encode() + chunked(*pieces, end=b"0\r\nX-T: 1\r\n\r\n"))
    answer = exchange(proxy.port, data)
    assert status_of(answer) == 200, answer[:200]
    got = origin.requests_for("/post")[0]
    head, _, sent = got.partition(b"\r\n\r\n")
    assert sent == body
    lower = head.lower()
    assert b"content-length: %d" % len(body) in lower
    assert b"transfer-encoding" not in lower


def test_oversized_chunked_request_body_is_refused(origin, proxy):
    piece = b"z" * 65536
    data = (b"POST %s HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
            % origin.url("/post").encode() + chunked(*([piece] * 130)))
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=10) as s:
        def send():
            try:
                s.sendall(data)
            except OSError:
                pass   # refused before the end of the body
        sender = threading.Thread(target=send)
        sender.start()
        answer = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            answer += got
        sender.join()
    assert status_of(answer) == 413, answer[:200]
    assert origin.requests_for("/post") == []


# (path, body the first client gets, whether it is complete, whether it is
# kept and the second client gets a hit, access-log tag of the first load).
BROKEN = [
    ("/cut-chunked", b"first part sec", False, False, "TCP_ERROR/200"),
    ("/over-length", b"a" * 100, True, True, "TCP_MISS/200"),
    ("/short-length", b"s" * 50, False, False, "TCP_ERROR/200"),
    ("/chunked-extra", b"whole body", True, True, "TCP_MISS/200"),
    ("/bad-chunks", b"", False, False, "TCP_ERROR/200"),
    ("/empty-length", b"", True, False, "TCP_MISS/200"),
    # Both framings: the chunks tell the end, and such an answer is not kept.
    ("/length-and-chunks", b"by chunks", True, False, "TCP_MISS/200"),
]


def decoded(body):
    """The data of a chunked body, as far as it goes."""
    out = b""
    while body:
        size, sep, rest = body.partition(b"\r\n")
        if not sep:
            break
        try:
            n = int(size, 16)
        except ValueError:
            break
        if n == 0:
            break
        out += rest[:n]
        body = rest[n + 2:]
    return out


@pytest.mark.parametrize("path, first_body, complete, kept, tag", BROKEN)
def test_broken_origin_bodies_are_never_served_truncated(origin, proxy, path, first_body,
                                                         complete, kept, tag):
    url = origin.url(path)
    request = b"GET %s HTTP/1.1\r\nHost: h\r\n\r\n" % url.encode()
    first = exchange(proxy.port, request)
    head, _, body = first.partition(b"\r\n\r\n")
    if b"chunked" in head.lower():
        assert b"content-length" not in head.lower()
        # Relayed as it came up to the end of the chunks: a cut body shows
        # its missing last chunk to the client, an overlong one loses the rest.
        assert decoded(body) == first_body
        assert body.endswith(b"\r\n\r\n") == complete
        assert b"SMUGGLED" not in body
    else:
        assert body == first_body
    fields = line_for(proxy, url, 1)
    assert fields[0] == tag
    assert fields[1] == len(body)  # the body bytes really sent

    second = exchange(proxy.port, request)
    fields = line_for(proxy, url, 2)
    body2 = second.partition(b"\r\n\r\n")[2]
    if kept:
        assert fields[0] == "TCP_HIT/200", fields
        assert len(origin.requests_for(path)) == 1
        assert (decoded(body2) if b"chunked" in second.lower()[:400] else body2) == first_body
    else:
        assert not fields[0].startswith("TCP_HIT"), fields
        assert len(origin.requests_for(path)) == 2
    assert b"SMUGGLED" not in second


@pytest.mark.parametrize("method, path, status, tag", [
    ("GET", "/no-answer", 502, "TCP_ERROR/502"),
    ("GET", "/half-header", 502, "TCP_ERROR/502"),
    ("GET", "/silent", 504, "TCP_ERROR/504"),
    ("POST", "/no-answer", 502, "TCP_ERROR/502"),
    ("POST", "/silent", 504, "TCP_ERROR/504"),
])
def test_origin_that_gives_no_answer(origin, proxy, method, path, status, tag):
    url = origin.url(path)
    started = time.monotonic()
    request = b"%s %s HTTP/1.0\r\nContent-Length: 0\r\n\r\n" % (method.encode(), url.encode())
    answer = exchange(proxy.port, request)
    assert time.monotonic() - started < 8   # first_byte_timeout 2, not 300
    assert status_of(answer) == status, answer[:200]
    assert b"text/html" in answer
    assert line_for(proxy, url, 1)[0] == tag


def test_failure_statuses_refused_unresolvable_and_with_the_err_module(quib_factory, dnsmasq):
    q = quib_factory("nameserver %s\n" % dnsmasq + CONFIG, start=False)
    (q.dir / "modules").mkdir(exist_ok=True)
    q.start()
    cases = [
        ("http://127.0.0.1:9/refused", 502, "Can't connect to host."),
        ("http://nowhere.test.lan/x", 502, "Can't translate name to address"),
    ]
    for url, status, text in cases:
        answer = exchange(q.port, b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        assert status_of(answer) == status, (url, answer[:200])
        assert text.encode() in answer
        assert line_for(q, url, 1)[0] == "TCP_ERROR/%d" % status
    # A client error stays 400.
    assert status_of(exchange(q.port, b"GET http://h:0/ HTTP/1.0\r\n\r\n")) == 400

    # A parent that refuses: the same 502, for the miss and the uncached POST.
    p = quib_factory("parent 127.0.0.1 9\n" + CONFIG)
    for data in (b"GET http://example.test/x HTTP/1.0\r\n\r\n",
                 b"POST http://example.test/x HTTP/1.0\r\nContent-Length: 2\r\n\r\nab"):
        answer = exchange(p.port, data)
        assert status_of(answer) == 502, answer[:200]
        assert b"Can't connect to parent" in answer

    # The err plug-in's page takes the same status; its template still
    # renders the refusal code.
    e = quib_factory("nameserver %s\n" % dnsmasq + CONFIG +
                     "module err {\n    template @DIR@/err.html\n}\n", start=False)
    (e.dir / "err.html").write_text("code %d: %m\n")
    e.add_modules("qberr.so")
    e.start()
    for url, status, _ in cases:
        answer = exchange(e.port, b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        head, _, body = answer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 %d " % status), (url, head)
        assert b"Cache-Control: no-cache" in head
        assert body.startswith(b"code 7:" if "refused" in url else b"code 4:"), body
    answer = exchange(e.port, b"GET http://127.0.0.1:9/x HTTP/2.0\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 505 "), answer[:100]
    assert b"code 1:" in answer


@pytest.mark.parametrize("path, body, tag", [
    ("/over-length", b"a" * 100, "TCP_MISS/200"),
    ("/short-length", b"s" * 50, "TCP_ERROR/200"),
])
def test_relayed_bodies_end_at_their_length(origin, quib_factory, path, body, tag):
    # Above maxresident a document is relayed, not kept: the same framing holds.
    q = quib_factory(CONFIG + "maxresident 64\n")
    url = origin.url(path)
    answer = exchange(q.port, b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
    assert answer.partition(b"\r\n\r\n")[2] == body
    assert line_for(q, url, 1) == (tag, len(body))


@pytest.mark.parametrize("framing", [b"Content-Length: 5\r\n\r\nhello",
                                     b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"])
def test_get_with_a_body_sends_the_body_it_announces(origin, proxy, framing):
    url = origin.url("/ok")
    started = time.monotonic()
    answer = exchange(proxy.port, b"GET %s HTTP/1.1\r\nHost: h\r\n" % url.encode() + framing)
    assert answer.endswith(OK_BODY), answer[:200]
    assert time.monotonic() - started < 2
    head, _, body = origin.requests_for("/ok")[0].partition(b"\r\n\r\n")
    assert b"content-length: 5" in head.lower() and body == b"hello"
