"""The FTP gateway against the FTP servers people run: vsftpd, pyftpdlib,
pure-ftpd and proftpd (each started here on loopback, stopped by pid), a
Squid parent, and a scripted server for what real servers will not do."""
import hashlib
import http.server
import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import threading
import tempfile
import time
import warnings
from pathlib import Path

import pytest

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # proftpd's user file wants a crypt(3) hash

from conftest import free_port, local_group, wait_until

CONFIG = (
    "accesslog @DIR@/access.log\n"
    + local_group())

PAYLOAD = bytes(range(256)) * 8 + b"tail"  # 2052 bytes
ALICE = b"alice's own file\n"
# pure-ftpd and proftpd conflict with vsftpd as Debian packages: scripts/deps.sh
# unpacks them here.
PEERS = os.environ.get("QUIB_PEERS", "/opt/quib-peers")


def peer_binary(name):
    for d in ("/usr/sbin", PEERS + "/usr/sbin", PEERS + "/usr/bin"):
        if os.path.exists(os.path.join(d, name)):
            return os.path.join(d, name)
    pytest.skip("%s not installed (scripts/deps.sh --test)" % name)


def listening(port, address="127.0.0.1"):
    try:
        with socket.create_connection((address, port), timeout=0.5):
            return True
    except OSError:
        return False


class Server:
    def __init__(self, proc, port, root, name, home_login=True):
        self.proc, self.port, self.root, self.name = proc, port, root, name
        self.home_login = home_login  # a user whose home is not the root

    def url(self, path, login=""):
        return "ftp://%s127.0.0.1:%d%s" % (login, self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def make_tree(base):
    """The files every server serves; DIR/home/alice is the local user's
    home, outside the anonymous root."""
    root = base / "ftproot"
    root.mkdir(parents=True)
    os.chmod(root, 0o755)
    (root / "file.bin").write_bytes(PAYLOAD)
    (root / "pub").mkdir()
    (root / "pub" / "a <b>.txt").write_bytes(b"x")
    (root / "pub" / "sub").mkdir()
    (root / "readme.txt").write_bytes(b"line one\nline two\n")
    (root / "dir with spaces").mkdir()
    (root / "dir with spaces" / "inner file.txt").write_bytes(b"inside\n")
    upload = root / "upload"
    upload.mkdir()
    shutil.chown(upload, "ftp")
    home = base / "home" / "alice"
    (home / "private").mkdir(parents=True)
    (home / "private" / "alice.txt").write_bytes(ALICE)
    for p in (base, base / "home", home, home / "private"):
        os.chmod(p, 0o755)
    return root, home


def spawn(cmd, port, name, root, address="127.0.0.1"):
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL)
    if not wait_until(lambda: listening(port, address) or proc.poll() is not None, 10) or proc.poll() is not None:
        pytest.fail("%s did not start" % name)
    return proc


def start_vsftpd(base, extra=""):
    binary = peer_binary("vsftpd")
    root, _ = make_tree(base)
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
    # Local logins need a system account: vsftpd serves anonymous users here.
    return Server(spawn([binary, str(conf)], port, "vsftpd", root), port, root, "vsftpd",
                  home_login=False)


PYFTPD = """
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root, home = int(sys.argv[1]), sys.argv[2], sys.argv[3]
address = sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1"
auth = DummyAuthorizer()
auth.add_anonymous(root, perm="elradfmw")
auth.add_user("alice", "secret", home, perm="elr")
handler = FTPHandler
handler.authorizer = auth
FTPServer((address, port), handler).serve_forever()
"""


def start_pyftpdlib(base, address="127.0.0.1"):
    root, home = make_tree(base)
    port = free_port()
    proc = spawn(["/usr/bin/python3", "-c", PYFTPD, str(port), str(root), str(home), address], port,
                 "pyftpdlib", root, address=address)
    return Server(proc, port, root, "pyftpdlib")


def start_pure_ftpd(base):
    binary = peer_binary("pure-ftpd")
    pure_pw = peer_binary("pure-pw")
    root, home = make_tree(base)
    port = free_port()
    # alice: a virtual user (puredb) whose home is not chrooted.
    ftp = pwd.getpwnam("ftp")
    subprocess.run([pure_pw, "useradd", "alice", "-u", str(ftp.pw_uid), "-g", str(ftp.pw_gid),
                    "-d", str(home), "-f", str(base / "pure.passwd"), "-F", str(base / "pure.pdb"),
                    "-m"], input=b"secret\nsecret\n", check=True, capture_output=True)
    # -m: anonymous transfers go on whatever the machine's load (the test
    # suite runs in parallel).  Anonymous users get the home of the "ftp"
    # account: a private mount namespace puts the test's root there for
    # this server alone.  It also gets a scoreboard of its own: every
    # pure-ftpd on the machine keeps its clients in /run/pure-ftpd, so
    # servers of parallel tests (and entries left by killed ones) would
    # count against each other's client limits.
    anon_home = ftp.pw_dir
    if not os.path.isdir(anon_home):
        pytest.skip("the ftp account has no home directory")
    script = ('mount --bind "$1" "$2" && mkdir -p /run/pure-ftpd && '
              'mount -t tmpfs -o mode=0700 quib-test /run/pure-ftpd && shift 2 && exec "$@"')
    cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", str(root),
           anon_home, binary, "-S", "127.0.0.1,%d" % port, "-l", "puredb:%s" % (base / "pure.pdb"),
           "-M", "-H", "-m", "10000"]
    return Server(spawn(cmd, port, "pure-ftpd", root), port, root, "pure-ftpd")


def start_proftpd(base):
    binary = peer_binary("proftpd")
    root, home = make_tree(base)
    port = free_port()
    ftp = pwd.getpwnam("ftp")
    users = base / "proftpd.passwd"
    users.write_text("alice:%s:%d:%d::%s:/bin/sh\n" % (crypt.crypt("secret", crypt.mksalt(crypt.METHOD_SHA512)),
                                                    ftp.pw_uid, ftp.pw_gid, home))
    os.chmod(users, 0o600)
    groups = base / "proftpd.group"
    groups.write_text("nogroup:x:%d:\n" % ftp.pw_gid)
    os.chmod(groups, 0o600)
    conf = base / "proftpd.conf"
    conf.write_text(
        "ServerType standalone\nDefaultServer on\nPort %d\nDefaultAddress 127.0.0.1\n"
        "SocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\n"
        "PidFile %s/proftpd.pid\nScoreboardFile %s/proftpd.scoreboard\nDelayTable none\n"
        "WtmpLog off\nUseReverseDNS off\nRequireValidShell off\n"
        "AuthOrder mod_auth_file.c mod_auth_unix.c\nAuthUserFile %s\nAuthGroupFile %s\n"
        "SystemLog %s/proftpd.log\nTransferLog none\n"
        "<Anonymous %s>\n  User ftp\n  Group nogroup\n  UserAlias anonymous ftp\n  RequireValidShell off\n"
        "  <Directory upload>\n    <Limit STOR MKD>\n      AllowAll\n    </Limit>\n  </Directory>\n"
        "  <Limit WRITE>\n    DenyAll\n  </Limit>\n</Anonymous>\n"
        % (port, base, base, users, groups, base, root))
    return Server(spawn([binary, "-n", "-c", str(conf)], port, "proftpd", root), port, root, "proftpd")


SERVERS = {"vsftpd": start_vsftpd, "pyftpdlib": start_pyftpdlib, "pure-ftpd": start_pure_ftpd,
           "proftpd": start_proftpd}


@pytest.fixture(params=sorted(SERVERS))
def ftpd(request):
    # Servers that drop to the ftp account must reach the tree: it lives in
    # a directory of its own that everybody may enter, not in tmp_path.
    base = Path(tempfile.mkdtemp(prefix="quib-ftp-"))
    os.chmod(base, 0o755)
    try:
        s = SERVERS[request.param](base)
        yield s
        s.stop()
    finally:
        shutil.rmtree(base, ignore_errors=True)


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


def test_file_download_then_cached(ftpd, proxy):
    status, headers, body = curl(proxy, ftpd.url("/file.bin"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert body == PAYLOAD
    assert headers["content-length"] == str(len(PAYLOAD))
    assert re.fullmatch(r"1\.1 \S+:%d \(Quib [0-9.]+\)" % proxy.port, headers["via"]), headers["via"]
    assert "expires" in headers and "last-modified" in headers
    # The second request comes from memory, even with the server gone.
    assert wait_until(lambda: len(access_tags(proxy)) >= 1, 5)
    ftpd.stop()
    status, _, body = curl(proxy, ftpd.url("/file.bin"))
    assert status.split()[1] == "200"
    assert body == PAYLOAD
    assert wait_until(lambda: len(access_tags(proxy)) >= 2, 5)
    tags = access_tags(proxy)
    assert tags[0].startswith("TCP_MISS/200") and "HIT" in tags[1]


def test_open_range_is_partial_and_not_cached(ftpd, proxy):
    status, headers, body = curl(proxy, ftpd.url("/file.bin"), "-r", "100-")
    assert status == "HTTP/1.1 206 Partial Content"
    assert headers["content-range"] == "bytes 100-%d/%d" % (len(PAYLOAD) - 1, len(PAYLOAD))
    assert headers["content-length"] == str(len(PAYLOAD) - 100)
    assert body == PAYLOAD[100:]
    assert wait_until(lambda: len(access_tags(proxy)) >= 1, 5)
    # Logged with the status the client got.
    assert access_tags(proxy)[0].startswith("TCP_MISS/206")
    # Not kept: the whole file is fetched afresh.
    status, _, body = curl(proxy, ftpd.url("/file.bin"))
    assert status == "HTTP/1.1 200 Ftp Gateway" and body == PAYLOAD


@pytest.mark.parametrize("path", ["/no-such-file", "/no-such-dir/file", "/pub/no-such-dir/"])
def test_missing_file_or_directory_is_404(ftpd, proxy, path):
    status, headers, body = curl(proxy, ftpd.url(path))
    assert status == "HTTP/1.1 404 Not Found"
    assert headers["content-type"] == "text/html"
    assert b"Document can't be retrieved." in body
    assert b"550" in body  # the server's own answer is shown


def test_directory_listing(ftpd, proxy):
    status, headers, body = curl(proxy, ftpd.url("/pub/"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert headers["content-type"] == "text/html; charset=utf-8"
    page = body.decode()
    port = ftpd.port
    assert page.startswith("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                           "<title>ftp LIST /pub/</title>")
    assert '<base href="ftp://127.0.0.1:%d/pub/">' % port in page
    assert "Directory listing for &lt;/pub/&gt; follows:" in page
    assert page.endswith("</pre>\n</body></html>\n")
    # The subdirectory: directory icon and a link ending in a slash.
    assert 'alt="[Dir ] "' in page
    assert '<a href="ftp://127.0.0.1:%d/pub/sub/">sub</a>' % port in page
    # A name with a blank and markup characters: encoded link, escaped text.
    assert '<a href="ftp://127.0.0.1:%d/pub/a%%20%%3Cb%%3E.txt">a &lt;b&gt;.txt</a>' % port in page
    assert "<b>" not in page
    # The parent of /pub is the root.
    assert '<a href="ftp://127.0.0.1:%d/">Go to parent directory</a>' % port in page
    # Icons are drawn in the page, not fetched from some host's port 80.
    assert "/icons/" not in page and 'src="http' not in page


def read_kept_answer(s):
    """One answer on a kept connection, read to the end its framing tells:
    (head, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        assert got, "closed before the header block ended: %r" % data
        data += got
    head, _, rest = data.partition(b"\r\n\r\n")
    fields = dict((k.strip().lower(), v.strip()) for k, _, v in
                  (l.partition(b":") for l in head.split(b"\r\n")[1:]))
    if b"content-length" in fields:
        want = int(fields[b"content-length"])
        while len(rest) < want:
            got = s.recv(65536)
            assert got, "closed inside the body"
            rest += got
        assert len(rest) == want, "more than the length"
        return head, rest
    assert fields.get(b"transfer-encoding") == b"chunked", head
    body = b""
    while True:
        while b"\r\n" not in rest:
            got = s.recv(65536)
            assert got, "closed inside the chunks"
            rest += got
        line, _, rest = rest.partition(b"\r\n")
        size = int(line, 16)
        while len(rest) < size + 2:
            got = s.recv(65536)
            assert got, "closed inside a chunk"
            rest += got
        body += rest[:size]
        rest = rest[size + 2:]
        if size == 0:
            assert rest == b"", "more than the last chunk"
            return head, body


def test_file_and_listing_over_one_kept_connection(vsftpd, proxy):
    """A file goes with its length, a listing in chunks, and the connection
    carries the next request; then both again from the cache, the listing
    now with its length."""
    pages = []
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=15) as s:
        for n, path in enumerate(("/file.bin", "/pub/", "/file.bin", "/pub/")):
            s.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % vsftpd.url(path).encode())
            head, body = read_kept_answer(s)
            assert head.startswith(b"HTTP/1.1 200 "), head
            assert b"Connection: keep-alive" in head, head
            if path == "/pub/":
                assert (b"Transfer-Encoding: chunked" in head) == (n == 1), head
                assert body.rstrip().endswith(b"</html>") and b"sub</a>" in body
                pages.append(body)
            else:
                assert body == PAYLOAD
    assert pages[0] == pages[1]
    assert wait_until(lambda: len(access_tags(proxy)) == 4)
    tags = access_tags(proxy)
    assert "HIT" in tags[2] and "HIT" in tags[3], tags


def test_curl_fetches_file_and_listing_on_one_connection(vsftpd, proxy):
    out = subprocess.run(
        ["curl", "-s", "-x", "http://127.0.0.1:%d" % proxy.port, "-o", "/dev/null", "-o", "/dev/null",
         "-w", "%{http_code} %{num_connects}\n", vsftpd.url("/file.bin"), vsftpd.url("/pub/")],
        capture_output=True, text=True, timeout=30)
    assert out.stdout.split("\n")[:2] == ["200 1", "200 0"], out.stdout + out.stderr


def test_http10_client_keeps_after_a_file_not_after_a_listing(vsftpd, proxy):
    """An HTTP/1.0 client cannot read chunks: the listing, whose length is
    not known before it ends, ends with the close."""
    with socket.create_connection(("127.0.0.1", proxy.port), timeout=15) as s:
        s.sendall(b"GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" % vsftpd.url("/file.bin").encode())
        head, body = read_kept_answer(s)
        assert head.startswith(b"HTTP/1.1 200 ") and b"Connection: keep-alive" in head and body == PAYLOAD
        s.sendall(b"GET %s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" % vsftpd.url("/pub/").encode())
        data = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            data += got
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"Connection: close" in head and b"chunked" not in head, head
    assert body.rstrip().endswith(b"</html>")


def test_root_listing_and_transfer_types(ftpd, proxy):
    status, _, body = curl(proxy, ftpd.url("/"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert b'/pub/">pub</a>' in body and b"Go to parent directory" not in body
    # ";type=d" lists the directory named without its slash; ";type=a"
    # fetches in ASCII mode.
    status, _, body = curl(proxy, ftpd.url("/pub;type=d"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert b'/pub/sub/">sub</a>' in body
    status, headers, body = curl(proxy, ftpd.url("/readme.txt;type=a"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    # Line ends may come converted: no length from the file's size then.
    assert body.replace(b"\r\n", b"\n") == b"line one\nline two\n"
    assert "content-length" not in headers


def test_directory_without_slash_redirects(ftpd, proxy):
    status, headers, _ = curl(proxy, ftpd.url("/pub"))
    assert status == "HTTP/1.1 301 Moved Permanently"
    assert headers["location"] == ftpd.url("/pub/")
    # Where it points is the listing.
    status, _, body = curl(proxy, headers["location"])
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert b'/pub/sub/">sub</a>' in body


def test_file_in_directory_with_spaces(ftpd, proxy):
    status, _, body = curl(proxy, ftpd.url("/dir%20with%20spaces/inner%20file.txt"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert body == b"inside\n"
    status, _, body = curl(proxy, ftpd.url("/dir%20with%20spaces/"))
    assert b'/dir%20with%20spaces/inner%20file.txt">inner file.txt</a>' in body


def test_login_into_home_directory(ftpd, proxy):
    if not ftpd.home_login:
        pytest.skip("%s: local logins need a system account" % ftpd.name)
    # The path is relative to alice's home (RFC 1738), not to the root.
    status, _, body = curl(proxy, ftpd.url("/private/alice.txt", "alice:secret@"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert body == ALICE
    status, _, body = curl(proxy, ftpd.url("/private/", "alice:secret@"))
    assert b'alice.txt</a>' in body
    # A wrong password is a refused login.
    status, headers, _ = curl(proxy, ftpd.url("/private/alice.txt", "alice:wrong@"))
    assert status.startswith("HTTP/1.1 401")
    assert "secret" not in proxy.log() and "wrong" not in proxy.log()


def test_big_file_byte_for_byte(ftpd, proxy):
    data = os.urandom(1 << 20) * 50  # 50 MB
    (ftpd.root / "big.bin").write_bytes(data)
    out = subprocess.run(["curl", "-s", "--max-time", "60", "-x", "http://127.0.0.1:%d" % proxy.port,
                          ftpd.url("/big.bin")], capture_output=True, timeout=70).stdout
    assert len(out) == len(data)
    assert hashlib.sha256(out).digest() == hashlib.sha256(data).digest()


def test_put_into_writable_directory(ftpd, proxy, tmp_path):
    src = tmp_path / "up.txt"
    src.write_bytes(b"uploaded bytes\n" * 100)
    status, _, body = curl(proxy, ftpd.url("/upload/up.txt"), "-T", str(src))
    assert status == "HTTP/1.1 202 Accepted"
    target = ftpd.root / "upload" / "up.txt"
    assert wait_until(lambda: target.exists() and target.stat().st_size == 1500, 5)
    assert target.read_bytes() == src.read_bytes()


def test_login_without_password_asks_for_credentials(vsftpd, proxy):
    status, headers, body = curl(proxy, "ftp://bob@127.0.0.1:%d/" % vsftpd.port)
    assert status.startswith("HTTP/1.1 401")
    assert headers["www-authenticate"] == 'Basic realm="ftp bob"'
    assert b"Ftp access failed" in body
    # Credentials of another user: asked again.
    status, headers, _ = curl(proxy, "ftp://bob@127.0.0.1:%d/" % vsftpd.port, "-H",
                              "Authorization: Basic YWxpY2U6c2VjcmV0")  # alice:secret
    assert status.startswith("HTTP/1.1 401")
    # Right user, but the server refuses the login: 401 because the header was sent.
    status, headers, _ = curl(proxy, "ftp://bob@127.0.0.1:%d/" % vsftpd.port, "-H",
                              "Authorization: Basic Ym9iOnNlY3JldA==")  # bob:secret
    assert status.startswith("HTTP/1.1 401")
    assert "secret" not in proxy.log()


def test_put_creates_directories(vsftpd, proxy, tmp_path):
    src = tmp_path / "up.txt"
    src.write_bytes(b"uploaded bytes\n" * 100)
    status, _, body = curl(proxy, vsftpd.url("/upload/x/y/up.txt"), "-T", str(src))
    assert status == "HTTP/1.1 202 Accepted"
    assert body == b"Accepted.\r\n"
    assert wait_until(lambda: (vsftpd.root / "upload/x/y/up.txt").exists()
                      and (vsftpd.root / "upload/x/y/up.txt").stat().st_size == 1500, 5)
    log = (tmp_path / "vsftpd.log").read_text()
    assert (log.index("\"STOR upload/x/y/up.txt\"") < log.index("\"MKD upload\"")
            < log.index("\"MKD upload/x\"") < log.index("\"MKD upload/x/y\"")
            < log.rindex("\"STOR upload/x/y/up.txt\""))


def test_active_mode_when_passive_refused(vsftpd_port_only, proxy, tmp_path):
    status, _, body = curl(proxy, vsftpd_port_only.url("/file.bin"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert body == PAYLOAD
    status, _, body = curl(proxy, vsftpd_port_only.url("/pub/"))
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert b'sub/">sub</a>' in body
    log = (tmp_path / "vsftpd.log").read_text()
    assert "PORT 127,0,0,1," in log


def test_line_end_in_url_is_refused(vsftpd, proxy, tmp_path):
    status, _, _ = curl(proxy, vsftpd.url("/file.bin%0d%0aDELE%20file.bin"))
    assert status == "HTTP/1.1 400 Bad Request"
    assert (vsftpd.root / "file.bin").exists()
    log = tmp_path / "vsftpd.log"
    assert "DELE" not in (log.read_text() if log.exists() else "")


def test_unresolvable_host(proxy):
    status, _, body = curl(proxy, "ftp://no-such-host.invalid/file")
    assert status == "HTTP/1.1 400 Bad Request"
    assert b"Can't translate name to address" in body


def test_refused_connection_is_502(proxy):
    port = free_port()  # nobody listens there
    status, headers, body = curl(proxy, "ftp://127.0.0.1:%d/file" % port)
    assert status == "HTTP/1.1 502 Bad Gateway"
    assert headers["content-type"] == "text/html"
    assert b"Can't connect: Connection refused" in body


class ScriptedFtp:
    """A tiny FTP server for what real servers will not do: a PASV answer
    naming another host, hostile reply text, an endless reply line, silence
    (before the greeting, or after USER)."""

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
        if self.mode == "silent":
            f.read()  # until the proxy gives up and closes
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
            if verb == "USER" and self.mode == "mute_user":
                f.read()
                return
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
                conn.sendall(b"213 4\r\n" if arg == "file" else b"550 <script>no</script>\r\n")
            elif verb == "RETR" and arg == "file":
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
    assert status == "HTTP/1.1 200 Ftp Gateway"
    assert body == b"data"
    assert not ftp.third_party_connected.is_set()
    assert any(c.startswith("PORT 127,0,0,1,") for c in ftp.commands)
    # The multi-line greeting was consumed whole before USER.
    assert ftp.commands[0] == "USER anonymous"


def test_error_page_escapes_server_text(scripted, proxy):
    ftp = scripted()
    status, _, body = curl(proxy, ftp.url("/evil"))
    assert status == "HTTP/1.1 404 Not Found"
    assert b"&lt;script&gt;" in body and b"<script>" not in body


def test_endless_reply_line_is_cut_off(scripted, proxy):
    ftp = scripted("flood")
    start = time.monotonic()
    status, _, _ = curl(proxy, ftp.url("/file"))
    assert status == "HTTP/1.1 502 Bad Gateway"
    assert time.monotonic() - start < 5
    assert proxy.alive()


@pytest.mark.parametrize("mode", ["silent", "mute_user"])
def test_silent_server_is_504(scripted, quib_factory, mode):
    proxy = quib_factory("first_byte_timeout 2\n" + CONFIG)
    ftp = scripted(mode)
    start = time.monotonic()
    status, headers, body = curl(proxy, ftp.url("/file"))
    assert status == "HTTP/1.1 504 Gateway Timeout"
    assert headers["content-type"] == "text/html"
    assert b"FTP error" in body and body.endswith(b"</html>")
    assert (b"220 greeting" in body) == (mode == "mute_user")
    assert 2 <= time.monotonic() - start < 10
    assert ftp.commands == ([] if mode == "silent" else ["USER anonymous"])


def test_ftp_url_with_port_through_squid_parent(quib_factory):
    """A parent proxy gets the ftp URL as written, its port included."""
    from test_icp import SQUID, Squid
    if not SQUID:
        pytest.skip("squid is not installed")
    base = Path(tempfile.mkdtemp(prefix="quib-ftp-"))
    os.chmod(base, 0o755)
    squid = None
    ftp = start_pyftpdlib(base)
    try:
        squid = Squid()
        proxy = quib_factory(CONFIG + "parent %s %d\n" % ("127.0.0.2", squid.port))
        status, _, body = curl(proxy, ftp.url("/file.bin"), timeout=30)
        assert status.split()[1] == "200", status
        assert body == PAYLOAD
        # Squid writes its access log line after the answer has gone out.
        assert wait_until(lambda: "ftp://127.0.0.1:%d/file.bin" % ftp.port in squid.access_log(), 5), \
            squid.access_log()
    finally:
        if squid:
            squid.stop()
        ftp.stop()
        shutil.rmtree(base, ignore_errors=True)


def test_ftp_server_on_ipv6(proxy):
    """An FTP server on ::1: control connection and EPSV data connections
    over IPv6, listing links that keep the bracketed address."""
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    base = Path(tempfile.mkdtemp(prefix="quib-ftp-"))
    os.chmod(base, 0o755)
    ftp = start_pyftpdlib(base, "::1")
    try:
        url = "ftp://[::1]:%d" % ftp.port
        status, _, body = curl(proxy, url + "/file.bin", "-g")
        assert status == "HTTP/1.1 200 Ftp Gateway"
        assert body == PAYLOAD
        status, _, body = curl(proxy, url + "/pub/", "-g")
        assert status == "HTTP/1.1 200 Ftp Gateway"
        assert ('<a href="%s/pub/sub/">sub</a>' % url).encode() in body
        status, headers, _ = curl(proxy, url + "/pub", "-g")
        assert headers["location"] == url + "/pub/"
    finally:
        ftp.stop()
        shutil.rmtree(base, ignore_errors=True)


@pytest.mark.parametrize("url", ["ftp://bob:pw@127.0.0.1:2121/dir/f.txt;type=a",
                                 "ftp://[::1]:2121/f.bin",
                                 "ftp://127.0.0.1/pub/"])
def test_parent_gets_the_ftp_url_as_written(quib_factory, url):
    """Through a parent the request line carries the URL whole: port other
    than 21, login, ;type=, an IPv6 address in brackets."""
    seen = []

    class Parent(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.requestline)
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    parent = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Parent)
    threading.Thread(target=parent.serve_forever, daemon=True).start()
    try:
        proxy = quib_factory(CONFIG + "parent 127.0.0.1 %d\n" % parent.server_address[1])
        status, _, body = curl(proxy, url, "-g")
        assert status.split()[1] == "200" and body == b"ok"
        assert seen == ["GET %s HTTP/1.0" % url] or seen == ["GET %s HTTP/1.1" % url], seen
    finally:
        parent.shutdown()
        parent.server_close()
