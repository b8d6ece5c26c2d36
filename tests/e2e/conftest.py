"""Fixtures for end-to-end tests against the real quib binary.

QUIB_BUILD names the build directory (default ./build).  A test asks for
`quib_factory` and starts a server with a configuration text:

    def test_something(quib_factory):
        q = quib_factory("refuse_at 2\n")
        ... q.port, q.icp_port, q.dir, q.log() ...

The text is written to q.dir/quib.cfg.  Lines for http_port, icp_port,
logfile and pidfile are added in front unless the text has its own; the
markers @PORT@, @ICP_PORT@ and @DIR@ are replaced by the server's free ports
and its directory.  Every server is stopped at the end of the test (SIGTERM,
then SIGKILL after a bounded wait), and its standard error is checked for
sanitizer reports.
"""

import errno
import os
import re
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QUIB_BUILD", ROOT / "build")).resolve()
QUIB_BIN = BUILD / "quib"

SANITIZER_MARKERS = re.compile(
    r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
    r"ThreadSanitizer|ERROR: UndefinedBehaviorSanitizer")


def free_on_ipv6(port, kind):
    """The server listens on both families: the port must be free on IPv6
    too (true on a host without IPv6)."""
    try:
        s = socket.socket(socket.AF_INET6, kind)
    except OSError:
        return True
    with s:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        try:
            s.bind(("::", port))
        except OSError as e:
            return e.errno == errno.EADDRNOTAVAIL
    return True


def free_port(kind=socket.SOCK_STREAM):
    """A port on 127.0.0.1 that is free for TCP (and, for ICP, for UDP)."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        other = socket.SOCK_DGRAM if kind == socket.SOCK_STREAM else socket.SOCK_STREAM
        try:
            with socket.socket(socket.AF_INET, other) as s:
                s.bind(("127.0.0.1", port))
        except OSError:
            continue
        if not free_on_ipv6(port, kind):
            continue
        return port
    raise RuntimeError("no free port")


def sanitizer_report(text):
    """The first sanitizer report line in text, or None."""
    m = SANITIZER_MARKERS.search(text or "")
    if not m:
        return None
    start = text.rfind("\n", 0, m.start()) + 1
    return text[start:start + 2000]


def run_quib(args, cwd=None, timeout=30, env=None):
    """Runs the binary to completion (command-line checks).  Returns the
    CompletedProcess with text stdout/stderr; fails on sanitizer reports."""
    proc = subprocess.run([str(QUIB_BIN), *args], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, env=env)
    report = sanitizer_report(proc.stderr)
    if report:
        pytest.fail("sanitizer report from quib %s:\n%s" % (" ".join(args), report))
    return proc


def wait_until(predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it is true or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return value
        time.sleep(interval)


class Quib:
    """One running server in its own directory."""

    def __init__(self, directory, config_text="", args=(), port=None, icp_port=None):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port = port if port is not None else free_port()
        self.icp_port = icp_port if icp_port is not None else free_port(socket.SOCK_DGRAM)
        # Ports picked here may be taken meanwhile (by another test's client
        # connection): a start that fails on them is tried on new ones.
        self._ports_picked = port is None and icp_port is None
        self.args = list(args)
        self.config_path = self.dir / "quib.cfg"
        self.log_path = self.dir / "quib.log"
        self.pid_path = self.dir / "quib.pid"
        self.stdout_path = self.dir / "stdout.txt"
        self.stderr_path = self.dir / "stderr.txt"
        self.proc = None
        self.returncode = None
        self.env = {}
        self.write_config(config_text)

    # -- configuration --------------------------------------------------------

    def config_for(self, text):
        text = (text.replace("@PORT@", str(self.port))
                    .replace("@ICP_PORT@", str(self.icp_port))
                    .replace("@DIR@", str(self.dir)))
        head = []
        defaults = (("http_port", "http_port %d" % self.port),
                    ("icp_port", "icp_port %d" % self.icp_port),
                    ("logfile", "logfile %s" % self.log_path),
                    ("pidfile", "pidfile %s" % self.pid_path))
        for keyword, line in defaults:
            if not re.search(r"(?im)^\s*%s\s" % keyword.replace("_", "[_-]"), text):
                head.append(line)
        return "\n".join(head) + "\n" + text + ("" if text.endswith("\n") else "\n")

    def write_config(self, text):
        self._config_text = text
        self.config_path.write_text(self.config_for(text))

    def add_modules(self, *names):
        """Puts the built plug-ins of these file names into ./modules, the
        only place the server takes plug-ins from (see start())."""
        modules = self.dir / "modules"
        modules.mkdir(exist_ok=True)
        for name in names:
            link = modules / name
            if not link.exists():
                link.symlink_to(BUILD / "modules" / name)
        return self

    # -- life -----------------------------------------------------------------

    def start(self, wait=True, timeout=15.0):
        # The server takes its plug-ins from QUIB_MODULES_DIR when it is set:
        # ./modules, empty unless the test puts some there, keeps a test's
        # server free of plug-ins.
        (self.dir / "modules").mkdir(exist_ok=True)
        env = dict(os.environ, QUIB_MODULES_DIR="./modules", **self.env)
        self._out = open(self.stdout_path, "w")
        self._err = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([str(QUIB_BIN), "-c", str(self.config_path), *self.args],
                                     cwd=self.dir, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=env)
        if wait:
            if not wait_until(lambda: self.listening() or self.proc.poll() is not None, timeout):
                raise AssertionError("quib did not start listening on %d" % self.port)
            if (self.proc.poll() == 1 and self._ports_picked and "Address already in use" in self.stderr()
                    and getattr(self, "_port_retries", 0) < 3):
                self._port_retries = getattr(self, "_port_retries", 0) + 1
                self._out.close()
                self._err.close()
                self.port = free_port()
                self.icp_port = free_port(socket.SOCK_DGRAM)
                self.write_config(self._config_text)
                return self.start(wait, timeout)
            if self.proc.poll() is not None:
                raise AssertionError("quib exited with %s at start:\n%s\n%s" % (
                    self.proc.returncode, self.stdout(), self.stderr()))
        return self

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def listening(self):
        return Quib.listening_on(self.port)

    @staticmethod
    def listening_on(port):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            return False

    def signal(self, sig):
        if self.alive():
            os.kill(self.proc.pid, sig)

    def reconfigure(self, text=None):
        """Writes a new configuration text (if given) and sends SIGHUP."""
        if text is not None:
            self.write_config(text)
        self.signal(signal.SIGHUP)

    def wait_exit(self, timeout=10.0):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=10.0):
        """SIGTERM, then SIGKILL after timeout seconds.  Returns the exit
        status; fails the test on a sanitizer report in standard error."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
        self.returncode = self.proc.returncode
        for f in (getattr(self, "_out", None), getattr(self, "_err", None)):
            if f and not f.closed:
                f.close()
        report = sanitizer_report(self.stderr())
        if report:
            pytest.fail("sanitizer report from quib:\n%s" % report)
        return self.returncode

    # -- output ---------------------------------------------------------------

    def log(self):
        """The debug log so far."""
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=10.0, count=1):
        """Waits until the debug log has count matches of the regular
        expression; returns the log text (falsy match leaves the assert to
        the caller)."""
        rx = re.compile(pattern)
        ok = wait_until(lambda: len(rx.findall(self.log())) >= count, timeout)
        return self.log() if ok else ""

    def stdout(self):
        try:
            return self.stdout_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def stderr(self):
        try:
            return self.stderr_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""


@pytest.fixture
def quib_factory(tmp_path):
    """Starts servers: quib_factory(config_text, args=(), start=True, name=...)."""
    started = []

    def make(config_text="", args=(), start=True, name=None, **kw):
        directory = tmp_path / (name or "quib%d" % len(started))
        q = Quib(directory, config_text, args=args, **kw)
        started.append(q)
        if start:
            q.start()
        return q

    yield make
    failures = []
    for q in started:
        try:
            q.stop()
        except BaseException as e:  # stop the others before reporting
            failures.append(e)
    if failures:
        raise failures[0]


def exchange(port, data, timeout=5):
    """Sends raw bytes to the proxy and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        out = b""
        while True:
            got = s.recv(65536)
            if not got:
                return out
            out += got


def curl_headers(port, url, *extra):
    """(status line, {lower-case header: first value}, body bytes) of a
    request through the proxy."""
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "5", "-x", "127.0.0.1:%d" % port,
                          *extra, url], capture_output=True, timeout=10).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), value.strip())
    return lines[0], headers, body


def local_group(*http_rules, extra=()):
    """The configuration's group of loopback clients with these `http` rules
    (default: every domain allowed) and further group lines."""
    rules = http_rules or ("allow dstdomain *",)
    return ("group local {\n    networks 127.0.0.0/8;\n    http {\n" +
            "".join("        %s ;\n" % r for r in rules) + "    }\n" +
            "".join("    %s;\n" % e for e in extra) + "}\n")


def start_with_modules(quib_factory, libraries, config, **kw):
    """A server whose ./modules directory holds only the given plug-ins, so
    that no other module of the build answers or logs for it."""
    return quib_factory(config, start=False, **kw).add_modules(*libraries).start()


@pytest.fixture
def quib(quib_factory):
    """A server on free ports with only the generated lines."""
    return quib_factory("")
