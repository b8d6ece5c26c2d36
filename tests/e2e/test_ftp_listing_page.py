"""FTP directory pages as browsers and checkers take them: an HTML5 page
in UTF-8 that `tidy -e` finds no fault in, names as the server sent them
(percent-encoded in links), symbolic links with their targets, and DOS and
EPLF rows shown like Unix ones.  Real vsftpd and pure-ftpd, and a scripted
server for the DOS and EPLF forms."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from test_ftp import CONFIG, curl, start_pure_ftpd, start_vsftpd

TIDY = shutil.which("tidy")
UTF8_NAME = "naïve ☃ файл.txt"


def tidy_report(page):
    """tidy's exit status and messages for the page (0: no warning, no error)."""
    if not TIDY:
        pytest.skip("tidy not installed (scripts/deps.sh --test)")
    proc = subprocess.run([TIDY, "-e", "-q", "-utf8"], input=page, capture_output=True, timeout=30)
    return proc.returncode, proc.stderr.decode("utf-8", "replace")


def assert_clean_page(headers, page):
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert page.startswith(b"<!DOCTYPE html>")
    status, messages = tidy_report(page)
    assert status == 0, messages
    # Every icon is a data URL or the proxy's own: nothing else is fetched.
    for src in re.findall(rb'<img src="([^"]*)"', page):
        assert src.startswith(b"data:image/svg+xml;base64,"), src


def entry_lines(page):
    """The rows of the listing (inside <pre>), one per entry."""
    body = page.decode("utf-8").split("<pre>\n", 1)[1].split("</pre>", 1)[0]
    return [l for l in body.split("\n") if l]


@pytest.fixture(params=["vsftpd", "pure-ftpd"])
def real_ftpd(request):
    base = Path(tempfile.mkdtemp(prefix="quib-ftp-page-"))
    os.chmod(base, 0o755)
    try:
        start = start_vsftpd if request.param == "vsftpd" else start_pure_ftpd
        s = start(base)
        pub = s.root / "pub"
        (pub / UTF8_NAME).write_bytes(b"utf-8\n")
        (pub / "hello.txt").write_bytes(b"hello\n")
        os.symlink("hello.txt", pub / "link")
        yield s
        s.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def proxy(quib_factory):
    return quib_factory(CONFIG)


def test_listing_page_of_a_real_server(real_ftpd, proxy):
    status, headers, page = curl(proxy, real_ftpd.url("/pub/"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert_clean_page(headers, page)
    text = page.decode("utf-8")
    port = real_ftpd.port
    # The name as the server sent it, its bytes percent-encoded in the link.
    encoded = "".join(c if c.isascii() and (c.isalnum() or c in "._-~") else
                      "".join("%%%02X" % b for b in c.encode()) for c in UTF8_NAME)
    assert '<a href="ftp://127.0.0.1:%d/pub/%s">%s</a>' % (port, encoded, UTF8_NAME) in text
    # The link: linked by its own name, its target shown after it.
    row = [l for l in entry_lines(page) if 'alt="[Link] "' in l]
    assert len(row) == 1, text
    assert row[0].endswith('<a href="ftp://127.0.0.1:%d/pub/link">link</a> -&gt; hello.txt' % port)
    # The file it points to has its own row.
    assert '<a href="ftp://127.0.0.1:%d/pub/hello.txt">hello.txt</a>' % port in text


DOS_LISTING = (
    b"12-24-26  01:05PM       <DIR>          Program Files\r\n"
    b"01-02-27  11:00AM                 1234 report.txt\r\n"
    b"01-02-27  11:00AM                   42 caf\xc3\xa9 & <co>.txt\r\n")
EPLF_LISTING = (
    b"+i8388621.29609,m824255902,/,\tdev\r\n"
    b"+i8388621.44468,m839956783,r,s10376,\tRFCEPLF\r\n")


class ListingFtp:
    """A small FTP server whose LIST answer is fixed text (a DOS/IIS or an
    EPLF listing); NLST names the same entries."""

    def __init__(self, listing, names):
        self.listing, self.names = listing, names
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def url(self, path):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                try:
                    self.session(conn)
                except OSError:
                    pass

    def session(self, conn):
        conn.settimeout(10)
        f = conn.makefile("rb")
        conn.sendall(b"220 listing server\r\n")
        data = None
        while True:
            line = f.readline()
            if not line:
                return
            verb, _, arg = line.decode("latin-1").strip().partition(" ")
            verb = verb.upper()
            if verb == "USER":
                conn.sendall(b"331 password please\r\n")
            elif verb == "PASS":
                conn.sendall(b"230 ok\r\n")
            elif verb in ("TYPE", "MODE", "STRU"):
                conn.sendall(b"200 ok\r\n")
            elif verb == "PWD":
                conn.sendall(b'257 "/" is the directory\r\n')
            elif verb == "CWD":
                conn.sendall(b"250 ok\r\n")
            elif verb in ("EPSV", "PASV"):
                if data:
                    data.close()
                data = socket.socket()
                data.bind(("127.0.0.1", 0))
                data.listen(1)
                data.settimeout(10)
                p = data.getsockname()[1]
                conn.sendall(b"229 Entering Extended Passive Mode (|||%d|)\r\n" % p if verb == "EPSV" else
                             b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (p >> 8, p & 255))
            elif verb in ("LIST", "NLST") and data:
                conn.sendall(b"150 here it comes\r\n")
                c, _ = data.accept()
                with c:
                    c.sendall(self.listing if verb == "LIST" else b"".join(n + b"\r\n" for n in self.names))
                data.close()
                data = None
                conn.sendall(b"226 done\r\n")
            elif verb == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"550 no such file\r\n")

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=5)
        self.sock.close()


@pytest.mark.parametrize("listing, names, rows", [
    (DOS_LISTING, [b"Program Files", b"report.txt", b"caf\xc3\xa9 & <co>.txt"], [
        ('[Dir ] ', "12-24-26  01:05PM       &lt;DIR&gt;",
         "Program%20Files/", "Program Files"),
        ('[File] ', "01-02-27  11:00AM                 1234", "report.txt", "report.txt"),
        ('[File] ', "01-02-27  11:00AM                   42",
         "caf%C3%A9%20%26%20%3Cco%3E.txt", "café &amp; &lt;co&gt;.txt"),
    ]),
    (EPLF_LISTING, [b"dev", b"RFCEPLF"], [
        ('[Dir ] ', "       &lt;DIR&gt; Feb 13 1996 23:58", "dev/", "dev"),
        ('[File] ', "       10376 Aug 13 1996 17:19", "RFCEPLF", "RFCEPLF"),
    ]),
], ids=["dos", "eplf"])
def test_dos_and_eplf_rows_like_unix_ones(proxy, listing, names, rows):
    server = ListingFtp(listing, names)
    try:
        status, headers, page = curl(proxy, server.url("/"))
    finally:
        server.stop()
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert_clean_page(headers, page)
    got = entry_lines(page)
    assert len(got) == len(rows), got
    for line, (alt, columns, href, text) in zip(got, rows):
        assert 'alt="%s"' % alt in line
        assert line.endswith('>%s <a href="ftp://127.0.0.1:%d/%s">%s</a> ' % (
            columns, server.port, href, text)), line
