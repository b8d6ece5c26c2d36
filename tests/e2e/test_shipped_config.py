"""The shipped configuration (etc/quib.cfg, and the installed copy the
build derives from it) is safe as it comes: tunnels only to port 443, PURGE
only from this machine itself.  The server runs the file itself, with only
its ports and file places moved into the test's directory."""

import re
import socket

import pytest

from conftest import BUILD, ROOT
from raw_origin import RawOrigin

SHIPPED = {
    "bundled": ROOT / "etc" / "quib.cfg",
    "installed": BUILD / "installed" / "quib.cfg",
}


def runnable(text):
    """The file with its ports free and its files in the server's directory."""
    text = re.sub(r"(?m)^http_port .*$", "http_port @PORT@", text)
    text = re.sub(r"(?m)^icp_port .*$", "icp_port @ICP_PORT@", text)
    text = re.sub(r"(?m)^userid .*$", "", text)
    # The installed copy's system directories become the server's own.
    return re.sub(r"/(var/log|var/cache|run)/quib/", "", text)


@pytest.fixture(params=sorted(SHIPPED))
def shipped(request, quib_factory):
    path = SHIPPED[request.param]
    if not path.exists():
        pytest.skip("%s not built" % path)
    text = path.read_text()
    assert "acl_deny CONNECT !SSL_PORTS" in text and "acl_deny PURGE !PURGERS" in text
    return quib_factory(runnable(text))


def answer(port, request, source="127.0.0.1"):
    with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
        s.sendall(request)
        data = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                data += got
        except socket.timeout:
            pass
    return data


def ask(port, request, source="127.0.0.1"):
    words = answer(port, request, source).split(b"\n", 1)[0].split()
    return words[1] if len(words) > 1 else b""


def test_tunnels_go_to_port_443_only(shipped):
    with RawOrigin(lambda head: b"") as other:
        # A tunnel to a mail port (or any port but 443) is refused by the
        # rule before anything is connected.
        for port in (25, other.port):
            got = answer(shipped.port, b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: x\r\n\r\n" % port)
            assert not got.startswith(b"HTTP/1.0 200") and b"CONNECT !SSL_PORTS" in got, (port, got[:300])
        assert other.count() == 0
    # Port 443 passes the rule: the tunnel is attempted (nothing listens
    # there, so the connection is what fails).
    got = answer(shipped.port, b"CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: x\r\n\r\n")
    assert got and b"SSL_PORTS" not in got and b"cachemaster" not in got, got[:300]


def test_purge_only_from_this_machine(shipped):
    page = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: max-age=600\r\n\r\nok"
    with RawOrigin(lambda head: page) as origin:
        url = b"http://127.0.0.1:%d/doc" % origin.port
        assert ask(shipped.port, b"GET %s HTTP/1.0\r\n\r\n" % url) == b"200"
        for method in (b"PURGE", b"PURGE_SITE", b"PURGE_SITE_R"):
            assert ask(shipped.port, b"%s %s HTTP/1.0\r\n\r\n" % (method, url), source="127.0.0.2") in (
                b"400", b"403"), method
        # Still cached: the refused PURGE removed nothing.
        assert ask(shipped.port, b"GET %s HTTP/1.0\r\n\r\n" % url) == b"200"
        assert origin.count() == 1
        assert ask(shipped.port, b"PURGE %s HTTP/1.0\r\n\r\n" % url) == b"200"
        assert ask(shipped.port, b"GET %s HTTP/1.0\r\n\r\n" % url) == b"200"
        assert origin.count() == 2
