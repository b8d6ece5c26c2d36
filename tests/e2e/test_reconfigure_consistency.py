"""Every request is served by exactly one configuration while the file is
swapped and re-read twenty times a second under two hundred clients.

Configurations A and B differ in three things one answer shows: the Via
header, the X-Forwarded-For header, and which of /deny-a/ and /deny-b/ an
ACL refuses.  The origin echoes the path and those two headers, so each
answer tells which configuration served it, and a mix of the two (or an
answer given to the wrong request) is caught."""

import subprocess
import sys
import threading
import time
from http.client import HTTPConnection

import pytest

from conftest import Quib, free_port, wait_until

CLIENTS = 200
SWAP_SECONDS = 5.0
SWAP_INTERVAL = 0.05

GROUP = "group local {\n    networks 127.0.0.0/8;\n    http { allow dstdomain * ; }\n}\n"
CONFIGS = {
    "A": ("insert_via yes\ninsert_x_forwarded_for no\n"
          "acl DENIED urlregex /deny-a/\nacl_deny DENIED\n" + GROUP),
    "B": ("insert_via no\ninsert_x_forwarded_for yes\n"
          "acl DENIED urlregex /deny-b/\nacl_deny DENIED\n" + GROUP),
}

# Texts of the debug log that mean something went wrong.
LOG_ERRORS = ("refused, keeping", "Fatal", "Can't", "Unexpected failure",
              "No group found", "No mem")


NGINX_CONF = """worker_processes 2; daemon off; pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{ access_log off;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  server {{ listen 127.0.0.1:{port};
    location / {{ add_header Cache-Control no-store;
      return 200 "path=$request_uri\nvia=$http_via\nxff=$http_x_forwarded_for\n"; }} }} }}
"""


@pytest.fixture
def echo_origin(tmp_path):
    """An nginx that answers every GET with the path asked for and the Via
    and X-Forwarded-For headers it received, and forbids caching so every
    request goes through the whole path.  Returns its port."""
    d = tmp_path / "nginx"
    d.mkdir()
    d.chmod(0o755)
    port = free_port()
    (d / "nginx.conf").write_text(NGINX_CONF.format(d=d, port=port))
    ng = subprocess.Popen(["nginx", "-c", str(d / "nginx.conf")], stderr=subprocess.DEVNULL)
    try:
        assert wait_until(lambda: Quib.listening_on(port))
        yield port
    finally:
        ng.terminate()
        ng.wait(timeout=10)


def served_by(path, status, body):
    """The configuration an answer is consistent with: "A", "B", or a text
    saying what is wrong with it."""
    if status != 200:
        refused = {"/deny-a/": "A", "/deny-b/": "B"}
        for prefix, name in refused.items():
            if path.startswith(prefix) and status in (400, 403):
                return name
        return "status %d for %s: %s" % (status, path, body[:300])
    echo = dict(line.split("=", 1) for line in body.decode().splitlines())
    if echo["path"] != path:
        return "answer for %s given to %s" % (echo["path"], path)
    via = echo["via"] != ""
    xff = echo["xff"] != ""
    if via and not xff and not path.startswith("/deny-a/"):
        return "A"
    if xff and not via and not path.startswith("/deny-b/"):
        return "B"
    return "mixed: via=%s x-forwarded-for=%s for %s" % (via, xff, path)


def client(proxy_port, origin_port, index, deadline, verdicts, lock):
    """Fetches uncachable URLs through the proxy over a kept connection (a
    new one when the server closes it) until the deadline."""
    paths = ["/plain/", "/deny-a/", "/deny-b/"]
    conn = None
    n = 0
    while time.monotonic() < deadline:
        path = "%s%d-%d" % (paths[n % len(paths)], index, n)
        n += 1
        try:
            if conn is None:
                conn = HTTPConnection("127.0.0.1", proxy_port, timeout=20)
            conn.request("GET", "http://127.0.0.1:%d%s" % (origin_port, path))
            resp = conn.getresponse()
            body = resp.read()
            verdict = served_by(path, resp.status, body)
            if resp.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, ValueError) as e:
            verdict = "%s for %s" % (type(e).__name__, path)
            if conn is not None:
                conn.close()
            conn = None
        with lock:
            verdicts.append(verdict)
    if conn is not None:
        conn.close()


# Swaps the file and sends SIGHUP at a steady pace from its own process, so
# the clients' threads in the test's process cannot slow it down.  Each new
# file replaces the old one in one rename, as a careful administrator's
# tools do: the server never reads half a file.
SWAPPER = r"""
import os, signal, sys, time
config, pid, seconds, interval = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
texts = [open(f).read() for f in sys.argv[5:]]
end = time.monotonic() + seconds
swaps = 0
while time.monotonic() < end:
    swaps += 1
    with open(config + ".new", "w") as f:
        f.write(texts[swaps % len(texts)])
    os.replace(config + ".new", config)
    os.kill(pid, signal.SIGHUP)
    time.sleep(interval)
print(swaps)
"""


def test_each_request_sees_exactly_one_configuration(quib_factory, echo_origin):
    q = quib_factory(CONFIGS["A"])
    verdicts, lock = [], threading.Lock()
    deadline = time.monotonic() + SWAP_SECONDS
    clients = [threading.Thread(target=client,
                                args=(q.port, echo_origin, i, deadline, verdicts, lock))
               for i in range(CLIENTS)]
    for c in clients:
        c.start()

    texts = []
    for name in ("A", "B"):
        texts.append(q.dir / ("%s.txt" % name))
        texts[-1].write_text(q.config_for(CONFIGS[name]))
    swapper = subprocess.run([sys.executable, "-c", SWAPPER, str(q.config_path), str(q.pid),
                              str(SWAP_SECONDS), str(SWAP_INTERVAL), *map(str, texts)],
                             capture_output=True, text=True, timeout=SWAP_SECONDS + 30)
    swaps = int(swapper.stdout)
    for c in clients:
        c.join(timeout=60)
    assert not any(c.is_alive() for c in clients)
    assert q.alive(), q.stderr()[-3000:]

    wrong = [v for v in verdicts if v not in ("A", "B")]
    assert not wrong, (len(wrong), len(verdicts), sorted(set(wrong))[:10])
    seen = {v: verdicts.count(v) for v in ("A", "B")}
    assert seen["A"] > 0 and seen["B"] > 0, seen
    # Signals that arrive while a re-read runs may merge into one.
    rereads = q.log().count("run(): Reconfigure request.")
    assert swaps >= SWAP_SECONDS / SWAP_INTERVAL / 2 and rereads >= swaps // 4, (swaps, rereads)
    log = q.log()
    errors = [line for line in log.splitlines() if any(e in line for e in LOG_ERRORS)]
    assert not errors, errors[:10]
    rc = q.stop()
    assert rc is not None and rc >= 0, rc
