"""HTTP caching as RFC 9110/9111 describe it for a shared cache, end to end:
real curl through the real server to one scripted origin whose answers each
row sets.  Each row is a series of requests; per request the expected cache
tag, status and headers the client sees; per row the number of requests
the origin got and what they carried."""

import pathlib
import shutil
import subprocess
import tempfile
import socket
import threading
import time
from email.utils import formatdate

import pytest

from conftest import free_port, local_group, wait_until
from http_origin import HttpOrigin, QuietHandler

CONFIG = (
    "accesslog @DIR@/access.log\n"
    "@EXTRA@"
    + local_group())

class HttpDate:
    """A date `offset` seconds from the moment it is written out (str), so a
    row run minutes after import still sends the date it means."""

    FORMS = {"imf": "%a, %d %b %Y %H:%M:%S GMT", "rfc850": "%A, %d-%b-%y %H:%M:%S GMT",
             "asctime": "%a %b %e %H:%M:%S %Y"}

    def __init__(self, offset=0, form="imf", prefix=""):
        self.offset, self.form, self.prefix = offset, form, prefix

    def __str__(self):
        return self.prefix + time.strftime(self.FORMS[self.form], time.gmtime(time.time() + self.offset))

    def __radd__(self, prefix):
        return HttpDate(self.offset, self.form, prefix + self.prefix)


# A heuristic lifetime of 10000 s: a few minutes more or less do not matter,
# and the exact text is compared with what goes upstream.
OLD = formatdate(time.time() - 100000, usegmt=True)
NOW = HttpDate(0)
LATER = HttpDate(3600)
LATER_RFC850 = HttpDate(3600, "rfc850")
LATER_ASCTIME = HttpDate(3600, "asctime")
ETAG = '"v1"'
BASIC = "Authorization: Basic dXNlcjpwYXNz"


class Origin(HttpOrigin):
    """Answers each path by its row's `answer(n, headers)`, n counting the
    requests for that path from 1; records every request."""

    def __init__(self):
        self.rows = {}
        self.requests = []
        self.connections = []
        self.lock = threading.Lock()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with origin.lock:
                    origin.connections.append(self.connection)

            def reply(self):
                path = self.path.split("?")[0]
                if self.command != "GET":
                    length = int(self.headers.get("Content-Length", "0"))
                    self.rfile.read(length)
                # GET and HEAD count together: a row answers its n-th look.
                looks = ("GET", "HEAD") if self.command in ("GET", "HEAD") else (self.command,)
                with origin.lock:
                    origin.requests.append((self.command, path, self.headers))
                    n = sum(1 for r in origin.requests if r[1] == path and r[0] in looks)
                answer = origin.rows.get(path, lambda n, h: (404, [], b"no row\n"))
                status, headers, body = answer(n, self.headers) if self.command in ("GET", "HEAD") \
                    else (200, [("Location", "/moved")], b"done\n")
                if ("X-Interim", "1") in headers:
                    self.wfile.write(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n")
                self.send_response(status)
                names = [k.lower() for k, _ in headers]
                if status != 304 and "content-length" not in names:
                    self.send_header("Content-Length", str(len(body)))
                for k, v in headers:
                    self.send_header(k, v)
                self.end_headers()
                if status != 304 and self.command != "HEAD":
                    self.wfile.write(body)

            do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = reply

        super().__init__(Handler, poll_interval=0.05)

    def got(self, path, method="GET"):
        with self.lock:
            return [h for m, p, h in self.requests if p == path and m == method]

    def stop(self):
        """Gone for good: no new connections, and the kept ones end."""
        self.server.shutdown()
        self.server.server_close()
        with self.lock:
            for c in self.connections:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def curl(proxy_port, url, *args, timeout=20):
    """(status line, headers dict of lower-case names, body)."""
    cmd = ["curl", "-s", "-S", "--max-time", str(timeout), "-x",
           "http://127.0.0.1:%d" % proxy_port, "-D", "-", *args, url]
    out = subprocess.run(cmd, capture_output=True, timeout=timeout + 5).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    while head.split(b" ", 2)[1:2] and head.split(b" ", 2)[1].startswith(b"1"):
        head, _, body = body.partition(b"\r\n\r\n")  # an interim answer before the final one
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), []).append(v.strip())
    return lines[0], headers, body


def log_lines(q):
    path = q.dir / "access.log"
    return [l.split() for l in path.read_text().splitlines() if l.strip()] if path.exists() else []


def fixed(status, headers, body=b"body\n"):
    return lambda n, h: (status, headers, body)


def revalidated(headers, fresh_304=(), body=b"body\n"):
    """200 with `headers` at first; later a 304 (with `fresh_304`) to a
    request carrying the validator, else the 200 again."""
    def answer(n, h):
        if n > 1 and (h.get("If-None-Match") == ETAG or h.get("If-Modified-Since")):
            return 304, list(fresh_304), b""
        return 200, headers, body
    return answer


def changing(headers):
    return lambda n, h: (200, headers, b"version %d\n" % n)


def by_encoding(n, h):
    gz = "gzip" in (h.get("Accept-Encoding") or "")
    return (200, [("Cache-Control", "max-age=3600"), ("Vary", "Accept-Encoding")]
            + ([("Content-Encoding", "gzip")] if gz else []),
            b"GZIP-BYTES" if gz else b"plain text\n")


def failing_after_first(headers, status=500):
    return lambda n, h: (200, headers, b"good\n") if n == 1 else (status, [], b"broken\n")


# (id, origin answer, steps, origin GET count, extra config)
# step: (request headers, tag prefix, status, {header: value | None}, body or None)
CC = "Cache-Control"
ROWS = [
    # -- freshness -----------------------------------------------------------
    ("max-age", fixed(200, [(CC, "max-age=3600")]),
     # Age counts whole seconds: the hit may fall in the next one.
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {"age": ("0", "1")}, b"body\n")], 1, ""),
    ("directive-case", fixed(200, [(CC, "MAX-AGE=3600")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    ("malformed-max-age-is-no-lifetime", changing([(CC, "max-age=3600x")]),
     [([], "TCP_MISS", 200, {}, b"version 1\n"), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("s-maxage-before-max-age", revalidated([(CC, "max-age=3600, s-maxage=0"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_HIT", 200, {}, b"body\n")], 2, ""),
    ("expires", fixed(200, [("Date", NOW), ("Expires", LATER)]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    ("expires-rfc850", fixed(200, [("Date", NOW), ("Expires", LATER_RFC850)]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    ("expires-asctime", fixed(200, [("Date", NOW), ("Expires", LATER_ASCTIME)]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    ("invalid-expires-is-expired", changing([("Expires", "0")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("age-beyond-max-age", changing([(CC, "max-age=3600"), ("Age", "7200")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("non-numeric-age-ignored", fixed(200, [(CC, "max-age=3600"), ("Age", "old")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    # Age near 2^31 is very old, never wrapped round to young; the first
    # value of the first line counts.
    *[("age-" + label, changing([(CC, "max-age=3600")] + [("Age", v) for v in ages]),
       [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_MISS", 200, {}, b"version 2\n")], 2, "")
      for label, ages in [("2147483647", ["2147483647"]), ("2147483648", ["2147483648"]),
                          ("2147483649", ["2147483649"]), ("list-first-value", ["7200, 0"]),
                          ("first-of-two-lines", ["7200", "0"])]],
    ("age-negative-ignored", fixed(200, [(CC, "max-age=3600"), ("Age", "-7200")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    # An Expires not in one of the three forms exactly is already expired,
    # however far ahead it reads; so are two Expires lines.
    *[("invalid-expires-" + label, changing([("Date", NOW)] + [("Expires", v) for v in values]),
       [([], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, "")
      for label, values in [("utc", ["Thu, 18 Aug 2050 02:01:18 UTC"]),
                            ("aest", ["Thu, 18 Aug 2050 02:01:18 AEST"]),
                            ("two-digit-year", ["Thu, 18 Aug 50 02:01:18 GMT"]),
                            ("two-spaces", ["Thu,  18 Aug 2050 02:01:18 GMT"]),
                            ("dashes-in-first-form", ["Thu, 18-Aug-2050 02:01:18 GMT"]),
                            ("dotted", ["02.01.18"]),
                            ("one-digit-hour", ["Thu, 18 Aug 2050 2:01:18 GMT"]),
                            ("two-lines", [LATER, LATER])]],
    ("heuristic-from-last-modified", fixed(200, [("Last-Modified", OLD)]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    # The 103 before it is passed on and forgotten; the 200 is kept as usual.
    ("final-answer-after-103-is-cached", changing([(CC, "max-age=3600"), ("X-Interim", "1")]),
     [([], "TCP_MISS", 200, {}, b"version 1\n"), ([], "TCP_HIT", 200, {}, b"version 1\n")], 1, ""),
    ("no-freshness-no-validator", changing([]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("explicit-404-is-kept", fixed(404, [(CC, "max-age=3600")], b"gone\n"),
     [([], "TCP_MISS", 404, {}, None), ([], "TCP_HIT", 404, {}, b"gone\n")], 1, ""),
    ("explicit-lifetime-beats-refresh-rule", revalidated([(CC, "max-age=0"), ("Last-Modified", OLD)]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_HIT", 200, {}, None)], 2,
     "acl LOCAL dstdom 127.0.0.1\nrefresh_pattern LOCAL 5000 20% 10000\n"),
    ("refresh-rule-without-lifetime", fixed(200, []),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1,
     "acl LOCAL dstdom 127.0.0.1\nrefresh_pattern LOCAL 5000 20% 10000\n"),
    # -- response Cache-Control ---------------------------------------------------
    ("no-store", changing([(CC, "no-store, max-age=3600")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("private", changing([(CC, "max-age=3600, private")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("no-cache-revalidates-every-use",
     revalidated([(CC, "no-cache, max-age=3600"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_HIT", 200, {"etag": ETAG}, b"body\n"),
      ([], "TCP_REFRESH_HIT", 200, {}, b"body\n")], 3, ""),
    ("must-understand-with-a-known-status", fixed(200, [(CC, "max-age=3600, no-store, must-understand")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_HIT", 200, {}, None)], 1, ""),
    ("must-understand-with-an-unknown-status",
     lambda n, h: (299, [(CC, "max-age=3600, must-understand")], b"version %d\n" % n),
     [([], "TCP_MISS", 299, {}, None), ([], "TCP_MISS", 299, {}, b"version 2\n")], 2, ""),
    # The qualified forms name fields, not the answer: private="f" keeps f
    # out of the stored copy, no-cache="f" out of unrevalidated reuse.
    ("private-qualified", changing([(CC, 'max-age=3600, private="X-Secret"'), ("X-Secret", "s"),
                                    ("X-Other", "o")]),
     [([], "TCP_MISS", 200, {"x-secret": "s", "x-other": "o"}, b"version 1\n"),
      ([], "TCP_HIT", 200, {"x-secret": None, "x-other": "o"}, b"version 1\n")], 1, ""),
    ("private-qualified-after-a-304",
     revalidated([(CC, 'max-age=0, private="X-Secret"'), ("ETag", ETAG)],
                 [(CC, 'max-age=3600, private="X-Secret"'), ("ETag", ETAG), ("X-Secret", "s2")]),
     [([], "TCP_MISS", 200, {"x-secret": None}, None),
      ([], "TCP_REFRESH_HIT", 200, {"x-secret": None}, b"body\n"),
      ([], "TCP_HIT", 200, {"x-secret": None}, b"body\n")], 2, ""),
    ("no-cache-qualified", changing([(CC, 'max-age=3600, no-cache="X-Token, Set-Cookie"'),
                                     ("X-Token", "t"), ("Set-Cookie", "s=1"), ("X-Other", "o")]),
     [([], "TCP_MISS", 200, {"x-token": "t", "set-cookie": "s=1"}, b"version 1\n"),
      ([], "TCP_HIT", 200, {"x-token": None, "set-cookie": None, "x-other": "o"}, b"version 1\n")], 1, ""),
    ("set-cookie-kept", fixed(200, [(CC, "max-age=3600"), ("Set-Cookie", "session=1; Path=/"),
                                    ("Set-Cookie", "theme=dark")]),
     [([], "TCP_MISS", 200, {"set-cookie": "session=1; Path=/"}, None),
      ([], "TCP_HIT", 200, {"set-cookie": "session=1; Path=/"}, None)], 1, ""),
    # -- Authorization (RFC 9111 section 3.5) ---------------------------------------
    ("authorization-not-shared", changing([(CC, "max-age=3600")]),
     [([BASIC], "TCP_MISS", 200, {}, b"version 1\n"), ([BASIC], "TCP_MISS", 200, {}, b"version 2\n"),
      ([], "TCP_MISS", 200, {}, b"version 3\n")], 3, ""),
    *[("authorization-shared-by-" + label, changing([(CC, cc)]),
       [([BASIC], "TCP_MISS", 200, {}, b"version 1\n"), ([BASIC], "TCP_HIT", 200, {}, b"version 1\n"),
        ([], "TCP_HIT", 200, {}, b"version 1\n")], 1, "")
      for label, cc in [("public", "public, max-age=3600"), ("s-maxage", "s-maxage=3600"),
                        ("must-revalidate", "max-age=3600, must-revalidate")]],
    # must-revalidate: once stale, only a revalidation lets it answer.
    ("authorization-must-revalidate-stale", revalidated([(CC, "max-age=0, must-revalidate"), ("ETag", ETAG)]),
     [([BASIC], "TCP_MISS", 200, {}, None), ([BASIC], "TCP_REFRESH_HIT", 200, {}, b"body\n")], 2, ""),
    # A copy kept for everyone is no answer for a user's own credentials
    # unless it says so; it stays for the others.
    ("authorization-skips-a-plain-copy", changing([(CC, "max-age=3600")]),
     [([], "TCP_MISS", 200, {}, b"version 1\n"), ([BASIC], "TCP_MISS", 200, {}, b"version 2\n"),
      ([], "TCP_HIT", 200, {}, b"version 1\n")], 2, ""),
    ("authorization-uses-a-public-copy", changing([(CC, "public, max-age=3600")]),
     [([], "TCP_MISS", 200, {}, b"version 1\n"), ([BASIC], "TCP_HIT", 200, {}, b"version 1\n")], 1, ""),
    # -- request Cache-Control ----------------------------------------------------
    ("request-no-cache", revalidated([(CC, "max-age=3600"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None), (["Cache-Control: no-cache"], "TCP_REFRESH_HIT", 200, {}, None)],
     2, ""),
    ("request-max-age-0", revalidated([(CC, "max-age=3600"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None), (["Cache-Control: max-age=0"], "TCP_REFRESH_HIT", 200, {}, None)],
     2, ""),
    ("request-min-fresh", revalidated([(CC, "max-age=3600"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None), (["Cache-Control: min-fresh=7200"], "TCP_REFRESH_HIT", 200, {}, None)],
     2, ""),
    ("request-max-stale", fixed(200, [(CC, "max-age=10"), ("Age", "100")]),
     [([], "TCP_MISS", 200, {}, None),
      (["Cache-Control: max-stale=1000"], "TCP_HIT", 200, {"warning": "110 quib Stale document"}, None)],
     1, ""),
    ("max-stale-never-beats-must-revalidate",
     revalidated([(CC, "max-age=10, must-revalidate"), ("Age", "100"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None), (["Cache-Control: max-stale"], "TCP_REFRESH_HIT", 200, {"warning": None}, None)],
     2, ""),
    ("only-if-cached-miss", fixed(200, [(CC, "max-age=3600")]),
     [(["Cache-Control: only-if-cached"], None, 504, {}, None)], 0, ""),
    ("only-if-cached-stale", fixed(200, [(CC, "max-age=0")]),
     [([], "TCP_MISS", 200, {}, None), (["Cache-Control: only-if-cached"], None, 504, {}, None)], 1, ""),
    ("request-no-store", changing([(CC, "max-age=3600")]),
     [(["Cache-Control: no-store"], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")],
     2, ""),
    # -- validation -----------------------------------------------------------------
    ("304-updates-stored-headers",
     revalidated([(CC, "max-age=0"), ("ETag", ETAG), ("Last-Modified", OLD), ("X-Version", "1")],
                 [(CC, "max-age=3600"), ("X-Version", "2"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {"x-version": "1"}, None),
      ([], "TCP_REFRESH_HIT", 200, {"x-version": "2"}, b"body\n"),
      ([], "TCP_HIT", 200, {"x-version": "2", "content-length": "5"}, b"body\n")], 2, ""),
    # Interim answers before the revalidation's own are passed over.
    ("103-before-a-304", revalidated([(CC, "max-age=0"), ("ETag", ETAG), ("X-Version", "1")],
                                     [("X-Interim", "1"), ("ETag", ETAG), ("X-Version", "2")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_HIT", 200, {"x-version": "2"}, b"body\n")], 2, ""),
    ("103-before-a-new-200",
     lambda n, h: (200, [(CC, "max-age=0" if n == 1 else "max-age=3600"), ("ETag", '"v%d"' % n)]
                   + ([("X-Interim", "1")] if n > 1 else []), b"version %d\n" % n),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_MISS", 200, {}, b"version 2\n"),
      ([], "TCP_HIT", 200, {}, b"version 2\n")], 2, ""),
    ("client-etag-on-fresh-copy", fixed(200, [(CC, "max-age=3600"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None),
      (['If-None-Match: W/"x", W/"v1"'], "TCP_HIT", 304, {"etag": ETAG, "cache-control": "max-age=3600"}, b""),
      (['If-None-Match: "other"'], "TCP_HIT", 200, {}, b"body\n")], 1, ""),
    ("client-date-on-fresh-copy", fixed(200, [(CC, "max-age=3600"), ("Last-Modified", OLD)]),
     [([], "TCP_MISS", 200, {}, None), (["If-Modified-Since: " + NOW], "TCP_HIT", 304, {}, b"")], 1, ""),
    ("client-condition-on-stale-copy",
     revalidated([(CC, "max-age=0"), ("ETag", ETAG)]),
     [([], "TCP_MISS", 200, {}, None),
      (["If-None-Match: " + ETAG], "TCP_REFRESH_HIT", 304, {}, b""),
      ([], "TCP_REFRESH_HIT", 200, {}, b"body\n")], 3, ""),
    ("client-condition-on-missing-copy",
     lambda n, h: (304, [("ETag", ETAG)], b"") if h.get("If-None-Match") else (200, [("ETag", ETAG)], b"body\n"),
     [(["If-None-Match: " + ETAG], "TCP_MISS", 304, {}, b""), ([], "TCP_MISS", 200, {}, b"body\n")], 2, ""),
    ("heuristic-beyond-a-day-warns", fixed(200, [("Last-Modified", OLD), ("Age", "90000")]),
     [([], "TCP_MISS", 200, {}, None),
      ([], "TCP_HIT", 200, {"warning": "113 quib Heuristic expiration used"}, None)], 1,
     "acl LOCAL dstdom 127.0.0.1\nrefresh_pattern LOCAL 200000 20% 300000\n"),
    # A HEAD answer with the stored copy's validators and length refreshes
    # its fields and lifetime; one that disagrees puts the copy out of use.
    ("head-updates-stored-fields",
     lambda n, h: (200, [(CC, "max-age=0" if n == 1 else "max-age=3600"), ("X-Version", str(n))],
                   b"body\n"),
     [([], "TCP_MISS", 200, {"x-version": "1"}, b"body\n"),
      (["-I"], "TCP_MISS", 200, {"x-version": "2"}, None),
      ([], "TCP_HIT", 200, {"x-version": "2", "cache-control": "max-age=3600"}, b"body\n")], 1, ""),
    ("head-with-another-etag-drops-the-copy",
     lambda n, h: (200, [(CC, "max-age=3600"), ("ETag", '"v%d"' % n)], b"version %d\n" % n),
     [([], "TCP_MISS", 200, {}, b"version 1\n"), (["-I"], "TCP_MISS", 200, {"etag": '"v2"'}, None),
      ([], "TCP_MISS", 200, {"etag": '"v3"'}, b"version 3\n")], 2, ""),
    ("head-with-another-length-drops-the-copy",
     lambda n, h: (200, [(CC, "max-age=3600"), ("ETag", ETAG)], b"version %d\n" % n * n),
     [([], "TCP_MISS", 200, {}, b"version 1\n"), (["-I"], "TCP_MISS", 200, {}, None),
      ([], "TCP_MISS", 200, {}, b"version 3\n" * 3)], 2, ""),
    # -- variants -------------------------------------------------------------------
    ("vary-accept-encoding", by_encoding,
     [(["Accept-Encoding: gzip"], "TCP_MISS", 200, {"content-encoding": "gzip"}, b"GZIP-BYTES"),
      ([], "TCP_MISS", 200, {"content-encoding": None}, b"plain text\n"),
      (["Accept-Encoding: gzip"], "TCP_HIT", 200, {}, b"GZIP-BYTES"),
      ([], "TCP_HIT", 200, {}, b"plain text\n")], 2, ""),
    ("vary-member-no-field-name", changing([(CC, "max-age=3600"), ("Vary", "Accept Encoding")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("vary-star", changing([(CC, "max-age=3600"), ("Vary", "*")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_MISS", 200, {}, b"version 2\n")], 2, ""),
    ("vary-absent-matches-only-absent", changing([(CC, "max-age=3600"), ("Vary", "X-Lang")]),
     [([], "TCP_MISS", 200, {}, b"version 1\n"), (["X-Lang: de"], "TCP_MISS", 200, {}, b"version 2\n"),
      (["X-Lang:  de"], "TCP_HIT", 200, {}, b"version 2\n"), ([], "TCP_HIT", 200, {}, b"version 1\n")],
     2, ""),
    # -- hop-by-hop in answers --------------------------------------------------------
    ("hop-by-hop-never-reach-clients",
     fixed(200, [(CC, "max-age=3600"), ("Connection", "X-Secret"), ("X-Secret", "1"),
                 ("Keep-Alive", "timeout=5"), ("Proxy-Authenticate", "Basic"), ("Upgrade", "h2c")]),
     # The only Connection line a client sees is the proxy's own, about its
     # own connection to that client.
     [([], "TCP_MISS", 200, {"x-secret": None, "keep-alive": None, "proxy-authenticate": None,
                             "upgrade": None, "connection": "keep-alive"}, None),
      ([], "TCP_HIT", 200, {"x-secret": None, "keep-alive": None, "proxy-authenticate": None,
                            "upgrade": None, "connection": "keep-alive"}, None)], 1, ""),
    # -- stale content when the origin fails -----------------------------------------
    ("stale-if-error", failing_after_first([(CC, "max-age=1, stale-if-error=600"), ("Age", "5")]),
     [([], "TCP_MISS", 200, {}, None),
      ([], "TCP_REFRESH_HIT", 200, {"warning": "110 quib Stale document"}, b"good\n")], 2, ""),
    ("5xx-without-stale-if-error", failing_after_first([(CC, "max-age=1"), ("Age", "5")]),
     [([], "TCP_MISS", 200, {}, None), ([], "TCP_REFRESH_UNKNOWN", 500, {}, b"broken\n")], 2, ""),
]


@pytest.mark.parametrize("row", ROWS, ids=[r[0] for r in ROWS])
def test_caching_table(origin, quib_factory, row):
    name, answer, steps, origin_gets, extra = row
    path = "/case/" + name
    origin.rows[path] = answer
    q = quib_factory(CONFIG.replace("@EXTRA@", extra))
    logged = 0
    for i, (req, tag, status, want, body) in enumerate(steps):
        args = []
        for h in map(str, req):
            args += [h] if h.startswith("-") else ["-H", h]
        line, headers, got = curl(q.port, origin.url(path), *args)
        where = "%s step %d: %s %s" % (name, i + 1, line, headers)
        assert (" %d " % status) in line + " ", where
        for k, v in want.items():
            seen = (headers.get(k) or [None])[0]
            assert seen in v if isinstance(v, tuple) else seen == v, where
        if body is not None:
            assert got == body, where
        if tag:
            logged += 1
            wait_until(lambda: len(log_lines(q)) >= logged)
            assert log_lines(q)[logged - 1][3].startswith(tag + "/"), (where, log_lines(q))
        else:
            logged = len(log_lines(q))
    assert len(origin.got(path)) == origin_gets


def test_interim_answer_reaches_the_client_and_is_never_stored(origin, quib_factory):
    from conftest import exchange
    origin.rows["/early"] = changing([(CC, "max-age=3600"), ("X-Interim", "1")])
    q = quib_factory(CONFIG.replace("@EXTRA@", ""))
    request = b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % origin.url("/early").encode()
    first = exchange(q.port, request)
    assert first.startswith(b"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"), first
    assert b"\r\n\r\nHTTP/1.1 200 " in first and first.endswith(b"version 1\n"), first
    # The copy is the final answer alone.
    again = exchange(q.port, request)
    assert again.startswith(b"HTTP/1.1 200 ") and b" 103 " not in again and again.endswith(b"version 1\n"), again
    assert len(origin.got("/early")) == 1


# crypt("secret", "ab"): the password file's hash for alice.
SECRET_HASH = "abNANd1rDfiNc"


@pytest.mark.parametrize("origin_credentials, cc, kept", [
    (False, "max-age=3600", True), (True, "max-age=3600", False), (True, "public, max-age=3600", True)])
def test_proxy_credentials_are_not_the_origins(origin, quib_factory, tmp_path, origin_credentials, cc, kept):
    """The passwd_file plug-in's Proxy-Authorization is between client and
    proxy: the answers of its users are shared like anyone's, while the
    origin's own Authorization still keeps them apart."""
    from conftest import start_with_modules
    pw = tmp_path / "passwd"
    pw.write_text("alice:%s\n" % SECRET_HASH)
    q = start_with_modules(quib_factory, ("qbaufile.so",),
                           "accesslog @DIR@/access.log\n" +
                           local_group(extra=("auth_mods passwd_file",)) +
                           "module passwd_file {\n    file %s\n}\n" % pw)
    origin.rows["/p"] = changing([(CC, cc)])
    args = ["-U", "alice:secret"] + (["-H", BASIC] if origin_credentials else [])
    bodies = [curl(q.port, origin.url("/p"), *args)[2] for _ in range(2)]
    assert bodies == ([b"version 1\n"] * 2 if kept else [b"version 1\n", b"version 2\n"])
    for h in origin.got("/p"):
        assert h.get("Proxy-Authorization") is None
        assert (h.get("Authorization") is not None) == origin_credentials
    wait_until(lambda: len(log_lines(q)) >= 2)
    assert log_lines(q)[1][3].startswith("TCP_HIT/" if kept else "TCP_MISS/")


def test_upstream_request_headers(origin, quib_factory):
    """Host from the URL, one Via with the protocol version, one
    X-Forwarded-For, no hop-by-hop fields, one condition per kind."""
    origin.rows["/h"] = revalidated([(CC, "max-age=0"), ("ETag", ETAG), ("Last-Modified", OLD)])
    q = quib_factory(CONFIG.replace("@EXTRA@", ""))
    curl(q.port, origin.url("/h"), "-H", "Host: evil.example", "-H", "Via: 1.0 first",
         "-H", "Via: 1.1 second", "-H", "X-Forwarded-For: 10.0.0.9", "-H", "Connection: X-Hop",
         "-H", "X-Hop: secret", "-H", "Keep-Alive: 300", "-H", "TE: trailers",
         "-H", "Upgrade: websocket")
    first = origin.got("/h")[0]
    assert first.get_all("Host") == ["127.0.0.1:%d" % origin.port]
    via = first.get_all("Via")
    assert len(via) == 1
    assert via[0].startswith("1.0 first, 1.1 second, 1.1 ")
    assert via[0].endswith(":%d (Quib %s)" % (q.port, via[0].rsplit("Quib ", 1)[1][:-1]))
    assert first.get_all("X-Forwarded-For") == ["10.0.0.9, 127.0.0.1"]
    for hop in ("X-Hop", "Keep-Alive", "TE", "Upgrade", "Proxy-Connection"):
        assert first.get(hop) is None, hop
    # The revalidation carries the stored validators, once each.
    curl(q.port, origin.url("/h"))
    again = origin.got("/h")[1]
    assert again.get_all("If-None-Match") == [ETAG]
    assert again.get_all("If-Modified-Since") == [OLD]
    # A client's stale-copy condition goes up as the client's, once.
    ims = formatdate(time.time() - 10, usegmt=True)
    curl(q.port, origin.url("/h"), "-H", "If-Modified-Since: " + ims)
    third = origin.got("/h")[2]
    assert third.get_all("If-Modified-Since") == [ims]
    assert third.get("If-None-Match") is None


def test_answer_cached_under_the_victims_url_never_follows_a_forged_host(origin, quib_factory):
    origin.rows["/x"] = lambda n, h: (200, [(CC, "max-age=3600")], ("host=%s" % h["Host"]).encode())
    q = quib_factory(CONFIG.replace("@EXTRA@", ""))
    _, _, body = curl(q.port, origin.url("/x"), "-H", "Host: evil.example")
    assert body == ("host=127.0.0.1:%d" % origin.port).encode()
    assert curl(q.port, origin.url("/x"))[2] == body


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "PATCH"])
def test_unsafe_methods_invalidate(origin, quib_factory, method):
    origin.rows["/doc"] = changing([(CC, "max-age=3600")])
    origin.rows["/moved"] = changing([(CC, "max-age=3600")])
    q = quib_factory(CONFIG.replace("@EXTRA@", ""))
    for path in ("/doc", "/moved"):
        assert curl(q.port, origin.url(path))[2] == b"version 1\n"
        assert curl(q.port, origin.url(path))[2] == b"version 1\n"
    line, _, _ = curl(q.port, origin.url("/doc"), "-X", method, "--data-binary", "x")
    assert " 200 " in line
    # The URL itself and the same-host Location of the answer are fetched anew.
    assert curl(q.port, origin.url("/doc"))[2] == b"version 2\n"
    assert curl(q.port, origin.url("/moved"))[2] == b"version 2\n"


def test_stale_while_revalidate_answers_at_once_and_refreshes(origin, quib_factory):
    origin.rows["/swr"] = changing([(CC, "max-age=1, stale-while-revalidate=600"), ("Age", "5")])
    q = quib_factory(CONFIG.replace("@EXTRA@", ""))
    assert curl(q.port, origin.url("/swr"))[2] == b"version 1\n"
    line, headers, body = curl(q.port, origin.url("/swr"))
    assert body == b"version 1\n" and headers["warning"] == ["110 quib Stale document"]
    # One revalidation ran behind the answer; the next client gets its result.
    wait_until(lambda: len(origin.got("/swr")) == 2)
    wait_until(lambda: curl(q.port, origin.url("/swr"))[2] == b"version 3\n", timeout=10)


@pytest.mark.parametrize("cc, status", [("max-age=0", 200), ("max-age=0, must-revalidate", 504),
                                        ("max-age=0, must-revalidate, stale-if-error=600", 200),
                                        ("max-age=0, proxy-revalidate", 504), ("s-maxage=0", 504)])
def test_origin_gone(quib_factory, cc, status):
    o = Origin()
    o.rows["/d"] = fixed(200, [(CC, cc), ("Last-Modified", OLD)])
    q = quib_factory(CONFIG.replace("@EXTRA@", ""))
    url = o.url("/d")
    assert curl(q.port, url)[2] == b"body\n"
    o.stop()
    line, _, body = curl(q.port, url)
    assert (" %d " % status) in line + " "
    if status == 200:
        assert body == b"body\n"


@pytest.mark.parametrize("headers", [[(CC, "max-age=3600"), ("Age", "100")],
                                     [("Date", NOW), ("Expires", LATER)],
                                     [("Last-Modified", OLD)],
                                     [(CC, "s-maxage=3600, max-age=0")]],
                         ids=["max-age", "expires", "heuristic", "s-maxage"])
def test_freshness_survives_a_restart(origin, tmp_path, headers):
    from test_storage import format_storage, make_server
    origin.rows["/kept"] = changing(headers)
    q = make_server(tmp_path)
    format_storage(q)
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        assert curl(q.port, origin.url("/kept"))[2] == b"version 1\n"
        # The client has the body a moment before the loader has finished the
        # object (the access-log line comes after); a shutdown in between
        # rightly drops a document still loading.
        assert wait_until(lambda: len(log_lines(q)) >= 1)
        q.stop()  # the shutdown writes the memory cache to the storage
        q.start()
        assert q.wait_for_log(r"Storages checked", count=2)
        line, got, body = curl(q.port, origin.url("/kept"))
        assert body == b"version 1\n", (line, got)
        assert len(origin.got("/kept")) == 1
        age = int(got["age"][0])
        assert (100 if ("Age", "100") in headers else 0) <= age < 160
    finally:
        q.stop()


NGINX_CONF = """worker_processes 1; daemon off; pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 64; }}
http {{ access_log off;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  types {{ text/plain txt; }}
  gzip on; gzip_vary on; gzip_min_length 1; gzip_types text/plain; gzip_proxied any;
  server {{ listen 127.0.0.1:{port}; root {d}/www; location / {{ expires 1h; }} }} }}
"""


def test_nginx_gzip_vary(quib_factory):
    # nginx's workers read the files as another user: a world-readable tree.
    d = pathlib.Path(tempfile.mkdtemp(prefix="quib-nginx-"))
    (d / "www").mkdir()
    text = b"plain words " * 100
    (d / "www" / "page.txt").write_bytes(text)
    for p in (d, d / "www", d / "www" / "page.txt"):
        p.chmod(0o755 if p.is_dir() else 0o644)
    port = free_port()
    (d / "nginx.conf").write_text(NGINX_CONF.format(d=d, port=port))
    ng = subprocess.Popen(["nginx", "-c", str(d / "nginx.conf")], stderr=subprocess.DEVNULL)
    try:
        url = "http://127.0.0.1:%d/page.txt" % port
        wait_until(lambda: subprocess.run(["curl", "-s", "-o", "/dev/null", url]).returncode == 0)
        q = quib_factory(CONFIG.replace("@EXTRA@", ""))
        _, headers, body = curl(q.port, url, "-H", "Accept-Encoding: gzip")
        assert headers["content-encoding"] == ["gzip"] and body != text
        # curl and wget without Accept-Encoding get the identity body.
        _, headers, body = curl(q.port, url)
        assert "content-encoding" not in headers and body == text
        requests = 2
        if shutil.which("wget"):
            requests += 1
            wget = subprocess.run(["wget", "-q", "-O", "-", "-e", "use_proxy=yes", "-e",
                                   "http_proxy=http://127.0.0.1:%d" % q.port, url],
                                  capture_output=True, timeout=20)
            assert wget.stdout == text
        # Both variants are kept side by side.
        assert curl(q.port, url)[2] == text
        assert curl(q.port, url, "-H", "Accept-Encoding: gzip")[1]["content-encoding"] == ["gzip"]
        # A line is written once its answer has gone out.
        wait_until(lambda: len(log_lines(q)) >= requests + 2)
        tags = [l[3] for l in log_lines(q)]
        assert tags[-2].startswith("TCP_HIT") and tags[-1].startswith("TCP_HIT"), tags
    finally:
        ng.terminate()
        ng.wait(10)
        shutil.rmtree(d, ignore_errors=True)
