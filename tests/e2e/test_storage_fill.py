"""A storage keeps what it is given: a flood of small documents pushed
through a memory cache far smaller than they are, into a storage that holds
them all, costs one origin fetch each, and after a restart every one of them
is served from disk."""

import os
from pathlib import Path
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import Quib, free_port, wait_until
from test_reclaim import body_of, config, server

# 1 KB documents: about 15 MB resident, some thirty times mem_max, in a
# storage of 128 MB.
COUNT = 8000
BODY = body_of("fill", 1024)
WALK = Path(__file__).resolve().parents[2] / "bench" / "walk.lua"

NGINX_CONF = """worker_processes 2; daemon off; pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 512; }}
http {{ access_log {d}/access.log;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  server {{ listen 127.0.0.1:{port}; root {d}/www; location / {{ expires 1d; }} }} }}
"""


class Nginx:
    """nginx serving one 1 KB file under any query; its access log counts
    the fetches."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="quib-fill-"))
        (self.dir / "www").mkdir()
        (self.dir / "www" / "1k.bin").write_bytes(BODY)
        for p in (self.dir, self.dir / "www", self.dir / "www" / "1k.bin"):
            p.chmod(0o755 if p.is_dir() else 0o644)
        self.port = free_port()
        (self.dir / "nginx.conf").write_text(NGINX_CONF.format(d=self.dir, port=self.port))
        self.proc = subprocess.Popen(["nginx", "-c", str(self.dir / "nginx.conf")],
                                     stderr=subprocess.DEVNULL)
        assert wait_until(lambda: Quib.listening_on(self.port))

    def url(self, i):
        return "http://127.0.0.1:%d/1k.bin?n=%d" % (self.port, i)

    def fetches(self):
        try:
            return sum(1 for _ in open(self.dir / "access.log"))
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def remove(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def nginx():
    ng = Nginx()
    yield ng
    ng.remove()


def fetch_all(q, urls, tmp_path):
    """Status codes and body sizes of every URL, through the proxy, 32 at a
    time on kept connections."""
    listing = tmp_path / "urls.txt"
    listing.write_text("".join('url = "%s"\noutput = "/dev/null"\n' % u for u in urls))
    out = subprocess.run(["curl", "-s", "-Z", "--parallel-max", "32", "-x", "127.0.0.1:%d" % q.port,
                          "-w", "%{http_code} %{size_download}\\n", "-K", str(listing)],
                         capture_output=True, text=True, timeout=300).stdout
    return out.split("\n")[:-1]


def walk(q, nginx, seconds, done):
    """wrk over all the documents on kept connections, each of its two
    threads through its own half in turn, on from where `done` requests
    left off; the requests it made."""
    env = dict(os.environ, TARGET="http://127.0.0.1:%d/1k.bin" % nginx.port, COUNT=str(COUNT),
               QUERY="n", STRIDE="2", FROM=str(done // 2))
    out = subprocess.run(["wrk", "-t2", "-c32", "-d%ds" % seconds, "-s", str(WALK),
                          "http://127.0.0.1:%d/" % q.port],
                         env=env, capture_output=True, text=True, timeout=seconds + 60).stdout
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    return int(re.search(r"(\d+) requests in", out).group(1))


def test_every_document_that_fits_is_stored_once_and_served_from_disk(tmp_path, nginx):
    q = server(tmp_path, config("128m", "mem_max 512k\nlo_mark 256k\n"))
    ok = "200 %d" % len(BODY)
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        # Each document asked for several times as fast as the server goes:
        # misses fill memory, and once a walk comes round again, hits from
        # disk fill it faster than a pass frees it.  Documents not yet
        # written must not be dropped for that, nor lost while being
        # written, so the origin sees each of them once.
        asked = 0
        while asked < 3 * COUNT:
            asked += walk(q, nginx, 2, asked)
        fetched = nginx.fetches()
        assert COUNT <= fetched <= COUNT * 1.01, "%d origin fetches for %d documents" % (fetched, COUNT)
        q.stop()

        # The origin is gone: only the storage can answer.
        nginx.stop()
        q.start()
        assert q.wait_for_log(r"Storages checked", count=2)
        got = fetch_all(q, [nginx.url(i) for i in range(COUNT)], tmp_path)
        assert got.count(ok) == COUNT, "%d of %d served from disk" % (got.count(ok), COUNT)
    finally:
        q.stop()
