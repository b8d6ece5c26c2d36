"""The Debian package on this machine: build it with cpack, install it, run
the service the way its unit does (as the quib user), fetch a page through
it, reload, stop and purge.  Needs root; the machine is left as it was."""

import http.server
import os
import pwd
import re
import shlex
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, free_port, wait_until

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="installs a package: needs root")

CONFIG = Path("/etc/quib/quib.cfg")
UNIT = Path("/lib/systemd/system/quib.service")


def cache_value(build, name):
    cache = build / "CMakeCache.txt"
    if not cache.exists():
        return None
    m = re.search(r"^%s:[A-Z]+=(.*)$" % name, cache.read_text(), re.M)
    return m.group(1) if m else None


def packageable(build):
    return (cache_value(build, "CMAKE_INSTALL_PREFIX") == "/usr"
            and cache_value(build, "QUIB_SANITIZE") in ("OFF", None)
            and (build / "quib").exists())


def package_build(tmp_path):
    """A build laid out for /usr: the one under test, the plain one beside
    it, or else a fresh one."""
    for build in (BUILD, ROOT / "build"):
        if packageable(build):
            return build
    build = tmp_path / "pkgbuild"
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQUIB_TESTS=OFF",
                    "-DCMAKE_INSTALL_PREFIX=/usr"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(build), "-j6"], check=True, capture_output=True)
    return build


def dpkg(*args):
    """dpkg, waiting while another installer holds its lock."""
    for _ in range(120):
        r = subprocess.run(["dpkg", *args], capture_output=True, text=True,
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if r.returncode == 0 or "lock" not in r.stderr:
            return r
        time.sleep(1)
    return r


def installed():
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", "quib"], capture_output=True, text=True)
    return "installed" in r.stdout


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"packaged %s\n" % self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def unit_commands():
    """ExecStartPre (without its + prefix) and ExecStart of the installed unit."""
    text = UNIT.read_text()
    pre = [shlex.split(v.lstrip("+")) for v in re.findall(r"^ExecStartPre=(.*)$", text, re.M)]
    start = shlex.split(re.search(r"^ExecStart=(.*)$", text, re.M).group(1))
    return pre, start


def uid_of(pid):
    status = Path("/proc/%d/status" % pid).read_text()
    return int(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1))


def fetch(port, url):
    return subprocess.run(["curl", "-s", "-S", "--max-time", "10", "-x", "127.0.0.1:%d" % port, url],
                          capture_output=True, text=True)


def test_package_installs_serves_as_quib_reloads_stops_and_purges(tmp_path):
    if installed():
        pytest.skip("a quib package is installed on this machine; left alone")
    build = package_build(tmp_path)
    out = tmp_path / "deb"
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(build / "CPackConfig.cmake"),
                        "-B", str(out)], capture_output=True, text=True, cwd=build)
    assert r.returncode == 0, r.stdout + r.stderr
    debs = list(out.glob("quib_1.5.24*.deb"))
    assert len(debs) == 1, list(out.iterdir())

    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    server = None
    try:
        r = dpkg("-i", str(debs[0]))
        assert r.returncode == 0, r.stdout + r.stderr
        quib_user = pwd.getpwnam("quib")
        for path in ("/var/cache/quib", "/var/log/quib", "/var/cache/quib/storage0"):
            assert Path(path).stat().st_uid == quib_user.pw_uid, path
        assert Path("/usr/sbin/quib").exists() and Path("/usr/bin/quibctl").exists()
        # The set-up left nothing of root's where the server keeps its run
        # files (formatting the storage writes no pid file).
        run_dir = Path("/run/quib")
        assert run_dir.stat().st_uid == quib_user.pw_uid
        assert [p for p in run_dir.rglob("*") if p.lstat().st_uid == 0] == []
        rotate_conf = Path("/etc/logrotate.d/quib")
        assert "postrotate" in rotate_conf.read_text() and "quibctl rotate" in rotate_conf.read_text()
        pc = subprocess.run(["pkg-config", "--modversion", "quib"], capture_output=True, text=True)
        assert pc.stdout.strip() == "1.5.24", pc.stderr

        # A free port in the installed configuration, as an administrator
        # would set it.
        port = free_port()
        text = CONFIG.read_text()
        text = re.sub(r"(?m)^http_port .*$", "http_port %d" % port, text)
        text = re.sub(r"(?m)^icp_port .*$", "icp_port 0", text)
        CONFIG.write_text(text)

        pre, start = unit_commands()
        for cmd in pre:
            subprocess.run(cmd, check=True)
        output = open(tmp_path / "server.out", "w")
        server = subprocess.Popen(start, cwd="/", stdin=subprocess.DEVNULL, stdout=output,
                                  stderr=subprocess.STDOUT,
                                  env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        assert wait_until(lambda: fetch(port, "http://127.0.0.1:%d/one" % origin.server_address[1])
                          .stdout == "packaged /one\n" or server.poll() is not None, timeout=30)
        assert server.poll() is None, (tmp_path / "server.out").read_text()
        assert uid_of(server.pid) == quib_user.pw_uid
        pid_file = Path("/run/quib/quib.pid")
        assert pid_file.read_text().strip() == str(server.pid)
        log = Path("/var/log/quib/quib.log")
        assert log.stat().st_uid == quib_user.pw_uid

        # Reload: the configuration is read again (as the quib user) and
        # the server goes on serving.
        server.send_signal(signal.SIGHUP)
        assert wait_until(lambda: log.read_text().count("Started.") >= 2, timeout=20), log.read_text()
        assert "refused" not in log.read_text()
        r = fetch(port, "http://127.0.0.1:%d/two" % origin.server_address[1])
        assert r.stdout == "packaged /two\n", r.stderr
        ctl = subprocess.run(["quibctl", "stat"], capture_output=True, text=True)
        assert ctl.returncode == 0 and "Version      : 1.5.24" in ctl.stdout, ctl.stdout

        # logrotate moves the access log aside and the server, told through
        # quibctl, writes the next line to a new one.
        access = Path("/var/log/quib/access.log")
        assert wait_until(lambda: "/two" in access.read_text(), timeout=10)
        r = subprocess.run(["logrotate", "-f", "-s", str(tmp_path / "logrotate.state"), str(rotate_conf)],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        assert "/two" in Path("/var/log/quib/access.log.1").read_text()
        r = fetch(port, "http://127.0.0.1:%d/three" % origin.server_address[1])
        assert r.stdout == "packaged /three\n", r.stderr
        assert wait_until(lambda: access.exists() and "/three" in access.read_text(), timeout=10)
        assert "/two" not in access.read_text()

        # Stop: the unit counts the status of a SIGTERM stop as success.
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=30) == 1
        assert "SuccessExitStatus=1" in UNIT.read_text()
        assert not pid_file.exists()
        server = None
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(timeout=10)
        origin.shutdown()
        origin.server_close()
        if installed() or Path("/etc/quib").exists():
            r = dpkg("--purge", "quib")
            assert r.returncode == 0, r.stdout + r.stderr
    assert not installed()
    for path in ("/etc/quib", "/etc/logrotate.d/quib", "/var/cache/quib", "/var/log/quib", "/run/quib",
                 "/usr/sbin/quib"):
        assert not Path(path).exists(), path
    with pytest.raises(KeyError):
        pwd.getpwnam("quib")


def deb_listing(deb):
    """(mode, path) of every member, and the paths the programs name."""
    r = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, check=True)
    return sorted((line.split()[0], line.split()[5]) for line in r.stdout.splitlines())


def test_build_for_another_prefix_packs_the_usr_package(tmp_path):
    """cpack of a build configured for /usr/local makes the package the
    README's build line makes: its layout, and programs that name /usr and
    /etc paths."""
    usr = package_build(tmp_path)
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(usr / "CPackConfig.cmake"),
                        "-B", str(tmp_path / "usr-deb")], capture_output=True, text=True, cwd=usr)
    assert r.returncode == 0, r.stdout + r.stderr
    local = tmp_path / "local"
    # Configured only: the packing builds what it packs.
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(local), "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQUIB_TESTS=OFF",
                    "-DCMAKE_INSTALL_PREFIX=/usr/local"], check=True, capture_output=True)
    r = subprocess.run(["cpack", "-G", "DEB", "--config", str(local / "CPackConfig.cmake"),
                        "-B", str(tmp_path / "local-deb")], capture_output=True, text=True, cwd=local)
    assert r.returncode == 0, r.stdout + r.stderr
    (usr_deb,) = (tmp_path / "usr-deb").glob("quib_1.5.24*.deb")
    (local_deb,) = (tmp_path / "local-deb").glob("quib_1.5.24*.deb")
    assert deb_listing(local_deb) == deb_listing(usr_deb)
    unpacked = tmp_path / "unpacked"
    subprocess.run(["dpkg-deb", "-x", str(local_deb), str(unpacked)], check=True)
    server = (unpacked / "usr" / "sbin" / "quib").read_bytes()
    core = next(unpacked.glob("usr/lib/*/libquibcore.so.1.5.24")).read_bytes()
    assert b"/usr/local" not in server and b"/usr/local" not in core
    assert b"/etc/quib/quib.cfg" in core + server
