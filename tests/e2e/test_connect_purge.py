"""CONNECT tunnels and PURGE through the real server: relaying both ways to
a local TCP server, close handling, refusals, the parent's tunnel with its
credentials, and removing cached and missing documents."""

import os
import socket
import threading
import time

import pytest

from conftest import free_port, local_group, wait_until
from http_origin import HttpOrigin, QuietHandler

ESTABLISHED = b"HTTP/1.1 200 Connection established\r\n\r\n"


def config(top_extra=""):
    return (
        "accesslog @DIR@/access.log\n" + top_extra +
        local_group(extra=("badports [1:79]",)))


class TcpServer:
    """Accepts connections on 127.0.0.1 and runs handler(conn) for each."""

    def __init__(self, handler):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.handler = handler
        self.received = []
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                self.handler(self, conn)
            except OSError:
                pass

    def close(self):
        self.stopping = True
        self.thread.join(timeout=2)
        self.sock.close()


def echo_with_greeting(server, conn):
    conn.sendall(b"hello\n")
    while True:
        data = conn.recv(4096)
        if not data:
            return
        server.received.append(data)
        conn.sendall(data)


def say_bye(server, conn):
    conn.sendall(b"bye")


def fake_parent(server, conn):
    """Records the CONNECT request, answers as a proxy would, then echoes."""
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return
        head += data
    server.received.append(head)
    conn.sendall(b"HTTP/1.0 200 Tunnel via parent\r\n\r\n")
    while True:
        data = conn.recv(4096)
        if not data:
            return
        conn.sendall(data)


@pytest.fixture
def tcp_server():
    started = []

    def make(handler):
        s = TcpServer(handler)
        started.append(s)
        return s
    yield make
    for s in started:
        s.close()


def recv_exactly(s, n):
    out = b""
    while len(out) < n:
        data = s.recv(n - len(out))
        if not data:
            break
        out += data
    return out


def read_to_end(s):
    out = b""
    while True:
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            break
        if not data:
            break
        out += data
    return out


def access_lines(q, needle, timeout=5.0):
    path = q.dir / "access.log"

    def matching():
        lines = path.read_text().splitlines() if path.exists() else []
        return [l for l in lines if needle in l]
    return wait_until(matching, timeout)


# -- the tunnel ---------------------------------------------------------------

def test_connect_relays_both_ways_and_logs_server_bytes(quib_factory, tcp_server):
    target = tcp_server(echo_with_greeting)
    q = quib_factory(config())
    with socket.create_connection(("127.0.0.1", q.port), timeout=5) as c:
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % target.port)
        assert recv_exactly(c, len(ESTABLISHED) + 6) == ESTABLISHED + b"hello\n"
        c.sendall(b"ping")
        assert recv_exactly(c, 4) == b"ping"
        big = bytes(range(256)) * 20
        c.sendall(big)
        assert recv_exactly(c, len(big)) == big
    # 6 + 4 + 5120 bytes came from the server, 4 + 5120 from the client.
    lines = access_lines(q, "TCP_TUNNEL/")
    assert lines, "no access-log line for the tunnel"
    fields = lines[0].split()
    assert fields[3:6] == ["TCP_TUNNEL/200", "5130", "CONNECT"]
    assert fields[7:9] == ["-", "DIRECT/127.0.0.1"]
    assert fields[10:] == ["up=5124", "down=5130"]
    assert int(fields[1]) >= 0
    assert b"".join(target.received) == b"ping" + big


def test_connect_server_close_ends_tunnel(quib_factory, tcp_server):
    target = tcp_server(say_bye)
    q = quib_factory(config())
    with socket.create_connection(("127.0.0.1", q.port), timeout=5) as c:
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % target.port)
        assert read_to_end(c) == ESTABLISHED + b"bye"
    line = access_lines(q, "TCP_TUNNEL/200 3 CONNECT")
    assert line and line[0].endswith(" up=0 down=3"), line


def own_loopback_address():
    """127.x.y.z of this test process for a name server on port 53."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (150 + (pid // 64000) % 40, (pid // 250) % 256, 1 + pid % 250)


@pytest.fixture
def nxdomain_server():
    """A name server that answers every query with "no such name"."""
    if os.geteuid() != 0:
        pytest.skip("a name server on port 53 needs root")
    address = own_loopback_address()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    sock.settimeout(0.2)
    stop = threading.Event()

    def serve():
        while not stop.is_set():
            try:
                query, peer = sock.recvfrom(512)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(query) < 12:
                continue
            # Same id and question; response, recursion available, NXDOMAIN.
            reply = query[:2] + b"\x81\x83" + query[4:6] + b"\x00\x00\x00\x00\x00\x00" + query[12:]
            sock.sendto(reply, peer)
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield address
    stop.set()
    t.join(timeout=2)
    sock.close()


def closed_port():
    return free_port()


# A denied port is the client's fault (400); a destination that cannot be
# reached is the gateway's (502), as for a GET to the same place.
@pytest.mark.parametrize("target,status,reason,logged", [
    ("127.0.0.1:22", b"400 Bad Request", b"Access denied for requestsd port", "TCP_DENIED/400"),
    ("127.0.0.1:CLOSED", b"502 Bad Gateway", b"Can't connect", "TCP_TUNNEL/502"),
    ("nowhere.invalid:443", b"502 Bad Gateway", b"Can't translate name to address", "TCP_TUNNEL/502"),
])
def test_connect_refusals(quib_factory, nxdomain_server, target, status, reason, logged):
    q = quib_factory(config("nameserver %s\n" % nxdomain_server))
    target = target.replace("CLOSED", str(closed_port()))
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as c:
        c.sendall(b"CONNECT %s HTTP/1.0\r\n\r\n" % target.encode())
        answer = read_to_end(c)
    assert answer.startswith(b"HTTP/1.1 " + status), answer
    assert reason in answer, answer
    assert ESTABLISHED not in answer
    assert access_lines(q, logged + " ")


def test_connect_get_and_connect_agree_on_a_refused_port(quib_factory):
    q = quib_factory(config())
    port = closed_port()
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as c:
        c.sendall(b"GET http://127.0.0.1:%d/ HTTP/1.0\r\n\r\n" % port)
        get = read_to_end(c)
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as c:
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % port)
        tunnel = read_to_end(c)
    assert get.split(b"\r\n")[0].split(b"\n")[0] == tunnel.split(b"\r\n")[0].split(b"\n")[0]


def test_connect_through_parent_carries_credentials(quib_factory, tcp_server):
    parent = tcp_server(fake_parent)
    q = quib_factory(config("parent 127.0.0.1 %d\nparent_auth user:pw\n" % parent.port))
    with socket.create_connection(("127.0.0.1", q.port), timeout=5) as c:
        c.sendall(b"CONNECT secure.example.test:443 HTTP/1.0\r\n\r\n")
        answer = b"HTTP/1.0 200 Tunnel via parent\r\n\r\n"
        assert recv_exactly(c, len(answer)) == answer
        c.sendall(b"through")
        assert recv_exactly(c, 7) == b"through"
    assert parent.received[0] == (b"CONNECT secure.example.test:443 HTTP/1.0\r\n"
                                  b"Proxy-Authorization: Basic dXNlcjpwdw==\r\n\r\n")
    # Logged with the parent it went through and the parent's status; the
    # parent's answer is part of what came from the server.
    line = access_lines(q, "TCP_TUNNEL/")
    assert line, "no access-log line for the tunnel"
    fields = line[0].split()
    assert fields[3] == "TCP_TUNNEL/200" and fields[8] == "PARENT/127.0.0.1", fields
    assert fields[10:] == ["up=7", "down=%d" % (len(answer) + 7)], fields


def refusing_parent(server, conn):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            return
        head += data
    conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")


@pytest.mark.parametrize("kind", ["refusing", "unreachable"])
def test_connect_parent_refusal_is_logged_with_the_parent(quib_factory, tcp_server, kind):
    """The parent's own refusal reaches the client and is the tunnel's
    status; a parent that cannot be reached is a 502."""
    port = tcp_server(refusing_parent).port if kind == "refusing" else closed_port()
    q = quib_factory(config("parent 127.0.0.1 %d\n" % port))
    with socket.create_connection(("127.0.0.1", q.port), timeout=10) as c:
        c.sendall(b"CONNECT secure.example.test:443 HTTP/1.1\r\nHost: secure.example.test:443\r\n\r\n")
        answer = read_to_end(c)
    status = b"403" if kind == "refusing" else b"502"
    assert answer.startswith(b"HTTP/1.1 " + status), answer
    line = access_lines(q, "TCP_TUNNEL/")
    assert line, "no access-log line for the tunnel"
    fields = line[0].split()
    assert fields[3] == "TCP_TUNNEL/" + status.decode(), fields
    assert fields[8] == "PARENT/127.0.0.1", fields


def test_connect_to_local_network_bypasses_parent(quib_factory, tcp_server):
    parent = tcp_server(fake_parent)
    target = tcp_server(echo_with_greeting)
    q = quib_factory(config("parent 127.0.0.1 %d\nlocal_networks 127.0.0.0/8\n" % parent.port))
    with socket.create_connection(("127.0.0.1", q.port), timeout=5) as c:
        c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % target.port)
        assert recv_exactly(c, len(ESTABLISHED) + 6) == ESTABLISHED + b"hello\n"
    assert parent.received == []
    assert target.received == []   # the origin never saw a CONNECT line
    assert access_lines(q, "TCP_TUNNEL/200 6 CONNECT 127.0.0.1:%d - DIRECT/127.0.0.1 " % target.port)


# -- PURGE --------------------------------------------------------------------

class Origin(HttpOrigin):
    """An HTTP origin with one cacheable document; counts its fetches."""

    def __init__(self):
        self.fetches = 0
        origin = self

        class Handler(QuietHandler):
            def do_GET(self):
                origin.fetches += 1
                body = b"cached body\n"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=600")
                self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def ask(q, text):
    with socket.create_connection(("127.0.0.1", q.port), timeout=5) as c:
        c.sendall(text)
        return read_to_end(c)


def purge_answer(status, body):
    return (b"HTTP/1.1 " + status + b"\r\nExpires: Thu, 01 Jan 1970 00:00:01 GMT\r\n"
            b"Content-Type: text/html\r\n\r\n" + body)


def test_purge_cached_and_missing(quib_factory, origin):
    q = quib_factory(config())
    url = b"http://127.0.0.1:%d/doc" % origin.port
    get = b"GET " + url + b" HTTP/1.0\r\n\r\n"
    assert ask(q, get).endswith(b"cached body\n")
    assert ask(q, get).endswith(b"cached body\n")
    assert origin.fetches == 1, "the second GET should have been a hit"

    assert ask(q, b"PURGE " + url + b" HTTP/1.0\r\n\r\n") == purge_answer(
        b"200 Purged Successfully", b"<body>Successfully removed</body>\n")
    assert ask(q, get).endswith(b"cached body\n")
    assert origin.fetches == 2, "after the purge the document is fetched again"

    missing = b"http://127.0.0.1:%d/never-fetched" % origin.port
    assert ask(q, b"PURGE " + missing + b" HTTP/1.0\r\n\r\n") == purge_answer(
        b"404 Not Found", b"<body>Document not found\n</body>")
    # A missing document stays missing: the purge left nothing behind.
    assert ask(q, b"PURGE " + missing + b" HTTP/1.0\r\n\r\n") == purge_answer(
        b"404 Not Found", b"<body>Document not found\n</body>")

    # Logged with the status and the body the client got.
    assert access_lines(q, "TCP_HIT/200 %d PURGE" % len(b"<body>Successfully removed</body>\n"))
    assert len(access_lines(q, "TCP_MISS/404 %d PURGE" % len(b"<body>Document not found\n</body>"))) == 2
