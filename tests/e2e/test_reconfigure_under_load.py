"""Reconfiguration and log rotation while clients keep the server busy.

Several curl processes fetch cached, uncached and refused URLs in a bounded
loop while the test sends SIGHUP (and now and then SIGUSR1) with two
alternating configurations whose groups, ACLs, peers and module sections
differ, so that every re-read frees what sessions and service threads were
using a moment before.  The server must stay up, answer every request it
accepts correctly, and leave no sanitizer report."""

import os
import signal
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import BUILD, wait_until

BODY = b"x" * 3000


class Origin:
    """Answers every GET with BODY; /nocache/ paths forbid caching."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(BODY)))
                self.send_header("Content-Type", "text/plain; charset=us-ascii")
                if self.path.startswith("/nocache/"):
                    self.send_header("Cache-Control", "no-store")
                else:
                    self.send_header("Cache-Control", "max-age=3600")
                self.end_headers()
                self.wfile.write(BODY)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def origin():
    o = Origin()
    yield o
    o.close()


def config(variant):
    """Two configurations that differ in everything a re-read rebuilds."""
    if variant == 0:
        groups = (
            "group local {\n"
            "    networks 127.0.0.0/8;\n"
            "    http {\n"
            "        allow dstdomain * ;\n"
            "        deny dstdomain denied.test ;\n"
            "    }\n"
            "    badports [1:79];\n"
            "    maxreqrate 100000;\n"
            "}\n")
        extra = "acl BLOCKED dstdom blocked.test\nacl_deny BLOCKED\n"
        custom = 'format "%h %u [%t] \\"%r\\" %s %b"'
    else:
        groups = (
            "group one {\n"
            "    networks 127.0.0.1/32;\n"
            "    http {\n"
            "        deny dstdomain denied.test ;\n"
            "        allow dstdomain * ;\n"
            "    }\n"
            "    bandwidth 100m;\n"
            "}\n"
            "group rest {\n"
            "    networks 127.0.0.0/8 10.0.0.0/8;\n"
            "    http {\n"
            "        allow dstdomain * ;\n"
            "    }\n"
            "}\n")
        extra = ("acl BLOCKED dstdom blocked.test other.test\nacl_deny BLOCKED\n"
                 # A neighbour without ICP is chosen whenever it may serve the
                 # host; this one is for other hosts only, so the test's
                 # requests keep going straight to the origin.
                 "peer 127.0.0.2 1 0 {\n    sibling;\n    allow dstdomain elsewhere.test ;\n}\n")
        custom = 'format "%m %U %s"'
    return ("accesslog @DIR@/access.log\n"
            "statistics @DIR@/quib.stat\n" + extra + groups +
            "module CustomLog {\n    path @DIR@/custom.log\n    %s\n}\n" % custom +
            "module err {\n}\n")


def client_loop(port, urls, deadline, results, lock):
    """curl fetches the URLs again and again until the deadline (bounded by
    its own time-outs); records (url, status, size) of each transfer."""
    fmt = "%{http_code} %{size_download}\n"
    while time.monotonic() < deadline:
        args = ["curl", "-s", "--max-time", "10", "-x", "127.0.0.1:%d" % port]
        for u in urls:
            args += ["-o", "/dev/null", "-w", fmt, u]
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
        except subprocess.TimeoutExpired:
            out = ""
        with lock:
            for u, line in zip(urls, out.splitlines()):
                code, size = line.split()
                results.append((u, int(code), int(size)))


def test_repeated_reconfiguration_while_clients_hammer(quib_factory, origin, monkeypatch):
    # The statistics thread writes its file every second instead of every
    # minute, so its report races with the re-reads too.
    monkeypatch.setenv("QUIB_TEST_STATISTICS_PERIOD", "1")
    q = quib_factory(config(0), start=False)
    for name in ("qblogcus.so", "qberr.so"):
        (q.dir / "modules").mkdir(exist_ok=True)
        (q.dir / "modules" / name).symlink_to(BUILD / "modules" / name)
    q.start()

    urls = [origin.url("/cached/%d" % i) for i in range(4)]
    urls += [origin.url("/nocache/%d" % i) for i in range(3)]
    urls += ["http://denied.test/", "http://blocked.test/x", "http://127.0.0.1:25/"]
    results, lock = [], threading.Lock()
    deadline = time.monotonic() + 6.0
    clients = [threading.Thread(target=client_loop, args=(q.port, urls, deadline, results, lock))
               for _ in range(6)]
    for c in clients:
        c.start()

    rereads = 0
    while time.monotonic() < deadline:
        q.reconfigure(config(rereads % 2))
        rereads += 1
        if rereads % 5 == 0:
            q.signal(signal.SIGUSR1)
        time.sleep(0.15)
        assert q.alive(), q.stderr()[-3000:]
    for c in clients:
        c.join(timeout=90)
    assert not any(c.is_alive() for c in clients)

    assert q.alive(), q.stderr()[-3000:]
    # Signals that arrive while a re-read runs may merge into one.
    assert q.log().count("run(): Reconfigure request.") >= rereads // 4, rereads
    # A request the server took is answered in full: 200 with the whole body
    # from the origin, or the refusal for the refused ones.  Status 0 is a
    # connection made while the listening socket was being set up again.
    answered = [r for r in results if r[1] != 0]
    assert len(answered) > len(results) // 2, (len(answered), len(results))
    for u, code, size in answered:
        if "127.0.0.1:%d" % origin.port in u:
            assert (code, size) == (200, len(BODY)), (u, code, size)
        else:
            # Refused by the configuration, or allowed and then refused by the
            # closed port (502 Bad Gateway).
            assert code in (400, 403, 502), (u, code)

    # Settled again on one configuration, everything works as before.
    before = q.log().count("run(): Reconfigure request.")
    q.reconfigure(config(0))
    assert wait_until(lambda: q.log().count("run(): Reconfigure request.") > before, 15)
    assert wait_until(q.listening, 15)
    out = subprocess.run(["curl", "-s", "--max-time", "10", "-x", "127.0.0.1:%d" % q.port,
                          "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                          origin.url("/cached/0")], capture_output=True, text=True,
                         timeout=30).stdout
    assert out == "200 %d" % len(BODY)
    rc = q.stop()
    assert rc is not None and rc >= 0, rc   # an exit, not a crash
