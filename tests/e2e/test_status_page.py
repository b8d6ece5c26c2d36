"""The status page of the metrics listener in a real browser: headless
Chromium loads GET /status from the running server with no console error,
and its screenshot shows the charts.  The page is one self-contained HTML5
document (tidy finds nothing in it) with the figures of the moment."""

import os
import re
import shutil
import struct
import subprocess
import urllib.request
import zlib

import pytest

from conftest import Quib, free_port, local_group, wait_until
from http_origin import HttpOrigin, QuietHandler

CHROMIUM = shutil.which("chromium")
TIDY = shutil.which("tidy")
# The colours of the series (modules/quibctl/status_page.cpp).
SERIES_COLOURS = {"requests": (0x2a, 0x6f, 0xdb), "hits": (0x1b, 0x9e, 0x4b),
                  "origins": (0xd9, 0x82, 0x2b), "memory": (0x7b, 0x4f, 0xd6)}
CHART_BACKGROUND = (0xfa, 0xfa, 0xfa)


class Origin(HttpOrigin):
    def __init__(self):
        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                body = b"x" * 3000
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


def chromium(tmp_path, url, *args):
    """Runs headless Chromium on url with a fresh profile; returns its
    standard error, where page console messages appear as CONSOLE lines."""
    if not CHROMIUM:
        pytest.skip("chromium not installed (scripts/deps.sh --test)")
    profile = tmp_path / ("profile%d" % len(list(tmp_path.glob("profile*"))))
    cmd = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--user-data-dir=%s" % profile,
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-default-apps", "--no-default-browser-check", "--metrics-recording-only",
           "--enable-logging=stderr", "--v=0", *args, url]
    if os.geteuid() == 0:
        cmd.insert(1, "--no-sandbox")
    r = subprocess.run(cmd, capture_output=True, timeout=120)
    return r.stderr.decode("utf-8", "replace")


def console_lines(stderr):
    return [l for l in stderr.splitlines() if ":CONSOLE" in l]


def png_pixels(data):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (2, 6) and interlace == 0, header
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def test_console_check_sees_a_page_error(tmp_path):
    """The check below has teeth: a script error shows up as a CONSOLE line."""
    class Bad(QuietHandler):
        def do_GET(self):
            body = b"<!DOCTYPE html><title>bad</title><script>undefinedFunction()</script>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    with HttpOrigin(Bad) as bad:
        lines = console_lines(chromium(tmp_path, bad.url("/"), "--dump-dom"))
    assert any("undefinedFunction" in l for l in lines), lines


def test_status_page_in_chromium(quib_factory, origin, tmp_path):
    mport = free_port()
    q = quib_factory(
        "accesslog @DIR@/access.log\n" + local_group() +
        "peer sibling.test 3128 3130 {\nsibling;\n}\n"
        "storage {\n    path @DIR@/storage0;\n    size 4m;\n}\n"
        "module berkeley_db {\ndbhome @DIR@/db\ndbname index.db\n}\n"
        "module quibctl {\nmetrics 127.0.0.1:%d\nhtml_refresh 45\n}\n" % mport, start=False)
    q.add_modules("qbctl.so", "qbdbberk.so")
    q.start()
    assert wait_until(lambda: Quib.listening_on(mport))
    for path in ("/a", "/a", "/b", "/b", "/a"):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-m", "10", "-x", "127.0.0.1:%d" % q.port,
                        origin.url(path)], check=True, timeout=20)
    url = "http://127.0.0.1:%d/status" % mport
    def requests_shown():
        m = re.search(rb'<h3>Requests</h3><p class="big">(\d+)<', urllib.request.urlopen(url, timeout=10).read())
        return int(m.group(1)) if m else -1
    assert wait_until(lambda: requests_shown() >= 5, timeout=10), requests_shown()

    with urllib.request.urlopen(url, timeout=10) as answer:
        assert answer.status == 200
        assert answer.headers["Content-Type"] == "text/html; charset=utf-8"
        page = answer.read()
    text = page.decode("utf-8")
    assert text.startswith("<!DOCTYPE html>")
    assert '<meta http-equiv="refresh" content="45">' in text
    # Self-contained: no script, nothing loaded from elsewhere.
    assert "<script" not in text and not re.search(r'(?:src|href)="(?!data:)', text)
    assert text.count("<svg ") == 5 and ("<polyline" in text or "<circle" in text)
    assert "Hit ratio" in text and "from the cache" in text and "high mark" in text
    assert "sibling.test" in text and str(q.dir / "storage0") in text
    if TIDY:
        r = subprocess.run([TIDY, "-e", "-q", "-utf8"], input=page, capture_output=True, timeout=30)
        assert r.returncode == 0, r.stderr.decode()

    shot = tmp_path / "status.png"
    stderr = chromium(tmp_path, url, "--screenshot=%s" % shot, "--window-size=1200,1000",
                      "--hide-scrollbars")
    assert console_lines(stderr) == []
    assert shot.exists(), stderr[-2000:]
    width, height, rows = png_pixels(shot.read_bytes())
    counts = {}
    for row in rows:
        for px in row:
            counts[px] = counts.get(px, 0) + 1
    # Five chart areas, and every series colour drawn in them.
    assert counts.get(CHART_BACKGROUND, 0) > 5 * 250 * 80, sorted(counts.items(), key=lambda c: -c[1])[:5]
    for name, colour in SERIES_COLOURS.items():
        assert counts.get(colour, 0) >= 50, name
