"""Memory reclamation and disk cleanup against a local origin: documents
overflow from memory to a storage while the server runs, a burst above
mem_max is dropped, documents in use are never taken, expiry and cleanup
free the storage, and a kill -9 leaves a storage the start-up check
repairs."""

import concurrent.futures
import email.utils
import hashlib
import os
import re
from pathlib import Path
import shutil
import signal
import subprocess
import tempfile
import socket
import threading
import time

import pytest

from conftest import BUILD, QUIB_BIN, Quib, free_port, run_quib, wait_until
from http_origin import HttpOrigin, QuietHandler


def body_of(name, size):
    """Deterministic bytes for a document: the origin and the checks agree."""
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


class Origin(HttpOrigin):
    """/<size>/<name>[?status=N&expires=S]: size bytes of body_of(name).
    Counts the requests per path; stop() makes every later fetch fail."""

    def __init__(self):
        self.hits = {}
        self.lock = threading.Lock()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.0"

            def do_GET(self):
                path, _, query = self.path.partition("?")
                with origin.lock:
                    origin.hits[path] = origin.hits.get(path, 0) + 1
                params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
                size, name = path.strip("/").split("/", 1)
                body = body_of(name, int(size))
                self.send_response(int(params.get("status", "200")))
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Last-Modified", email.utils.formatdate(time.time() - 86400, usegmt=True))
                if "expires" in params:
                    self.send_header("Expires", email.utils.formatdate(
                        time.time() + int(params["expires"]), usegmt=True))
                else:
                    self.send_header("Cache-Control", "max-age=86400")
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler)

    def url(self, size, name, query=""):
        return "http://127.0.0.1:%d/%d/%s%s" % (self.port, size, name, query)

    def count(self, size, name):
        with self.lock:
            return self.hits.get("/%d/%s" % (size, name), 0)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def config(storage_size, extra=""):
    return ("group local {\n    networks 127.0.0.0/8;\n    http {\n        allow dstdomain * ;\n"
            "    }\n}\n"
            "storage {\n    path @DIR@/storage0;\n    size %s;\n}\n"
            "module berkeley_db {\ndbhome @DIR@/db\ndbname index.db\n}\n" % storage_size) + extra


def server(tmp_path, text, name="q"):
    q = Quib(tmp_path / name, text, args=("-xa",)).add_modules("qbdbberk.so")
    r = run_quib([str(QUIB_BIN), "-c", str(q.config_path), "-z"], cwd=q.dir)
    assert r.returncode == 0, r.stderr
    return q


def fetch(q, url, timeout=15):
    """(status, body) of one GET through the proxy; status 0 when it failed."""
    try:
        with socket.create_connection(("127.0.0.1", q.port), timeout=timeout) as s:
            s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
            chunks = []
            while True:
                data = s.recv(65536)
                if not data:
                    break
                chunks.append(data)
    except OSError:
        return 0, b""
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.\d (\d+)", head)
    return (int(m.group(1)) if m else 0), body


def fetch_all(q, urls):
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        return list(pool.map(lambda u: fetch(q, u), urls))


PASS_END = re.compile(r"flush_mem_cache\(\): (Done|total_size < lo_mark\.)\n")


def stored(q):
    return len(re.findall(r"swap_out_object\(\): Stored in \d+ of storage", q.log()))


def test_documents_overflow_to_disk_and_are_served_from_there(tmp_path, origin):
    q = server(tmp_path, config("8m", "mem_max 1m\nlo_mark 512k\n"))
    names = ["doc%d" % i for i in range(10)]
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        # One document per collector pass, so that memory grows past lo_mark
        # but never past mem_max: the collector writes unused documents out
        # while the server runs, not only at shutdown.
        for n in names:
            passes = len(PASS_END.findall(q.log()))
            assert fetch(q, origin.url(100000, n)) == (200, body_of(n, 100000))
            assert q.wait_for_log(PASS_END.pattern, count=passes + 1)
        assert stored(q) >= 4, "1 MB of documents above a low mark of 512 KB"
        assert "flush_mem_cache(): SWAPout documents." in q.log()
        assert "DROPout" not in q.log()
        origin.stop()
        for n in names:
            assert fetch(q, origin.url(100000, n)) == (200, body_of(n, 100000)), n
        assert "locate_in_mem(): Found on disk" in q.log()
        q.stop()
        assert stored(q) == 10, "the rest went to disk at shutdown"

        q.start()
        assert q.wait_for_log(r"Storages checked", count=2)
        for n in names:
            assert fetch(q, origin.url(100000, n)) == (200, body_of(n, 100000)), n
    finally:
        q.stop()


def test_burst_above_mem_max_is_dropped_not_stored(tmp_path, origin):
    q = server(tmp_path, config("16m", "mem_max 1m\nlo_mark 512k\n"))
    names = ["burst%d" % i for i in range(24)]
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        got = fetch_all(q, [origin.url(204800, n) for n in names])
        assert got == [(200, body_of(n, 204800)) for n in names]
        assert q.wait_for_log(r"(flush_mem_cache\(\)|drop_mem_cache\(\) ): DROPout documents\.", timeout=10)
        assert q.wait_for_log(r"flush_mem_cache\(\): total_size < lo_mark\.", timeout=10)
        before = stored(q)
        assert before < len(names), "a drop pass writes nothing"
        origin.stop()
        served = [fetch(q, origin.url(204800, n)) for n in names]
        assert all(s == (200, body_of(n, 204800)) or s[0] != 200 for s, n in zip(served, names))
        # Only what reached the storage (the collector may still swap out a
        # document or two after the drops) or stayed in memory is served.
        assert sum(1 for s in served if s[0] != 200) >= len(names) - stored(q) - 3
    finally:
        q.stop()


def test_document_in_use_is_never_taken(tmp_path, origin):
    q = server(tmp_path, config("8m", "mem_max 1m\nlo_mark 512k\nmaxresident 32m\n"))
    # Far more than the socket buffers on both sides hold.
    size = 12 * 1024 * 1024
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        # A slow client: it asks, then reads nothing for a while.
        slow = socket.socket()
        slow.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.connect(("127.0.0.1", q.port))
        slow.sendall(b"GET %s HTTP/1.0\r\n\r\n" % origin.url(size, "slow").encode())
        assert wait_until(lambda: origin.count(size, "slow") == 1, timeout=10)
        # Several passes over a cache above lo_mark that cannot take it: each
        # pass ends (the walk does not spin) and the object stays.
        passes = len(re.findall(r"flush_mem_cache\(\): Start\.", q.log()))
        assert q.wait_for_log(r"flush_mem_cache\(\): Start\.", timeout=15, count=passes + 3)
        assert "Destroying object <127.0.0.1//%d/slow>" % size not in q.log()
        slow.settimeout(15)
        data = b""
        while True:
            chunk = slow.recv(65536)
            if not chunk:
                break
            data += chunk
        slow.close()
        assert data.partition(b"\r\n\r\n")[2] == body_of("slow", size)
        assert q.wait_for_log(r"Destroying object <127\.0\.0\.1//%d/slow>" % size, timeout=10)
    finally:
        q.stop()


def test_not_found_answer_is_dropped_never_stored(tmp_path, origin):
    q = server(tmp_path, config("8m", "mem_max 1m\nlo_mark 0\nnegative_cache 600\n"))
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        assert fetch(q, origin.url(4000, "missing", "?status=404"))[0] == 404
        assert fetch(q, origin.url(4000, "present")) == (200, body_of("present", 4000))
        assert wait_until(lambda: stored(q) >= 1, timeout=10)
        assert q.wait_for_log(r"Destroying object <127\.0\.0\.1//4000/present>", timeout=10)
        q.stop()
        assert stored(q) == 1
        assert "/4000/missing" not in "".join(re.findall(r"move_obj_to_storage.*\n.*\n", q.log()))
    finally:
        q.stop()


CTL_PLUGIN = BUILD / "modules" / "qbctl.so"
QUIBCTL = BUILD / "quibctl"


def disk_state(sock):
    r = subprocess.run([str(QUIBCTL), "-s", str(sock), "stat"], capture_output=True, text=True, timeout=10)
    m = re.search(r"Disks msg    : (.*)\n", r.stdout)
    return m.group(1) if m else ""


def test_expiry_removes_documents_whose_time_passed(tmp_path, origin):
    if not CTL_PLUGIN.exists() or not QUIBCTL.exists():
        pytest.skip("quibctl or qbctl.so not built")
    sock_dir = Path(tempfile.mkdtemp(prefix="qe", dir="/tmp"))
    sock = sock_dir / "ctl.sock"
    q = server(tmp_path, config("8m", "mem_max 1m\nlo_mark 0\ndefault_expire_interval 0\n"
                                      "module quibctl {\nsocket_path %s\n}\n" % sock))
    shutil.copyfile(CTL_PLUGIN, q.dir / "modules" / CTL_PLUGIN.name)
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        assert fetch(q, origin.url(5000, "short", "?expires=4")) == (200, body_of("short", 5000))
        assert fetch(q, origin.url(5000, "long")) == (200, body_of("long", 5000))
        assert wait_until(lambda: stored(q) == 2, timeout=10)
        assert q.wait_for_log(r"check_expire\(\): EXPIRE Finished: 1 expires", timeout=40)
        assert wait_until(lambda: disk_state(sock) == "Expire finished: 1 expired", timeout=15)
        assert fetch(q, origin.url(5000, "short", "?expires=4"))[0] == 200
        assert fetch(q, origin.url(5000, "long")) == (200, body_of("long", 5000))
        assert origin.count(5000, "short") == 2, "expired: fetched again"
        assert origin.count(5000, "long") == 1, "still on disk"
    finally:
        q.stop()
        shutil.rmtree(sock_dir, ignore_errors=True)


def test_full_storage_is_cleaned_back_to_disk_ok_free(tmp_path, origin, monkeypatch):
    monkeypatch.setenv("QUIB_TEST_STATISTICS_PERIOD", "2")
    # 50 blocks: the super block, one map block and 48 for documents of 4.
    q = server(tmp_path, config("200k", "mem_max 1m\nlo_mark 0\ndisk_low_free 50\ndisk_ok_free 70\n"
                                        "statistics @DIR@/stat.txt\n"))
    names = ["fill%d" % i for i in range(11)]
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        for n in names:
            assert fetch(q, origin.url(16000, n)) == (200, body_of(n, 16000))
        assert wait_until(lambda: stored(q) == len(names), timeout=10)
        log = q.wait_for_log(r"clean_disk\(\): Need disk clean up: free: \d+/total: 50", timeout=30)
        assert log
        free = int(re.search(r"Need disk clean up: free: (\d+)/", log).group(1))
        assert free * 100 / 50 < 50
        stat_file = q.dir / "stat.txt"

        def free_space():
            try:
                m = re.search(r"free_space   : (-?\d+)%", stat_file.read_text())
            except FileNotFoundError:
                return None
            return int(m.group(1)) if m else None
        assert wait_until(lambda: (free_space() or 0) >= 70, timeout=30), free_space()
        assert free_space() < 100
        # What cleanup deleted and memory no longer holds is fetched again
        # (how much depends on when the cleaner and the collector woke during
        # the filling, and the fetches below store documents again), and
        # every body is right.
        for n in names:
            assert fetch(q, origin.url(16000, n)) == (200, body_of(n, 16000))
        counts = [origin.count(16000, n) for n in names]
        assert 2 in counts and all(c in (1, 2) for c in counts), counts
    finally:
        q.stop()


def test_kill_9_then_restart_serves_only_correct_documents(tmp_path, origin):
    q = server(tmp_path, config("4m", "mem_max 1m\nlo_mark 0\n"))
    sizes = [1000 + 7919 * i % 60000 for i in range(40)]
    rounds = 3
    try:
        for r in range(rounds):
            before = stored(q)
            q.start()
            assert q.wait_for_log(r"prep_storages\(\): Storages checked\.", count=r + 1, timeout=30)
            # Documents keep arriving and going to disk while the kill comes.
            names = ["r%dd%d" % (r, i) for i in range(len(sizes))]
            stop = threading.Event()

            def load():
                for n, size in zip(names, sizes):
                    if stop.is_set():
                        return
                    fetch(q, origin.url(size, n), timeout=5)
            loader = threading.Thread(target=load)
            loader.start()
            assert wait_until(lambda: stored(q) >= before + 10, timeout=20)
            q.signal(signal.SIGKILL)
            q.wait_exit()
            stop.set()
            loader.join()
            q.stop()

        origin_before = dict(origin.hits)
        q.start()
        log = q.wait_for_log(r"prep_storages\(\): Storages checked\.", count=rounds + 1, timeout=30)
        assert log
        check = log.rsplit("check_storage(): Checking storage", 1)[1]
        # The super block and map were not synced before the kill: the check
        # keeps the records, rebuilds the map from them and says so.
        assert "stored after the last map sync, kept." in check
        assert "check_storage(): Fixing free map." in check and "check_storage(): Fixed." in check
        on_disk = 0
        for r in range(rounds):
            for i, size in enumerate(sizes):
                n = "r%dd%d" % (r, i)
                assert fetch(q, origin.url(size, n)) == (200, body_of(n, size)), n
                on_disk += origin.hits.get("/%d/%s" % (size, n)) == origin_before.get("/%d/%s" % (size, n))
        assert on_disk >= 10 * rounds, "documents stored before each kill are served from disk"
    finally:
        q.stop()


def test_records_of_a_storage_missing_from_one_reading_are_kept(tmp_path, origin):
    second = "storage {\n    path @DIR@/storage1;\n    size 8m;\n}\n"
    both = config("200k", "mem_max 1m\nlo_mark 0\n" + second)
    q = server(tmp_path, both)
    names = ["keep%d" % i for i in range(6)]
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        for n in names:
            assert fetch(q, origin.url(5000, n)) == (200, body_of(n, 5000))
        assert wait_until(lambda: stored(q) == len(names), timeout=10)
        # A reading without the second storage, with a cleanup that walks
        # the whole index: the second storage's records stay.
        q.reconfigure(config("200k", "mem_max 1m\nlo_mark 0\ndisk_low_free 99\ndisk_ok_free 99\n"))
        assert q.wait_for_log(r"Storages checked", count=2)
        assert q.wait_for_log(r"clean_disk\(\): Need disk clean up", timeout=30)
        assert q.wait_for_log(r"dbcp->get: ", count=len(re.findall("dbcp->get: ", q.log())) + 1, timeout=30)
        q.reconfigure(both)
        assert q.wait_for_log(r"Storages checked", count=3)
        for n in names:
            assert fetch(q, origin.url(5000, n)) == (200, body_of(n, 5000))
        from_disk = [n for n in names if origin.count(5000, n) == 1]
        assert len(from_disk) >= len(names) // 2, "the second storage's documents came back"
        assert "Failed to find storage" not in q.log()
    finally:
        q.stop()


NGINX_CONF = """worker_processes 2; daemon off; pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{ access_log off;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  server {{ listen 127.0.0.1:{port}; root {d}/www; location / {{ expires 1h; }} }} }}
"""


@pytest.fixture
def nginx_1k():
    """URL of a 1 KB document on a local nginx, fast enough to flood a cache."""
    d = Path(tempfile.mkdtemp(prefix="quib-nginx-"))
    (d / "www").mkdir()
    (d / "www" / "1k.bin").write_bytes(body_of("1k", 1024))
    for p in (d, d / "www", d / "www" / "1k.bin"):
        p.chmod(0o755 if p.is_dir() else 0o644)
    port = free_port()
    (d / "nginx.conf").write_text(NGINX_CONF.format(d=d, port=port))
    ng = subprocess.Popen(["nginx", "-c", str(d / "nginx.conf")], stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: Quib.listening_on(port))
        yield "http://127.0.0.1:%d/1k.bin" % port
    finally:
        ng.terminate()
        ng.wait(timeout=10)
        shutil.rmtree(d, ignore_errors=True)


def memory_cache_bytes(mport):
    try:
        with socket.create_connection(("127.0.0.1", mport), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            text = b"".join(iter(lambda: s.recv(65536), b"")).decode()
    except OSError:
        return None
    m = re.search(r"^quib_memory_cache_bytes (\d+)", text, re.M)
    return int(m.group(1)) if m else None


def test_flood_of_misses_without_storage_keeps_mem_max(tmp_path, nginx_1k):
    # Thousands of distinct documents a second, no storage to write them to:
    # drop passes must keep up, and the cache must settle under lo_mark.
    # The margin is what a flood adds while a pass runs (most under the
    # sanitizers on a loaded machine: 3 MB seen); without prompt drop passes
    # this cache grew past 16 MB.
    mem_max, lo_mark, margin = 1 << 20, 512 << 10, 5 << 20
    mport = free_port()
    q = Quib(tmp_path / "q", "group local {\n    networks 127.0.0.0/8;\n    http {\n"
             "        allow dstdomain * ;\n    }\n}\nmem_max 1m\nlo_mark 512k\n"
             "module quibctl {\nmetrics 127.0.0.1:%d\n}\n" % mport)
    q.add_modules("qbctl.so")
    bench = Path(__file__).resolve().parents[2] / "bench" / "proxy.lua"
    try:
        q.start()
        assert wait_until(lambda: memory_cache_bytes(mport) is not None)
        env = dict(os.environ, TARGET=nginx_1k, UNIQUE="1", KEEPALIVE="1")
        wrk = subprocess.Popen(["wrk", "-t2", "-c16", "-d3s", "-s", str(bench),
                                "http://127.0.0.1:%d/" % q.port],
                               env=env, stdout=subprocess.PIPE, text=True)
        seen = []
        while wrk.poll() is None:
            seen.append(memory_cache_bytes(mport) or 0)
            time.sleep(0.005)
        out = wrk.communicate(timeout=30)[0]
        done = int(re.search(r"(\d+) requests in", out).group(1))
        assert done > 2000, out
        assert "Non-2xx" not in out and "Socket errors" not in out, out
        assert max(seen) <= mem_max + margin, (max(seen), done)
        assert wait_until(lambda: (memory_cache_bytes(mport) or 0) <= lo_mark, timeout=10)
        assert q.alive()
    finally:
        q.stop()
