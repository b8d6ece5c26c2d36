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


def hit_rate(port, target):
    """Hits per second on the set (best of three short runs, so a burst of
    load elsewhere on the machine does not decide)."""
    best = 0.0
    for _ in range(3):
        out = wrk(port, BENCH / "walk.lua", {"TARGET": target, "COUNT": str(SET)}, 2)
        best = max(best, float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)))
    return best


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
    small = hit_rate(q.port, nginx_1k)

    # Some hundred thousand distinct documents beside them.
    def filled():
        wrk(q.port, BENCH / "proxy.lua", {"TARGET": nginx_1k, "UNIQUE": "1", "KEEPALIVE": "1"}, 2, conns=32)
        return metric(mport, "quib_memory_cache_objects") >= SET + POPULATION
    assert wait_until(filled, timeout=240, interval=0), metric(mport, "quib_memory_cache_objects")
    objects = metric(mport, "quib_memory_cache_objects")
    large = hit_rate(q.port, nginx_1k)
    print("hits/s: %.0f with %d documents cached, %.0f with %d" % (small, SET, large, objects))
    assert large >= small * 0.7, "%.0f hits/s with %d documents cached, %.0f with %d" % (
        small, SET, large, objects)
