"""Password-file authentication and the two URL redirectors through the real
server: module sections in the configuration, the plug-ins in ./modules and
real curl against a local origin server."""

import base64

import pytest

from conftest import curl_headers as curl, exchange as raw, free_port, start_with_modules
from http_origin import HttpOrigin, QuietHandler

# crypt("secret", "ab"), the traditional DES form.
SECRET_HASH = "abNANd1rDfiNc"


class Origin(HttpOrigin):
    """Answers every GET with the path and the Host header it got."""

    def __init__(self):
        class Handler(QuietHandler):
            def do_GET(h):
                body = ("path=%s host=%s\n" % (h.path, h.headers.get("Host"))).encode()
                h.send_response(200)
                h.send_header("Content-Type", "text/plain")
                h.send_header("Content-Length", str(len(body)))
                h.send_header("Cache-Control", "no-store")
                h.end_headers()
                h.wfile.write(body)

        super().__init__(Handler, daemon_threads=False)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def start(quib_factory, libraries, config):
    return start_with_modules(quib_factory, libraries, config)


def group(extra):
    return ("group local {\n"
            "    networks 127.0.0.0/8;\n"
            "    http { allow dstdomain * ; }\n"
            "    %s\n"
            "}\n" % extra)


def section(name, *lines):
    return "module %s {\n" % name + "".join("    %s\n" % l for l in lines) + "}\n"


# ---- passwd_file ---------------------------------------------------------------


def auth_server(quib_factory, tmp_path, *lines, crlf=False):
    pw = tmp_path / "passwd"
    end = "\r\n" if crlf else "\n"
    pw.write_text(end.join(["alice:%s:1000:extra" % SECRET_HASH, "bob:%s" % SECRET_HASH,
                            "Carol:%s" % SECRET_HASH]) + end)
    return start(quib_factory, ("qbaufile.so",),
                 group("auth_mods passwd_file;") +
                 section("passwd_file", "file %s" % pw, *lines))


def test_challenge_and_credentials(quib_factory, tmp_path, origin):
    q = auth_server(quib_factory, tmp_path)
    assert "Passwd_file started" in q.stdout()
    url = "http://127.0.0.1:%d/doc" % origin.port

    status, headers, body = curl(q.port, url)
    assert status.startswith("HTTP/1.1 407")
    assert headers["proxy-authenticate"] == 'Basic realm="quib"'
    assert b"Authorization to proxy-server failed" in body

    cases = [
        ("alice:secret", 200),   # first line of the file
        ("bob:secret", 200),
        ("Carol:secret", 200),
        ("carol:secret", 407),   # names compare with letter case
        ("alice:wrong", 407),
        ("alice", 407),          # no password at all
        ("nobody:secret", 407),
    ]
    for cred, want in cases:
        status, _, body = curl(q.port, url, "-U", cred)
        assert (" %d " % want) in status, (cred, status)
        if want == 200:
            assert body.startswith(b"path=/doc")
    log = q.log()
    assert "secret" not in log and "YWxpY2U6c2VjcmV0" not in log


def test_lower_case_scheme_crlf_file_and_garbage(quib_factory, tmp_path, origin):
    q = auth_server(quib_factory, tmp_path, "realm Staff only", crlf=True)
    req = ("GET http://127.0.0.1:%d/x HTTP/1.0\r\nProxy-Authorization: %s\r\n\r\n")
    good = base64.b64encode(b"bob:secret").decode()
    out = raw(q.port, (req % (origin.port, "basic " + good)).encode())
    assert out.startswith(b"HTTP/1.") and b" 200 " in out.split(b"\r\n")[0]
    out = raw(q.port, (req % (origin.port, "Basic !!!notbase64")).encode())
    assert b" 407 " in out.split(b"\r\n")[0]
    assert b'Proxy-Authenticate: Basic realm="Staff only"' in out


def test_digest_scheme_and_unsupported_credentials(quib_factory, tmp_path, origin):
    q = auth_server(quib_factory, tmp_path, "scheme digest")
    status, headers, _ = curl(q.port, "http://127.0.0.1:%d/" % origin.port)
    assert headers["proxy-authenticate"] == 'Digest realm="quib"'
    out = raw(q.port, ("GET http://127.0.0.1:%d/ HTTP/1.0\r\n"
                       "Proxy-Authorization: Digest username=\"bob\"\r\n\r\n" % origin.port).encode())
    assert out.startswith(b"HTTP/1.1 407 Proxy Authentication required\n")
    assert b"unsupported scheme" in out
    # Basic credentials still pass.
    status, _, _ = curl(q.port, "http://127.0.0.1:%d/" % origin.port, "-U", "bob:secret")
    assert " 200 " in status


def test_template_and_missing_file(quib_factory, tmp_path, origin):
    tpl = tmp_path / "auth.html"
    tpl.write_text("<p>Who are you?</p>")
    q = start(quib_factory, ("qbaufile.so",),
              group("auth_mods passwd_file;") +
              section("passwd_file", "file %s" % (tmp_path / "absent"), "template %s" % tpl))
    # No password file: every request is refused with the session's own page.
    status, headers, _ = curl(q.port, "http://127.0.0.1:%d/" % origin.port, "-U", "bob:secret")
    assert " 407 " not in status and " 200 " not in status
    assert "Passwd file was not loaded" in q.wait_for_log("Passwd file was not loaded")

    pw = tmp_path / "pw2"
    pw.write_text("bob:%s\n" % SECRET_HASH)
    q2 = start(quib_factory, ("qbaufile.so",),
               group("auth_mods passwd_file;") +
               section("passwd_file", "file %s" % pw, "template %s" % tpl))
    status, _, body = curl(q2.port, "http://127.0.0.1:%d/" % origin.port)
    assert " 407 " in status and body == b"<p>Who are you?</p>"


def test_group_without_auth_is_open(quib_factory, tmp_path, origin):
    pw = tmp_path / "passwd"
    pw.write_text("bob:%s\n" % SECRET_HASH)
    q = start(quib_factory, ("qbaufile.so",), group("") + section("passwd_file", "file %s" % pw))
    status, _, body = curl(q.port, "http://127.0.0.1:%d/open" % origin.port)
    assert " 200 " in status and body.startswith(b"path=/open")


# ---- redir ---------------------------------------------------------------------


def redir_server(quib_factory, tmp_path, rules, *lines, mods="redir_mods redir;",
                 libs=("qbrdregx.so",), module="redir"):
    rf = tmp_path / ("%s.rules" % module.replace("/", "_"))
    rf.write_text(rules)
    return start(quib_factory, libs,
                 group(mods) + section(module, "file %s" % rf, *lines))


def test_regex_rules(quib_factory, tmp_path, origin):
    tpl = tmp_path / "deny.html"
    tpl.write_text("blocked: %U by %R 100%%")
    rules = ("# comment line\n"
             "/ads/keep allow\n"
             "/ADS/ internal:nospam_js\n"
             "/pixel internal:NOSPAM1x1\n"
             # The URL text carries no port, so the target names it.
             "^http://([^/]*)/old/(.*)$ http://$1:%d/new/$2\n"
             "/forbidden\n"
             "(\n" % origin.port)
    q = redir_server(quib_factory, tmp_path, rules, "template %s" % tpl)
    assert "Redirector started" in q.stdout()
    base = "http://127.0.0.1:%d" % origin.port

    status, headers, body = curl(q.port, base + "/ads/banner")
    assert status == "HTTP/1.1 200 Internal document"
    assert headers["content-length"] == "17" and body == b"<script></script>"
    assert headers["content-type"] == "application/x-javascript"

    status, headers, body = curl(q.port, base + "/pixel")
    assert headers["content-type"] == "image/gif" and len(body) == 43
    assert body.startswith(b"GIF89a")

    # An allow rule before a broader one lets its URLs through.
    status, _, body = curl(q.port, base + "/ads/keep")
    assert " 200 " in status and body.startswith(b"path=/ads/keep")

    # Rewrite: the proxy fetches the new URL; %41 is matched as A.
    status, _, body = curl(q.port, base + "/old/%41bc")
    assert " 200 " in status and body.startswith(b"path=/new/Abc")

    status, headers, body = curl(q.port, base + "/forbidden/x")
    assert status == "HTTP/1.1 403 Forbidden"
    # The URL text of the page has no port.
    assert body == b"blocked: http://127.0.0.1/forbidden/x by /forbidden 100%"

    # Client text in the page is HTML-escaped.
    out = raw(q.port, b"GET http://127.0.0.1/forbidden/<b>x</b> HTTP/1.0\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 403")
    assert b"<b>" not in out and b"&lt;b&gt;x" in out

    status, _, body = curl(q.port, base + "/plain")
    assert " 200 " in status and body.startswith(b"path=/plain")


def test_bounce_mode_and_line_breaks(quib_factory, tmp_path, origin):
    rules = ("^http://crlf\\.test/([^?]*)$ http://mirror/$1\n"
             "^([a-z]+)://([^/]*)/(.*)$ $1://mirror/$2/$3\n")
    q = redir_server(quib_factory, tmp_path, rules, "mode bounce")
    status, headers, body = curl(q.port, "http://a.b/c")
    assert status == "HTTP/1.1 302 Moved temporary"
    assert headers["location"] == "http://mirror/a.b/c"
    # An encoded CR LF in the URL must not reach the Location header.
    out = raw(q.port, b"GET http://crlf.test/x%0d%0aSet-Cookie:%20evil HTTP/1.0\r\n\r\n")
    head = out.partition(b"\r\n\r\n")[0]
    assert b"Set-Cookie" not in head
    assert head.startswith(b"HTTP/1.1 403")


def test_rewrite_sets_host_header(quib_factory, tmp_path, origin):
    rules = "^http://moved\\.test/(.*)$ http://127.0.0.1:%d/moved/$1\n" % origin.port
    q = redir_server(quib_factory, tmp_path, rules)
    status, _, body = curl(q.port, "http://moved.test/page")
    assert " 200 " in status
    # Host names the rewritten URL's authority, port included.
    assert body == b"path=/moved/page host=127.0.0.1:%d\n" % origin.port


def test_instances_are_separate(quib_factory, tmp_path, origin):
    r1 = tmp_path / "one.rules"
    r1.write_text("/one internal:nospam_empty\n")
    r2 = tmp_path / "two.rules"
    r2.write_text("/two internal:nospam_empty\n")
    q = start(quib_factory, ("qbrdregx.so",),
              group("redir_mods redir/2;") +
              section("redir/1", "file %s" % r1) + section("redir/2", "file %s" % r2))
    base = "http://127.0.0.1:%d" % origin.port
    assert curl(q.port, base + "/two")[2] == b"<br>"
    assert curl(q.port, base + "/one")[2].startswith(b"path=/one")


def test_myport_limits_an_instance(quib_factory, tmp_path, origin):
    extra = free_port()
    rf = tmp_path / "rules"
    rf.write_text("/doc internal:nospam_empty\n")
    q = start(quib_factory, ("qbrdregx.so",),
              group("redir_mods redir/4;") +
              section("redir/4", "file %s" % rf, "myport %d" % extra))
    url = "http://127.0.0.1:%d/doc" % origin.port
    # Requests on the main port pass; the instance answers on its own port.
    assert curl(q.port, url)[2].startswith(b"path=/doc")
    assert curl(extra, url)[2] == b"<br>"


# ---- fastredir -----------------------------------------------------------------


def test_fastredir_substrings(quib_factory, tmp_path, origin):
    rules = ("/ads/ internal:nospam1x1\n"
             "a.b*c internal:nospam_empty\n"
             "/go/ http://elsewhere.test/$1\n"
             "/deny\n")
    q = redir_server(quib_factory, tmp_path, rules, "mode bounce", mods="redir_mods fastredir;",
                     libs=("qbrdfast.so",), module="fastredir")
    assert "fast redirector started" in q.stdout()
    base = "http://127.0.0.1:%d" % origin.port
    status, headers, body = curl(q.port, base + "/x/ADS/y")
    assert status == "HTTP/1.1 200 Internal document" and len(body) == 44
    # Regular-expression characters are literal.
    assert curl(q.port, base + "/a.b*c")[2] == b"<br>"
    assert curl(q.port, base + "/aXbbc")[2].startswith(b"path=")
    status, headers, _ = curl(q.port, base + "/go/x")
    assert " 302 " in status and headers["location"] == "http://elsewhere.test/$1"
    status, _, body = curl(q.port, base + "/deny")
    assert " 403 " in status and b"Generated by fastredir module for quib." in body


def test_both_redirectors_in_order(quib_factory, tmp_path, origin):
    fr = tmp_path / "fast.rules"
    fr.write_text("/first internal:nospam_empty\n")
    rr = tmp_path / "re.rules"
    rr.write_text("/(first|second) internal:nospam_js\n")
    q = start(quib_factory, ("qbrdfast.so", "qbrdregx.so"),
              group("redir_mods fastredir redir;") +
              section("fastredir", "file %s" % fr) + section("redir", "file %s" % rr))
    base = "http://127.0.0.1:%d" % origin.port
    assert curl(q.port, base + "/first")[2] == b"<br>"
    assert curl(q.port, base + "/second")[2] == b"<script></script>"
