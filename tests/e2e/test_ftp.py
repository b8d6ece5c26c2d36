"""The FTP gateway against real FTP servers: vsftpd (listings, uploads,
active mode) and pyftpdlib (files, SIZE, REST)."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import free_port, wait_until

CONFIG = (
    "accesslog @DIR@/access.log\n"
    "group local {\n"
    "    networks 127.0.0.0/8;\n"
    "    http {\n"
    "        allow dstdomain * ;\n"
    "    }\n"
    "}\n")

PAYLOAD = bytes(range(256)) * 8 + b"tail"  # 2052 bytes


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Server:
    def __init__(self, proc, port, root):
        self.proc, self.port, self.root = proc, port, root

    def url(self, path):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def start_vsftpd(base, extra=""):
    if not os.path.exists("/usr/sbin/vsftpd"):
        pytest.skip("vsftpd not installed")
    root = base / "ftproot"
    root.mkdir()
    os.chmod(root, 0o755)
    (root / "file.bin").write_bytes(PAYLOAD)
    (root / "pub").mkdir()
    (root / "pub" / "a <b>.txt").write_bytes(b"x")
    (root / "pub" / "sub").mkdir()
    upload = root / "upload"
    upload.mkdir()
    shutil.chown(upload, "ftp", "ftp")
    os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
    port = free_port()
    conf = base / "vsftpd.conf"
    conf.write_text(
        "listen=YES\nlisten_address=127.0.0.1\nlisten_port=%d\nbackground=NO\n"
        "anonymous_enable=YES\nlocal_enable=NO\nanon_root=%s\nwrite_enable=YES\n"
        "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nseccomp_sandbox=NO\n"
        "connect_from_port_20=NO\nsecure_chroot_dir=/var/run/vsftpd/empty\n"
        "log_ftp_protocol=YES\nvsftpd_log_file=%s\nxferlog_enable=YES\n%s"
        % (port, root, base / "vsftpd.log", extra))
    proc = subprocess.Popen(["/usr/sbin/vsftpd", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    assert wait_until(lambda: listening(port) or proc.poll() is not None, 10)
    assert proc.poll() is None, "vsftpd exited"
    return Server(proc, port, root)


@pytest.fixture
def vsftpd(tmp_path):
    s = start_vsftpd(tmp_path)
    yield s
    s.stop()


@pytest.fixture
def vsftpd_port_only(tmp_path):
    banner = tmp_path / "banner.txt"
    banner.write_text("Welcome\nto the\ntest server\n")
    s = start_vsftpd(tmp_path, "pasv_enable=NO\nbanner_file=%s\n" % banner)
    yield s
    s.stop()


@pytest.fixture
def pyftpd(tmp_path):
    root = tmp_path / "pyroot"
    root.mkdir()
    (root / "data.bin").write_bytes(PAYLOAD)
    port = free_port()
    proc = subprocess.Popen(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p",
                             str(port), "-d", str(root)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    if not wait_until(lambda: listening(port) or proc.poll() is not None, 10) or proc.poll():
        pytest.skip("pyftpdlib not available")
    s = Server(proc, port, root)
    yield s
    s.stop()


@pytest.fixture
def proxy(quib_factory):
    return quib_factory(CONFIG)


def curl(proxy, url, *args, timeout=15):
    """(status line, headers dict, body) of a request through the proxy."""
    cmd = ["curl", "-s", "--max-time", str(timeout), "-x", "http://127.0.0.1:%d" % proxy.port,
           "-D", "-", *args, url]
    out = subprocess.run(cmd, capture_output=True, timeout=timeout + 5).stdout
    # An upload's interim "100 Continue" comes before the answer.
    while out.startswith(b"HTTP/1.1 100 "):
        out = out.partition(b"\r\n\r\n")[2]
    # The core's refusal page ends its lines with a bare LF.
    crlf, lf = out.find(b"\r\n\r\n"), out.find(b"\n\n")
    sep = b"\n\n" if lf >= 0 and (crlf < 0 or lf < crlf) else b"\r\n\r\n"
    head, _, body = out.partition(sep)
    lines = head.decode("latin-1").replace("\r\n", "\n").split("\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, body


def access_tags(q):
    path = q.dir / "access.log"
    if not path.exists():
        return []
    return [line.split()[3] for line in path.read_text().splitlines() if line.strip()]


def test_file_download_then_cached(pyftpd, proxy):
    status, headers, body = curl(proxy, pyftpd.url("/data.bin"))
    assert status == "HTTP/1.0 200 Ftp Gateway"
    assert body == PAYLOAD
    assert headers["content-length"] == str(len(PAYLOAD))
    assert headers["via"] == "quib"
    assert "expires" in headers
    # The second request comes from memory, even with the server gone.
    assert wait_until(lambda: len(access_tags(proxy)) >= 1, 5)
    pyftpd.stop()
    status, _, body = curl(proxy, pyftpd.url("/data.bin"))
    assert status.split()[1] == "200"
    assert body == PAYLOAD
    assert wait_until(lambda: len(access_tags(proxy)) >= 2, 5)
    tags = access_tags(proxy)
    assert tags[0].startswith("TCP_MISS/200") and "HIT" in tags[1]


def test_open_range_is_partial_and_not_cached(pyftpd, proxy):
    status, headers, body = curl(proxy, pyftpd.url("/data.bin"), "-r", "100-")
    assert status == "HTTP/1.0 206 Partial Content"
    assert headers["content-range"] == "bytes 100-%d/%d" % (len(PAYLOAD) - 1, len(PAYLOAD))
    assert headers["content-length"] == str(len(PAYLOAD) - 100)
    assert body == PAYLOAD[100:]
    assert wait_until(lambda: len(access_tags(proxy)) >= 1, 5)
    assert access_tags(proxy)[0].startswith("TCP_MISS/555")
    # Not kept: the whole file is fetched afresh.
    status, _, body = curl(proxy, pyftpd.url("/data.bin"))
    assert status == "HTTP/1.0 200 Ftp Gateway" and body == PAYLOAD


def test_missing_file_gets_error_page(pyftpd, proxy):
    status, headers, body = curl(proxy, pyftpd.url("/no-such-file"))
    assert status == "HTTP/1.0 400 Got error during ftp load"
    assert b"Document can't be retrieved." in body
    assert b"550" in body  # the server's own answer is shown


def test_directory_listing(vsftpd, proxy):
    status, headers, body = curl(proxy, vsftpd.url("/pub/"))
    assert status == "HTTP/1.0 200 Ftp Gateway"
    assert headers["content-type"] == "text/html"
    page = body.decode()
    assert page.startswith("<html><head><title>ftp LIST</title>")
    assert "Directory listing for &lt;/pub/&gt; follows:" in page
    assert page.endswith("</body>")
    port = vsftpd.port
    # The subdirectory: directory icon and a link ending in a slash.
    assert 'alt="[Dir ] "' in page
    assert '<a href="ftp://127.0.0.1:%d/pub/sub/">sub</a>' % port in page
    # A name with a blank and markup characters: encoded link, escaped text.
    assert '<a href="ftp://127.0.0.1:%d/pub/a%%20%%3Cb%%3E.txt">a &lt;b&gt;.txt</a>' % port in page
    assert "<b>" not in page
    # The parent of /pub is the root.
    assert '<a href="ftp://127.0.0.1:%d/">Go to parent directory</a>' % port in page


def test_directory_without_slash_falls_back_to_listing(vsftpd, proxy):
    status, _, body = curl(proxy, vsftpd.url("/pub"))
    assert status == "HTTP/1.0 200 Ftp Gateway"
    assert b"Directory listing for &lt;/pub&gt; follows:" in body
    assert b'/pub/sub/">sub</a>' in body


def test_login_without_password_asks_for_credentials(vsftpd, proxy):
    status, headers, body = curl(proxy, "ftp://bob@127.0.0.1:%d/" % vsftpd.port)
    assert status.startswith("HTTP/1.0 401")
    assert headers["www-authenticate"] == 'Basic realm="ftp bob"'
    assert b"Ftp access failed" in body
    # Credentials of another user: asked again.
    status, headers, _ = curl(proxy, "ftp://bob@127.0.0.1:%d/" % vsftpd.port, "-H",
                              "Authorization: Basic YWxpY2U6c2VjcmV0")  # alice:secret
    assert status.startswith("HTTP/1.0 401")
    # Right user, but the server refuses the login: 401 because the header was sent.
    status, headers, _ = curl(proxy, "ftp://bob@127.0.0.1:%d/" % vsftpd.port, "-H",
                              "Authorization: Basic Ym9iOnNlY3JldA==")  # bob:secret
    assert status.startswith("HTTP/1.0 401")
    assert "secret" not in proxy.log()


def test_put_creates_directories(vsftpd, proxy, tmp_path):
    src = tmp_path / "up.txt"
    src.write_bytes(b"uploaded bytes\n" * 100)
    status, _, body = curl(proxy, vsftpd.url("/upload/x/y/up.txt"), "-T", str(src))
    assert status == "HTTP/1.0 202 Accepted"
    assert body == b"Accepted.\r\n"
    assert wait_until(lambda: (vsftpd.root / "upload/x/y/up.txt").exists()
                      and (vsftpd.root / "upload/x/y/up.txt").stat().st_size == 1500, 5)
    log = (tmp_path / "vsftpd.log").read_text()
    assert (log.index("\"STOR upload/x/y/up.txt\"") < log.index("\"MKD upload\"")
            < log.index("\"MKD upload/x\"") < log.index("\"MKD upload/x/y\"")
            < log.rindex("\"STOR upload/x/y/up.txt\""))


def test_active_mode_when_passive_refused(vsftpd_port_only, proxy, tmp_path):
    status, _, body = curl(proxy, vsftpd_port_only.url("/file.bin"))
    assert status == "HTTP/1.0 200 Ftp Gateway"
    assert body == PAYLOAD
    status, _, body = curl(proxy, vsftpd_port_only.url("/pub/"))
    assert status == "HTTP/1.0 200 Ftp Gateway"
    assert b'sub/">sub</a>' in body
    log = (tmp_path / "vsftpd.log").read_text()
    assert "PORT 127,0,0,1," in log


def test_line_end_in_url_is_refused(vsftpd, proxy, tmp_path):
    status, _, _ = curl(proxy, vsftpd.url("/file.bin%0d%0aDELE%20file.bin"))
    assert status == "HTTP/1.0 400 Bad Request"
    assert (vsftpd.root / "file.bin").exists()
    log = tmp_path / "vsftpd.log"
    assert "DELE" not in (log.read_text() if log.exists() else "")


def test_unresolvable_host(proxy):
    status, _, body = curl(proxy, "ftp://no-such-host.invalid/file")
    assert status == "HTTP/1.0 400 Bad Request"
    assert b"Can't translate name to address" in body


class ScriptedFtp:
    """A tiny FTP server for what real servers will not do: a PASV answer
    naming another host, hostile reply text, an endless reply line."""

    def __init__(self, mode="bounce"):
        self.mode = mode
        self.commands = []
        self.third_party_connected = threading.Event()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        # The "third host" a hostile PASV answer points at.
        self.third = socket.socket()
        self.third.bind(("127.0.0.2", 0))
        self.third.listen(1)
        self.third.settimeout(0.2)
        self.stopped = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def url(self, path):
        return "ftp://127.0.0.1:%d%s" % (self.port, path)

    def serve(self):
        self.sock.settimeout(0.2)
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
        if self.mode == "flood":
            conn.sendall(b"220-" + b"x" * 100000)
            time.sleep(1)
            return
        conn.sendall(b"220-hello\r\n220-multi-line\r\n220 greeting\r\n")
        data_target = None
        while True:
            line = f.readline()
            if not line:
                return
            cmd = line.decode("latin-1").strip()
            self.commands.append(cmd)
            verb, _, arg = cmd.partition(" ")
            if verb == "USER":
                conn.sendall(b"331 password please\r\n")
            elif verb == "PASS":
                conn.sendall(b"230 ok\r\n")
            elif verb == "TYPE":
                conn.sendall(b"200 binary\r\n")
            elif verb == "PASV":
                p = self.third.getsockname()[1]
                conn.sendall(b"227 Entering Passive Mode (127,0,0,2,%d,%d)\r\n" % (p >> 8, p & 255))
                try:
                    c, _ = self.third.accept()
                    c.close()
                    self.third_party_connected.set()
                except OSError:
                    pass
            elif verb == "PORT":
                n = [int(x) for x in arg.split(",")]
                data_target = ("%d.%d.%d.%d" % tuple(n[:4]), n[4] * 256 + n[5])
                conn.sendall(b"200 PORT ok\r\n")
            elif verb == "SIZE":
                conn.sendall(b"213 4\r\n" if arg == "/file" else b"550 <script>no</script>\r\n")
            elif verb == "RETR" and arg == "/file":
                conn.sendall(b"150 opening\r\n")
                with socket.create_connection(data_target, timeout=5) as d:
                    d.sendall(b"data")
                conn.sendall(b"226 done\r\n")
            elif verb in ("RETR", "CWD"):
                conn.sendall(b"550 <script>alert(1)</script>\r\n")
            elif verb == "QUIT":
                return
            else:
                conn.sendall(b"502 no\r\n")

    def stop(self):
        self.stopped = True
        self.thread.join(timeout=5)
        self.sock.close()
        self.third.close()


@pytest.fixture
def scripted():
    servers = []

    def make(mode="bounce"):
        s = ScriptedFtp(mode)
        servers.append(s)
        return s
    yield make
    for s in servers:
        s.stop()


def test_pasv_to_another_host_is_refused(scripted, proxy):
    ftp = scripted()
    status, _, body = curl(proxy, ftp.url("/file"))
    assert status == "HTTP/1.0 200 Ftp Gateway"
    assert body == b"data"
    assert not ftp.third_party_connected.is_set()
    assert any(c.startswith("PORT 127,0,0,1,") for c in ftp.commands)
    # The multi-line greeting was consumed whole before USER.
    assert ftp.commands[0] == "USER anonymous"


def test_error_page_escapes_server_text(scripted, proxy):
    ftp = scripted()
    status, _, body = curl(proxy, ftp.url("/evil"))
    assert status == "HTTP/1.0 400 Got error during ftp load"
    assert b"&lt;script&gt;" in body and b"<script>" not in body


def test_endless_reply_line_is_cut_off(scripted, proxy):
    ftp = scripted("flood")
    start = time.monotonic()
    status, _, _ = curl(proxy, ftp.url("/file"))
    assert status == "HTTP/1.0 400 Got error during ftp load"
    assert time.monotonic() - start < 5
    assert proxy.alive()
