"""The server on a production host: the ready line, the pid file, detaching,
the configured user, messages of the configuration reader and the modules
directory, the access-log fields and the metrics endpoint."""

import http.server
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

from conftest import BUILD, QUIB_BIN, Quib, free_port, run_quib, wait_until

ROOT = Path(__file__).resolve().parents[2]
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="needs root")

GROUP = ("group local {\n    networks 127.0.0.0/8;\n    http {\n        allow dstdomain * ;\n"
         "    }\n}\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = b"page %s\n" % self.path.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.send_response(201)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def origin():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def curl(proxy_port, url, *args):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "10", "-x",
                           "127.0.0.1:%d" % proxy_port, *args, url],
                          capture_output=True, text=True)


# --- start and stop ---------------------------------------------------------------

def test_ready_line_names_the_ports_and_pid_file_goes_at_stop(quib):
    assert wait_until(lambda: "ready:" in quib.stdout())
    # HTTP listens on both families ("[::]"), or IPv4 alone on a host without IPv6.
    assert re.search(r"quib 1\.5\.24 ready: HTTP on (0\.0\.0\.0|\[::\]):%d, ICP on 0\.0\.0\.0:%d\n"
                     % (quib.port, quib.icp_port), quib.stdout()), quib.stdout()
    assert quib.pid_path.read_text().strip() == str(quib.pid)
    assert quib.stop() == 1  # the status a SIGTERM stop ends with
    assert not quib.pid_path.exists()


def test_detach_waits_until_ready_and_the_daemon_serves(tmp_path):
    q = Quib(tmp_path / "daemon", "")
    (q.dir / "modules").mkdir()
    env = dict(os.environ, QUIB_MODULES_DIR="./modules")
    start = subprocess.run([str(QUIB_BIN), "-d", "-c", str(q.config_path)], cwd=q.dir,
                           capture_output=True, text=True, timeout=30, env=env)
    assert start.returncode == 0, start.stdout + start.stderr
    # The starting process returned once the daemon listened.
    assert re.search(r"ready: HTTP on (0\.0\.0\.0|\[::\]):%d" % q.port, start.stdout), start.stdout
    assert q.listening()
    pid = int(q.pid_path.read_text())
    try:
        assert os.getsid(pid) == pid, "the daemon leads its own session"
        fds = {os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in (0, 1, 2)}
        assert fds == {"/dev/null"}
    finally:
        os.kill(pid, signal.SIGTERM)
    assert wait_until(lambda: not Path("/proc/%d" % pid).exists(), timeout=15)
    assert not q.pid_path.exists()


def test_detach_reports_a_bad_configuration(tmp_path):
    cfg = tmp_path / "bad.cfg"
    cfg.write_text("http_port %d\nfrobnicate 1\n" % free_port())
    proc = run_quib(["-d", "-c", str(cfg)], cwd=tmp_path)
    assert proc.returncode == 1
    assert '%s:2: unknown directive "frobnicate"\n' % cfg in proc.stderr


@pytest.mark.parametrize("text,message", [
    (None, "readconfig: can't open %(cfg)s: No such file or directory\n"),
    ("http_port 3128\n\ncache_mem 10\n", '%(cfg)s:5: unknown directive "cache_mem"\n'),
    ("chroot /var/empty\n", "main(): Fatal: chroot /var/empty is not supported"),
])
def test_configuration_messages(tmp_path, text, message):
    cfg = tmp_path / "quib.cfg"
    if text is not None:
        cfg.write_text("http_port %d\nicp_port 0\n%s" % (free_port(), text))
    proc = run_quib(["-c", str(cfg)], cwd=tmp_path)
    assert proc.returncode == 1
    assert message % {"cfg": cfg} in proc.stderr


def test_modules_directory_choice(tmp_path):
    cfg = tmp_path / "quib.cfg"
    cfg.write_text("http_port %d\nicp_port 0\nlogfile %s/quib.log\n" % (free_port(), tmp_path))
    (tmp_path / "modules").mkdir()
    env = {k: v for k, v in os.environ.items() if k != "QUIB_MODULES_DIR"}
    # A ./modules without plug-ins (the plug-in sources at the top of the
    # source tree, say) gives way to the built ones beside the executable.
    proc = run_quib(["-z", "-c", str(cfg)], cwd=tmp_path, env=env)
    assert "Loading modules from %s/modules\n" % BUILD in proc.stdout, proc.stdout
    assert "Insert module 'quibctl'" in proc.stdout
    # Named explicitly, an empty directory is used and said to be empty.
    proc = run_quib(["-z", "-c", str(cfg)], cwd=tmp_path,
                    env=dict(env, QUIB_MODULES_DIR=str(tmp_path / "modules")))
    assert ("load_modules(): WARNING: no plug-in in %s/modules, running without modules.\n"
            % tmp_path) in proc.stdout


# --- the configured user ---------------------------------------------------------

def privileged_free_port():
    for port in range(1000, 900, -1):
        try:
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            continue
        return port
    pytest.skip("no free privileged port")


def ids(pid):
    status = Path("/proc/%d/status" % pid).read_text()
    uid = [int(x) for x in re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()]
    gid = [int(x) for x in re.search(r"^Gid:\s+(.*)$", status, re.M).group(1).split()]
    groups = [int(x) for x in re.search(r"^Groups:[ \t]*(.*)$", status, re.M).group(1).split()]
    return uid, gid, groups


@needs_root
def test_userid_takes_effect_after_binding_a_privileged_port(origin):
    nobody = pwd.getpwnam("nobody")
    # Every file of this server, its configuration included (a
    # reconfiguration reads it as the user), where the user may reach it.
    home = Path(tempfile.mkdtemp(prefix="quib-user-", dir="/tmp"))
    q = None
    try:
        os.chmod(home, 0o755)
        port = privileged_free_port()
        config = "userid nobody\nbind 127.0.0.1\nicp_port 0\naccesslog @DIR@/access.log\n" + GROUP
        q = Quib(home / "q", "http_port %d\n%s" % (port, config), port=port)
        os.chown(q.dir, nobody.pw_uid, nobody.pw_gid)
        q.start()
        # The port is connectable from its listen() on, a moment before the
        # switch that follows it has reached every thread: wait for its line.
        assert wait_until(lambda: "main(): Running as user nobody.\n" in q.stdout()), q.stdout()
        uid, gid, groups = ids(q.pid)
        assert uid == [nobody.pw_uid] * 4 and gid == [nobody.pw_gid] * 4, (uid, gid)
        assert 0 not in groups
        # Written as root before the switch.
        assert q.pid_path.stat().st_uid == 0

        r = curl(port, "http://127.0.0.1:%d/u" % origin)
        assert r.stdout == "page /u\n", r.stderr
        # Files made after the switch belong to the user.
        log = q.dir / "access.log"
        assert wait_until(lambda: log.exists() and "/u " in log.read_text())
        assert log.stat().st_uid == nobody.pw_uid
        assert q.log_path.stat().st_uid == nobody.pw_uid

        # Another privileged port cannot be bound any more: said in the log,
        # and the server stays on the old one.
        other = port - 1
        q.reconfigure("http_port %d\n%s" % (other, config))
        assert q.wait_for_log(r"HTTP port %d is privileged and the server no longer runs as "
                              r"root: still listening on %d" % (other, port)), q.log()
        assert curl(port, "http://127.0.0.1:%d/again" % origin).stdout == "page /again\n"
        assert q.alive()
    finally:
        if q is not None:
            q.stop()
        shutil.rmtree(home, ignore_errors=True)


@needs_root
def test_unknown_userid_stops_the_start(tmp_path):
    cfg = tmp_path / "quib.cfg"
    cfg.write_text("http_port %d\nicp_port 0\nuserid no-such-user-here\n" % free_port())
    proc = run_quib(["-c", str(cfg)], cwd=tmp_path)
    assert proc.returncode == 1
    assert ("main(): Fatal: can't switch to user no-such-user-here: unknown user "
            "no-such-user-here\n") in proc.stderr


# --- access log --------------------------------------------------------------------

def test_access_log_fields(quib_factory, origin):
    q = quib_factory("accesslog @DIR@/access.log\nicp_port 0\n" + GROUP)
    assert curl(q.port, "http://127.0.0.1:%d/a" % origin).stdout == "page /a\n"
    long_path = "/" + "p" * 300
    assert curl(q.port, "http://127.0.0.1:%d%s" % (origin, long_path)).returncode == 0
    # An upload logs the origin's final answer, not the interim 100.
    r = curl(q.port, "http://127.0.0.1:%d/up" % origin, "-H", "Expect: 100-continue",
             "--data-binary", "x" * 2000)
    assert r.returncode == 0, r.stderr
    # CONNECT to the origin's port (the tunnel is refused or opened; the line
    # names host:port either way).
    subprocess.run(["curl", "-s", "--max-time", "5", "-p", "-x", "127.0.0.1:%d" % q.port,
                    "http://127.0.0.1:%d/t" % origin], capture_output=True)
    log = q.dir / "access.log"
    assert wait_until(lambda: log.exists() and len(log.read_text().splitlines()) >= 4)
    lines = [l.split(" ") for l in log.read_text().splitlines()]
    for fields in lines:
        # A tunnel's line adds its bytes each way.
        assert len(fields) == (12 if fields[3].startswith("TCP_TUNNEL/") else 10), fields
        assert re.fullmatch(r"\d+\.\d{3}", fields[0]), fields
    stamps = [float(f[0]) for f in lines]
    assert any(s % 1 for s in stamps), "milliseconds are real"
    urls = [f[6] for f in lines]
    assert "http://127.0.0.1:%d/a" % origin in urls
    assert "http://127.0.0.1:%d%s" % (origin, long_path) in urls, "whole URL, no cut"
    upload = next(f for f in lines if f[5] == "POST")
    assert upload[3] == "TCP_MISS/201", upload
    connect = next(f for f in lines if f[5] == "CONNECT")
    assert connect[6] == "127.0.0.1:%d" % origin, connect


# --- metrics -----------------------------------------------------------------------

METRIC_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r'[a-zA-Z_][a-zA-Z0-9_]*="(?:[^"\\\n]|\\[\\"n])*"'
SAMPLE = re.compile(r"(%s)(\{%s(?:,%s)*\})? (-?(?:\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|\+Inf|-Inf|NaN))$"
                    % (METRIC_NAME, LABEL, LABEL))


def parse_prometheus(text):
    """Strict reader of the text format: every family has one HELP and one
    TYPE line before its samples, samples follow their family without
    interruption, counters end in _total, no sample repeats.  Returns
    {name: {"type": t, "samples": {labels: value}}}."""
    assert text.endswith("\n")
    families, current = {}, None
    for line in text.splitlines():
        assert line.strip() == line and line, "blank or padded line %r" % line
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            assert re.fullmatch(METRIC_NAME, name) and help_text, line
            assert name not in families, "family %s twice" % name
            families[name] = {"help": help_text, "type": None, "samples": {}}
            current = name
        elif line.startswith("# TYPE "):
            name, _, kind = line[7:].partition(" ")
            assert name == current and families[name]["type"] is None, line
            assert kind in ("counter", "gauge", "untyped", "summary", "histogram"), line
            if kind == "counter":
                assert name.endswith("_total"), name
            families[name]["type"] = kind
        else:
            assert not line.startswith("#"), line
            m = SAMPLE.match(line)
            assert m, "bad sample line %r" % line
            assert m.group(1) == current and families[current]["type"], line
            labels = m.group(2) or ""
            assert labels not in families[current]["samples"], "repeated %r" % line
            families[current]["samples"][labels] = float(m.group(3))
    return families


def fetch(port, request):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data.decode()
            data += chunk


def try_fetch(port, request):
    try:
        return fetch(port, request)
    except OSError:
        return ""


def test_metrics_endpoint(quib_factory, origin):
    mport = free_port()
    q = quib_factory(GROUP + "icp_port 0\nmodule quibctl {\nmetrics 127.0.0.1:%d\n}\n" % mport,
                     start=False)
    q.add_modules("qbctl.so")
    q.start()
    assert wait_until(lambda: Quib.listening_on(mport)), q.stdout()
    for path in ("/m1", "/m1", "/m2"):
        assert curl(q.port, "http://127.0.0.1:%d%s" % (origin, path)).returncode == 0

    answer = fetch(mport, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
    head, _, body = answer.partition("\r\n\r\n")
    assert head.startswith("HTTP/1.1 200 OK\r\n"), head
    assert "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n" in head
    assert "Content-Length: %d\r\n" % len(body.encode()) in head
    m = parse_prometheus(body)
    assert m["quib_info"]["samples"] == {'{version="1.5.24"}': 1}
    assert m["quib_http_requests_total"]["type"] == "counter"
    assert wait_until(lambda: parse_prometheus(fetch(mport, b"GET /metrics HTTP/1.0\r\n\r\n")
                                               .partition("\r\n\r\n")[2])
                      ["quib_http_requests_total"]["samples"][""] >= 3)
    by_tag = m["quib_requests_by_tag_total"]["samples"]
    assert by_tag['{tag="TCP_MISS"}'] + by_tag['{tag="TCP_HIT"}'] >= 3
    assert sum(m["quib_sent_bytes_total"]["samples"].values()) > 0
    assert m["quib_group_requests_total"]["type"] == "counter"
    assert '{group="local"}' in m["quib_group_requests_total"]["samples"]
    for gauge in ("quib_clients", "quib_memory_cache_bytes", "quib_uptime_seconds"):
        assert m[gauge]["type"] == "gauge"

    assert fetch(mport, b"GET /other HTTP/1.1\r\n\r\n").startswith("HTTP/1.1 404 ")
    assert fetch(mport, b"POST /metrics HTTP/1.1\r\n\r\n").startswith("HTTP/1.1 405 ")
    assert fetch(mport, b"nonsense\r\n\r\n").startswith("HTTP/1.1 400 ")
    # A reconfiguration keeps the endpoint.
    q.reconfigure()
    assert q.wait_for_log(r"Reconfigure request")
    assert wait_until(lambda: try_fetch(mport, b"GET /metrics HTTP/1.0\r\n\r\n")
                      .startswith("HTTP/1.1 200 "))


def test_metrics_text_parser_refuses_bad_text():
    good = "# HELP a_total A.\n# TYPE a_total counter\na_total 1\n"
    parse_prometheus(good)
    for bad in ("# HELP a A.\n# TYPE a counter\na 1\n",          # counter without _total
                "a_total 1\n",                                    # sample without family
                good + good,                                      # family twice
                '# HELP g G.\n# TYPE g gauge\ng{x="1} 1\n'):      # broken label
        with pytest.raises(AssertionError):
            parse_prometheus(bad)


# --- manual pages ------------------------------------------------------------------

@pytest.mark.parametrize("page", ["quib.8", "quibctl.8", "quib.cfg.5"])
def test_manual_pages_render_without_warnings(page):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    path = ROOT / "man" / page
    r = subprocess.run("MANWIDTH=80 man --warnings -l %s 2>&1 >/dev/null" % path, shell=True,
                       capture_output=True, text=True)
    assert r.stdout == "" and r.returncode == 0, r.stdout
    text = subprocess.run(["man", "-l", str(path)], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="80")).stdout
    assert "EXAMPLE" in text and len(text) > 1000


def rendered(page):
    return subprocess.run(["man", "-l", str(ROOT / "man" / page)], capture_output=True, text=True,
                          env=dict(os.environ, MANWIDTH="200")).stdout


def test_manual_pages_cover_every_directive_option_and_command():
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    # The reader's directive table is the list of directives.
    table = (ROOT / "src" / "config" / "directives.cpp").read_text()
    keywords = re.findall(r'\{\.name = "([A-Za-z0-9_:-]+)"', table)
    assert len(keywords) > 80
    cfg = rendered("quib.cfg.5")
    missing = [k for k in keywords
               if not re.search(r"(?<![\w-])%s%s" % (re.escape(k), "" if k.endswith(":") else r"(?![\w-])"),
                                cfg)]
    assert not missing, missing
    for section in ("quibctl", "berkeley_db", "passwd_file", "redir", "fastredir", "CustomLog",
                    "err", "lang", "vary"):
        assert "\n   %s\n" % section in cfg, section
    server = rendered("quib.8")
    for letter in "WwZzcChxDdsvV":
        assert re.search(r"^\s+-%s\b" % letter, server, re.M) or ", -%s" % letter in server, letter
    client = rendered("quibctl.8")
    for command in ("stat", "htmlstat", "reconfigure", "graceful", "shutdown", "stop", "rotate",
                    "flush", "verbosity=", "requests", "--help"):
        assert command in client, command


def directive_rows():
    """The rows of the reader's directive table, each as its text."""
    table = (ROOT / "src" / "config" / "directives.cpp").read_text()
    start = table.index("kDirectives[] = {")
    body = table[start:table.index("\n};", start)] + "\n"
    return re.findall(r'\{(\.name = "[^"]+".*?)\},?\n(?=\s*(?:\{|//|$))', body, re.S)


def test_manual_gives_the_default_of_every_directive_table_row():
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    cfg = rendered("quib.cfg.5")
    checked, wrong = 0, []
    for row in directive_rows():
        name = re.search(r'\.name = "([^"]+)"', row).group(1)
        given = re.search(r"\.def = ([0-9]+(?: \* [0-9]+)?),", row)
        if not given:
            continue
        value = 1
        for factor in given.group(1).split("*"):
            value *= int(factor)
        unit = re.search(r"in_units_of\(([0-9]+)\)", row)
        if unit:
            if value % int(unit.group(1)):
                continue   # a default finer than the unit the directive is written in
            value //= int(unit.group(1))
        forms = {str(value)}
        for suffix, shift in (("k", 10), ("m", 20), ("g", 30)):
            if value and value % (1 << shift) == 0:
                forms.add("%d%s" % (value >> shift, suffix))
        if "S::YesNo" in row or name == "log_icp_queries":
            forms = {"yes", "on"} if value else {"no", "off"}
        choice = re.search(r'\.choice = \{"([^"]+)", "([^"]+)"\}', row)
        if choice:
            forms = {choice.group(1) if value else choice.group(2)}
        entry = re.search(r"\n {7}%s\b(.*?)(?=\n {7}\S|\Z)" % re.escape(name), cfg, re.S)
        stated = entry and re.search(r"Default: ([^.\s,;]+)", entry.group(1))
        checked += 1
        if not stated or stated.group(1).lower() not in forms:
            wrong.append((name, sorted(forms), stated and stated.group(1)))
    assert checked > 20, checked
    assert not wrong, wrong
