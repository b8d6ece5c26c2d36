"""The access log tells what happened: the URL as the client sent it, the
status the client got (a part of a cached document, an error page) and the
bytes of the body it got, and the ICP queries the server answered."""

import subprocess

import pytest

from conftest import free_port, local_group, wait_until
from http_origin import HttpOrigin, QuietHandler
from test_icp import icp_query as ask_icp

BODY = bytes(range(256)) * 20  # 5120 bytes

CONFIG = "accesslog @DIR@/access.log\n@EXTRA@" + local_group()


class Origin(HttpOrigin):
    """Every path is the same cacheable body."""

    def __init__(self):
        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                if self.path.endswith("/chunked"):
                    return self.send_chunked()
                self.send_response(200)
                self.send_header("Content-Length", str(len(BODY)))
                self.send_header("Cache-Control", "max-age=600")
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                self.wfile.write(BODY)

            def send_chunked(self):
                self.send_response(200)
                self.send_header("Transfer-Encoding", "chunked")
                self.send_header("Cache-Control", "max-age=600")
                self.end_headers()
                for at in range(0, len(BODY), 1000):
                    piece = BODY[at:at + 1000]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")

        super().__init__(Handler, poll_interval=0.05)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def start(quib_factory, extra=""):
    return quib_factory(CONFIG.replace("@EXTRA@", extra))


def curl(q, url, *extra):
    """(status, body) through the proxy; the URL goes out as written."""
    out = subprocess.run(["curl", "-s", "-g", "--path-as-is", "-m", "10", "-o", "-",
                          "-w", "%{http_code}", "-x", "127.0.0.1:%d" % q.port, *extra, url],
                         capture_output=True, timeout=20).stdout
    return int(out[-3:]), out[:-3]


def access_lines(q):
    try:
        return (q.dir / "access.log").read_text().splitlines()
    except FileNotFoundError:
        return []


def line_for(q, needle):
    """The fields of the last access line that contains needle (waited for)."""
    found = wait_until(lambda: [l for l in access_lines(q) if needle in l], timeout=10)
    assert found, "no access line with %r in %r" % (needle, access_lines(q))
    return found[-1].split()


@pytest.mark.parametrize("path", [
    "/sp%20ace.txt",            # a %-escape the client sent is logged once
    "/q?a=b&c=%41",             # query characters as they came
    "/100%25/%E2%82%AC.bin",
])
def test_url_is_logged_as_received(quib_factory, origin, path):
    q = start(quib_factory)
    assert curl(q, origin.url(path)) == (200, BODY)
    fields = line_for(q, " GET ")
    assert fields[6] == origin.url(path)
    assert fields[3:5] == ["TCP_MISS/200", str(len(BODY))]


def test_partial_answer_from_the_cache_is_a_206(quib_factory, origin):
    q = start(quib_factory)
    url = origin.url("/ranged")
    assert curl(q, url) == (200, BODY)
    assert line_for(q, "TCP_MISS/200")
    # The copy is ready once its line is written: the range comes from it.
    assert curl(q, url, "-r", "100-199") == (206, BODY[100:200])
    assert line_for(q, "TCP_HIT/")[3:5] == ["TCP_HIT/206", "100"]


def test_chunked_document_sent_decoded_logs_its_body_bytes(quib_factory, origin):
    # An HTTP/1.0 client gets the chunks decoded as they arrive, and the
    # hits of the complete copy go out decoded with their length: the line
    # tells the body bytes the client got, not the framing read.
    q = start(quib_factory)
    url = origin.url("/chunked")
    assert curl(q, url, "-0") == (200, BODY)
    assert line_for(q, "TCP_MISS/200")[4] == str(len(BODY))
    assert curl(q, url) == (200, BODY)
    assert line_for(q, "TCP_HIT/200")[4] == str(len(BODY))


def test_error_page_status_and_bytes(quib_factory):
    q = start(quib_factory)
    closed = free_port()  # nothing listens there
    status, page = curl(q, "http://127.0.0.1:%d/gone" % closed)
    assert status == 502 and page
    fields = line_for(q, "/gone")
    assert fields[3:5] == ["TCP_ERROR/502", str(len(page))]


def icp_query(q, url, reqnum):
    """One ICP query; the answer's opcode and datagram size (or None)."""
    answer = ask_icp(q.icp_port, url, reqnum)
    return (answer[0], 20 + len(answer[3])) if answer else None


def test_icp_queries_are_logged(quib_factory, origin):
    q = start(quib_factory)
    cached = origin.url("/for%20peers")
    assert curl(q, cached)[0] == 200
    assert wait_until(lambda: (icp_query(q, cached, 5) or (0,))[0] == 2, timeout=5), "no ICP HIT"
    fields = line_for(q, "ICP_HIT/")
    _, size = icp_query(q, cached, 6)
    assert fields[2] == "127.0.0.1"
    assert fields[3:7] == ["ICP_HIT/000", str(size), "ICP_QUERY", cached]
    missing = origin.url("/never")
    assert icp_query(q, missing, 7)[0] == 3
    assert line_for(q, "ICP_MISS/")[5:7] == ["ICP_QUERY", missing]


@pytest.mark.parametrize("setting", ["off", "no"])
def test_icp_query_lines_can_be_turned_off(quib_factory, origin, setting):
    q = start(quib_factory, "log_icp_queries %s\n" % setting)
    assert icp_query(q, origin.url("/quiet"), 9)[0] == 3
    # A later request's line shows the log was written past the query.
    assert curl(q, origin.url("/after"))[0] == 200
    line_for(q, "/after")
    assert not [l for l in access_lines(q) if "ICP_QUERY" in l]
