"""The worker pool is sized from the CPUs the process may use (its affinity
mask, as taskset sets it), not from the machine's core count."""

import os
import re
import shutil
import socket
import tempfile
from pathlib import Path

import pytest

from conftest import free_port, wait_until
from test_control import QUIBCTL, PLUGIN, ctl, section


@pytest.fixture
def sock_dir():
    d = Path(tempfile.mkdtemp(prefix="qp", dir="/tmp"))
    os.chmod(d, 0o711)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_pool_sized_from_two_cpus(quib_factory, sock_dir):
    if not QUIBCTL.exists() or not PLUGIN.exists():
        pytest.skip("quibctl or qbctl.so not built")
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 3:
        pytest.skip("needs more than two CPUs to tell")
    sock = sock_dir / "ctl"
    mport = free_port()
    text = "module quibctl {\nsocket_path %s\nmetrics 127.0.0.1:%d\n}\n" % (sock, mport)
    q = quib_factory(text, start=False).add_modules(PLUGIN.name)
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(allowed[:2]))   # as `taskset -c 0-1` does; the server inherits it
    try:
        q.start()
    finally:
        os.sched_setaffinity(0, saved)
    assert wait_until(lambda: sock.exists(), timeout=10)
    # two CPUs: two workers at start (one of them answers this command, the
    # other waits), a ceiling of 4,096
    def pool():
        text = ctl("-s", sock, "stat").stdout
        m = re.search(r"Thread pool  : (\d+) ready to serve \(out of (\d+) max\)\n", text)
        assert m, text
        return int(m.group(1)) + 1, int(m.group(2))
    assert wait_until(lambda: pool() == (2, 4096), timeout=10), pool()
    # the same figures, and the descriptors, for a metrics scraper
    with socket.create_connection(("127.0.0.1", mport), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
        body = b""
        while True:
            got = s.recv(65536)
            if not got:
                break
            body += got
    metrics = dict(re.findall(r"(?m)^(quib_\w+) (\d+)$", body.decode()))
    assert metrics["quib_worker_pool_max"] == "4096"
    assert int(metrics["quib_worker_pool_threads"]) >= 2
    assert int(metrics["quib_open_descriptors"]) > 0
    assert int(metrics["quib_descriptor_limit"]) >= int(metrics["quib_open_descriptors"])
