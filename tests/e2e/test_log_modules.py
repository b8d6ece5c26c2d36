"""The logging modules through the real server: CustomLog's directives,
files, buffering and reopening, and the DummyLog frame."""

import base64
import os
import re
import signal
import subprocess
from concurrent.futures import ThreadPoolExecutor

from conftest import local_group, start_with_modules, wait_until

GROUP = (
    "accesslog @DIR@/access.log\n"
    + local_group("allow dstdomain *", "deny dstdomain denied.test"))

LOGGERS = ("qblogcus.so", "qblogdum.so")

COMMON = r'format "%h %l %u [%t] \"%r\" %s %b"'


def custom_section(*lines):
    return "module CustomLog {\n" + "".join("    %s\n" % l for l in lines) + "}\n"


def curl(port, url, *extra):
    """The status code of a request through the proxy."""
    out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          "--max-time", "5", "-x", "127.0.0.1:%d" % port, *extra, url],
                         capture_output=True, text=True, timeout=10).stdout
    return int(out or 0)


def lines_of(path):
    return path.read_text(errors="replace").splitlines() if path.exists() else []


def wait_lines(path, count, timeout=5.0):
    return wait_until(lambda: len(lines_of(path)) >= count and lines_of(path), timeout)


def test_common_layout_and_a_second_file(quib_factory, tmp_path):
    common = tmp_path / "common.log"
    extra = tmp_path / "extra.log"
    q = start_with_modules(quib_factory, LOGGERS, GROUP + custom_section(
        'format "ignored: no file yet"',
        "path %s" % common, COMMON,
        "path %s" % extra, r'format "%m|%{User-Agent}i|%U|%r|%R|%l|%k"'))
    assert "CustomLog started" in q.stdout()

    curl(q.port, "http://denied.test/one", "-A", "tester/1.0", "-u", "alice:secret")
    line = wait_lines(common, 1)
    assert line, q.log()
    assert re.fullmatch(r'127\.0\.0\.1 - - \[\d\d/\w{3}/\d{4}:\d\d:\d\d:\d\d \S+\] '
                        r'"GET http://denied\.test/one HTTP/1\.1" 555 \d+', line[0]), line
    assert wait_lines(extra, 1) == [
        "TCP_DENIED|tester/1.0|alice|GET http://denied.test/one HTTP/1.1|"
        "GET http://denied.test/one HTTP/1.1|-|NONE"]


def test_headers_and_credentials(quib_factory, tmp_path):
    log = tmp_path / "custom.log"
    q = start_with_modules(quib_factory, LOGGERS, GROUP + custom_section(
        "path %s" % log, r'format "[%{User-Agent}i] [%U] [%u]"'))
    no_colon = base64.b64encode(b"justuser").decode()
    curl(q.port, "http://denied.test/a", "-H", "User-Agent:")              # no header
    curl(q.port, "http://denied.test/b", "-A", 'evil" \\agent',
         "-H", "Authorization: Basic " + no_colon)
    curl(q.port, "http://denied.test/c", "-H", "User-Agent:", "-H", "Authorization: Digest x=1")
    assert wait_lines(log, 3) == [
        "[-] [-] [-]",
        r"[evil\x22 \x5Cagent] [?] [-]",
        "[-] [?] [-]",
    ]


def test_long_path_is_cut_at_128(quib_factory, tmp_path):
    log = tmp_path / "custom.log"
    q = start_with_modules(quib_factory, LOGGERS,
                           GROUP + custom_section("path %s" % log, 'format "%r"'))
    path = "/" + "p" * 300
    curl(q.port, "http://denied.test" + path)
    assert wait_lines(log, 1) == ["GET http://denied.test%s HTTP/1.1" % path[:128]]


def test_status_of_a_forwarded_request_matches_the_answer(quib_factory, tmp_path):
    log = tmp_path / "custom.log"
    q = start_with_modules(quib_factory, LOGGERS,
                           GROUP + custom_section("path %s" % log, 'format "%s %a %A"'))
    code = curl(q.port, "http://127.0.0.1:%d/doc" % q.port)
    line = wait_lines(log, 1)
    assert line == ["%d 127.0.0.1 127.0.0.1:%d" % (code, q.port)]


def test_buffered_lines_wait_for_the_next_reading(quib_factory, tmp_path):
    log = tmp_path / "buffered.log"
    section = custom_section("path %s" % log, "buffered", 'format "%r"')
    q = start_with_modules(quib_factory, LOGGERS, GROUP + section)
    for i in range(3):
        curl(q.port, "http://denied.test/%d" % i)
    # the modules see each request before the server's own log does
    assert wait_until(lambda: len(lines_of(q.dir / "access.log")) >= 3, 5)
    assert lines_of(log) == []
    q.reconfigure()
    assert wait_lines(log, 3) == ["GET http://denied.test/%d HTTP/1.1" % i for i in range(3)]


def test_buffered_lines_are_written_at_shutdown(quib_factory, tmp_path):
    log = tmp_path / "buffered.log"
    q = start_with_modules(quib_factory, LOGGERS, GROUP + custom_section(
        "path %s" % log, "buffered 4096", 'format "%r"'))
    curl(q.port, "http://denied.test/last")
    assert wait_until(lambda: lines_of(q.dir / "access.log"), 5)
    assert lines_of(log) == []
    q.stop()
    assert lines_of(log) == ["GET http://denied.test/last HTTP/1.1"]


def test_reopen_after_rotation(quib_factory, tmp_path):
    log = tmp_path / "custom.log"
    q = start_with_modules(quib_factory, LOGGERS,
                           GROUP + custom_section("path %s" % log, 'format "%r"'))
    curl(q.port, "http://denied.test/before")
    assert wait_lines(log, 1)
    os.rename(log, tmp_path / "custom.log.old")
    q.signal(signal.SIGUSR1)
    assert q.wait_for_log(r"mod_reopen\(\): Reopen %s" % re.escape(str(log)))
    curl(q.port, "http://denied.test/after")
    assert wait_lines(log, 1) == ["GET http://denied.test/after HTTP/1.1"]
    assert lines_of(tmp_path / "custom.log.old") == ["GET http://denied.test/before HTTP/1.1"]


def test_files_are_private_and_links_are_not_followed(quib_factory, tmp_path):
    target = tmp_path / "target"
    target.write_text("untouched\n")
    link = tmp_path / "link.log"
    os.symlink(target, link)
    real = tmp_path / "real.log"
    q = start_with_modules(quib_factory, LOGGERS, GROUP + custom_section(
        "path %s" % link, 'format "%r"', "path %s" % real, 'format "%r"'))
    assert q.wait_for_log(r"mod_run\(\): custom_log: fopen\(%s\): " % re.escape(str(link)))
    curl(q.port, "http://denied.test/x")
    assert wait_lines(real, 1)
    assert target.read_text() == "untouched\n"
    assert os.stat(real).st_mode & 0o777 == 0o640


def test_config_messages(quib_factory, tmp_path):
    q = start_with_modules(quib_factory, LOGGERS, GROUP + custom_section(
        "buffered", "path", r'format "%h \"q\""'), args=("-v",))
    out = q.stdout()
    assert "mod_config(): No current logfile.\n" in out
    assert re.search(r"mod_config\(\): Wrong line `\s*path'\.\n", out)
    assert "mod_config(): found format: `%h \"q\"'.\n" in out


def test_dummy_logger_is_loaded_and_ignores_its_section(quib_factory, tmp_path):
    log = tmp_path / "custom.log"
    q = start_with_modules(quib_factory, LOGGERS,
                           GROUP + "module DummyLog {\n    whatever line\n}\n" +
                           custom_section("path %s" % log, 'format "%m"'), args=("-v",))
    out = q.stdout()
    assert "Insert module 'DummyLog'\nDummy logger started\nModule: Dummy logging module " \
           "(Logger)\n" in out
    assert "send `    whatever line' to `DummyLog'." in out
    # the logger chain passes over it and still reaches CustomLog
    curl(q.port, "http://denied.test/")
    assert wait_lines(log, 1) == ["TCP_DENIED"]


def test_parallel_requests_give_whole_lines(quib_factory, tmp_path):
    plain = tmp_path / "plain.log"
    small = tmp_path / "small.log"
    q = start_with_modules(quib_factory, LOGGERS, GROUP + custom_section(
        "path %s" % plain, r'format "%r %{X-Pad}i"',
        "path %s" % small, "buffered 300", r'format "%r %{X-Pad}i"'))
    pad = "x" * 120
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(lambda i: curl(q.port, "http://denied.test/%03d" % i,
                                     "-H", "X-Pad: " + pad), range(40)))
    assert wait_until(lambda: len(lines_of(q.dir / "access.log")) >= 40, 10)
    expected = sorted("GET http://denied.test/%03d HTTP/1.1 %s" % (i, pad) for i in range(40))
    assert sorted(lines_of(plain)) == expected
    q.stop()  # the buffered file gets its last lines at shutdown
    assert sorted(lines_of(small)) == expected
