"""TLS end to end: https:// documents fetched from nginx over verified TLS
and cached, origins whose certificates fail verification refused with the
reason, the HTTPS proxy port, a parent reached over TLS, and private keys
that others may read refused at start.  Every certificate comes from a CA
the test makes with the openssl command."""

import os
import re
import subprocess

import pytest

from conftest import free_port, local_group, wait_until
from tls_pki import LOOPBACK_SAN, PAGE, origins, pki  # noqa: F401 (fixtures)


def config(pki, extra=""):
    return ("accesslog @DIR@/access.log\n"
            "tls_ca_file %s\n" % pki.ca_cert + extra + local_group())


def log_lines(q):
    path = q.dir / "access.log"
    return [l.split() for l in path.read_text().splitlines() if l.strip()] if path.exists() else []


def absolute_get(proxy_port, url, *args):
    """curl sending `GET https://...` in absolute form straight to the proxy:
    (status, body)."""
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
                          "--request-target", url, *args, "http://127.0.0.1:%d/" % proxy_port],
                         capture_output=True, timeout=30).stdout
    body, _, status = out.rpartition(b"\n")
    return int(status), body


def test_https_absolute_form_fetched_then_hit(quib_factory, pki, origins):
    q = quib_factory(config(pki))
    url = "https://127.0.0.1:%d/page.txt" % origins.ports["good"]
    assert absolute_get(q.port, url) == (200, PAGE)
    assert absolute_get(q.port, url) == (200, PAGE)
    assert wait_until(lambda: len(log_lines(q)) >= 2)
    lines = log_lines(q)
    assert [l[3].split("/")[0] for l in lines[-2:]] == ["TCP_MISS", "TCP_HIT"], lines
    assert all(url in l for l in lines[-2:]), lines
    # The http:// document of the same host and path is another one.
    assert absolute_get(q.port, url.replace("https:", "http:"))[0] != 200


@pytest.mark.parametrize("server,same_connection", [("good", True), ("one_shot", False)])
def test_misses_over_kept_tls_connections_or_resumed_sessions(quib_factory, pki, origins, server,
                                                               same_connection):
    # An origin that keeps connections gets the misses over one kept TLS
    # connection; one that closes after each answer sees every new
    # connection resume the session of the one before.
    q = quib_factory(config(pki))
    base = "https://127.0.0.1:%d/" % origins.ports[server]
    before = len(origins.requests(server))
    for i in range(3):
        status, _ = absolute_get(q.port, base + "page.txt?%s-%d" % (server, i))
        assert status == 200
    assert wait_until(lambda: len(origins.requests(server)) >= before + 3)
    seen = origins.requests(server)[before:]
    connections = {c for c, _, _ in seen}
    if same_connection:
        assert len(connections) == 1, seen
    else:
        assert len(connections) == 3 and [r for _, r, _ in seen[1:]] == ["r", "r"], seen


@pytest.mark.parametrize("origin,reason", [
    ("expired", "certificate has expired"),
    ("wrong_name", "IP address mismatch"),
    ("self_signed", "self-signed certificate"),
])
def test_unverified_origin_refused_with_reason(quib_factory, pki, origins, origin, reason):
    q = quib_factory(config(pki))
    status, body = absolute_get(q.port, "https://127.0.0.1:%d/page.txt" % origins.ports[origin])
    assert status == 502
    assert reason.encode() in body, body
    assert PAGE not in body
    assert wait_until(lambda: log_lines(q))
    assert log_lines(q)[-1][3].endswith("/502")


def test_system_store_does_not_know_the_test_ca(quib_factory, pki, origins):
    q = quib_factory("accesslog @DIR@/access.log\n" + local_group())
    status, body = absolute_get(q.port, "https://127.0.0.1:%d/page.txt" % origins.ports["good"])
    assert status == 502 and b"unable to get local issuer certificate" in body


def https_port_config(pki, cert, key, extra=""):
    return config(pki, "https_port @HTTPS@\ntls_cert %s\ntls_key %s\n" % (cert, key) + extra)


def test_https_proxy_port_with_keep_alive(quib_factory, pki, origins):
    cert, key = pki.issue("proxy", LOOPBACK_SAN)
    hport = free_port()
    q = quib_factory(https_port_config(pki, cert, key).replace("@HTTPS@", str(hport)))
    assert wait_until(lambda: q.listening_on(hport))
    url = "https://127.0.0.1:%d/page.txt" % origins.ports["good"]
    out = subprocess.run(["curl", "-s", "-S", "-v", "--max-time", "20",
                          "--proxy", "https://127.0.0.1:%d" % hport, "--proxy-cacert", str(pki.ca_cert),
                          "--cacert", str(pki.ca_cert), "http://127.0.0.1:%d/x" % q.port,
                          "http://127.0.0.1:%d/y" % q.port],
                         capture_output=True, timeout=30)
    # Two requests for the proxy itself over one TLS connection to it.
    assert out.stderr.count(b"SSL connection using TLSv1.") == 1, out.stderr
    assert b"Re-using existing connection" in out.stderr, out.stderr
    assert out.stdout.count(b"</html>") + out.stdout.count(b"</HTML>") >= 2 or out.stdout, out
    # An https:// document through the HTTPS port, absolute form.
    out = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "--proxy-cacert", str(pki.ca_cert),
                          "--cacert", str(pki.ca_cert), "--request-target", url,
                          "https://127.0.0.1:%d/" % hport], capture_output=True, timeout=30)
    assert out.stdout == PAGE, out
    assert str(key) not in q.log()


def test_parent_over_tls(quib_factory, pki, origins):
    cert, key = pki.issue("parent", LOOPBACK_SAN)
    hport = free_port()
    parent = quib_factory(https_port_config(pki, cert, key).replace("@HTTPS@", str(hport)),
                          name="parent")
    assert wait_until(lambda: parent.listening_on(hport))
    child = quib_factory(config(pki, "parent 127.0.0.1 %d tls\n" % hport), name="child")
    url = "https://127.0.0.1:%d/page.txt" % origins.ports["good"]
    assert absolute_get(child.port, url) == (200, PAGE)
    assert wait_until(lambda: log_lines(parent))
    assert url in log_lines(parent)[-1]


@pytest.mark.parametrize("mode", [0o644, 0o640, 0o604])
def test_readable_key_refused_at_start(quib_factory, pki, mode, tmp_path):
    cert, key = pki.issue("loose%o" % mode, LOOPBACK_SAN)
    loose = tmp_path / "loose.key"
    loose.write_bytes(key.read_bytes())
    loose.chmod(mode)
    q = quib_factory(https_port_config(pki, cert, loose).replace("@HTTPS@", str(free_port())),
                     start=False)
    q.start(wait=False)
    assert q.wait_exit(20) not in (None, 0)
    text = q.stdout() + q.stderr()
    assert "has mode 0%o" % mode in text and "0600" in text, text
    assert "PRIVATE KEY" not in text


def test_key_not_matching_certificate_refused_at_start(quib_factory, pki):
    cert, _ = pki.issue("one", LOOPBACK_SAN)
    _, key = pki.issue("two", LOOPBACK_SAN)
    q = quib_factory(https_port_config(pki, cert, key).replace("@HTTPS@", str(free_port())),
                     start=False)
    q.start(wait=False)
    assert q.wait_exit(20) not in (None, 0)
    text = q.stdout() + q.stderr()
    assert "tls_key %s" % key in text and "mismatch" in text, text


def test_peer_section_over_tls(quib_factory, pki, origins):
    cert, key = pki.issue("neighbour", LOOPBACK_SAN)
    hport = free_port()
    parent = quib_factory(https_port_config(pki, cert, key).replace("@HTTPS@", str(hport)),
                          name="neighbour")
    assert wait_until(lambda: parent.listening_on(hport))
    child = quib_factory(config(pki, "icp_timeout 200\npeer 127.0.0.1 %d 0 {\n    parent;\n    tls;\n}\n"
                                % hport), name="child")
    url = "https://127.0.0.1:%d/other.txt" % origins.ports["good"]
    assert absolute_get(child.port, url) == (200, b"other\n")
    assert wait_until(lambda: log_lines(parent))
    assert url in log_lines(parent)[-1]
