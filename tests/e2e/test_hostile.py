"""Clients that try to hold the server: connections that never send their
request, heads sent a byte at a time, readers that take no byte.  A normal
client must be served at once meanwhile."""

import os
import re
import socket
import subprocess
import time

import pytest

from conftest import wait_until
from http_origin import HttpOrigin, QuietHandler

BIG = 10 * 1024 * 1024


class Handler(QuietHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"x" * BIG if self.path.startswith("/big") else b"hello"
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
    with HttpOrigin(Handler) as o:
        yield o


def config(extra="", networks="127.0.0.1/32"):
    return ("group local {\n    networks %s;\n    http {\n        allow dstdomain * ;\n    }\n}\n"
            % networks) + extra


def ask(port, url, timeout=2.0):
    """(status line, seconds) of one request for url through the proxy."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        out = b""
        while b"\r\n" not in out:
            got = s.recv(4096)
            if not got:
                break
            out += got
    return out.split(b"\r\n", 1)[0], time.monotonic() - start


def client_socket():
    """A client socket whose port does not keep a server of another test
    from binding it: a listener with SO_REUSEADDR may share a port with
    connected sockets that have it too."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    return s


def silent_connections(port, count, source="127.0.0.1"):
    socks = []
    for _ in range(count):
        s = client_socket()
        s.bind((source, 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        socks.append(s)
    return socks


def closed_by_server(s):
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def close_all(socks):
    for s in socks:
        s.close()


def server_threads(q):
    with open("/proc/%d/status" % q.pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


@pytest.mark.parametrize("source,in_group", [("127.0.0.2", False), ("127.0.0.1", True)])
def test_silent_connections_hold_no_worker(quib_factory, origin, source, in_group):
    q = quib_factory(config("request_timeout 4\n"))
    socks = silent_connections(q.port, 2000, source)
    try:
        # every connection reached the server before the probe
        time.sleep(0.5)
        status, took = ask(q.port, origin.url("/small"), timeout=5)
        assert status.startswith(b"HTTP/1.") and b" 200 " in status
        assert took < 1.0
        # they cost no thread each
        assert server_threads(q) < 200
        start = time.monotonic()
        if not in_group:
            # refused at accept: closed at once
            assert wait_until(lambda: all(closed_by_server(s) for s in socks), timeout=5)
        else:
            # closed once request_timeout has passed, not before
            assert not any(closed_by_server(s) for s in socks[:50])
            assert wait_until(lambda: all(closed_by_server(s) for s in socks), timeout=15)
            assert time.monotonic() - start > 1.5
    finally:
        close_all(socks)


def test_head_sent_a_byte_a_second_is_cut_at_request_timeout(quib_factory, origin):
    q = quib_factory(config("request_timeout 3\n"), args=("-xh",))
    head = b"GET %s HTTP/1.0\r\nX-Slow: %s\r\n\r\n" % (origin.url("/small").encode(), b"s" * 20)
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as s:
        start = time.monotonic()
        cut_at = None
        for byte in head:
            try:
                s.sendall(bytes([byte]))
            except OSError:
                cut_at = time.monotonic() - start
                break
            s.settimeout(1.0)
            try:
                if s.recv(4096) == b"":
                    cut_at = time.monotonic() - start
                    break
            except socket.timeout:
                pass
            except OSError:
                cut_at = time.monotonic() - start
                break
        assert cut_at is not None, "the whole head went through"
        assert 2.5 < cut_at < 6.0
    assert q.wait_for_log(r"Client send too slow")


def test_slow_readers_of_a_big_document_leave_room(quib_factory, origin):
    q = quib_factory(config("send_timeout 5\nmaxresident 16m\nmem_max 64m\n"))
    url = origin.url("/big")
    # cached first, so that the readers are hits
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                          "--max-time", "30", "-x", "127.0.0.1:%d" % q.port, url],
                         capture_output=True, timeout=40).stdout
    assert out == b"200 %d" % BIG
    readers = []
    try:
        for _ in range(500):
            s = client_socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", q.port))
            s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
            readers.append(s)
        time.sleep(0.5)
        for _ in range(3):
            status, took = ask(q.port, origin.url("/small"), timeout=5)
            assert b" 200 " in status
            assert took < 1.0
        # readers that take nothing are cut after send_timeout
        assert q.wait_for_log(r"took no byte", timeout=30)
    finally:
        close_all(readers)


# -- name servers that do not answer -----------------------------------------------

def own_loopback_address(offset):
    """127.x.y.z of this test process (name servers always use port 53)."""
    import os
    pid = os.getpid()
    return "127.%d.%d.%d" % (150 + (pid // 64000) % 50, (pid // 250) % 256, 1 + (pid + offset) % 250)


class SilentNameServer:
    """A UDP socket on port 53 that reads every query and answers none;
    counts the distinct lookups (query identifier and type) it saw."""

    def __init__(self, address):
        import threading
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((address, 53))
        self.sock.settimeout(0.2)
        self.lookups = set()
        self.datagrams = 0
        self.times = []
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, _ = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            self.datagrams += 1
            self.times.append(time.monotonic())
            if len(data) > 16:
                self.lookups.add((data[:2], data[-4:-2]))

    def close(self):
        self.running = False
        self.thread.join(timeout=2)
        self.sock.close()


@pytest.fixture
def silent_ns():
    ns = SilentNameServer(own_loopback_address(0))
    yield ns
    ns.close()


def ask_all(port, urls, timeout):
    """Status lines of concurrent requests, in the order of urls."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=len(urls)) as pool:
        return list(pool.map(lambda u: ask(port, u, timeout=timeout), urls))


@pytest.mark.parametrize("kind", ["silent", "unreachable"])
def test_dead_name_server_bounded_and_shared(quib_factory, origin, silent_ns, kind):
    address = silent_ns.sock.getsockname()[0] if kind == "silent" else own_loopback_address(1)
    q = quib_factory(config("nameserver %s\ndns_timeout 3\ndns_negative_ttl 30\n" % address))
    assert q.wait_for_log(r"ready: HTTP on")   # serving, not only listening
    literal = origin.url("/small")
    # one request alone: 502 within dns_timeout plus a second
    status, took = ask(q.port, "http://dead-one.test/", timeout=10)
    assert b" 502 " in status
    assert took < 4.0 if kind == "silent" else took < 1.0, took
    # a flood for one name: one lookup, and an IP literal is served at once meanwhile
    from concurrent.futures import ThreadPoolExecutor
    before = set(silent_ns.lookups)
    with ThreadPoolExecutor(max_workers=201) as pool:
        flood = [pool.submit(ask, q.port, "http://dead-two.test/x%d" % i, 10) for i in range(200)]
        status, took = ask(q.port, literal, timeout=5)
        assert b" 200 " in status and took < 1.0
        answers = [f.result() for f in flood]
    assert all(b" 502 " in s for s, _ in answers)
    assert max(t for _, t in answers) < 5.0
    if kind == "silent":
        # one lookup of the name: its A query (and at most its AAAA one)
        assert 1 <= len(silent_ns.lookups - before) <= 2
    # remembered: the name fails at once now
    status, took = ask(q.port, "http://dead-two.test/again", timeout=5)
    assert b" 502 " in status and took < 0.5


# -- descriptor exhaustion -------------------------------------------------------------

def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_pauses_accepting(quib_factory, origin):
    q = quib_factory(config())
    subprocess.run(["prlimit", "--pid", str(q.pid), "--nofile=256:256"], check=True)

    def served():
        try:
            return b" 200 " in ask(q.port, origin.url("/small"), timeout=2)[0]
        except OSError:
            return False
    socks = silent_connections(q.port, 400)
    try:
        assert q.wait_for_log(r"no descriptor left, accepting paused", timeout=10)
        before = cpu_seconds(q.pid)
        time.sleep(5)
        assert cpu_seconds(q.pid) - before < 0.5    # under 10 % of a core: no spin
        # the silent connections that waited longest make room: a client that
        # asks is served while the others are all still open on this side
        assert wait_until(served, timeout=15)
        assert len(re.findall(r"no descriptor left", q.log())) == 1   # once per episode
    finally:
        close_all(socks)
    assert wait_until(served, timeout=15)
