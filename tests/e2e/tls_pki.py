"""Certificates for the TLS tests, made with the openssl command: a CA of
the test, server certificates it signs (valid, expired, for another name)
and a self-signed one, and nginx serving HTTPS with each of them."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import free_port, wait_until

PAGE = b"a page served over TLS\n" * 20
LOOPBACK_SAN = "IP:127.0.0.1,DNS:localhost"


def openssl(*args, cwd=None):
    subprocess.run(["openssl", *args], check=True, cwd=cwd, capture_output=True, timeout=60)


CA_CONF = """[ca]
default_ca = test_ca
[test_ca]
dir = {d}
database = {d}/index.txt
new_certs_dir = {d}/issued
serial = {d}/serial
default_md = sha256
policy = anything
copy_extensions = copy
unique_subject = no
[anything]
commonName = supplied
"""


class Pki:
    """A CA in directory d and the certificates it made."""

    def __init__(self, d, name="quib test CA"):
        self.dir = pathlib.Path(d)
        self.dir.mkdir(parents=True, exist_ok=True)
        (self.dir / "issued").mkdir(exist_ok=True)
        (self.dir / "index.txt").write_text("")
        (self.dir / "serial").write_text("1000\n")
        (self.dir / "ca.cnf").write_text(CA_CONF.format(d=self.dir))
        self.ca_cert, self.ca_key = self.dir / "ca.pem", self.dir / "ca.key"
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.ca_key),
                "-out", str(self.ca_cert), "-days", "30", "-subj", "/CN=" + name,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        os.chmod(self.ca_key, 0o600)

    def issue(self, name, san, start=None, end=None, self_signed=False):
        """(certificate, key) for the subjectAltName text san."""
        cert, key, csr = (self.dir / (name + ext) for ext in (".pem", ".key", ".csr"))
        if self_signed:
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "30", "-subj", "/CN=" + name,
                    "-addext", "subjectAltName=" + san)
        else:
            openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key),
                    "-out", str(csr), "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san)
            dates = (["-startdate", start, "-enddate", end] if start else ["-days", "30"])
            openssl("ca", "-batch", "-config", str(self.dir / "ca.cnf"), "-cert", str(self.ca_cert),
                    "-keyfile", str(self.ca_key), "-in", str(csr), "-out", str(cert),
                    "-notext", *dates)
        os.chmod(key, 0o600)
        return cert, key


NGINX_CONF = """worker_processes 1; daemon off; pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{ log_format tls '$server_port $connection $ssl_session_reused $request_uri';
  access_log {d}/access.log tls;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  types {{ text/plain txt; text/html html; image/png png; }}
{servers} }}
"""

SERVER = """  server {{ listen 127.0.0.1:{port} ssl; ssl_certificate {cert}; ssl_certificate_key {key};
    ssl_session_cache shared:tls:1m; keepalive_requests {keep}; root {d}/www; location / {{ expires 1h; }} }}
"""


class TlsOrigins:
    """One nginx with an HTTPS server per certificate: ports[name]."""

    def __init__(self, pki, certs, files, one_shot=()):
        # nginx's workers read the files as another user: a world-readable tree.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quib-tls-"))
        www = self.dir / "www"
        www.mkdir()
        for name, data in files.items():
            (www / name).write_bytes(data)
        self.ports = {}
        servers = ""
        for name, (cert, key) in certs.items():
            port = free_port()
            self.ports[name] = port
            c, k = self.dir / (name + ".pem"), self.dir / (name + ".key")
            shutil.copy(cert, c)
            shutil.copy(key, k)
            keep = 1 if name in one_shot else 10000
            servers += SERVER.format(port=port, cert=c, key=k, d=self.dir, keep=keep)
        for p in [self.dir, *self.dir.rglob("*")]:
            p.chmod(0o755 if p.is_dir() else 0o644)
        (self.dir / "nginx.conf").write_text(NGINX_CONF.format(d=self.dir, servers=servers))
        self.proc = subprocess.Popen(["nginx", "-c", str(self.dir / "nginx.conf")],
                                     stderr=subprocess.DEVNULL)
        ok = wait_until(lambda: all(self._listening(p) for p in self.ports.values()), 15)
        if not ok:
            self.stop()
            raise AssertionError("nginx did not start")

    @staticmethod
    def _listening(port):
        import socket
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False

    def requests(self, name):
        """(connection number, session reused "r" or ".", URI) of each
        request the server `name` answered so far."""
        try:
            lines = (self.dir / "access.log").read_text().splitlines()
        except FileNotFoundError:
            return []
        port = str(self.ports[name])
        return [tuple(l.split()[1:4]) for l in lines if l.split()[0] == port]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return Pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def origins(pki):
    certs = {
        "good": pki.issue("good", LOOPBACK_SAN),
        "expired": pki.issue("expired", LOOPBACK_SAN, start="20200101000000Z", end="20200201000000Z"),
        "wrong_name": pki.issue("wrong_name", "DNS:elsewhere.test"),
        "self_signed": pki.issue("self_signed", LOOPBACK_SAN, self_signed=True),
    }
    certs["one_shot"] = certs["good"]
    o = TlsOrigins(pki, certs, {"page.txt": PAGE, "other.txt": b"other\n"}, one_shot=("one_shot",))
    yield o
    o.stop()
