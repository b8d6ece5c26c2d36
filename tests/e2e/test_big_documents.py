"""Documents longer than the load window: written to the storage as they
arrive, sent from there to every client, within bounded memory.  A 300 MB
document loads with mem_max 16m while resident memory stays bounded, a
client joining half-way gets it whole, and it comes back byte for byte from
the storage after a restart; a load cut half-way (or a crash) leaves no
record and no used blocks.  A chunked document, whose length only its last
chunk tells, takes its blocks as it grows; one that grows past maxresident
is relayed whole and not kept; a close-delimited one is relayed, never
kept, in bounded memory too."""

import hashlib
import re
import signal
import socket
import subprocess
import threading
from pathlib import Path

import pytest

from conftest import BUILD, local_group, Quib, QUIB_BIN, ROOT, run_quib, wait_until
from http_origin import HttpOrigin, PathCounts, QuietHandler

MB = 1 << 20
BIG = 300 * MB
WINDOW = 4 * MB
MEM_MAX = 16 * MB
# Besides the memory cache and the window: code, plug-ins, the index's
# cache (db_cache_mem 1m), thread stacks touched, allocator arenas.  Taken
# as the server's resident size once it has started, plus this margin for
# the threads and buffers a few clients and one load add.
MARGIN = 16 * MB

# A pattern whose length is no multiple of the block size: a block stored
# or read in the wrong place shows in the digest.
PATTERN = bytes((i * 7 + i // 251) & 0xFF for i in range(65521))
PIECE = 1 << 16

CONFIG = (
    "accesslog @DIR@/access.log\n"
    "mem_max 16m\nlo_mark 12m\nmaxresident 1g\nload_window 4m\n"
    + local_group() +
    "storage {\n    path @DIR@/storage0;\n    size 400m;\n}\n"
    "module berkeley_db {\ndbhome @DIR@/db\ndbname index.db\ndb_cache_mem 1m\n}\n")


def body_pieces(size):
    """The document's bytes, in pieces."""
    pos = 0
    doubled = PATTERN * 2
    while pos < size:
        off = pos % len(PATTERN)
        n = min(PIECE, size - pos, len(PATTERN) - off + len(PATTERN))
        yield doubled[off:off + n]
        pos += n


def digest_of(size):
    h = hashlib.sha256()
    for p in body_pieces(size):
        h.update(p)
    return h.hexdigest()


# Chunk sizes a body is cut into, in turn: some odd, some tiny, none
# aligned with the pattern or the blocks.
CHUNK_SIZES = (65536, 1000, 32771, 7, 16387, 4096)


def chunks_of(data):
    """The pieces `data` is sent in when chunked."""
    pos = i = 0
    while pos < len(data):
        n = CHUNK_SIZES[i % len(CHUNK_SIZES)]
        yield data[pos:pos + n]
        pos += n
        i += 1


def chunked(data):
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks_of(data))


def framed_size(size):
    """Bytes of the chunked framing of the document of `size` bytes."""
    return sum(len("%x" % len(c)) + 4 + len(c) for p in body_pieces(size) for c in chunks_of(p)) + 5


class ChunkReader:
    """Decodes a chunked body as it comes; `got` and `digest` are its data's."""

    def __init__(self):
        self.buf = bytearray()
        self.left = None  # data bytes left of the chunk; None: a size line is next
        self.crlf = False
        self.done = False
        self.got = 0
        self.hash = hashlib.sha256()

    def feed(self, data):
        self.buf += data
        pos = 0
        while not self.done:
            if self.crlf:
                if len(self.buf) - pos < 2:
                    break
                assert self.buf[pos:pos + 2] == b"\r\n", "no line end after a chunk"
                pos += 2
                self.crlf = False
            elif self.left is None:
                end = self.buf.find(b"\r\n", pos)
                if end < 0:
                    break
                size = int(bytes(self.buf[pos:end]).split(b";")[0], 16)
                pos = end + 2
                if size == 0:
                    self.done = True
                else:
                    self.left = size
            else:
                take = min(self.left, len(self.buf) - pos)
                if take == 0:
                    break
                self.hash.update(memoryview(self.buf)[pos:pos + take])
                self.got += take
                pos += take
                self.left -= take
                if self.left == 0:
                    self.left = None
                    self.crlf = True
        del self.buf[:pos]


class Origin(HttpOrigin):
    """/doc/<size> (or any path whose first number is the size): the
    generated document, with its Content-Length, or chunked when the path
    holds "/chunked/", or ended by the close when it holds "/close/".  With
    a gate, the answer stops after `gate` bytes of the document until
    release() (or, with cut, the connection is closed there)."""

    def __init__(self):
        self.count = PathCounts()
        self.gate = None
        self.cut = False
        self.at_gate = threading.Event()
        self.released = threading.Event()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                origin.count.note(self.path)
                size = int(re.search(r"/(\d+)", self.path).group(1))
                framing = "chunked" if "/chunked/" in self.path else "close" if "/close/" in self.path else ""
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                if framing == "chunked":
                    self.send_header("Transfer-Encoding", "chunked")
                elif not framing:
                    self.send_header("Content-Length", str(size))
                self.send_header("Cache-Control", "max-age=3600")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                emit = (lambda b: self.wfile.write(chunked(b))) if framing == "chunked" else self.wfile.write
                sent = 0
                try:
                    for piece in body_pieces(size):
                        if origin.gate is not None and sent < origin.gate <= sent + len(piece):
                            head = origin.gate - sent
                            emit(piece[:head])
                            self.wfile.flush()
                            origin.at_gate.set()
                            if origin.cut:
                                return
                            origin.released.wait(120)
                            emit(piece[head:])
                        else:
                            emit(piece)
                        sent += len(piece)
                    if framing == "chunked":
                        self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass

        super().__init__(Handler)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


class Fetch(threading.Thread):
    """One GET through the proxy, the body hashed as it comes; `got` is
    the body bytes so far."""

    def __init__(self, port, url):
        super().__init__(daemon=True)
        self.port, self.url = port, url
        self.got = 0
        self.status = None
        self.headers = ""
        self.digest = None
        self.error = None
        self.chunks = None  # the decoder of a chunked answer

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=120) as s:
                s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % self.url).encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise OSError("closed in the header block")
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                self.headers = head.decode("latin-1")
                self.status = self.headers.split("\r\n")[0]
                if re.search(r"(?im)^transfer-encoding:\s*chunked", self.headers):
                    self.chunks = ChunkReader()
                    self.chunks.feed(rest)
                    while not self.chunks.done:
                        chunk = s.recv(1 << 20)
                        if not chunk:
                            break
                        self.chunks.feed(chunk)
                        self.got = self.chunks.got
                    self.got = self.chunks.got
                    self.digest = self.chunks.hash.hexdigest()
                    return
                h = hashlib.sha256(rest)
                self.got = len(rest)
                while True:
                    chunk = s.recv(1 << 20)
                    if not chunk:
                        break
                    h.update(chunk)
                    self.got += len(chunk)
                self.digest = h.hexdigest()
        except OSError as e:
            self.error = e


def fetch(port, url, timeout=180):
    f = Fetch(port, url)
    f.start()
    f.join(timeout)
    assert not f.is_alive(), "fetch did not end"
    return f


def rss(pid):
    m = re.search(r"^VmRSS:\s+(\d+) kB", Path("/proc/%d/status" % pid).read_text(), re.M)
    return int(m.group(1)) * 1024


class RssWatch(threading.Thread):
    """Samples the server's resident size until stopped; `peak` is the
    largest sample."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = 0
        self.samples = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(0.01):
            try:
                self.peak = max(self.peak, rss(self.pid))
                self.samples += 1
            except (OSError, AttributeError):
                return

    def stop(self):
        self.done.set()
        self.join(5)
        return self.peak


def sanitized(pid):
    return "libasan" in Path("/proc/%d/maps" % pid).read_text()


def make_server(tmp_path, name="q"):
    q = Quib(tmp_path / name, CONFIG, args=("-xa",)).add_modules("qbdbberk.so")
    r = run_quib([str(QUIB_BIN), "-c", str(q.config_path), "-z"], cwd=q.dir)
    assert r.returncode == 0, r.stderr
    return q


def start(q, count=1):
    q.start()
    assert q.wait_for_log(r"Storages checked", count=count, timeout=60)


def super_free(path):
    """The free count of a storage's super block."""
    raw = Path(path).read_bytes()[:28]
    return int.from_bytes(raw[12:16], "little")


def access_tags(q):
    try:
        return re.findall(r" (TCP_[A-Z_]+)/", (q.dir / "access.log").read_text())
    except FileNotFoundError:
        return []


# Where the framings differ: the path that asks for one, and the debug line
# of a body that begins to go to the storage.
FRAMINGS = {
    "length": ("/doc/%d", r"begin_stored_body\(\): \d+ blocks"),
    "chunked": ("/doc/chunked/%d", r"begin_growing_body\(\): \d+ blocks"),
}


@pytest.mark.parametrize("framing", sorted(FRAMINGS))
def test_big_document_loads_in_bounded_memory_and_comes_back_from_storage(tmp_path, origin, framing):
    q = make_server(tmp_path)
    path_of, began = FRAMINGS[framing]
    path = path_of % BIG
    url = origin.url(path)
    want = digest_of(BIG)
    try:
        start(q)
        # Resident size with the code, plug-ins and index touched once.
        warm = fetch(q.port, origin.url("/doc/1000"))
        assert " 200 " in warm.status
        idle = rss(q.pid)
        limit = MEM_MAX + WINDOW + idle + MARGIN
        watch = RssWatch(q.pid)
        watch.start()

        origin.gate = BIG // 2
        first = Fetch(q.port, url)
        first.start()
        assert origin.at_gate.wait(120), "the origin never got half-way"
        # The first half is in the storage; a second client reads it from
        # there and then waits with the first for the rest.
        late = Fetch(q.port, url)
        late.start()
        assert wait_until(lambda: late.got >= BIG // 2 - 1 or late.error, 120), late.got
        # Half of it stored, both clients served up to there.
        at_half = rss(q.pid)
        origin.released.set()
        for f in (first, late):
            f.join(180)
            assert not f.is_alive() and f.error is None, f.error
            assert " 200 " in f.status and f.got == BIG and f.digest == want, (f.status, f.got)
        peak = watch.stop()
        assert origin.count(path) == 1
        log = q.wait_for_log(r"commit_stored_body\(\): Stored in", timeout=30)
        assert re.search(began, log)
        if not sanitized(q.pid):
            assert watch.samples >= 3
            assert max(peak, at_half) < limit, "peak RSS %d MB over %d MB" % (peak // MB, limit // MB)
        q.stop()

        # After a restart the copy comes from the storage, mapped, not read in.
        origin.gate = None
        start(q, count=2)
        watch = RssWatch(q.pid)
        watch.start()
        again = fetch(q.port, url)
        peak = watch.stop()
        assert again.error is None and again.got == BIG and again.digest == want
        assert "x-quib-internal" not in again.headers.lower()
        assert origin.count(path) == 1, "served from the storage"
        assert wait_until(lambda: len(access_tags(q)) == 4, 30)
        assert access_tags(q)[-1] == "TCP_HIT"
        if not sanitized(q.pid):
            assert peak < limit, "peak RSS %d MB over %d MB" % (peak // MB, limit // MB)
    finally:
        origin.released.set()
        q.stop()


@pytest.mark.parametrize("framing", sorted(FRAMINGS))
@pytest.mark.parametrize("how", ["cut", "crash"])
def test_load_broken_half_way_leaves_no_record_and_no_used_blocks(tmp_path, origin, how, framing):
    size = 40 * MB
    q = make_server(tmp_path)
    storage = q.dir / "storage0"
    formatted = super_free(storage)
    path_of, began = FRAMINGS[framing]
    path = path_of % size
    url = origin.url(path)
    try:
        start(q)
        origin.gate = size // 2
        origin.cut = how == "cut"
        f = Fetch(q.port, url)
        f.start()
        assert origin.at_gate.wait(60)
        assert q.wait_for_log(began, timeout=30)
        if how == "crash":
            wait_until(lambda: f.got >= size // 4, 30)
            q.signal(signal.SIGKILL)
            q.wait_exit(10)
        else:
            f.join(60)
            assert f.got < size
            # The object went with its load, and its blocks with it.
            assert q.wait_for_log(r"release_unrecorded\(\): \d+ blocks freed", timeout=30)
            q.stop()
            assert super_free(storage) == formatted
        assert "commit_stored_body(): Stored" not in q.log()
        origin.released.set()

        # Nothing is served from the storage: the document is fetched anew,
        # whole, and the start-up check found the blocks free.
        origin.gate = None
        origin.cut = False
        start(q, count=2)
        again = fetch(q.port, url)
        assert again.got == size and again.digest == digest_of(size)
        assert origin.count(path) == 2
        assert wait_until(lambda: access_tags(q)[-1:] == ["TCP_MISS"], 30)
        q.stop()
        if how == "crash":
            log = q.log()
            assert "check_storage(): Fixing free map." in log or "check_storage(): Free list ok." in log
        # The second copy is the only thing stored (a chunked one as it
        # came, in its framing), in no more blocks than it fills.
        stored = framed_size(size) if framing == "chunked" else size
        blocks = (stored + 4095) // 4096 + 1
        assert super_free(storage) == formatted - blocks
    finally:
        origin.released.set()
        q.stop()


def test_package_through_the_shipped_configuration_is_a_hit_the_second_time(tmp_path, origin):
    text = (ROOT / "etc" / "quib.cfg").read_text()
    assert re.search(r"(?m)^maxresident 1g$", text)
    installed = (BUILD / "installed" / "quib.cfg").read_text()
    assert re.search(r"(?m)^maxresident 1g$", installed)
    assert re.search(r"(?m)^    size 10g;$", installed)
    text = re.sub(r"(?m)^http_port 3128$", "http_port @PORT@", text)
    text = re.sub(r"(?m)^icp_port 3130$", "icp_port @ICP_PORT@", text)
    q = Quib(tmp_path / "q", text, args=("-xa",)).add_modules("qbdbberk.so", "qbctl.so")
    r = run_quib([str(QUIB_BIN), "-c", str(q.config_path), "-z"], cwd=q.dir)
    assert r.returncode == 0, r.stderr
    size = 4 * MB
    path = "/pool/main/h/%d/hello_2.10-3_amd64.deb" % size
    url = origin.url(path)
    try:
        start(q)
        for _ in range(2):
            f = fetch(q.port, url)
            assert f.error is None and f.got == size and f.digest == digest_of(size)
        assert wait_until(lambda: len(access_tags(q)) == 2, 30)
        assert access_tags(q) == ["TCP_MISS", "TCP_HIT"]
        assert origin.count(path) == 1
        # Longer than the default window with its header block: it went to
        # the storage as it came.
        assert "commit_stored_body(): Stored in" in q.log()
    finally:
        q.stop()


def test_reconfiguration_during_a_load_keeps_its_blocks(tmp_path, origin):
    # The start-up check of the new reading rebuilds the block map from the
    # index, which has no record of the document yet: its blocks must stay
    # used, or the next document is written over them.
    size = 24 * MB
    q = make_server(tmp_path)
    first, second = origin.url("/doc/%d/a" % size), origin.url("/doc/%d/b" % size)
    try:
        start(q)
        origin.gate = size // 2
        f = Fetch(q.port, first)
        f.start()
        assert origin.at_gate.wait(60)
        q.reconfigure()
        assert q.wait_for_log(r"Storages checked", count=2, timeout=30)
        origin.released.set()
        f.join(60)
        assert f.got == size and f.digest == digest_of(size)
        origin.gate = None
        g = fetch(q.port, second)
        assert g.got == size
        assert q.wait_for_log(r"commit_stored_body\(\): Stored in", count=2, timeout=30)
        q.stop()
        start(q, count=3)
        for url in (first, second):
            again = fetch(q.port, url)
            assert again.got == size and again.digest == digest_of(size), url
        assert wait_until(lambda: len(access_tags(q)) == 4, 30)
        assert access_tags(q)[-2:] == ["TCP_HIT", "TCP_HIT"]
        # A range of a document read in place from its blocks.
        lo = size // 2 + 12345
        out = subprocess.run(["curl", "-s", "-i", "--max-time", "20", "-x", "127.0.0.1:%d" % q.port,
                              "-r", "%d-%d" % (lo, lo + 99999), first], capture_output=True, timeout=30).stdout
        head, _, body = out.partition(b"\r\n\r\n")
        assert b" 206 " in head.split(b"\r\n")[0]
        off = lo % len(PATTERN)
        assert body == (PATTERN * (100000 // len(PATTERN) + 2))[off:off + 100000]
    finally:
        origin.released.set()
        q.stop()


def test_chunked_document_past_maxresident_is_relayed_whole_and_not_kept(tmp_path, origin):
    size = 40 * MB
    q = Quib(tmp_path / "q", CONFIG.replace("maxresident 1g", "maxresident 24m"), args=("-xa",))
    q.add_modules("qbdbberk.so")
    r = run_quib([str(QUIB_BIN), "-c", str(q.config_path), "-z"], cwd=q.dir)
    assert r.returncode == 0, r.stderr
    storage = q.dir / "storage0"
    formatted = super_free(storage)
    path = "/doc/chunked/%d" % size
    try:
        start(q)
        for _ in range(2):
            f = fetch(q.port, origin.url(path))
            assert f.error is None and f.got == size and f.digest == digest_of(size), (f.got, f.error)
            assert f.chunks and f.chunks.done, "the last chunk came"
        # It went to the storage as it came, then was let go.
        log = q.wait_for_log(r"Body past what may be kept", count=2, timeout=30)
        assert "begin_growing_body()" in log and "commit_stored_body(): Stored" not in log
        assert origin.count(path) == 2
        assert wait_until(lambda: len(access_tags(q)) == 2, 30)
        assert access_tags(q) == ["TCP_MISS", "TCP_MISS"]
        assert q.wait_for_log(r"release_unrecorded\(\): \d+ blocks freed", count=2, timeout=30)
        q.stop()
        assert super_free(storage) == formatted
    finally:
        q.stop()


def test_close_delimited_document_is_relayed_in_bounded_memory_and_not_kept(tmp_path, origin):
    # Its end cannot be told from a broken connection: it is never kept,
    # and it passes through without being held.
    size = 200 * MB
    q = make_server(tmp_path)
    path = "/doc/close/%d" % size
    try:
        start(q)
        warm = fetch(q.port, origin.url("/doc/1000"))
        assert " 200 " in warm.status
        limit = MEM_MAX + WINDOW + rss(q.pid) + MARGIN
        watch = RssWatch(q.pid)
        watch.start()
        for _ in range(2):
            f = fetch(q.port, origin.url(path))
            assert f.error is None and f.got == size and f.digest == digest_of(size), (f.got, f.error)
        peak = watch.stop()
        assert origin.count(path) == 2
        assert wait_until(lambda: len(access_tags(q)) == 3, 30)
        assert access_tags(q)[1:] == ["TCP_MISS", "TCP_MISS"]
        if not sanitized(q.pid):
            assert peak < limit, "peak RSS %d MB over %d MB" % (peak // MB, limit // MB)
    finally:
        q.stop()


@pytest.fixture
def ftp_server(tmp_path):
    from test_ftp import start_pyftpdlib
    s = start_pyftpdlib(tmp_path / "ftp")
    yield s
    s.stop()


def write_document(path, size):
    """The generated document of `size` bytes as a file, written piece by piece."""
    with open(path, "wb") as f:
        for p in body_pieces(size):
            f.write(p)


def test_big_ftp_file_loads_in_bounded_memory_and_comes_back_from_storage(tmp_path, ftp_server):
    size = 160 * MB
    write_document(ftp_server.root / "big.bin", size)
    q = make_server(tmp_path)
    url = ftp_server.url("/big.bin")
    want = digest_of(size)
    try:
        start(q)
        warm = fetch(q.port, ftp_server.url("/file.bin"))
        assert " 200 " in warm.status and warm.got == 2052
        limit = MEM_MAX + WINDOW + rss(q.pid) + MARGIN
        watch = RssWatch(q.pid)
        watch.start()
        first = fetch(q.port, url)
        peak = watch.stop()
        assert first.error is None and " 200 " in first.status, (first.status, first.error)
        assert first.got == size and first.digest == want, first.got
        log = q.wait_for_log(r"commit_stored_body\(\): Stored in", timeout=30)
        assert re.search(r"begin_stored_body\(\): \d+ blocks", log)
        if not sanitized(q.pid):
            assert watch.samples >= 3
            assert peak < limit, "peak RSS %d MB over %d MB" % (peak // MB, limit // MB)
        q.stop()

        # With the FTP server gone, only the storage can answer.
        ftp_server.stop()
        start(q, count=2)
        watch = RssWatch(q.pid)
        watch.start()
        again = fetch(q.port, url)
        peak = watch.stop()
        assert again.error is None and " 200 " in again.status, (again.status, again.error)
        assert again.got == size and again.digest == want
        assert "x-quib-internal" not in again.headers.lower()
        assert wait_until(lambda: len(access_tags(q)) == 3, 30)
        assert access_tags(q)[-1] == "TCP_HIT"
        if not sanitized(q.pid):
            assert peak < limit, "peak RSS %d MB over %d MB" % (peak // MB, limit // MB)
    finally:
        q.stop()


def test_ftp_transfer_cut_half_way_leaves_no_record_and_no_used_blocks(tmp_path, ftp_server):
    size = 40 * MB
    write_document(ftp_server.root / "big.bin", size)
    q = make_server(tmp_path)
    storage = q.dir / "storage0"
    formatted = super_free(storage)
    try:
        start(q)
        got = 0
        with socket.socket() as s:
            # A small receive buffer: the transfer waits for this client,
            # which stops reading until the FTP server is gone.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            s.settimeout(60)
            s.connect(("127.0.0.1", q.port))
            s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
                       % ftp_server.url("/big.bin")).encode())
            while got < MB:
                chunk = s.recv(65536)
                assert chunk, "closed early"
                got += len(chunk)
            assert q.wait_for_log(r"begin_stored_body\(\): \d+ blocks", timeout=30)
            ftp_server.stop()
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                got += len(chunk)
        assert got < size
        # The object went with its load, and its blocks with it.
        assert q.wait_for_log(r"release_unrecorded\(\): \d+ blocks freed", timeout=30)
        assert "commit_stored_body(): Stored" not in q.log()
        q.stop()
        assert super_free(storage) == formatted
    finally:
        q.stop()
