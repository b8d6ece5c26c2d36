"""A request's road through the real server, step by step: at the highest
verbosity the debug log traces each step a request takes, from reading its
head to its end, so the table of steps is seen driving every kind of
request."""

import re
import socket

import pytest

from conftest import exchange, local_group, wait_until
from http_origin import HttpOrigin, QuietHandler

STEP_LINE = re.compile(r"\[(0x[0-9a-f]+)\]request 0x[0-9a-f]+: (\w+)$", re.M)


class Origin(HttpOrigin):
    """/fresh/* is kept for an hour; /stale/* must be asked again each
    time (and answers 304 to a conditional request)."""

    def __init__(self):
        class Handler(QuietHandler):
            def answer(self, body):
                stale = self.path.startswith("/stale/")
                if stale and self.headers.get("If-Modified-Since"):
                    self.send_response(304)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
                self.send_header("Cache-Control", "max-age=0" if stale else "max-age=3600")
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                self.answer(b"body of " + self.path.encode())

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.answer(b"posted")

        super().__init__(Handler)


@pytest.fixture(scope="module")
def origin():
    with Origin() as o:
        yield o


@pytest.fixture
def traced(quib_factory):
    return quib_factory(local_group("allow dstdomain *", "deny dstdomain denied.test"), args=("-xa",))


def roads(q):
    """The steps of each finished request, in the order they ended.  A
    connection that closes before it sends a head (the start-up check's
    among them) is only read: such runs are left out."""
    runs, current = [], {}
    for thread, step in STEP_LINE.findall(q.log()):
        current.setdefault(thread, []).append(step)
        if step == "done":
            road = " ".join(current.pop(thread))
            if road != "read done":
                runs.append(road)
    return runs


def get(q, url, *headers, method="GET", body=b""):
    head = "%s %s HTTP/1.0\r\n%s" % (method, url, "".join(h + "\r\n" for h in headers))
    if body:
        head += "Content-Length: %d\r\n" % len(body)
    return exchange(q.port, head.encode() + b"\r\n" + body)


def connect(q, port):
    with socket.create_connection(("127.0.0.1", q.port), timeout=5) as s:
        s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\n\r\n" % port)
        assert s.recv(4096).startswith(b"HTTP/1.1 200")


CASES = [
    # (what is asked, the steps it takes, in the order asked)
    ("miss then hit", [
        (lambda q, o: get(q, o.url("/fresh/a")), "read check route look_up piece miss deliver done"),
        (lambda q, o: get(q, o.url("/fresh/a")), "read check route look_up hit deliver done"),
    ]),
    ("stale copy revalidated", [
        (lambda q, o: get(q, o.url("/stale/a")), "read check route look_up piece miss deliver done"),
        (lambda q, o: get(q, o.url("/stale/a")), "read check route look_up hit revalidate deliver done"),
    ]),
    ("only-if-cached", [
        (lambda q, o: get(q, o.url("/fresh/none"), "Cache-Control: only-if-cached"),
         "read check route hit_only deliver done"),
        (lambda q, o: get(q, o.url("/fresh/b")), "read check route look_up piece miss deliver done"),
        (lambda q, o: get(q, o.url("/fresh/b"), "Cache-Control: only-if-cached"),
         "read check route hit_only hit deliver done"),
    ]),
    ("pass, purge, refusals", [
        (lambda q, o: get(q, o.url("/fresh/p"), method="POST", body=b"x=1"),
         "read check route pass deliver done"),
        (lambda q, o: get(q, o.url("/fresh/p"), method="PURGE"), "read check route purge deliver done"),
        (lambda q, o: get(q, "http://denied.test/"), "read check denied done"),
    ]),
    ("tunnel", [
        (lambda q, o: connect(q, o.port), "read check route intercept tunnel deliver done"),
    ]),
]


@pytest.mark.parametrize("name,requests", CASES, ids=[c[0] for c in CASES])
def test_each_request_takes_its_road(traced, origin, name, requests):
    for n, (ask, _) in enumerate(requests, 1):
        ask(traced, origin)
        assert wait_until(lambda: len(roads(traced)) >= n), traced.log()[-3000:]
    assert roads(traced) == [road for _, road in requests]


def test_no_trace_below_the_highest_verbosity(quib_factory, origin):
    q = quib_factory(local_group(), args=("-xdh",))
    get(q, origin.url("/fresh/quiet"))
    assert wait_until(lambda: "from the net" in q.log())
    assert not STEP_LINE.search(q.log())
