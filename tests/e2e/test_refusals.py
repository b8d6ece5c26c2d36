"""Starts and reconfigurations that cannot be done fail loudly: a broken,
empty or unbindable configuration is refused, and whoever asked is told."""

import signal
import socket
import subprocess

import pytest

from conftest import free_port, wait_until
from test_control import QUIBCTL, PLUGIN, ctl, section, start


def serves(port):
    """True when the proxy answers a request on port (any HTTP answer)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            return s.recv(16).startswith(b"HTTP/")
    except OSError:
        return False


EMPTY = [b"", b"# nothing but comments\n\n   # and blanks\n\t\n"]


@pytest.mark.parametrize("text", EMPTY, ids=["zero-bytes", "only-comments"])
def test_empty_file_refused_at_start(quib_factory, text):
    q = quib_factory("", start=False)
    q.config_path.write_bytes(text)
    q.start(wait=False)
    assert q.wait_exit(timeout=10) == 1
    assert "empty configuration" in q.stderr()


@pytest.mark.parametrize("text", EMPTY, ids=["zero-bytes", "only-comments"])
def test_empty_file_refused_at_sighup(quib_factory, text):
    q = quib_factory("")
    q.config_path.write_bytes(text)
    q.signal(signal.SIGHUP)
    assert q.wait_for_log(r"Configuration \S+ refused, keeping the one in force")
    assert "empty configuration" in q.log()
    # the configuration in force stays: same port, still served
    assert q.alive() and serves(q.port)


def test_port_taken_at_reconfigure_keeps_the_old_socket(quib_factory):
    q = quib_factory("")
    with socket.socket() as blocker:
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        other = free_port()
        blocker.bind(("0.0.0.0", other))
        blocker.listen(1)
        old = q.port
        text = q.config_path.read_text().replace("http_port %d" % old, "http_port %d" % other)
        q.config_path.write_text(text)
        q.signal(signal.SIGHUP)
        assert q.wait_for_log(r"Can't bind server to \S*:%d: Address already in use" % other)
        assert q.wait_for_log(r"Still listening on port %d" % old)
        assert q.alive() and serves(old)


@pytest.fixture
def sock_dir(tmp_path_factory):
    import os, shutil, tempfile
    from pathlib import Path
    d = Path(tempfile.mkdtemp(prefix="qr", dir="/tmp"))
    os.chmod(d, 0o711)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_quibctl_reconfigure_reports_a_refused_file(quib_factory, sock_dir):
    if not QUIBCTL.exists() or not PLUGIN.exists():
        pytest.skip("quibctl or qbctl.so not built")
    sock = sock_dir / "ctl"
    q = start(quib_factory, sock)
    good = q.config_path.read_text()
    for broken in ("group broken {\n    networks 127.0.0.0/8;\n", ""):
        q.config_path.write_text(broken)
        r = ctl("-s", sock, "reconfigure")
        assert r.returncode == 1, (r.returncode, r.stdout)
        assert r.stdout.startswith("Configuration refused, the one in force stays:\n")
        assert len(r.stdout.splitlines()) >= 2    # the reading's own complaint follows
        assert serves(q.port)
    q.config_path.write_text(good)
    r = ctl("-s", sock, "reconfigure")
    assert (r.returncode, r.stdout) == (0, "")
