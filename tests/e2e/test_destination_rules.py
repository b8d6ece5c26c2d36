"""Destination rules judge one form of every address and every name whole:
an IPv4 address spelt as an IPv6 literal (mapped or compatible) is refused
as the IPv4 address it is, the unspecified addresses are no destination,
and a long name under a refused domain never reaches the origin.  The
origin records what it receives, so a walked-around rule would show."""

import socket

import pytest

from conftest import local_group, start_with_modules, wait_until
from raw_origin import RawOrigin
from test_resolver import name_server

# The err module answers refusals of access with 403 (the built-in page
# says 400 for every refusal), so a refusal by a rule tells itself apart
# from one of the request's form.
ERR = ("qberr.so",)
ERR_SECTION = "module err {\n}\n"

PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nthe page\n"

REFUSED_SPELLINGS = ["[::ffff:127.0.0.2]", "[::ffff:7f00:2]", "[0:0:0:0:0:ffff:127.0.0.2]",
                     "[::127.0.0.2]", "[::FFFF:127.0.0.2]", "127.0.0.2"]

RULES = {
    "dst_ip": "acl refused dst_ip 127.0.0.2/32\nacl_deny refused\n" + local_group(),
    "dstdomain": local_group("allow dstdomain *", "deny dstdomain 127.0.0.2"),
}


@pytest.fixture
def origin2():
    """The origin at the refused address."""
    with RawOrigin(lambda head: PAGE, host="127.0.0.2") as o:
        yield o


def status_of(port, request, timeout=10):
    """The answer's status; 0 when there is none (a client in no group is
    closed at accept, and may see its request reset)."""
    data = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(request)
            while b"\r\n" not in data:
                got = s.recv(4096)
                if not got:
                    break
                data += got
    except (ConnectionResetError, BrokenPipeError):
        return 0
    line = data.split(b"\r\n", 1)[0].split(b"\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0


def request_for(method, host, port):
    if method == "CONNECT":
        return b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (host.encode(), port, host.encode(), port)
    return b"GET http://%s:%d/secret HTTP/1.1\r\nHost: %s:%d\r\nConnection: close\r\n\r\n" % (
        host.encode(), port, host.encode(), port)


@pytest.mark.parametrize("rule", sorted(RULES))
def test_every_spelling_of_a_refused_address_is_refused(quib_factory, origin2, rule):
    q = start_with_modules(quib_factory, ERR, RULES[rule] + ERR_SECTION)
    for spelling in REFUSED_SPELLINGS:
        for method in ("GET", "CONNECT"):
            assert status_of(q.port, request_for(method, spelling, origin2.port)) == 403, (spelling, method)
    assert origin2.count() == 0
    # The same origin at another address is fetched: the rule is what refused.
    with RawOrigin(lambda head: PAGE) as other:
        assert status_of(q.port, request_for("GET", "127.0.0.1", other.port)) == 200
        assert status_of(q.port, request_for("GET", "[::ffff:127.0.0.1]", other.port)) == 200
        assert other.count() == 2


@pytest.mark.parametrize("host", ["0.0.0.0", "[::]", "[0:0::0]", "0", "[::ffff:0.0.0.0]"])
@pytest.mark.parametrize("method", ["GET", "CONNECT"])
def test_unspecified_addresses_are_no_destination(quib_factory, host, method):
    q = quib_factory(local_group())
    with RawOrigin(lambda head: PAGE) as anywhere:   # what 0.0.0.0 and :: would reach
        assert status_of(q.port, request_for(method, host, anywhere.port)) == 400
        assert anywhere.count() == 0


def test_mapped_literal_goes_to_the_ipv4_address_and_the_local_networks_know_it(quib_factory, origin2):
    """local_networks judges the IPv4 address: a local destination skips the
    parent, which would otherwise be asked (and refuses everything)."""
    with RawOrigin(lambda head: b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n") as parent:
        q = quib_factory(local_group() + "parent 127.0.0.1 %d\nlocal_networks 127.0.0.2/32\n" % parent.port)
        assert status_of(q.port, request_for("GET", "[::ffff:7f00:2]", origin2.port)) == 200
        assert origin2.count() == 1 and parent.count() == 0
        assert origin2.requests[0].startswith(b"GET /secret ")


def test_ipv4_client_on_a_dual_stack_socket_matches_ipv4_networks(quib_factory):
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::", 0))
    except OSError:
        pytest.skip("no IPv6")
    config = ("http_port [::]:@PORT@\naccesslog @DIR@/access.log\n" +
              local_group().replace("127.0.0.0/8", "127.0.0.3/32"))
    q = quib_factory(config)
    with RawOrigin(lambda head: PAGE) as o:
        client = socket.create_connection(("127.0.0.3", q.port), source_address=("127.0.0.3", 0), timeout=10)
        with client:
            client.sendall(request_for("GET", "127.0.0.1", o.port))
            got = b""
            while True:
                part = client.recv(65536)
                if not part:
                    break
                got += part
        assert got.startswith(b"HTTP/1.1 200") or got.startswith(b"HTTP/1.0 200"), got[:200]
        # Another IPv4 client is in no group.
        assert status_of(q.port, request_for("GET", "127.0.0.1", o.port)) != 200
    log = q.dir / "access.log"
    assert wait_until(lambda: log.exists() and "127.0.0.3" in log.read_text(), 5)
    assert "::ffff:" not in log.read_text()


@pytest.fixture
def wildcard_dns():
    """dnsmasq answering every name under evil.test with 127.0.0.2."""
    with name_server("--address=/evil.test/127.0.0.2") as address:
        yield address


def long_name(length, domain=".evil.test"):
    """A name of `length` characters under domain, in labels of at most 50."""
    left, labels = length - len(domain), []
    while left > 0:
        n = min(50, left)
        if left - n == 1:   # leave room for a label after the next dot
            n -= 1
        labels.append("a" * n)
        left -= n
        if left > 0:
            left -= 1
    name = ".".join(labels) + domain
    assert len(name) == length, (len(name), length)
    return name


@pytest.mark.parametrize("via_parent", [False, True], ids=["direct", "parent"])
def test_long_names_under_a_refused_domain_are_refused(quib_factory, origin2, wildcard_dns, via_parent):
    rules = local_group("allow dstdomain *", "deny dstdomain evil.test")
    extra = "nameserver %s\n" % wildcard_dns
    if via_parent:
        parent = quib_factory(local_group() + extra, name="parent")
        extra += "parent 127.0.0.1 %d\n" % parent.port
    q = start_with_modules(quib_factory, ERR, rules + extra + ERR_SECTION, name="child")
    # The rule's own domain under a short name: the setup works.
    assert status_of(q.port, request_for("GET", "short.evil.test", origin2.port)) == 403
    for length in (119, 120, 125, 200, 255):
        assert status_of(q.port, request_for("GET", long_name(length), origin2.port)) == 403, length
    for length in (256, 300):
        assert status_of(q.port, request_for("GET", long_name(length), origin2.port)) == 400, length
    # A label over 63 characters is no name either.
    assert status_of(q.port, request_for("GET", "b" * 64 + ".evil.test", origin2.port)) == 400
    assert origin2.count() == 0
