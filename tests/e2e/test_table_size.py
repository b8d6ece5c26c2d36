"""Hits cost the same however many documents the memory cache holds: hits on
a thousand documents are timed with a thousand cached, then again, in the
same run, once some hundred thousand more have been added."""

import os
from pathlib import Path
import re
import socket
import subprocess

from conftest import free_port, wait_until
from test_reclaim import nginx_1k  # noqa: F401  (fixture)

BENCH = Path(__file__).resolve().parents[2] / "bench"
SET = 1000
# Debug builds with the sanitizers fill at a fraction of the speed: they
# get fewer documents, still a hundred and more per row of the old table.
POPULATION = 120000 if "asan" in os.environ.get("QUIB_BUILD", "") else 250000


def metric(mport, name):
    try:
        with socket.create_connection(("127.0.0.1", mport), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            text = b"".join(iter(lambda: s.recv(65536), b"")).decode()
    except OSError:
        return None
    m = re.search(r"^%s (\d+)" % name, text, re.M)
    return int(m.group(1)) if m else None


def wrk(port, script, env, seconds, conns=8):
    out = subprocess.run(["wrk", "-t2", "-c%d" % conns, "-d%ds" % seconds, "--latency", "-s", str(script),
                          "http://127.0.0.1:%d/" % port],
                         env=dict(os.environ, **env), capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    return out


def cpu_seconds(pid):
    """User and system time of the server so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def hit_cost(q, target):
    """The server's CPU time per hit on the set, in microseconds: the median
    of five short runs.  Load elsewhere on the machine moves single runs
    both ways (a run where the session threads happen never to contend on
    the idle set costs a third less), and the median is the figure that
    neither such a run nor a slowed one decides."""
    costs = []
    for _ in range(5):
        before = cpu_seconds(q.proc.pid)
        out = wrk(q.port, BENCH / "walk.lua", {"TARGET": target, "COUNT": str(SET)}, 2)
        used = cpu_seconds(q.proc.pid) - before
        done = int(re.search(r"(\d+) requests in", out).group(1))
        costs.append(used * 1e6 / done)
    return sorted(costs)[len(costs) // 2]


def test_hits_do_not_slow_down_as_the_table_fills(quib_factory, nginx_1k):  # noqa: F811
    mport = free_port()
    q = quib_factory("group local {\n    networks 127.0.0.0/8;\n    http {\n"
                     "        allow dstdomain * ;\n    }\n}\nmem_max 1500m\nlo_mark 1400m\n"
                     "module quibctl {\nmetrics 127.0.0.1:%d\n}\n" % mport, start=False)
    q.add_modules("qbctl.so").start()
    assert wait_until(lambda: metric(mport, "quib_memory_cache_objects") is not None)
    # The set, cached: one round of misses, then hits.
    wrk(q.port, BENCH / "walk.lua", {"TARGET": nginx_1k, "COUNT": str(SET)}, 1)
    assert metric(mport, "quib_memory_cache_objects") >= SET
    small = hit_cost(q, nginx_1k)

    # Some hundred thousand distinct documents beside them.
    def filled():
        wrk(q.port, BENCH / "proxy.lua", {"TARGET": nginx_1k, "UNIQUE": "1", "KEEPALIVE": "1"}, 2, conns=32)
        return metric(mport, "quib_memory_cache_objects") >= SET + POPULATION
    assert wait_until(filled, timeout=240, interval=0), metric(mport, "quib_memory_cache_objects")
    objects = metric(mport, "quib_memory_cache_objects")
    large = hit_cost(q, nginx_1k)
    print("CPU per hit (median): %.1f us with %d documents cached, %.1f us with %d" % (small, SET, large, objects))
    assert large <= small * 1.4, "%.1f us per hit with %d documents cached, %.1f us with %d" % (
        small, SET, large, objects)
