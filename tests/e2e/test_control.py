"""The control channel against the real server: the qbctl plug-in's local
socket and the real build/quibctl client."""

import os
import re
import shutil
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BUILD, sanitizer_report, wait_until

QUIBCTL = BUILD / "quibctl"
PLUGIN = BUILD / "modules" / "qbctl.so"


@pytest.fixture(autouse=True)
def need_control_parts():
    if not QUIBCTL.exists() or not PLUGIN.exists():
        pytest.skip("quibctl or qbctl.so not built")


@pytest.fixture
def sock_dir():
    """A short directory for the socket (a local socket path holds at most
    107 characters), which other users may pass through."""
    d = Path(tempfile.mkdtemp(prefix="qc", dir="/tmp"))
    os.chmod(d, 0o711)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def section(path, refresh=0, extra=""):
    return "%smodule quibctl {\nsocket_path %s\nhtml_refresh %d\n}\n" % (extra, path, refresh)


def ctl(*args, user=None, timeout=30):
    cmd = [str(QUIBCTL), *map(str, args)]
    if user:
        cmd = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups", *cmd]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    report = sanitizer_report(r.stderr)
    if report:
        pytest.fail("sanitizer report from quibctl %s:\n%s" % (" ".join(cmd), report))
    return r


def raw(path, line, timeout=10):
    """Sends line (bytes) on the control socket; returns everything answered."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(str(path))
        s.sendall(line)
        chunks = []
        while True:
            data = s.recv(4096)
            if not data:
                return b"".join(chunks).decode()
            chunks.append(data)


def server(quib_factory, text):
    """A server whose modules directory holds the control plug-in."""
    q = quib_factory(text, start=False)
    mods = q.dir / "modules"
    mods.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(PLUGIN, mods / PLUGIN.name)
    os.chmod(mods / PLUGIN.name, 0o755)
    return q.start()


def start(quib_factory, sock, refresh=0, extra=""):
    q = server(quib_factory, section(sock, refresh, extra))
    assert wait_until(lambda: sock.exists(), timeout=10), q.stdout()
    return q


TEXT_REPORT = re.compile(
    r"## --  General info   --\n"
    r"Version      : 1\.5\.24\n"
    r"Uptime       : \d+sec, \(\d+day\(s\), \d+hour\(s\), \d+min\(s\)\)\n"
    r"Last update  : \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\n"
    r"Clients      : \d+ \(max: \d+\)\n"
    r"HTTP requests: \d+\n"
    r"ICP  requests: \d+\n"
    r"Total hits   : \d+\n"
    r"(?:Thread pool  : \d+ ready to serve \(out of \d+ max\)\n)?"  # the pool is on by default
    r"Descriptors  : \d+ in use \(limit \d+\)\n"
    r"Curr\.req\.rate: \d+\.\d\d req/sec \(max: \d+\.\d\d\)\n"
    r"Tot\.req\.rate : \d+\.\d\d req/sec\n"
    r"Curr\.hit\.rate: \d+\.\d\d %\n"
    r"Tot\.hit\.rate : \d+\.\d\d %\n"
    r"Curr\.icp\.rate: \d+\.\d\d req/sec \(max: \d+\.\d\d\)\n"
    r"## --    storages     --\n"
    r"Disks msg    : .*\n"
    r"## -- end of storages --\n"
    r"## --     modules     --\n"
    r"(?:.*\n)*?"
    r"quibctl       Quib controlling module \(Independent port listener\)\n"
    r"(?:.*\n)*?"
    r"## -- end of modules  --\n"
    r"## --    icp peers    --\n"
    r"## -- end of icp peers--\n\Z")


def test_client_on_its_own():
    # Help needs no server; neither does a command the client does not know.
    for args in ((), ("help",), ("HELP",), ("-h",), ("--help",)):
        r = ctl(*args)
        assert r.returncode == 0
        assert r.stdout.startswith("quibctl [-s pathtosocket] [command]\nCommands:\nhelp\t\t- get help\n")
        assert r.stdout.endswith("requests\t- print current requests in service\n")
    r = ctl("-s", "/nonexistent/sock", "quit")
    assert (r.returncode, r.stdout) == (2, "quibctl: Unknown command quit\n")

    r = ctl("-s", "/nonexistent/quibctl.sock", "stat")
    assert (r.returncode, r.stdout) == (1, "quibctl: connect(): No such file or directory\n")
    r = ctl("-s", "/tmp/" + "x" * 150, "stat")
    assert (r.returncode, r.stdout) == (1, "quibctl: connect(): File name too long\n")
    r = ctl("-s", "/nonexistent/quibctl.sock", "stat", *["w"] * 17)
    assert r.stdout.startswith("Too many argc !\n\nToo many argc !\n\nquibctl: connect(): ")


def test_reports_help_and_command_lines(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock, refresh=30)

    r = ctl("-s", sock, "stat")
    assert r.returncode == 0
    assert TEXT_REPORT.match(r.stdout), r.stdout
    # Any letter case; blanks and line ends before the command are skipped.
    assert TEXT_REPORT.match(ctl("-s" + str(sock), "STAT").stdout)
    assert TEXT_REPORT.match(raw(sock, b" \r\n\tStat\r\n"))
    # The whole line must be the word; an unknown line gets nothing.
    assert raw(sock, b"stat now\n") == ""
    assert raw(sock, b"quit\n") == ""
    # No line end before the peer stops sending: no command.
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.connect(str(sock))
        s.sendall(b"stat")
        s.shutdown(socket.SHUT_WR)
        assert s.recv(100) == b""

    html = ctl("-s", sock, "htmlstat").stdout
    assert html.startswith("<html><title>Quib stat</title>\n"
                           "<META HTTP-EQUIV=\"Refresh\" CONTENT=\"30\">\n"
                           "<body bgcolor=white><table><tr bgcolor=blue><td><font color=yellow>"
                           "General Info<td>&nbsp</font>\n<tr><td valign=top>Version<td>1.5.24\n")
    assert "<tr><td>quibctl      <td>Quib controlling module (Independent port listener)\n" in html
    assert html.endswith("<tr bgcolor=blue><td><font color=yellow>icp peers</font><td>"
                         "<font color=yellow>&nbsp</font></table></body></html>\n")

    assert raw(sock, b"help\n") == (
        "reconfigure - re-read config file (like kill -HUP).\n"
        "shutdown    - gracefuly shutdown (like kill -TERM).\n"
        "stat        - display statistics.\n"
        "htmlstat    - display statistics in html.\n"
        "verbosity=LVL - set new verbosity level (LVL as in -x option).\n")

    # flush answers nothing; the client prints nothing and succeeds.
    r = ctl("-s", sock, "flush")
    assert (r.returncode, r.stdout) == (0, "")
    assert q.alive()


def test_reports_show_storages_peers_and_the_worker_pool(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    q = quib_factory(section(sock, extra="peer neighbour.test 3128 3130 {\nparent;\n}\n"
                                         "peer sib.test 8080 0 {\nsibling;\n}\n"
                                         "storage {\npath @DIR@/store1;\nsize 10m;\n}\n"),
                     args=("-W", "4"), start=False)
    (q.dir / "modules").mkdir()
    shutil.copyfile(PLUGIN, q.dir / "modules" / PLUGIN.name)
    q.start()
    text = ctl("-s", sock, "stat").stdout
    assert re.search(r"Thread pool  : \d+ ready to serve \(out of 4 max\)\n"
                     r"Descriptors  : \d+ in use \(limit \d+\)\n"
                     r"Curr\.req\.rate: ", text), text
    store = str(q.dir / "store1")
    # The start-up thread reports "Storages checked" once it is through.
    assert re.search(re.escape("## --    storages     --\n") +
                     r"Disks msg    : (Storages checked)?\n" +
                     re.escape("Storage      : %s\n"
                               "Size         : 10.00 MB\n"
                               "Free blks    : 0 blks (0.00Mb) 0.00 %%\n"
                               "State        : NOT_READY\n"
                               "Index        : NONE (no storage index module loaded: nothing is kept)\n"
                               "Fileno       : -1\n"
                               "## -- end of storages --\n" % store), text), text
    assert ("## --    icp peers    --\n"
            "Name         : neighbour.test 3128 3130\n"
            "Type         : PARENT\n"
            "Req. sent    : 0\n"
            "Answ. recvd  : 0\n"
            "Hits recvd   : 0 (0.00 %)\n"
            "Reqs recvd   : 0\n"
            "Hits sent    : 0 (0.00 %)\n"
            "Status       : UP\n"
            "Name         : sib.test 8080 0\n"
            "Type         : SIBLING\n") in text, text
    html = ctl("-s", sock, "htmlstat").stdout
    assert ("<tr><td><b>Storage<td><b>%s\n<tr><td>Size<td>10.00 MB\n" % store) in html
    assert "<tr><td>State<td><font color=red>NOT_READY</font>\n" in html
    assert "<tr><td><b>Name<td><b>neighbour.test 3128 3130\n<tr><td>Type<td>PARENT\n" in html
    assert re.search(r"<tr><td>Thread pool<td>\d+ ready to serve \(out of 4 max\)\n", html)


def test_verbosity_changes_what_the_log_records(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock)
    accept_line = re.compile(r"process_call\(\): Accept called on \d+")

    assert ctl("-s", sock, "verbosity=Ac").stdout == "OK, now verbosity is: cE\n"
    r = ctl("-s", sock, "verbosity=A")
    assert r.stdout == "OK, now verbosity is: E\n"
    before = len(accept_line.findall(q.log()))
    ctl("-s", sock, "stat")
    ctl("-s", sock, "stat")
    assert len(accept_line.findall(q.log())) == before, "notices are off"

    # A line longer than 127 characters is cut there and run as it is: the
    # "c" at its end never arrives.
    line = "verbosity=i" + "x" * 150 + "c"
    assert raw(sock, line.encode() + b"\n") == "OK, now verbosity is: iE\n"
    assert ctl("-s", sock, "VERBOSITY=cI").stdout == "OK, now verbosity is: cE\n"
    ctl("-s", sock, "stat")
    assert wait_until(lambda: len(accept_line.findall(q.log())) > before, timeout=5), q.log()


def test_requests_lists_the_requests_in_service(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock, extra="group local {\nnetworks 127.0.0.0/8;\n"
                                       "http {\nallow dstdomain * ;\n}\n}\n")
    # An origin that takes the request and never answers keeps it in flight.
    with socket.create_server(("127.0.0.1", 0)) as origin, \
            socket.create_connection(("127.0.0.1", q.port)) as client:
        target = "http://127.0.0.1:%d/slow?x" % origin.getsockname()[1]
        client.sendall(b"GET %s HTTP/1.0\r\n\r\n" % target.encode())
        # The request line names scheme, host and path (no port).
        shown_line = "GET http://127.0.0.1/slow?x\n"
        origin.settimeout(10)
        upstream, _ = origin.accept()
        cport = client.getsockname()[1]
        conn = " 127.0.0.1:%d->127.0.0.1:%d\n" % (cport, q.port)

        def listing(words=""):
            return ctl("-s", sock, ("requests " + words).strip()).stdout

        with upstream:
            assert wait_until(lambda: conn in listing(), timeout=5), listing()
            block = next(b for b in listing().split("---\n") if conn in b)
            # The request line, then the connection, tag, transfer and age lines.
            assert re.fullmatch(re.escape(shown_line) + re.escape(conn) +
                                r" Tag: TCP_MISS\n"
                                r" Doc size: \d+,\n received: \d+ Bytes \(\d+\.\d\d B/s\)\n"
                                r" sent:     \d+ Bytes \(\d+\.\d\d B/s\)\n"
                                r" Rq\. age: \d+\n", block), block
            for words, shown in (("src=127.0.0.1", True), ("SRC=127.0.0.9", False),
                                 ("age<1000", True), ("age>1000", False),
                                 ("age<1000 src=127.0.0.1 other", True),
                                 ("age<1000 src=127.0.0.9", False)):
                assert (conn in listing(words)) == shown, words
    assert wait_until(lambda: conn not in listing(), timeout=10)


def test_requests_show_ipv6_clients(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock, extra="group local {\nnetworks ::1/128;\n"
                                       "http {\nallow dstdomain * ;\n}\n}\n")
    try:
        client = socket.create_connection(("::1", q.port))
    except OSError:
        pytest.skip("no IPv6 loopback")
    # A request is in service once its head is complete: an origin that
    # takes it and never answers keeps it there.
    with client, socket.create_server(("127.0.0.1", 0)) as origin:
        client.sendall(b"GET http://127.0.0.1:%d/x HTTP/1.0\r\n\r\n" % origin.getsockname()[1])
        conn = " [::1]:%d->[::1]:%d\n" % (client.getsockname()[1], q.port)

        def listing(words=""):
            return ctl("-s", sock, ("requests " + words).strip()).stdout

        assert wait_until(lambda: conn in listing(), timeout=5), listing()
        assert conn in listing("src=::1")
        assert conn not in listing("src=127.0.0.1")


def test_reconfigure_returns_after_the_new_settings_apply(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock, refresh=0)
    assert "META" not in ctl("-s", sock, "htmlstat").stdout
    for command, refresh in (("reconfigure", 17), ("graceful", 23)):
        q.write_config(section(sock, refresh))
        r = ctl("-s", sock, command)
        assert (r.returncode, r.stdout) == (0, "")
        # No wait: the socket was opened again and the setting is in force.
        assert 'CONTENT="%d"' % refresh in ctl("-s", sock, "htmlstat").stdout
    assert q.log().count("run(): Reconfigure request.") == 2
    assert stat.S_ISSOCK(os.lstat(sock).st_mode)

    # A new path: the socket moves and the old file goes.
    moved = sock_dir / "ctl2"
    q.write_config(section(moved))
    ctl("-s", sock, "reconfigure")
    assert TEXT_REPORT.match(ctl("-s", moved, "stat").stdout)
    assert not sock.exists()


def test_rotate_returns_after_the_logs_were_rotated(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock, extra="logfile @DIR@/quib.log {2 100000000}\n")
    assert q.wait_for_log(r"Log rotator started")
    r = ctl("-s", sock, "rotate")
    assert (r.returncode, r.stdout) == (0, "")
    rotated = q.dir / "quib.log.0"
    assert rotated.exists()
    assert "run(): Rotate." in rotated.read_text(errors="replace")
    assert q.alive()


@pytest.mark.parametrize("word", ["shutdown", "stop"])
def test_shutdown_returns_once_the_server_is_gone(quib_factory, sock_dir, word):
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock)
    r = ctl("-s", sock, word)
    assert (r.returncode, r.stdout) == (0, "")
    assert q.wait_exit(timeout=5) is not None, "server still running"
    assert not sock.exists(), "socket file left behind"
    assert "cleanup(): Clean up and exit." in q.log()


def test_stale_socket_is_replaced_at_start_and_after_a_crash(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    # A socket file nobody listens on any more.
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(sock))
    s.close()
    q = start(quib_factory, sock)
    assert TEXT_REPORT.match(ctl("-s", sock, "stat").stdout)

    # Killed without its exit steps, the server leaves its socket file; the
    # next start replaces it.
    q.proc.kill()
    q.proc.wait(timeout=10)
    assert stat.S_ISSOCK(os.lstat(sock).st_mode)
    q.start()
    assert wait_until(lambda: TEXT_REPORT.match(ctl("-s", sock, "stat").stdout), timeout=10)


def test_a_live_socket_of_another_process_is_not_taken(quib_factory, sock_dir):
    sock = sock_dir / "ctl"
    other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    other.bind(str(sock))
    other.listen(1)
    try:
        q = server(quib_factory, section(sock))
        assert q.wait_for_log(r"is in use by another process"), q.log()
        assert stat.S_ISSOCK(os.lstat(sock).st_mode)
        other.settimeout(0.5)
        # The check connected to it and closed again.
        conn, _ = other.accept()
        conn.close()
    finally:
        other.close()


@pytest.mark.parametrize("kind", ["file", "symlink"])
def test_a_file_that_is_no_socket_is_left_alone(quib_factory, sock_dir, kind):
    sock = sock_dir / "ctl"
    target = sock_dir / "precious"
    target.write_text("keep me\n")
    if kind == "file":
        sock.write_text("keep me\n")
    else:
        sock.symlink_to(target)
    q = server(quib_factory, section(sock))
    assert q.wait_for_log(r"exists and is not a socket"), q.log()
    assert sock.read_text() == "keep me\n" and target.read_text() == "keep me\n"
    assert os.path.islink(sock) == (kind == "symlink")
    r = ctl("-s", sock, "stat")
    assert r.returncode == 1 and r.stdout.startswith("quibctl: connect(): ")
    assert q.alive()


def test_overlong_socket_path_is_refused(quib_factory, sock_dir):
    sock = sock_dir / ("s" * 120)
    q = server(quib_factory, section(sock))
    assert q.wait_for_log(r"socket path too long"), q.log()
    assert not any(sock_dir.iterdir()), "nothing is created under a cut name"
    assert q.alive()


needs_root = pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"),
                                reason="needs root and setpriv")


def build_reachable_by_nobody():
    r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        str(QUIBCTL), "help"], capture_output=True)
    return r.returncode == 0


@needs_root
def test_other_users_are_refused(quib_factory, sock_dir):
    if not build_reachable_by_nobody():
        pytest.skip("the build directory is not reachable by nobody")
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock)
    st = os.lstat(sock)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 0

    r = ctl("-s", sock, "stat", user="nobody")
    assert (r.returncode, r.stdout) == (1, "quibctl: connect(): Permission denied\n")

    # Past the file mode the peer's credentials still decide: no answer.
    os.chmod(sock, 0o666)
    r = ctl("-s", sock, "verbosity=a", user="nobody")
    assert (r.returncode, r.stdout) == (1, "")
    assert q.wait_for_log(r"from a user not allowed"), q.log()
    assert ctl("-s", sock, "verbosity=").stdout == "OK, now verbosity is: cE\n", \
        "the refused command did nothing"


@needs_root
def test_the_configured_user_may_connect(quib_factory, sock_dir):
    if not build_reachable_by_nobody():
        pytest.skip("the build directory is not reachable by nobody")
    sock = sock_dir / "ctl"
    # The server makes its socket once it runs as that user.
    os.chown(sock_dir, 65534, 65534)
    start(quib_factory, sock, extra="userid nobody\n")
    st = os.lstat(sock)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == 65534
    r = ctl("-s", sock, "stat", user="nobody")
    assert r.returncode == 0 and TEXT_REPORT.match(r.stdout), r.stdout
    assert TEXT_REPORT.match(ctl("-s", sock, "stat").stdout), "root still may"
