"""One fetch per URL, end to end: a burst of clients asks the real server
at once for a document whose origin holds its answer back.  The first
request fetches; the others wait for its header block and then share its
body as it arrives, so the origin counts one request.  An answer that
cannot be shared (private, no-store, an error, another variant) lets the
waiting clients go to the origin each on its own, and a URL whose answer
was not shared is not waited for again for a while."""

import socket
import threading

import pytest

from conftest import local_group, wait_until
from http_origin import HttpOrigin, QuietHandler

CONFIG = (
    "accesslog @DIR@/access.log\n"
    "hit_for_pass_time 300\n"
    + local_group())

BODY = bytes(range(256)) * 800     # 200 KB
FIRST_PIECE = 16384
WAITS = r"locate_in_mem\(\): waits for the fetch under way"


class HeldOrigin(HttpOrigin):
    """Holds each answer until `answers` is set, then sends the header block
    and the first piece of the body; the rest follows once `rest` is set.
    Each path's answer comes from ANSWERS; the body of a not-shared answer
    names the request it answers, so no two clients can get the same."""

    ANSWERS = {
        "/doc": (200, [("Cache-Control", "max-age=600")]),
        "/private": (200, [("Cache-Control", "private, max-age=600")]),
        "/no-store": (200, [("Cache-Control", "no-store")]),
        "/error": (503, []),
        "/vary": (200, [("Cache-Control", "max-age=600"), ("Vary", "Accept-Language")]),
    }

    def __init__(self):
        self.answers = threading.Event()
        self.rest = threading.Event()
        self.lock = threading.Lock()
        self.counts = {}
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path = self.path.split("?")[0]
                with origin.lock:
                    n = origin.counts[path] = origin.counts.get(path, 0) + 1
                status, fields = origin.ANSWERS[path]
                if path == "/doc":
                    body = BODY
                else:
                    body = ("%s #%d %s\n" % (path, n, self.headers.get("Accept-Language", "-"))
                            ).encode() * 64
                origin.answers.wait(60)
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                for k, v in fields:
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(body[:FIRST_PIECE])
                self.wfile.flush()
                origin.rest.wait(60)
                self.wfile.write(body[FIRST_PIECE:])

        super().__init__(Handler, poll_interval=0.05)
        # A burst of fetches apart must not overflow the accept queue.
        self.server.socket.listen(256)

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)

    def stop(self):
        self.answers.set()
        self.rest.set()
        super().stop()


class Client(threading.Thread):
    """One request through the proxy on its own connection; `got` grows
    as the answer arrives."""

    def __init__(self, proxy, url, extra=""):
        super().__init__(daemon=True)
        self.request = ("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n" % (url, extra)).encode()
        self.port = proxy.port
        self.got = b""
        self.error = None

    def run(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=90) as s:
                s.sendall(self.request)
                while True:
                    data = s.recv(65536)
                    if not data:
                        return
                    self.got += data
        except OSError as e:
            self.error = e

    def status(self):
        return int(self.got.split(b" ", 2)[1]) if self.got.startswith(b"HTTP/") else None

    def body(self):
        return self.got.partition(b"\r\n\r\n")[2]


@pytest.fixture
def origin():
    with HeldOrigin() as o:
        yield o


@pytest.fixture
def proxy(quib_factory):
    return quib_factory(CONFIG, args=("-x", "b"))


def burst(proxy, url, n, extra=""):
    clients = [Client(proxy, url, extra) for _ in range(n)]
    for c in clients:
        c.start()
    return clients


def finish(clients):
    for c in clients:
        c.join(90)
    assert all(not c.is_alive() and c.error is None for c in clients)


def wait_for_waiters(proxy, origin, path, n):
    """The first request reached the origin and n more wait for it."""
    assert wait_until(lambda: origin.count(path) == 1, 30)
    assert proxy.wait_for_log(WAITS, timeout=60, count=n), "not %d waiting requests" % n


def test_a_burst_for_one_document_fetches_it_once(origin, proxy):
    clients = burst(proxy, origin.url("/doc"), 100)
    wait_for_waiters(proxy, origin, "/doc", 99)
    origin.answers.set()
    # Everyone has the first piece before the origin sends the rest: the
    # body is shared while it arrives, not after.
    assert wait_until(lambda: all(len(c.body()) >= FIRST_PIECE for c in clients), 60)
    origin.rest.set()
    finish(clients)
    assert all(c.status() == 200 and c.body() == BODY for c in clients)
    assert origin.count("/doc") == 1
    # The shared copy is kept: a later request is a hit.
    late = burst(proxy, origin.url("/doc"), 1)
    finish(late)
    assert late[0].body() == BODY and origin.count("/doc") == 1


@pytest.mark.parametrize("path, status, n", [
    ("/private", 200, 100),
    ("/no-store", 200, 20),
    ("/error", 503, 20),
])
def test_an_answer_not_shared_sends_each_client_to_the_origin(origin, proxy, path, status, n):
    clients = burst(proxy, origin.url(path), n)
    wait_for_waiters(proxy, origin, path, n - 1)
    origin.answers.set()
    origin.rest.set()
    finish(clients)
    assert [c.status() for c in clients] == [status] * n, [c.got[:300] for c in clients if c.status() != status][:3]
    bodies = [c.body() for c in clients]
    assert len(set(bodies)) == n, "an answer that is not shared reached two clients"
    assert origin.count(path) == n
    # Marked: the next burst goes to the origin at once, nobody waits.
    origin.answers.clear()
    again = burst(proxy, origin.url(path), 5)
    assert wait_until(lambda: origin.count(path) == n + 5, 30)
    origin.answers.set()
    finish(again)
    assert len(set(c.body() for c in clients + again)) == n + 5


def test_waiters_of_another_variant_fetch_their_own(origin, proxy):
    first = burst(proxy, origin.url("/vary"), 1, "Accept-Language: en\r\n")
    assert wait_until(lambda: origin.count("/vary") == 1, 30)
    same = burst(proxy, origin.url("/vary"), 10, "Accept-Language: en\r\n")
    other = burst(proxy, origin.url("/vary"), 10, "Accept-Language: fr\r\n")
    assert proxy.wait_for_log(WAITS, timeout=60, count=20)
    origin.answers.set()
    origin.rest.set()
    finish(first + same + other)
    english = first[0].body()
    assert b" en\n" in english and all(c.body() == english for c in same)
    # Released at once, the French requests fetch apart; one that looks
    # again after another's French answer came may share that one.
    assert all(b" fr\n" in c.body() for c in other)
    assert 2 <= origin.count("/vary") <= 11
