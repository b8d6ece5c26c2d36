"""Hostile and broken input against the real server: garbage, NUL bytes,
huge request lines and header blocks, truncated requests and abrupt closes,
slow trickling clients and malformed ICP datagrams.  After each the server
must still serve a normal request, and its standard error must stay free of
sanitizer reports (checked when the fixture stops it)."""

import os
import socket
import struct
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import local_group, sanitizer_report
from http_origin import HttpOrigin, QuietHandler

BODY = b"still here\n"


def config():
    return (
        local_group(extra=("badports [1:79]",)))


class Origin(HttpOrigin):
    """An HTTP origin answering every GET with a small uncacheable body."""

    def __init__(self):
        class Handler(QuietHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(BODY)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(BODY)

        super().__init__(Handler)


@pytest.fixture
def served(quib_factory):
    """A running server with a local origin behind it."""
    origin = Origin()
    q = quib_factory(config())
    yield q, origin
    origin.close()


def read_to_end(s, limit=1 << 20):
    out = b""
    while len(out) < limit:
        try:
            got = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not got:
            break
        out += got
    return out


def send_raw(port, data, timeout=5.0, read=True):
    """Sends data, half-closes, and returns what the server answered."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
            s.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            return b""
        return read_to_end(s) if read else b""


def assert_healthy(q, origin):
    """The server answers a normal request and has reported nothing."""
    get = b"GET http://127.0.0.1:%d/ok HTTP/1.0\r\n\r\n" % origin.port
    answer = send_raw(q.port, get)
    assert answer.startswith(b"HTTP/1."), answer[:200]
    assert b" 200 " in answer.split(b"\n", 1)[0], answer[:200]
    assert answer.endswith(BODY)
    assert q.alive()
    report = sanitizer_report(q.stderr())
    assert report is None, report


# Hosts are loopback addresses (port 1 is refused as a bad port) so that no
# case makes the server ask a name server.
GARBAGE = [
    os.urandom(4096),  # random bytes
    b"\x00" * 2000,  # only NUL bytes
    b"GET http://127.0.0.1/\x00x HTTP/1.0\r\n\r\n",  # NUL in the URL
    b"GE\x00T http://127.0.0.1:1/ HTTP/1.0\r\n\r\n",  # NUL in the method
    b"GET http://127.0.0.1:1/ HTTP/1.0\x00\r\nHost: a\x00b\r\n\r\n",  # NUL in version and header
    b"\r\n\r\n\r\n",  # empty lines
    b"GET\r\n\r\n",  # method only
    b"GET H\r\n\r\n",  # version without URL
    b"GET http://127.0.0.1:99999999999999/ HTTP/1.0\r\n\r\n",  # port out of range
    b"GET http://:/ HTTP/1.0\r\n\r\n",  # empty host and port
    b"GET http://127.0.0.1:1/ HTTP/9999999999999.99999999999\r\n\r\n",  # huge version
    b"CONNECT :\r\n\r\n",  # empty CONNECT target
    b"CONNECT 127.0.0.1:-1 HTTP/1.0\r\n\r\n",  # negative CONNECT port
    b"CONNECT nocolon HTTP/1.0\r\n\r\n",  # CONNECT without a port
    b"CONNECT " + b"h" * 3000 + b":443 HTTP/1.0\r\n\r\n",  # CONNECT to an overlong name
    b"GET http://127.0.0.1:1/ HTTP/1.0\r\nContent-Length: -5\r\n\r\n",  # negative length
    b"POST http://127.0.0.1:1/ HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nx",  # length beyond int
    (b"GET http://127.0.0.1:1/ HTTP/1.0\r\nRange: bytes=-\r\nRange: bytes=99999999999-1\r\n"
     b"Cache-Control: max-age=99999999999999, max-stale=-1, min-fresh\r\n"
     b"If-Modified-Since: Sun, 99 Foo 99999 99:99:99 GMT\r\n\r\n"),  # absurd header values
    b"GET http://127.0.0.1:1/ HTTP/1.0\r\n: no name\r\n   \r\nX\r\n\r\n",  # nameless headers
    b"GET http://127.0.0.1:1/ HTTP/1.0\r\r\r\r\n",  # bare carriage returns
    b"\xff\xfe GET http://127.0.0.1:1/\xc3\x28 HTTP/1.0\r\n\r\n",  # high bytes
]


def send_all_at_once(port, cases, timeout=10.0):
    """Sends every case on its own connection, all in parallel (a refused
    request is answered after a short linger); returns the answers."""
    with ThreadPoolExecutor(max_workers=len(cases)) as pool:
        return list(pool.map(lambda d: send_raw(port, d, timeout=timeout), cases))


def test_garbage_and_nul_bytes(served):
    q, origin = served
    for data, answer in zip(GARBAGE, send_all_at_once(q.port, GARBAGE)):
        # Refused with a page, or dropped: either is fine.
        assert answer == b"" or answer.startswith(b"HTTP/1."), (data[:80], answer[:200])
    assert_healthy(q, origin)


def test_enormous_request_line_and_header_block(served):
    q, origin = served
    url = b"http://127.0.0.1:%d/" % origin.port
    cases = [
        b"GET " + url + b"a" * 200000 + b" HTTP/1.0\r\n\r\n",        # request line beyond the limit
        b"GET " + url + b"b" * 60000 + b" HTTP/1.0\r\n\r\n",         # long, but within it
        b"GET " + url + b" HTTP/1.0\r\n" + b"X-Long: " + b"c" * 100000 + b"\r\n\r\n",
        b"GET " + url + b" HTTP/1.0\r\n" + b"".join(b"H%d: v\r\n" % i for i in range(5000)) + b"\r\n",
        b"GET " + url + b" HTTP/1.0\r\n" + b"Cookie: x\r\n" * 3000 + b"\r\n",
    ]
    for data, answer in zip(cases, send_all_at_once(q.port, cases)):
        assert answer == b"" or answer.startswith(b"HTTP/1."), (data[:80], answer[:200])
    assert_healthy(q, origin)


def test_truncated_requests_and_abrupt_closes(served):
    q, origin = served
    full = (b"GET http://127.0.0.1:%d/ok HTTP/1.0\r\nHost: 127.0.0.1\r\n"
            b"User-Agent: t\r\n\r\n" % origin.port)
    post = (b"POST http://127.0.0.1:%d/p HTTP/1.0\r\nContent-Length: 1000\r\n\r\nonly a part"
            % origin.port)
    for data in [full[:n] for n in (1, 3, 10, len(full) // 2, len(full) - 2)] + [post]:
        # Closed without a half-close first, possibly with unread data: a reset.
        s = socket.create_connection(("127.0.0.1", q.port), timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.sendall(data)
        s.close()
        # And the polite variant: the request ends early with a half-close.
        send_raw(q.port, data)
    # A client that leaves before reading its answer.
    for _ in range(5):
        s = socket.create_connection(("127.0.0.1", q.port), timeout=5)
        s.sendall(full)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    assert_healthy(q, origin)


def test_slow_trickling_clients_do_not_block_others(served):
    q, origin = served
    request = b"GET http://127.0.0.1:%d/ok HTTP/1.0\r\nX-Slow: " % origin.port
    slow = [socket.create_connection(("127.0.0.1", q.port), timeout=5) for _ in range(64)]
    try:
        deadline = time.monotonic() + 1.5
        step = 0
        while time.monotonic() < deadline:
            for s in slow:
                s.sendall(request[step:step + 1] if step < len(request) else b"z")
            step += 1
            if step % 10 == 0:
                assert_healthy(q, origin)   # served while the others still trickle
            time.sleep(0.05)
        assert_healthy(q, origin)
    finally:
        for s in slow:
            s.close()
    assert_healthy(q, origin)


def icp_header(opcode, version, length, reqnum=1):
    return struct.pack("!BBHIIII", opcode, version, length, reqnum, 0, 0, 0)


ICP_DATAGRAMS = [
    b"",
    b"\x01",
    icp_header(1, 2, 20)[:19],                                   # one byte short of a header
    icp_header(1, 2, 20),                                        # query without a payload
    icp_header(1, 2, 65535) + b"\x00\x00\x00\x00http://a/\x00",  # length beyond the datagram
    icp_header(1, 2, 0) + b"\x00\x00\x00\x00http://a/\x00",      # length zero
    icp_header(1, 2, 33) + b"\x00\x00\x00\x00http://a/",         # URL without its NUL
    icp_header(1, 2, 24) + b"\x00\x00\x00\x00",                  # empty URL
    icp_header(1, 3, 34) + b"\x00\x00\x00\x00http://a/\x00",     # unknown version
    icp_header(255, 2, 34) + b"\x00\x00\x00\x00http://a/\x00",   # unknown opcode
    icp_header(2, 2, 30) + b"http://a/\x00",                     # a reply nobody asked for
    icp_header(3, 2, 30) + b"http://a/\x00",
    icp_header(1, 2, 1024) + b"\x00\x00\x00\x00" + b"u" * 1000,  # long URL, no NUL
]


def test_malformed_icp_datagrams(served):
    q, origin = served
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        for _ in range(3):
            for d in ICP_DATAGRAMS + [os.urandom(n) for n in (1, 7, 20, 200, 1400)]:
                u.sendto(d, ("127.0.0.1", q.icp_port))
        u.sendto(os.urandom(20000), ("127.0.0.1", q.icp_port))       # beyond the receive buffer
    time.sleep(0.2)   # let the datagram workers run before checking
    assert_healthy(q, origin)


@pytest.mark.parametrize("line", [b"GET http://h.test:0/ HTTP/1.0", b"GET http://[::1/x HTTP/1.0",
                                  b"GET http://[::1]x/ HTTP/1.0", b"CONNECT h.test:0 HTTP/1.0",
                                  b"GET http://h.test:99999/ HTTP/1.0"])
def test_a_refused_url_gets_one_answer(served, line):
    q, origin = served
    answer = send_raw(q.port, line + b"\r\n\r\n")
    assert answer.startswith(b"HTTP/1.1 400 ")
    assert answer.count(b"HTTP/1.") == 1, answer
    assert_healthy(q, origin)
