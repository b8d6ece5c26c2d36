"""The statistics thread of the running server: the statistics file it
rewrites every period, the report in the debug log, and the clock behind the
log's time stamps.  QUIB_TEST_STATISTICS_PERIOD shortens the 60-second
period to one second so the tests need not wait a minute."""

import os
import re
import socket
import stat
from datetime import datetime

import pytest

from conftest import wait_until

FILE_LINES = [
    r"clients      : (\d+)",
    r"uptime       : (\d+) sec\.",
    r"http_requests: (\d+)",
    r"http_hits    : (\d+)",
    r"icp_requests : (\d+)",
    r"req_rate     : (\d+)/s",
    r"hits_rate    : (\d+)%",
    r"free_space   : (-?\d+)%",
]


@pytest.fixture
def short_period(monkeypatch):
    monkeypatch.setenv("QUIB_TEST_STATISTICS_PERIOD", "1")


def parse_statistics(path):
    """The values of a complete statistics file, or None."""
    try:
        lines = path.read_text().split("\n")
    except FileNotFoundError:
        return None
    if len(lines) != len(FILE_LINES) + 1 or lines[-1] != "":
        return None
    values = []
    for pattern, line in zip(FILE_LINES, lines):
        m = re.fullmatch(pattern, line)
        if not m:
            return None
        values.append(int(m.group(1)))
    return values


def test_statistics_file_is_rewritten_every_period(quib_factory, short_period):
    q = quib_factory("statistics @DIR@/stats.txt\n")
    path = q.dir / "stats.txt"
    first = wait_until(lambda: parse_statistics(path), timeout=10)
    assert first, path.read_text() if path.exists() else q.log()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    clients, uptime, requests, hits, icp, req_rate, hits_rate, _free = first
    assert (requests, hits, icp, req_rate, hits_rate) == (0, 0, 0, 0, 0)

    # An open client connection shows up in the next minute's copy.
    with socket.create_connection(("127.0.0.1", q.port)) as c:
        c.sendall(b"GET http://example.net/ HTTP/1.0\r\n")
        seen = wait_until(lambda: (v := parse_statistics(path)) and v[0] == 1 and v, timeout=10)
        assert seen, path.read_text()
        assert seen[1] > uptime   # the uptime advances with the clock
    assert wait_until(lambda: (v := parse_statistics(path)) and v[0] == 0, timeout=10)
    assert q.alive()


def test_report_in_the_debug_log_and_the_clock_advancing(quib_factory, short_period):
    q = quib_factory("")
    assert q.wait_for_log(r"Statistics started\.")
    text = q.wait_for_log(r"statistics\(\): hits_rate    : 0%\n", timeout=10, count=3)
    assert text, q.log()
    for line in ("statistics(): clients      : 0\n", "statistics(): http_requests: 0\n",
                 "statistics(): icp_requests : 0\n", "statistics(): req_rate     : 0/s\n"):
        assert line in text
    # Time stamps of the reports of three periods (ISO 8601 with the zone
    # offset at the start of each line): at least two different seconds,
    # never going back.
    stamps = []
    for line in text.splitlines():
        if line.endswith("statistics(): hits_rate    : 0%"):
            stamp = datetime.fromisoformat(line.split()[0])
            assert stamp.utcoffset() is not None, line
            stamps.append(stamp)
    assert len(stamps) >= 3
    assert stamps == sorted(stamps)
    assert stamps[-1] > stamps[0]


def test_unwritable_statistics_file_is_logged(quib_factory, short_period):
    q = quib_factory("statistics @DIR@/no/such/dir/stats.txt\n")
    assert q.wait_for_log(r"statistics\(\): open failed: No such file or directory",
                          timeout=10), q.log()
    assert q.alive()
