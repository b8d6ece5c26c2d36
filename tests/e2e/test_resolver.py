"""The server resolves names with its own DNS client when name servers are
configured: start-up resolves connect_from through a real dnsmasq."""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import wait_until


def own_loopback_address():
    """127.x.y.z of this test process: name servers always use port 53."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (200 + (pid // 64000) % 50, (pid // 250) % 256, 1 + pid % 250)


def answers(address, timeout=0.05):
    """True when address:53 answers gw.test.lan with an address record."""
    query = (b"\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
             b"\x02gw\x04test\x03lan\x00\x00\x01\x00\x01")
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(query, (address, 53))
        try:
            reply = s.recv(512)
        except OSError:
            return False
        return len(reply) > 7 and reply[7] > 0     # at least one answer record


@contextlib.contextmanager
def name_server(*records):
    """dnsmasq on a loopback address of its own, answering gw.test.lan from a
    hosts file and whatever the dnsmasq options in `records` add."""
    # dnsmasq reads the hosts file after dropping root: the directory must be
    # reachable for everyone, which pytest's own temporary tree is not.
    directory = Path(tempfile.mkdtemp(prefix="quib-e2e-dns-"))
    os.chmod(directory, 0o755)
    hosts = directory / "hosts"
    hosts.write_text("10.44.0.7 gw.test.lan\n")
    os.chmod(hosts, 0o644)
    address = own_loopback_address()
    proc = subprocess.Popen(
        ["dnsmasq", "-k", "--no-resolv", "--no-hosts", "--addn-hosts=%s" % hosts,
         "--listen-address=%s" % address, "--port=53", "--bind-interfaces",
         "--local=/test.lan/", *records, "--pid-file=",
         "--log-facility=%s" % (directory / "log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: answers(address), timeout=5), "dnsmasq did not answer"
        yield address
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@pytest.fixture
def dnsmasq():
    with name_server("--host-record=v6.test.lan,::1") as address:
        yield address


def test_connect_from_is_resolved_by_the_name_server(quib_factory, dnsmasq):
    q = quib_factory("nameserver %s\nconnect_from gw.test.lan\n" % dnsmasq)
    log = q.wait_for_log(r"main\(\): Binding to gw\.test\.lan enabled\.")
    assert log, q.log()
    # Without a domain in the system's own name, connect_from gives it one.
    system = socket.gethostname()
    if "." in system:
        expected = "init_domain_name(): 1: host_name = `%s'" % system[:120]
    else:
        expected = ("init_domain_name(): 3: host_name = `%s.test.lan' domain_name = `.test.lan'"
                    % system[:111])
    assert expected in log


def test_unknown_connect_from_disables_binding_at_once(quib_factory, dnsmasq):
    start = time.monotonic()
    q = quib_factory("nameserver %s\nconnect_from nowhere.test.lan\n" % dnsmasq)
    log = q.wait_for_log(r"main\(\): WARNING: can't resolve nowhere\.test\.lan, binding disabled\.")
    assert log, q.log()
    # The name server's negative answer ends the lookup without retries.
    assert time.monotonic() - start < 5
    assert q.alive()
