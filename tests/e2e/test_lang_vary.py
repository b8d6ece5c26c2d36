"""The lang and vary plug-ins through the real server: generated answers
(refusal pages of the err plug-in) labelled and recoded for the client's
charset, and variants of one URL that differ by Accept-Language served from
the cache to the clients they belong to."""

import threading

import pytest

from conftest import curl_headers as curl, local_group

from http_origin import HttpOrigin, QuietHandler

GROUP = (
    local_group("allow dstdomain *", "deny dstdomain denied.test"))

LANG = (
    "module lang {\n"
    "    CharsetAgent koi8-r RuAgent ru-RU\n"
    "    CharsetAgent iso-8859-1 en-US\n"
    "    CharsetRecodeTable koi8-r @DIR@/koi.tab\n"
    "    default_charset windows-1251\n"
    "}\n")


def vary_section(header):
    return "module vary {\n    %s by_charset\n    * ignore\n}\n" % header


def start_with_modules(quib_factory, libraries, config, files=()):
    """A server whose ./modules directory holds only the given plug-ins."""
    q = quib_factory(config, start=False).add_modules(*libraries)
    for name, data in files:
        (q.dir / name).write_bytes(data)
    return q.start()


def test_refusal_pages_are_labelled_and_recoded(quib_factory, tmp_path):
    page = tmp_path / "page.html"
    page.write_bytes(b"\xC1\xE1\xF0 %m")
    q = start_with_modules(
        quib_factory, ("qberr.so", "qblang.so"),
        GROUP + LANG + "module err {\n    template %s\n}\n" % page,
        files=(("koi.tab", b"# koi8-r to a test order\nC1 E1\nE1 C1\n41 61\n"),))
    assert "Lang started" in q.stdout()

    cases = [
        # agent substring: labelled with its charset, upper-half bytes recoded
        (["-A", "Mozilla/4.0 RuAgent"], "text/html; charset=koi8-r", b"\xE1\xC1\xF0 "),
        # a charset without a table: labelled, bytes kept
        (["-A", "Lynx en-US"], "text/html; charset=iso-8859-1", b"\xC1\xE1\xF0 "),
        # only the default charset: labelled, not recoded
        (["-A", "Lynx"], "text/html; charset=windows-1251", b"\xC1\xE1\xF0 "),
        # agent substrings are case-sensitive
        (["-A", "ruagent"], "text/html; charset=windows-1251", b"\xC1\xE1\xF0 "),
        # no User-Agent at all: left alone
        (["-A", ""], "text/html", b"\xC1\xE1\xF0 "),
    ]
    for extra, content_type, start in cases:
        status, headers, body = curl(q.port, "http://denied.test/x", *extra)
        assert status == "HTTP/1.1 403 Forbidden", extra
        assert headers["content-type"] == content_type, extra
        assert body.startswith(start + b"Access denied to this domain"), (extra, body)


class Origin(HttpOrigin):
    """A cacheable page whose body follows the request's Accept-Language;
    counts the requests it gets."""

    def __init__(self, header):
        self.header = header
        self.count = 0
        self.lock = threading.Lock()
        origin = self

        class Handler(QuietHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                with origin.lock:
                    origin.count += 1
                value = self.headers.get(origin.header) or "anyone"
                body = ("page for %s" % value).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Cache-Control", "max-age=3600")
                self.send_header("Vary", origin.header)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler, poll_interval=0.05)
        self.page_url = self.url("/page")


@pytest.fixture(params=["Accept-Language", "User-Agent"])
def origin(request):
    with Origin(request.param) as o:
        yield o


def test_vary_variants_go_to_their_own_clients(quib_factory, origin):
    q = start_with_modules(quib_factory, ("qblang.so", "qbvary.so"),
                           GROUP + LANG + vary_section(origin.header), files=(("koi.tab", b""),))
    assert "Vary: started" in q.stdout()

    def get(language):
        # "Name:" with nothing after the colon makes curl send no such header
        extra = ["-H", "%s: %s" % (origin.header, language) if language else origin.header + ":"]
        status, _, body = curl(q.port, origin.page_url, *extra)
        assert status.endswith(" 200 OK"), status
        return body.decode()

    assert get("en-US") == "page for en-US"
    assert origin.count == 1
    assert get("ru-RU") == "page for ru-RU"      # another charset: its own fetch
    assert origin.count == 2
    # both variants are now cached and each serves its own clients
    assert get("en-US,en;q=0.5") == "page for en-US"
    assert get("ru-RU, ru") == "page for ru-RU"
    assert get("en-US") == "page for en-US"
    assert origin.count == 2
    # a client without the header fits no variant that recorded one
    assert get(None) == "page for anyone"
    assert origin.count == 3
