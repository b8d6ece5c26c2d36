"""Large kept documents through the real server: their bodies are held in
file-backed areas and hits leave with sendfile.  Whole bodies and ranges on
both sides of the size where that starts, clients that join while the
document still arrives, a descriptor budget that runs out, an area freed
while its bytes are still queued to a client, and a body read back from the
disk after a restart."""

import os
import resource
import socket
import subprocess
import threading
import time

import pytest

from conftest import Quib, local_group, run_quib, QUIB_BIN, wait_until
from http_origin import HttpOrigin, PathCounts, QuietHandler

THRESHOLD = 32 * 1024
CONFIG = "maxresident 8m\n" + local_group()


def body_of(size, version=0):
    block = bytes((i * 7 + version) % 251 for i in range(251))
    return (block * (size // 251 + 1))[:size]


class Origin(HttpOrigin):
    """GET /<size>[/<anything>] answers body_of(size, version) with a
    declared length, cacheable for an hour; /slow/<size> dribbles it out in
    16 KB pieces.  Counts fetches per path."""

    def __init__(self):
        self.version = 0
        self.count = PathCounts()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.count.note(self.path)
                parts = self.path.strip("/").split("/")
                slow = parts[0] == "slow"
                body = body_of(int(parts[1] if slow else parts[0]), origin.version)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=3600")
                self.end_headers()
                step = 16384 if slow else len(body)
                for at in range(0, len(body), step):
                    self.wfile.write(body[at:at + step])
                    if slow:
                        self.wfile.flush()
                        time.sleep(0.01)

        super().__init__(Handler)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def fetch(q, url, *args):
    """(headers text, body) of one request through the proxy."""
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", "127.0.0.1:%d" % q.port,
                          "-D", "-", *args, url], capture_output=True, timeout=30).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def file_areas(q):
    """Descriptors of file-backed bodies the server holds."""
    fds = "/proc/%d/fd" % q.pid
    count = 0
    for fd in os.listdir(fds):
        try:
            count += "quib-body" in os.readlink(os.path.join(fds, fd))
        except OSError:
            pass
    return count


SIZES = [THRESHOLD - 1, THRESHOLD, 100 * 1024 + 1, 1024 * 1024]


def test_hits_are_whole_and_ranges_cut_right(quib_factory, origin):
    q = quib_factory(CONFIG)
    for size in SIZES:
        url = origin.url("/%d" % size)
        body = body_of(size)
        for _ in range(2):
            head, got = fetch(q, url)
            assert got == body, size
            assert "Content-Length: %d" % size in head
        assert origin.count("/%d" % size) == 1, "the second request was a hit"
        for spec, want in (("1000-20000", body[1000:20001]), ("-5000", body[-5000:]),
                           ("%d-" % (size - 10), body[-10:])):
            head, got = fetch(q, url, "-H", "Range: bytes=" + spec)
            assert head.startswith("HTTP/1.1 206") and got == want, (size, spec)
        # Two hits on one kept connection: each framed, each whole.
        out = subprocess.run(["curl", "-s", "--max-time", "20", "-x", "127.0.0.1:%d" % q.port, url, url],
                             capture_output=True, timeout=30).stdout
        assert out == body + body
    assert origin.count("/%d" % SIZES[-1]) == 1
    assert file_areas(q) == sum(1 for s in SIZES if s >= THRESHOLD)


def test_clients_joining_a_load_get_the_whole_body(quib_factory, origin):
    q = quib_factory(CONFIG)
    size = 1024 * 1024
    url = origin.url("/slow/%d" % size)
    results = [None] * 4

    def client(i):
        results[i] = fetch(q, url)[1]

    threads = [threading.Thread(target=client, args=(i,)) for i in range(4)]
    threads[0].start()
    assert wait_until(lambda: origin.count("/slow/%d" % size) == 1)
    for t in threads[1:]:
        time.sleep(0.1)   # each joins the load further along
        t.start()
    for t in threads:
        t.join(30)
    assert all(r == body_of(size) for r in results)
    assert origin.count("/slow/%d" % size) == 1
    assert fetch(q, url)[1] == body_of(size)


def test_bodies_beyond_the_descriptor_budget_stay_in_memory(quib_factory, origin):
    q = quib_factory(CONFIG)
    # 256 descriptors: a quarter of them, 64, may hold bodies.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.prlimit(q.pid, resource.RLIMIT_NOFILE, (256, min(hard, 256)))
    paths = ["/%d/%d" % (THRESHOLD + i, i) for i in range(70)]
    for _ in range(2):
        for path in paths:
            assert fetch(q, origin.url(path))[1] == body_of(THRESHOLD + int(path.split("/")[2]))
    assert all(origin.count(p) == 1 for p in paths)
    assert file_areas(q) == 64
    for path in paths:
        head, _ = fetch(q, origin.url(path), "-X", "PURGE")
        assert " 200 " in head.split("\r\n")[0]
    assert wait_until(lambda: file_areas(q) == 0), "purged documents give their areas back"


def test_bytes_queued_to_a_client_survive_the_purge_of_their_document(quib_factory, origin):
    q = quib_factory(CONFIG)
    size = 200 * 1024
    url = origin.url("/%d" % size)
    assert fetch(q, url)[1] == body_of(size)
    # A client that asks for the hit and reads nothing: its receive buffer
    # takes the whole answer, so the server is done with the document.
    slow = socket.socket()
    slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 * size)
    slow.connect(("127.0.0.1", q.port))
    slow.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % url.encode())
    assert q.wait_for_log(r"TCP_(MEM_)?HIT|obj is ready", timeout=10) is not None
    time.sleep(0.2)
    assert " 200 " in fetch(q, url, "-X", "PURGE")[0].split("\r\n")[0]
    assert wait_until(lambda: file_areas(q) == 0)
    # A new version in a new area, and more churn on the way.
    origin.version = 1
    assert fetch(q, url)[1] == body_of(size, 1)
    for i in range(4):
        assert fetch(q, origin.url("/%d/%d" % (size, i)))[1] == body_of(size, 1)
    slow.settimeout(10)
    got = b""
    while True:
        chunk = slow.recv(1 << 20)
        if not chunk:
            break
        got += chunk
    slow.close()
    assert got.partition(b"\r\n\r\n")[2] == body_of(size)


STORAGE_CONFIG = (CONFIG +
                  "storage {\n    path @DIR@/storage0;\n    size 4m;\n}\n"
                  "module berkeley_db {\ndbhome @DIR@/db\ndbname index.db\n}\n")


def test_a_large_body_read_back_from_the_disk_is_whole(tmp_path, origin):
    q = Quib(tmp_path / "q", STORAGE_CONFIG, args=("-xa",)).add_modules("qbdbberk.so")
    r = run_quib([str(QUIB_BIN), "-c", str(q.config_path), "-z"], cwd=q.dir)
    assert r.returncode == 0, r.stderr
    size = 300 * 1024
    url = origin.url("/%d" % size)
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        assert fetch(q, url)[1] == body_of(size)
        q.stop()
        assert "swap_out_object(): Stored in" in q.log()
        q.start()
        assert q.wait_for_log(r"Storages checked", count=2)
        for _ in range(2):
            head, got = fetch(q, url)
            assert got == body_of(size) and "Content-Length: %d" % size in head
        head, got = fetch(q, url, "-H", "Range: bytes=70000-")
        assert head.startswith("HTTP/1.1 206") and got == body_of(size)[70000:]
        assert origin.count("/%d" % size) == 1, "served from the disk"
        assert file_areas(q) == 1
    finally:
        q.stop()
