"""IPv6: clients on ::1 matched by IPv6 group networks, origins by literal
and by a name with only an AAAA record (a real dnsmasq), an IPv6 bind
address, and IPv6 addresses in the access log."""
import http.server
import struct
import socket
import subprocess
import threading

import pytest

from conftest import free_port, wait_until
from test_resolver import dnsmasq  # noqa: F401  (the fixture)

GROUPS = (
    "accesslog @DIR@/access.log\n"
    "group v4 {\n"
    "    networks 127.0.0.0/8;\n"
    "    http {\n"
    "        allow dstdomain * ;\n"
    "    }\n"
    "}\n"
    "group v6 {\n"
    "    networks ::1/128;\n"
    "    http {\n"
    "        allow dstdomain * ;\n"
    "    }\n"
    "}\n")


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not have_ipv6_loopback(), reason="no IPv6 loopback")


class V6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("hello over IPv6 from %s\n" % self.client_address[0]).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "max-age=60")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def origin6():
    server = V6Server(("::1", 0), Hello)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def fetch(proxy_host, proxy_port, url, timeout=10):
    out = subprocess.run(["curl", "-s", "-g", "--max-time", str(timeout), "-x",
                          "http://%s:%d" % (proxy_host, proxy_port), "-w", "\n%{http_code}", url],
                         capture_output=True, timeout=timeout + 5).stdout.decode()
    body, _, code = out.rpartition("\n")
    return int(code or 0), body


def access_lines(q):
    path = q.dir / "access.log"
    return path.read_text().splitlines() if path.exists() else []


def test_ipv6_client_and_origin_by_literal(quib_factory, origin6):
    q = quib_factory(GROUPS)
    url = "http://[::1]:%d/x" % origin6
    code, body = fetch("[::1]", q.port, url)
    assert code == 200, body
    assert body.startswith("hello over IPv6 from ::1")
    # An IPv4 client of the same server, by its own group.
    code, _ = fetch("127.0.0.1", q.port, url + "?v4")
    assert code == 200
    assert wait_until(lambda: len(access_lines(q)) >= 2, 5)
    lines = access_lines(q)
    assert lines[0].split()[2] == "::1" and "http://[::1]" in lines[0]
    assert lines[1].split()[2] == "127.0.0.1"


def test_ipv6_client_without_a_group_is_refused(quib_factory, origin6):
    q = quib_factory(GROUPS.split("group v6")[0])
    code, body = fetch("[::1]", q.port, "http://[::1]:%d/x" % origin6)
    assert code != 200 and "hello" not in body
    assert wait_until(lambda: "No group found. ::1 - access banned" in q.log(), 5)
    code, _ = fetch("127.0.0.1", q.port, "http://[::1]:%d/x" % origin6)
    assert code == 200


def test_origin_with_only_an_aaaa_record(quib_factory, origin6, dnsmasq):  # noqa: F811
    q = quib_factory(GROUPS + "nameserver %s\n" % dnsmasq)
    code, body = fetch("127.0.0.1", q.port, "http://v6.test.lan:%d/y" % origin6)
    assert code == 200, body
    assert body.startswith("hello over IPv6")


@pytest.mark.parametrize("directive", ["bind ::1", "http_port [::1]:@PORT@"])
def test_bind_to_an_ipv6_address(quib_factory, origin6, directive):
    q = quib_factory(GROUPS + directive + "\n", start=False)
    q.start(wait=False)

    def listening6():
        try:
            with socket.create_connection(("::1", q.port), timeout=0.5):
                return True
        except OSError:
            return False
    assert wait_until(lambda: listening6() or not q.alive(), 10) and q.alive()
    assert "Can't resolve bind address" not in q.log()
    code, body = fetch("[::1]", q.port, "http://[::1]:%d/z" % origin6)
    assert code == 200, body
    # Bound to ::1 alone: no IPv4 listener.
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", q.port), timeout=0.5).close()


@pytest.mark.parametrize("acl", ["src_ip ::1/128", "dst_ip ::1"])
def test_ipv6_addresses_in_ip_acls(quib_factory, origin6, acl):
    q = quib_factory(GROUPS + "acl SIX %s\nacl_deny SIX\n" % acl)
    url = "http://[::1]:%d/acl" % origin6
    code, body = fetch("[::1]", q.port, url)
    assert code != 200 and "hello" not in body
    code, body = fetch("127.0.0.1", q.port, url)
    if acl.startswith("src_ip"):
        assert code == 200, body          # the IPv4 client is another source
    else:
        assert code != 200 and "hello" not in body   # the same destination


def test_parent_on_ipv6(quib_factory, origin6):
    parent = quib_factory(GROUPS, name="parent")
    child = quib_factory(GROUPS + "parent ::1 %d\n" % parent.port, name="child")
    code, body = fetch("127.0.0.1", child.port, "http://[::1]:%d/p" % origin6)
    assert code == 200, body
    # The parent got it from the child over IPv6.
    assert wait_until(lambda: len(access_lines(parent)) >= 1, 5)
    assert access_lines(parent)[0].split()[2] == "::1"


def icp_query6(port, url, reqnum):
    payload = b"\0\0\0\0" + url.encode() + b"\0"
    raw = struct.pack("!BBHIIII", 1, 2, 20 + len(payload), reqnum, 0, 0, 0) + payload
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.settimeout(3)
        s.sendto(raw, ("::1", port))
        try:
            data, _ = s.recvfrom(65536)
        except socket.timeout:
            return None
    op, _, _, num = struct.unpack("!BBHI", data[:8])
    return op, num, data[20:]


def test_icp_queries_from_an_ipv6_neighbour(quib_factory, origin6):
    q = quib_factory(GROUPS)
    url = "http://[::1]:%d/icp" % origin6
    assert icp_query6(q.icp_port, url, 5) == (3, 5, url.encode() + b"\0")      # MISS
    assert fetch("[::1]", q.port, url)[0] == 200
    assert wait_until(lambda: (icp_query6(q.icp_port, url, 6) or (0,))[0] == 2, 5)  # HIT
    # The sender's group decides: without an IPv6 group the answer is DENIED.
    q2 = quib_factory(GROUPS.split("group v6")[0], name="nogroup")
    assert icp_query6(q2.icp_port, url, 7)[:2] == (22, 7)


@pytest.mark.parametrize("kind", ["sibling", "parent"])
def test_neighbour_on_ipv6_asked_by_icp_and_fetched_from(quib_factory, origin6, kind):
    neighbour = quib_factory(GROUPS, name="neighbour")
    url = "http://[::1]:%d/held-%s" % (origin6, kind)
    assert fetch("[::1]", neighbour.port, url)[0] == 200
    assert wait_until(lambda: (icp_query6(neighbour.icp_port, url, 9) or (0,))[0] == 2, 5)  # HIT
    q = quib_factory(GROUPS + "icp_timeout 3000\npeer ::1 %d %d {\n    %s;\n}\n"
                     % (neighbour.port, neighbour.icp_port, kind), name="asker")
    code, body = fetch("127.0.0.1", q.port, url)
    assert code == 200 and body.startswith("hello over IPv6"), body
    # The neighbour served it from its cache to the asker over IPv6 ...
    assert wait_until(lambda: len(access_lines(neighbour)) >= 2 and access_lines(q), 5)
    served = access_lines(neighbour)[1].split()
    assert served[2] == "::1" and "HIT" in served[3], served
    # ... and the asker logged where it came from.
    assert "%s/::1" % kind.upper() in access_lines(q)[0], access_lines(q)


def test_ipv6_local_networks_go_direct(quib_factory, origin6):
    dead_parent = free_port()
    q = quib_factory(GROUPS + "parent 127.0.0.1 %d\nlocal_networks ::1/128\n" % dead_parent)
    code, body = fetch("127.0.0.1", q.port, "http://[::1]:%d/local" % origin6)
    assert code == 200, body          # not sent to the (dead) parent
    q2 = quib_factory(GROUPS + "parent 127.0.0.1 %d\nlocal_networks 10.0.0.0/8\n" % dead_parent,
                      name="remote")
    code, _ = fetch("127.0.0.1", q2.port, "http://[::1]:%d/remote" % origin6)
    assert code != 200                # through the parent, which is not there


def test_connect_tunnel_to_an_ipv6_literal(quib_factory, origin6):
    q = quib_factory(GROUPS)
    out = subprocess.run(["curl", "-s", "-g", "-p", "--max-time", "10", "-x", "http://127.0.0.1:%d" % q.port,
                          "http://[::1]:%d/tunnel" % origin6], capture_output=True, timeout=15).stdout
    assert out.startswith(b"hello over IPv6 from ::1")
