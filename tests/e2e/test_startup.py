"""The server's life: command line, start-up, reconfiguration, signals,
admission and shutdown, against the real binary."""

import os
import signal
import re
import socket
import subprocess
import time

import pytest

from conftest import Quib, free_port, run_quib, wait_until

USAGE = (
    "usage:  quib [-{C|c} config_filename] [-v] [-V] [-w num] [-W num]\n"
    "             [-x acdfhinsACDFHINS] [-{Z|z}]\n"
    "-C|c filename - path to config file (-C - config test).\n"
    "-d            detaches from the terminal, so runs as daemon.\n"
    "-v            - verbose startup.\n"
    "-V            - show version info.\n"
    "-w number     - use thread pool. number define initial size of the pool.\n"
    "-W number     - limit thread pool size to number.\n"
    "-x[abcdfhins] - log level (a-all, b-cache, c-notice, d-debug, f-ftp, h-http,\n"
    "                           i-information, n-dns, s-storages).\n"
    "-x[ABCDFHINS]  - negative log level.\n"
    "-z|Z          - format storages.\n"
    "-s            - skip storages integrity check at start.\n"
)


def curl_via(port, url="http://127.0.0.1:9/", timeout=10):
    return subprocess.run(["curl", "-s", "-S", "--max-time", str(timeout), "-x",
                           "127.0.0.1:%d" % port, url], capture_output=True, text=True)


def answered(result):
    """True when curl got the server's own answer: these servers have no
    group, so every request is refused with the session's page."""
    return result.returncode == 0 and "No group found. Proxy access denied." in result.stdout


def closed_at_once(port, within=1.0):
    """True when a fresh connection is closed by the server without our
    sending anything (the admission refusal)."""
    with socket.create_connection(("127.0.0.1", port), timeout=within) as s:
        s.settimeout(within)
        try:
            return s.recv(1) == b""
        except socket.timeout:
            return False
        except ConnectionResetError:
            return True


# --- command line -------------------------------------------------------------

@pytest.mark.parametrize("args,status,stdout", [
    (["-h"], 0, USAGE),
    (["-V"], 0, "quib version 1.5.24\n\n"),
    (["-q"], 1, USAGE),
    (["-w"], 1, USAGE),
])
def test_command_line_texts_and_status(args, status, stdout, tmp_path):
    proc = run_quib(args, cwd=tmp_path)
    assert proc.returncode == status
    assert proc.stdout == stdout
    if status == 1:
        assert "quib" in proc.stderr  # the scanner's own complaint


def test_config_test_good_file_touches_nothing(tmp_path):
    q = Quib(tmp_path, "")
    proc = run_quib(["-C", str(q.config_path)], cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert not q.pid_path.exists()
    assert not q.log_path.exists()
    with socket.socket() as s:
        s.bind(("127.0.0.1", q.port))  # nothing listens there


@pytest.mark.parametrize("text,complaint", [("http_port 3128;\n", "error on"),
                                            ("no_such_keyword 1\n", "unknown directive"),
                                            ("pidfile 1234\n", "error on")])
def test_config_test_bad_file_fails(tmp_path, text, complaint):
    cfg = tmp_path / "bad.cfg"
    cfg.write_text("# a comment\n" + text)
    proc = run_quib(["-C", str(cfg)], cwd=tmp_path)
    assert proc.returncode == 1
    assert "%s:2: %s" % (cfg, complaint) in proc.stderr


def test_missing_config_file_fails(tmp_path):
    proc = run_quib(["-C", str(tmp_path / "absent.cfg")], cwd=tmp_path)
    assert proc.returncode == 1
    assert "readconfig" in proc.stderr


def test_bundled_configuration_passes_the_check():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    proc = run_quib(["-C", os.path.join(root, "etc", "quib.cfg")], cwd=root)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_format_flag_returns_without_serving(tmp_path):
    q = Quib(tmp_path, "")
    proc = run_quib(["-z", "-c", str(q.config_path)], cwd=tmp_path, timeout=20)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert q.log_path.exists()  # the logs are opened before formatting
    assert "Started" not in q.log()


# --- serving ------------------------------------------------------------------

def test_listens_answers_and_writes_pid_file(quib):
    result = curl_via(quib.port)
    assert answered(result), result
    pid_text = quib.pid_path.read_text()
    assert pid_text == "%-10d" % quib.pid
    assert "main(): quib 1.5.24 Started.\n" in quib.log()
    assert "run(): http_listen on descriptor" in quib.log()
    assert "run(): icp_listen on descriptor" in quib.log()


@pytest.mark.parametrize("args", [["-W", "4"], ["-w", "2"], ["-s"]])
def test_options_that_keep_serving(quib_factory, args):
    q = quib_factory("", args=args)
    for _ in range(3):
        assert answered(curl_via(q.port))
    assert q.alive()


def test_verbosity_letters_change_the_log(quib_factory):
    quiet = quib_factory("", args=["-x", "C"], name="quiet")
    assert quiet.wait_for_log(r"Starting threads")  # LOG_SEVERE stays on
    assert "Started." not in quiet.log()
    loud = quib_factory("", args=["-x", "d"], name="loud")
    assert loud.wait_for_log(r"Started\.")


# --- reconfiguration and signals -------------------------------------------------

def test_sighup_with_good_file_applies_new_port_at_once(quib):
    new_port = free_port()
    quib.reconfigure("http_port %d\n" % new_port)
    # No connection is made: the signal alone must wake the loop.
    assert quib.wait_for_log(r"run\(\): Reconfigure request\.", timeout=5)
    assert wait_until(lambda: Quib.listening_on(new_port), timeout=5)
    assert wait_until(lambda: not Quib.listening_on(quib.port), timeout=5)
    assert "main(): quib 1.5.24 Started.\n" in quib.log()
    # The pid file is written once and not rewritten.
    assert quib.pid_path.read_text() == "%-10d" % quib.pid
    assert quib.alive()


@pytest.mark.parametrize("bad_line,complaint", [
    ("http_port oops\n", "error on"),
    ("include /nonexistent/quib-include.cfg\n", "Unable to include file"),
])
def test_sighup_with_bad_file_keeps_serving(quib, bad_line, complaint):
    quib.reconfigure("http_port %d\n%s" % (free_port(), bad_line))
    log = quib.wait_for_log(r"refused, keeping the one in force", timeout=5)
    assert log, quib.log()
    assert complaint in log
    assert quib.alive()
    assert answered(curl_via(quib.port))
    # Fixing the file and asking again works.
    new_port = free_port()
    quib.reconfigure("http_port %d\n" % new_port)
    assert wait_until(lambda: Quib.listening_on(new_port), timeout=5)


def test_sighup_with_missing_file_keeps_serving(quib):
    quib.config_path.unlink()
    quib.signal(signal.SIGHUP)
    assert quib.wait_for_log(r"refused, keeping the one in force", timeout=5)
    assert quib.alive()
    assert answered(curl_via(quib.port))


def test_sigusr1_rotates_and_keeps_waiting(quib):
    quib.signal(signal.SIGUSR1)
    assert quib.wait_for_log(r"run\(\): Rotate\.", timeout=5)
    assert answered(curl_via(quib.port))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_termination_runs_cleanup_and_exits(quib, sig):
    quib.signal(sig)
    status = quib.wait_exit(timeout=10)
    assert status == 1
    log = quib.log()
    steps = ["cleanup(): Clean up and exit.\n",
             "cleanup(): Flushing mem_cache.\n",
             "cleanup(): Locking config.\n",
             "cleanup(): Locking config...Done.\n"]
    positions = [log.find(s) for s in steps]
    assert all(p >= 0 for p in positions), log
    assert positions == sorted(positions)


def test_port_taken_at_start_ends_the_start(quib_factory):
    # A service manager must see the failure: exit 1 with the address named,
    # and no ready line.
    with socket.socket() as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = free_port()
        blocker.bind(("127.0.0.1", port))
        blocker.listen(1)
        q = quib_factory("", port=port, start=False)
        q.start(wait=False)
        assert q.wait_exit(timeout=10) == 1
        assert re.search(r"Fatal: Can't bind server to \S*:%d: Address already in use" % port,
                         q.stderr()), q.stderr()
        assert "ready" not in q.stdout()


# --- admission ---------------------------------------------------------------------

def hold_open(port, count, timeout=10):
    """count connections the server keeps: a connection counts from its
    accept, so one may be refused while the start's own probe still counts."""
    held = []
    deadline = time.monotonic() + timeout
    while len(held) < count and time.monotonic() < deadline:
        s = socket.create_connection(("127.0.0.1", port))
        s.settimeout(0.3)
        try:
            gone = s.recv(1) == b""
        except socket.timeout:
            gone = False
        except ConnectionResetError:
            gone = True
        if gone:
            s.close()
        else:
            held.append(s)
    return held


def test_refuse_at_closes_new_connections_at_once(quib_factory):
    q = quib_factory("refuse_at 2\n")
    held = hold_open(q.port, 2)
    try:
        assert len(held) == 2
        assert wait_until(lambda: closed_at_once(q.port), timeout=5)
        for s in held:
            s.close()
        # Once they are gone, a new client is let in again (held open while
        # it has not sent its request).
        assert wait_until(lambda: not closed_at_once(q.port, within=0.5), timeout=5)
    finally:
        for s in held:
            s.close()


def test_without_limits_idle_clients_are_held(quib):
    held = [socket.create_connection(("127.0.0.1", quib.port)) for _ in range(3)]
    try:
        assert not closed_at_once(quib.port, within=0.5)
    finally:
        for s in held:
            s.close()


def test_http_port_zero_runs_without_http_listener(quib_factory):
    q = quib_factory("http_port 0\n", start=False)
    q.start(wait=False)
    log = q.wait_for_log(r"Starting threads", timeout=10)
    assert log, q.stderr()
    assert q.alive()
    assert "http_listen" not in log
    assert "Server so" not in log
    assert "run(): icp_listen on descriptor" in log
    q.signal(signal.SIGTERM)
    assert q.wait_exit(timeout=10) == 1


def test_pid_file_replaces_a_longer_stale_one(quib_factory):
    q = quib_factory("", start=False)
    q.pid_path.write_text("123456789012345678\n")
    q.start()
    assert q.pid_path.read_text() == "%-10d" % q.pid


def test_pid_file_that_cannot_be_created_is_fatal(quib_factory, tmp_path):
    q = quib_factory("pidfile %s\n" % (tmp_path / "no" / "such" / "dir" / "quib.pid"), start=False)
    q.start(wait=False)
    assert q.wait_exit(timeout=10) == 1
    assert "main(): Fatal: Can't create pid file.\n" in q.stderr()


def test_new_pid_file_has_mode_0640(quib):
    assert (quib.pid_path.stat().st_mode & 0o777) == 0o640 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_bind_limits_the_listening_address(quib_factory):
    q = quib_factory("bind 127.0.0.1\n")
    assert answered(curl_via(q.port))
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.2", q.port), timeout=1).close()


def test_sigusr1_rotates_the_debug_log_by_its_count(quib_factory):
    q = quib_factory("logfile @DIR@/quib.log { 2 1m }\n")
    q.signal(signal.SIGUSR1)
    rotated = q.dir / "quib.log.0"
    assert wait_until(rotated.exists, timeout=5)
    assert "main(): quib 1.5.24 Started." in rotated.read_text()
    assert answered(curl_via(q.port))


def test_icp_datagrams_are_taken_and_the_server_stays_up(quib):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        for size in (1, 20, 16384, 20000):
            s.sendto(b"\x01" * size, ("127.0.0.1", quib.icp_port))
    assert answered(curl_via(quib.port))
    assert quib.alive()
    assert "icp: recv_from" not in quib.log()
