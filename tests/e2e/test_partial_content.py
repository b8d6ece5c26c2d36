"""Partial content end to end: real curl through the real server to an
origin that answers single ranges.  A 206 with a strong validator is kept
as a piece of its document; ranges inside a piece are answered from it,
pieces of one version that touch are combined, and pieces that cover the
document become a full copy.  Ranges beyond what is kept go upstream;
If-Range is judged against what is kept."""

import random
import re
import subprocess
import threading
import time
from email.utils import formatdate

import pytest

from conftest import QUIB_BIN, Quib, local_group, run_quib, wait_until
from http_origin import HttpOrigin, QuietHandler

CONFIG = "accesslog @DIR@/access.log\n" + local_group()

BODY = random.Random(25).randbytes(120000)
TOTAL = len(BODY)


class RangeOrigin(HttpOrigin):
    """Serves BODY under validators that depend on the path; answers one
    range with 206 (and If-Range as RFC 9110 section 13.1.5 says); records
    each request's Range."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        # One Last-Modified for the origin's life: made per request, it
        # would change when the second turns and split one version in two.
        last_modified = formatdate(time.time() - 100000, usegmt=True)
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path.split("?")[0]
                with origin.lock:
                    origin.requests.append((path, self.headers.get("Range")))
                    n = sum(1 for p, _ in origin.requests if p == path)
                fields = [("Cache-Control", "max-age=600"), ("Accept-Ranges", "bytes"),
                          ("Date", formatdate(usegmt=True))]
                if path == "/file":
                    validator = '"f1"'
                    fields.append(("ETag", validator))
                elif path == "/weak":
                    validator = None
                    fields.append(("ETag", 'W/"w1"'))
                elif path == "/changing":
                    validator = '"v%d"' % n
                    fields.append(("ETag", validator))
                else:  # "/lm": a Last-Modified long before the Date is strong
                    validator = last_modified
                    fields.append(("Last-Modified", validator))
                first, last = 0, TOTAL - 1
                ranged = False
                want = self.headers.get("Range")
                cond = self.headers.get("If-Range")
                if want and (cond is None or cond == validator):
                    m = re.fullmatch(r"bytes=(\d*)-(\d*)", want.strip())
                    if m and (m.group(1) or m.group(2)):
                        if m.group(1):
                            first = int(m.group(1))
                            last = min(int(m.group(2)), TOTAL - 1) if m.group(2) else TOTAL - 1
                        else:
                            first = max(0, TOTAL - int(m.group(2)))
                        ranged = True
                self.send_response(206 if ranged else 200)
                for k, v in fields:
                    self.send_header(k, v)
                if ranged:
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, TOTAL))
                self.send_header("Content-Length", str(last - first + 1))
                self.end_headers()
                self.wfile.write(BODY[first:last + 1])

        super().__init__(Handler, poll_interval=0.05)

    def count(self, path):
        with self.lock:
            return sum(1 for p, _ in self.requests if p == path)


@pytest.fixture
def origin():
    with RangeOrigin() as o:
        yield o


@pytest.fixture
def proxy(quib_factory):
    return quib_factory(CONFIG)


def curl(proxy, url, *args):
    """(status, {lower-case header: value}, body) through the proxy."""
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
                          "-D", "-", *args, url], capture_output=True, timeout=30).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


def tags(proxy, n):
    """The first n access-log tags (cache tag/status), once n lines are in."""
    path = proxy.dir / "access.log"

    def lines():
        return path.read_text().splitlines() if path.exists() else []
    assert wait_until(lambda: len(lines()) >= n, 15), lines()
    return [line.split()[3] for line in lines()[:n]]


def check_range(got, first, last):
    status, headers, body = got
    assert status == 206
    assert headers["content-range"] == "bytes %d-%d/%d" % (first, last, TOTAL)
    assert int(headers["content-length"]) == last - first + 1
    assert body == BODY[first:last + 1]


def test_a_resumed_download_is_kept_whole(origin, proxy, tmp_path):
    part = tmp_path / "download"
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
                          "-r", "0-39999", "-o", str(part), origin.url("/file")], timeout=30)
    assert out.returncode == 0 and part.read_bytes() == BODY[:40000]
    # curl -C - asks for the rest, which is not kept yet.
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", "http://127.0.0.1:%d" % proxy.port,
                          "-C", "-", "-o", str(part), origin.url("/file")], timeout=30)
    assert out.returncode == 0 and part.read_bytes() == BODY
    assert [r for _, r in origin.requests] == ["bytes=0-39999", "bytes=40000-"]
    # The two pieces are one full copy now.
    status, headers, body = curl(proxy, origin.url("/file"))
    assert status == 200 and body == BODY and "content-range" not in headers
    assert origin.count("/file") == 2
    assert tags(proxy, 3) == ["TCP_MISS/206", "TCP_MISS/206", "TCP_HIT/200"]
    check_range(curl(proxy, origin.url("/file"), "-r", "39990-40009"), 39990, 40009)
    assert origin.count("/file") == 2


@pytest.mark.parametrize("stored, asked, first, last, hit", [
    ("0-39999", "100-199", 100, 199, True),
    ("0-39999", "0-39999", 0, 39999, True),
    ("0-39999", "39000-40500", 39000, 40500, False),    # beyond its end
    ("0-39999", "-500", TOTAL - 500, TOTAL - 1, False),
    ("100000-", "-1000", TOTAL - 1000, TOTAL - 1, True),
    ("100000-", "110000-", 110000, TOTAL - 1, True),
    ("100000-", "99999-", 99999, TOTAL - 1, False),      # before its start
    ("-20000", "100000-100009", 100000, 100009, True),
])
def test_ranges_inside_a_stored_piece_are_hits(origin, proxy, stored, asked, first, last, hit):
    got = curl(proxy, origin.url("/file"), "-r", stored)
    assert got[0] == 206
    check_range(curl(proxy, origin.url("/file"), "-r", asked), first, last)
    assert origin.count("/file") == (1 if hit else 2)
    assert tags(proxy, 2)[1] == ("TCP_HIT/206" if hit else "TCP_MISS/206")


@pytest.mark.parametrize("kept, if_range, status, hit", [
    ("piece", '"f1"', 206, True),
    ("piece", '"f0"', 200, False),     # the client's copy is another: all of it, from the origin
    ("full", '"f1"', 206, True),
    ("full", '"f0"', 200, True),       # all of the kept copy
    ("full", 'W/"f1"', 200, True),     # If-Range compares strongly
])
def test_if_range_is_judged_against_the_kept_copy(origin, proxy, kept, if_range, status, hit):
    curl(proxy, origin.url("/file"), *(["-r", "0-49999"] if kept == "piece" else []))
    got = curl(proxy, origin.url("/file"), "-r", "100-199", "-H", "If-Range: " + if_range)
    if status == 206:
        check_range(got, 100, 199)
    else:
        assert got[0] == 200 and got[2] == BODY
    assert origin.count("/file") == (1 if hit else 2)


@pytest.mark.parametrize("path", ["/file", "/lm"])
def test_pieces_that_touch_are_combined_into_a_full_copy(origin, proxy, path):
    for rng in ("0-999", "2000-", "1500-1600"):
        assert curl(proxy, origin.url(path), "-r", rng)[0] == 206
    # 1000-1499 and 1601-1999 are missing: a range across a gap goes
    # upstream, and its piece closes both.
    check_range(curl(proxy, origin.url(path), "-r", "900-2100"), 900, 2100)
    assert origin.count(path) == 4
    status, headers, body = curl(proxy, origin.url(path))
    assert status == 200 and body == BODY and int(headers["content-length"]) == TOTAL
    check_range(curl(proxy, origin.url(path), "-r", "990-2010"), 990, 2010)
    assert origin.count(path) == 4
    assert tags(proxy, 6)[4:] == ["TCP_HIT/200", "TCP_HIT/206"]


@pytest.mark.parametrize("path", ["/weak", "/changing"])
def test_pieces_without_one_strong_validator_are_not_combined(origin, proxy, path):
    # A weak entity tag keeps nothing; a new one retires the older pieces.
    check_range(curl(proxy, origin.url(path), "-r", "0-59999"), 0, 59999)
    check_range(curl(proxy, origin.url(path), "-r", "60000-"), 60000, TOTAL - 1)
    check_range(curl(proxy, origin.url(path), "-r", "100-199"), 100, 199)
    assert origin.count(path) == 3
    status, _, body = curl(proxy, origin.url(path))
    assert status == 200 and body == BODY
    assert origin.count(path) == 4


def test_a_purge_takes_the_pieces_along(origin, proxy):
    check_range(curl(proxy, origin.url("/file"), "-r", "0-999"), 0, 999)
    assert curl(proxy, origin.url("/file"), "-X", "PURGE")[0] == 200
    check_range(curl(proxy, origin.url("/file"), "-r", "0-9"), 0, 9)
    assert origin.count("/file") == 2


STORED_CONFIG = CONFIG + (
    "storage {\n    path @DIR@/storage0;\n    size 1m;\n}\n"
    "module berkeley_db {\ndbhome @DIR@/db\ndbname index.db\n}\n")


def test_a_full_copy_made_of_pieces_is_stored_like_any_other(tmp_path, origin):
    q = Quib(tmp_path / "q", STORED_CONFIG, args=("-xa",)).add_modules("qbdbberk.so")
    assert run_quib([str(QUIB_BIN), "-c", str(q.config_path), "-z"], cwd=q.dir).returncode == 0
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        check_range(curl(q, origin.url("/file"), "-r", "0-59999"), 0, 59999)
        check_range(curl(q, origin.url("/file"), "-r", "60000-"), 60000, TOTAL - 1)
        q.stop()
        assert "swap_out_object(): Stored in" in q.log()
        q.start()
        assert q.wait_for_log(r"Storages checked", count=2)
        status, headers, body = curl(q, origin.url("/file"))
        assert status == 200 and body == BODY and "content-range" not in headers
        check_range(curl(q, origin.url("/file"), "-r", "100-199"), 100, 199)
        assert origin.count("/file") == 2
    finally:
        q.stop()
