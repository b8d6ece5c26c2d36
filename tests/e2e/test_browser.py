"""A real browser through the proxy: headless Chromium loads a page of 30
images twice, each time with a fresh profile; the second load comes from
the proxy's cache over a handful of kept connections."""

import base64
import shutil
import socket
import subprocess
import threading

import pytest

from conftest import local_group, wait_until
from http_origin import HttpOrigin, QuietHandler

CHROMIUM = shutil.which("chromium")
IMAGES = 30
# A 1x1 transparent PNG.
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
PAGE = ("<html><body>%s</body></html>" %
        "".join('<img src="/img/%d.png">' % i for i in range(IMAGES))).encode()


class Site(HttpOrigin):
    """The page and its images, cacheable for an hour."""

    def __init__(self):
        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path == "/page.html":
                    body, kind = PAGE, "text/html"
                elif self.path.startswith("/img/"):
                    body, kind = PNG, "image/png"
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=3600")
                self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler)


class CountingRelay:
    """A TCP relay in front of the proxy that counts the connections the
    browser opens for the page (its own background requests aside)."""

    def __init__(self, target_port, site_port):
        self.target = target_port
        self.site = b"http://127.0.0.1:%d/" % site_port
        self.accepted = 0
        self.page_connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            upstream = socket.create_connection(("127.0.0.1", self.target))
            for a, b, first in ((client, upstream, True), (upstream, client, False)):
                threading.Thread(target=self.pipe, args=(a, b, first), daemon=True).start()

    def pipe(self, src, dst, from_browser):
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if from_browser:
                    if self.site in data.split(b"\r\n", 1)[0]:
                        self.page_connections += 1
                    from_browser = False
                dst.sendall(data)
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def load_page(tmp_path, name, proxy_port, site_port):
    profile = tmp_path / name
    out = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=%s" % profile, "--proxy-server=http://127.0.0.1:%d" % proxy_port,
         "--proxy-bypass-list=<-loopback>", "--dump-dom",
         # Nothing but the page: no update checks, sign-in or other traffic.
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--no-default-browser-check", "--disable-extensions",
         "http://127.0.0.1:%d/page.html" % site_port],
        capture_output=True, text=True, timeout=90)
    return out.stdout


def hit_tags(q):
    path = q.dir / "access.log"
    lines = path.read_text().splitlines() if path.exists() else []
    return [(line.split()[3], line.split()[6]) for line in lines if "/img/" in line or "/page.html" in line]


@pytest.mark.skipif(not CHROMIUM, reason="chromium is not installed")
def test_second_page_load_comes_from_the_cache_over_few_connections(quib_factory, tmp_path):
    site = Site()
    q = quib_factory(
        "accesslog @DIR@/access.log\n"
        + local_group("allow dstdomain 127.0.0.1", extra=("badports [1:79]",)))
    try:
        first = CountingRelay(q.port, site.port)
        dom = load_page(tmp_path, "profile1", first.port, site.port)
        assert dom.count("<img") == IMAGES, dom[:500]
        assert wait_until(lambda: len(hit_tags(q)) >= IMAGES + 1, timeout=20), hit_tags(q)

        second = CountingRelay(q.port, site.port)
        dom = load_page(tmp_path, "profile2", second.port, site.port)
        assert dom.count("<img") == IMAGES, dom[:500]
        assert wait_until(lambda: len(hit_tags(q)) >= 2 * (IMAGES + 1), timeout=20), hit_tags(q)
        again = hit_tags(q)[IMAGES + 1:]
        assert all("HIT" in tag for tag, _ in again), again
        # 31 answers over a handful of connections (a browser opens up to six
        # per proxy), not one each.
        assert 1 <= second.page_connections <= 6, (second.page_connections, second.accepted)
        first.close()
        second.close()
    finally:
        site.close()
