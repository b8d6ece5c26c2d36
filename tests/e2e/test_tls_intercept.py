"""TLS interception of CONNECT by the ordered tls_intercept / tls_tunnel
rules: an intercepted connection gets a certificate signed by the
operator's CA and its requests are cached and logged as https:// ones; a
tunnelled one sees the origin's own certificate; an origin failing
verification is never mimicked; a CONNECT that does not speak TLS is
tunnelled or refused."""

import socket
import ssl
import subprocess

import pytest

from conftest import local_group, wait_until
from tls_pki import PAGE, Pki, origins, pki  # noqa: F401 (fixtures)


@pytest.fixture(scope="module")
def operator(tmp_path_factory):
    """The operator's CA, which signs the certificates quib makes."""
    return Pki(tmp_path_factory.mktemp("operator"), "quib operator CA")


def config(pki, operator, rules, extra=""):
    return ("accesslog @DIR@/access.log\n"
            "tls_ca_file %s\ntls_ca_cert %s\ntls_ca_key %s\n" % (pki.ca_cert, operator.ca_cert,
                                                                  operator.ca_key)
            + rules + extra + local_group())


def log_lines(q):
    path = q.dir / "access.log"
    return [l.split() for l in path.read_text().splitlines() if l.strip()] if path.exists() else []


def curl(q, url, ca, *args):
    """(exit code, body, stderr) of curl through the proxy with CONNECT."""
    out = subprocess.run(["curl", "-s", "-S", "-v", "--max-time", "20", "-x", "http://127.0.0.1:%d" % q.port,
                          "--cacert", str(ca), *args, url], capture_output=True, timeout=30)
    return out.returncode, out.stdout, out.stderr.decode("latin-1")


def issuer_seen(q, port, sni=None):
    """The issuer's common name of the certificate the client gets through a
    CONNECT to 127.0.0.1:port (verification off: only looked at)."""
    s = socket.create_connection(("127.0.0.1", q.port), timeout=10)
    s.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (port, port))
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        assert got, head
        head += got
    assert b" 200 " in head.split(b"\r\n")[0], head
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(s, server_hostname=sni) as t:
        der = t.getpeercert(binary_form=True)
    pem = ssl.DER_cert_to_PEM_cert(der)
    out = subprocess.run(["openssl", "x509", "-noout", "-issuer"], input=pem.encode(),
                         capture_output=True, timeout=10).stdout.decode()
    return out


def test_intercepted_page_cached_and_logged_as_https(quib_factory, pki, operator, origins):
    port = origins.ports["good"]
    q = quib_factory(config(pki, operator, "acl good port %d\ntls_intercept good\n" % port))
    url = "https://127.0.0.1:%d/page.txt" % port
    for _ in range(2):
        rc, body, err = curl(q, url, operator.ca_cert)
        assert rc == 0 and body == PAGE, err
    # The client verified a certificate of the operator's CA.
    assert "quib operator CA" in issuer_seen(q, port)
    assert wait_until(lambda: sum(1 for l in log_lines(q) if url in l) >= 2)
    tags = [l[3].split("/")[0] for l in log_lines(q) if url in l]
    assert tags == ["TCP_MISS", "TCP_HIT"], log_lines(q)
    # Two requests on one intercepted connection: keep-alive inside the TLS.
    rc, body, err = curl(q, url, operator.ca_cert, "--next", "-x", "http://127.0.0.1:%d" % q.port,
                         "--cacert", str(operator.ca_cert), url)
    assert rc == 0 and body == PAGE * 2, err
    assert "Re-using existing connection" in err


def test_client_not_trusting_the_operator_ca_fails(quib_factory, pki, operator, origins):
    port = origins.ports["good"]
    q = quib_factory(config(pki, operator, "acl good port %d\ntls_intercept good\n" % port))
    rc, body, err = curl(q, "https://127.0.0.1:%d/page.txt" % port, pki.ca_cert)
    assert rc != 0 and PAGE not in body


def test_tunnel_rule_shows_origin_certificate(quib_factory, pki, operator, origins):
    port = origins.ports["good"]
    rules = "acl good port %d\ntls_tunnel good\ntls_intercept good\n" % port
    q = quib_factory(config(pki, operator, rules))
    # The origin's own certificate: the client must trust the origin's CA.
    rc, body, err = curl(q, "https://127.0.0.1:%d/page.txt" % port, pki.ca_cert)
    assert rc == 0 and body == PAGE, err
    rc, _, _ = curl(q, "https://127.0.0.1:%d/page.txt" % port, operator.ca_cert)
    assert rc != 0
    assert "quib test CA" in issuer_seen(q, port)


@pytest.mark.parametrize("origin,reason", [
    ("expired", "certificate has expired"),
    ("wrong_name", "IP address mismatch"),
    ("self_signed", "self-signed certificate"),
])
def test_unverified_origin_never_mimicked(quib_factory, pki, operator, origins, origin, reason):
    port = origins.ports[origin]
    q = quib_factory(config(pki, operator, "acl o port %d\ntls_intercept o\n" % port))
    rc, body, err = curl(q, "https://127.0.0.1:%d/page.txt" % port, operator.ca_cert)
    assert rc == 0, err
    assert b"502" in body or "502" in err
    assert reason.encode() in body and PAGE not in body, body


def test_unverified_origin_connection_closed_when_asked(quib_factory, pki, operator, origins):
    port = origins.ports["expired"]
    q = quib_factory(config(pki, operator, "acl o port %d\ntls_intercept o\n" % port,
                            "tls_intercept_failure close\n"))
    rc, body, err = curl(q, "https://127.0.0.1:%d/page.txt" % port, operator.ca_cert)
    assert rc != 0 and PAGE not in body


@pytest.mark.parametrize("setting,tunnelled", [("", True), ("tls_non_tls refuse\n", False)])
def test_connect_without_client_hello(quib_factory, pki, operator, setting, tunnelled):
    # A plain-text server behind the CONNECT: the client speaks first.
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port = srv.getsockname()[1]
    q = quib_factory(config(pki, operator, "acl o port %d\ntls_intercept o\n" % port, setting))
    c = socket.create_connection(("127.0.0.1", q.port), timeout=10)
    c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port)
    head = b""
    while b"\r\n\r\n" not in head:
        got = c.recv(1)
        assert got
        head += got
    c.sendall(b"hello, plain text\n")
    if tunnelled:
        srv.settimeout(10)
        conn, _ = srv.accept()
        conn.settimeout(10)
        assert conn.recv(100) == b"hello, plain text\n"
        conn.sendall(b"and back\n")
        assert c.recv(100) == b"and back\n"
        conn.close()
    else:
        c.settimeout(15)
        try:
            assert c.recv(100) == b""
        except ConnectionResetError:
            pass  # closed with the client's bytes unread
    c.close()
    srv.close()


def test_key_of_the_operator_ca_must_be_private(quib_factory, pki, operator, tmp_path):
    loose = tmp_path / "ca.key"
    loose.write_bytes(operator.ca_key.read_bytes())
    loose.chmod(0o644)
    text = config(pki, operator, "").replace(str(operator.ca_key), str(loose))
    q = quib_factory(text, start=False)
    q.start(wait=False)
    assert q.wait_exit(20) not in (None, 0)
    assert "has mode 0644" in q.stdout() + q.stderr()
