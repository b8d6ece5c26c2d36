"""ICP peering end to end: quib answers ICP queries (raw datagrams and a
real Squid sibling asking it), and quib asks a real Squid before a miss and
fetches through it on a HIT."""

import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import free_port, local_group, wait_until
from http_origin import HttpOrigin, PathCounts, QuietHandler

SQUID = shutil.which("squid") or ("/usr/sbin/squid" if os.path.exists("/usr/sbin/squid") else None)

GROUP = (
    "accesslog @DIR@/access.log\n"
    + local_group("allow dstdomain *", "deny dstdomain denied.test"))

OP_QUERY, OP_HIT, OP_MISS, OP_ERR, OP_DENIED = 1, 2, 3, 4, 22


class Origin(HttpOrigin):
    """Cacheable documents; counts the requests per path."""

    def __init__(self):
        self.count = PathCounts()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.count.note(self.path)
                body = ("body of %s\n" % self.path).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=600")
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler, poll_interval=0.05)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def curl(proxy_port, url, proxy_addr="127.0.0.1"):
    out = subprocess.run(["curl", "-s", "-m", "10", "-o", "-", "-w", "\n%{http_code}",
                          "-x", "http://%s:%d" % (proxy_addr, proxy_port), url],
                         capture_output=True, text=True, timeout=20)
    body, _, code = out.stdout.rpartition("\n")
    return int(code or 0), body


def icp_query(icp_port, url, reqnum, raw=None):
    """Sends one query (or the raw datagram) from a fresh socket; returns
    (opcode, reqnum, length field, payload) of the answer, or None."""
    if raw is None:
        payload = b"\0\0\0\0" + url.encode() + b"\0"
        raw = struct.pack("!BBHIIII", OP_QUERY, 2, 20 + len(payload), reqnum, 0, 0, 0) + payload
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        s.settimeout(3)
        s.sendto(raw, ("127.0.0.1", icp_port))
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            return None
    op, _, length, num = struct.unpack("!BBHI", data[:8])
    return op, num, length, data[20:]


def test_quib_answers_hit_miss_denied_and_err(quib_factory, origin):
    q = quib_factory(GROUP)
    url = origin.url("/cached")
    assert curl(q.port, url)[0] == 200
    # The object turns ready once loaded; poll the answer.
    hit = wait_until(lambda: (icp_query(q.icp_port, url, 11) or (0,))[0] == OP_HIT, timeout=5)
    assert hit, "no ICP HIT for a cached URL"
    op, num, length, payload = icp_query(q.icp_port, url, 0x12345678)
    assert (op, num, payload) == (OP_HIT, 0x12345678, url.encode() + b"\0")
    assert length == 20 + len(url) + 1

    other = origin.url("/never-fetched")
    op, num, _, payload = icp_query(q.icp_port, other, 77)
    assert (op, num, payload) == (OP_MISS, 77, other.encode() + b"\0")

    denied = "http://denied.test/x"
    op, num, _, payload = icp_query(q.icp_port, denied, 78)
    assert (op, num, payload) == (OP_DENIED, 78, denied.encode() + b"\0")

    # Length field one byte short of the datagram: a bare ERR with the number.
    payload = b"\0\0\0\0" + url.encode() + b"\0"
    bad = struct.pack("!BBHIIII", OP_QUERY, 2, 19 + len(payload), 79, 0, 0, 0) + payload
    assert icp_query(q.icp_port, None, 0, raw=bad) == (OP_ERR, 79, 20, b"")
    # A query whose URL has no terminator, and a URL that does not parse.
    unterminated = struct.pack("!BBHIIII", OP_QUERY, 2, 28, 80, 0, 0, 0) + b"\0\0\0\0abcd"
    assert icp_query(q.icp_port, None, 0, raw=unterminated)[:2] == (OP_ERR, 80)
    assert icp_query(q.icp_port, "not a url", 81)[:2] == (OP_ERR, 81)
    # Garbage and unknown opcodes get no answer; the server keeps answering.
    for raw in (b"", b"\x01", os.urandom(7), struct.pack("!BBHI", 99, 2, 20, 1) + bytes(12)):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(raw, ("127.0.0.1", q.icp_port))
    assert icp_query(q.icp_port, other, 82)[:2] == (OP_MISS, 82)
    assert q.alive()


SQUID_ADDR = "127.0.0.2"


class Squid:
    """A real Squid on free ports of its own loopback address, in its own
    directory (stopped by pid).  Squid ignores ICP datagrams from its own
    address whatever their port, so it must not share 127.0.0.1 with quib."""

    def __init__(self, extra=""):
        self.dir = Path(tempfile.mkdtemp(prefix="icp-squid-"))
        self.port = free_port()
        self.icp_port = free_port(socket.SOCK_DGRAM)
        (self.dir / "squid.conf").write_text(
            "http_port %s:%d\n"
            "icp_port %d\n"
            "udp_incoming_address %s\n"
            "acl loopback src 127.0.0.0/8\n"
            "http_access allow loopback\n"
            "http_access deny all\n"
            "icp_access allow loopback\n"
            "icp_access deny all\n"
            "cache_mem 64 MB\n"
            "maximum_object_size_in_memory 1 MB\n"
            "access_log stdio:%s/access.log\n"
            "cache_store_log none\n"
            "cache_log %s/cache.log\n"
            "pid_filename %s/squid.pid\n"
            "coredump_dir %s\n"
            "cache_effective_user proxy\n"
            "visible_hostname test-squid\n"
            "shutdown_lifetime 1 second\n"
            "dead_peer_timeout 60 seconds\n"
            "icp_query_timeout 2000\n"
            "pinger_enable off\n"
            "minimum_direct_rtt 0\n"
            "minimum_direct_hops 0\n"
            "%s" % (SQUID_ADDR, self.port, self.icp_port, SQUID_ADDR, self.dir, self.dir, self.dir, self.dir, extra))
        pw = pwd.getpwnam("proxy")
        for p in [self.dir, *self.dir.iterdir()]:
            os.chown(p, pw.pw_uid, pw.pw_gid)
        self.proc = subprocess.Popen([SQUID, "-N", "-f", str(self.dir / "squid.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     stdin=subprocess.DEVNULL)
        if not wait_until(self._listening, timeout=20):
            self.stop()
            pytest.skip("squid did not start")

    def _listening(self):
        if self.proc.poll() is not None:
            return True
        try:
            with socket.create_connection((SQUID_ADDR, self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def access_log(self):
        try:
            return (self.dir / "access.log").read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def squid_factory():
    if not SQUID:
        pytest.skip("squid is not installed")
    started = []

    def make(extra=""):
        s = Squid(extra)
        started.append(s)
        return s

    yield make
    for s in started:
        s.stop()


def lines_with(text, needle):
    return [line for line in text.splitlines() if needle in line]


def test_squid_sibling_asks_quib(quib_factory, squid_factory, origin):
    q = quib_factory(GROUP)
    cached, missing = origin.url("/in-quib"), origin.url("/not-in-quib")
    assert curl(q.port, cached)[0] == 200
    assert wait_until(lambda: (icp_query(q.icp_port, cached, 5) or (0,))[0] == OP_HIT, timeout=5)
    sq = squid_factory("cache_peer 127.0.0.1 sibling %d %d proxy-only\n" % (q.port, q.icp_port))

    code, body = curl(sq.port, proxy_addr=SQUID_ADDR, url=cached)
    assert (code, body) == (200, "body of /in-quib\n")
    assert wait_until(lambda: lines_with(sq.access_log(), "/in-quib"), timeout=5)
    line = lines_with(sq.access_log(), "/in-quib")[-1]
    assert "SIBLING_HIT/127.0.0.1" in line, sq.access_log()
    assert origin.count("/in-quib") == 1  # served by quib, not the origin

    code, body = curl(sq.port, proxy_addr=SQUID_ADDR, url=missing)
    assert (code, body) == (200, "body of /not-in-quib\n")
    assert wait_until(lambda: lines_with(sq.access_log(), "/not-in-quib"), timeout=5)
    assert "HIER_DIRECT" in lines_with(sq.access_log(), "/not-in-quib")[-1], sq.access_log()
    assert origin.count("/not-in-quib") == 1


def test_quib_asks_squid_and_fetches_on_hit(quib_factory, squid_factory, origin):
    sq = squid_factory()
    nowhere = origin.url("/nowhere")
    q = quib_factory(GROUP + "icp_timeout 2000\n"
                     "peer %s %d %d {\n    sibling;\n}\n" % (SQUID_ADDR, sq.port, sq.icp_port))
    # A neighbour starts down and the statistics thread brings it up within
    # a second or so, later on a loaded machine (it is asked meanwhile, but
    # not waited for): documents Squid holds are asked for until one comes
    # from it instead of the origin.
    tries = iter(range(1000))

    def fetched_from_sibling():
        path = "/in-squid-%d" % next(tries)
        assert curl(sq.port, proxy_addr=SQUID_ADDR, url=origin.url(path))[0] == 200
        assert curl(q.port, origin.url(path)) == (200, "body of %s\n" % path)
        return origin.count(path) == 1 and path
    path = wait_until(fetched_from_sibling, timeout=30, interval=0.2)
    assert path, "quib went to the origin despite the sibling's HIT"

    def entries():
        return lines_with(sq.access_log(), origin.url(path) + " ")
    assert wait_until(lambda: len(entries()) >= 3, timeout=5), sq.access_log()
    assert [l for l in entries() if "UDP_HIT" in l], sq.access_log()
    assert [l for l in entries() if "TCP_" in l and "HIT" in l], sq.access_log()
    quib_log = q.dir / "access.log"
    assert wait_until(lambda: quib_log.exists() and "SIBLING" in quib_log.read_text(), timeout=5)

    code, body = curl(q.port, nowhere)
    assert (code, body) == (200, "body of /nowhere\n")
    assert origin.count("/nowhere") == 1
    assert wait_until(lambda: [l for l in lines_with(sq.access_log(), "/nowhere") if "UDP_MISS" in l],
                      timeout=5), sq.access_log()
    assert not [l for l in lines_with(sq.access_log(), "/nowhere") if "TCP_" in l]


def test_silent_peer_delays_by_the_timeout_and_peer_without_icp_is_chosen(
        quib_factory, squid_factory, origin):
    # A neighbour that never answers: the request waits icp_timeout, then goes direct.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind(("127.0.0.1", 0))
        silent_port = silent.getsockname()[1]
        q = quib_factory(GROUP + "icp_timeout 400\n"
                         "peer 127.0.0.1 1 %d {\n    sibling;\n}\n" % silent_port, name="silent")
        silent.setblocking(False)
        seen = {}

        def queried(path):
            try:
                while True:
                    data = silent.recv(65536)
                    if data.endswith(path.encode() + b"\0"):
                        seen[path] = data
            except BlockingIOError:
                return path in seen

        # The neighbour starts down and comes up within a second or so,
        # later on a loaded machine.
        attempts = iter(range(1000))

        def timed_fetch():
            path = "/direct-%d" % next(attempts)
            started = time.monotonic()
            assert curl(q.port, origin.url(path))[0] == 200
            # Asked while still down, it is not waited for.
            return queried(path) and time.monotonic() - started >= 0.35 and path
        path = wait_until(timed_fetch, timeout=20, interval=0.2)
        assert path, "no request waited for the neighbour"
        assert origin.count(path) == 1
        data = seen[path]
        url = origin.url(path).encode()
        assert data[0] == OP_QUERY and data[24:] == url + b"\0"
        assert struct.unpack("!H", data[2:4])[0] == len(data)

    # A parent without ICP is used without a query, after the ICP wait.
    sq = squid_factory()
    q2 = quib_factory(GROUP + "icp_timeout 200\n"
                      "peer %s %d 0 {\n    parent;\n}\n" % (SQUID_ADDR, sq.port), name="noicp")
    assert curl(q2.port, origin.url("/via-parent"))[0] == 200
    assert wait_until(lambda: lines_with(sq.access_log(), "/via-parent"), timeout=5), sq.access_log()
    assert not lines_with(sq.access_log(), "UDP_")
