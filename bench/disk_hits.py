#!/usr/bin/python3
"""Disk hits: documents served from the storage with a memory cache far
smaller than the working set, quib against Squid with a cache_dir on the same
disk.

nginx serves COUNT files of SIZE bytes.  Both proxies get a small memory
cache (MEM), are warmed with every file (quib writes them to its storage as
memory fills; Squid to its cache_dir), then wrk walks all the files through
each proxy with the origin stopped, so every answer is a hit from memory or
disk.

    bench/disk_hits.py [--build build] [--count 2000] [--size 100k] [--mem 4m]
                       [--duration 8] [--threads 4] [--conns 64]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_quib import parse_bytes, start_quib_with_storage  # noqa: E402
import run  # noqa: E402
from run import HERE, ROOT, free_port, parse_wrk, stop, wait_listening  # noqa: E402


def start_nginx(d, port, count, size):
    www = os.path.join(d, "www", "d")
    os.makedirs(www)
    for i in range(count):
        with open(os.path.join(www, "%d.bin" % i), "wb") as f:
            f.write(os.urandom(size))
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 2; daemon off; pid {d}/nginx.pid; error_log {d}/nginx-error.log warn;
events {{ worker_connections 8192; }}
http {{ access_log off; sendfile on; tcp_nodelay on;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  types {{ application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{port}; root {d}/www; location / {{ expires 1d; }} }} }}
""")
    p = subprocess.Popen(["nginx", "-c", conf])
    wait_listening(port, p)
    return p


def start_squid(d, port, mem, disk_mb):
    return run.start_squid(d, port, cache_dir=True, cache=(
        f"cache_mem {max(1, mem >> 20)} MB\nmaximum_object_size_in_memory 64 KB\n"
        f"cache_dir ufs @DIR@/cache {disk_mb} 16 256\nmaximum_object_size 16 MB\n"))


def start_quib(d, build, port, mem, disk_mb):
    p = start_quib_with_storage(os.path.join(d, "quib"), build, port, mem, f"{disk_mb}m",
                                "maxresident 16m\naccesslog " + os.path.join(d, "quib", "access.log"))
    wait_listening(port, p)
    return p


def warm(proxy_port, base, count):
    """One client, so that the memory cache overflows to disk as it fills
    instead of being dropped above mem_max."""
    for i in range(count):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{proxy_port}", f"{base}/{i}.bin"],
                       check=False, timeout=30)


def wrk(proxy_port, base, count, conns, duration, threads):
    env = dict(os.environ, TARGET=base, COUNT=str(count))
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--latency",
                          "-s", os.path.join(HERE, "disk_hits.lua"), f"http://127.0.0.1:{proxy_port}/"],
                         env=env, capture_output=True, text=True, timeout=duration + 60).stdout
    return parse_wrk(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--size", default="100k")
    ap.add_argument("--mem", default="4m")
    ap.add_argument("--duration", type=int, default=8)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--conns", type=int, default=64)
    args = ap.parse_args()
    for tool in ("nginx", "squid", "wrk", "curl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run ./scripts/deps.sh --test")
    size, mem = parse_bytes(args.size), parse_bytes(args.mem)
    disk_mb = max(64, args.count * (size + 8192) * 2 >> 20)

    d = tempfile.mkdtemp(prefix="quib-disk-hits-")
    os.chmod(d, 0o755)
    procs = []
    try:
        origin_port, quib_port, squid_port = free_port(), free_port(), free_port()
        origin = start_nginx(d, origin_port, args.count, size)
        procs.append(origin)
        procs.append(start_quib(d, args.build, quib_port, mem, disk_mb))
        procs.append(start_squid(d, squid_port, mem, disk_mb))
        base = f"http://127.0.0.1:{origin_port}/d"
        for port in (quib_port, squid_port):
            warm(port, base, args.count)
        time.sleep(5)   # the last documents of the warm-up reach the disks
        stop(origin)
        rows = []
        for name, port in (("quib", quib_port), ("squid", squid_port)):
            rows.append((name, wrk(port, base, args.count, args.conns, args.duration, args.threads)))
        print(f"disk hits: {args.count} documents of {args.size}, memory cache {args.mem}, "
              f"{args.conns} clients, {args.duration} s")
        fmt = "{:<8} {:>10} {:>9} {:>10}"
        print(fmt.format("proxy", "req/s", "p99 ms", "non-2xx"))
        for name, (rps, ms, errors) in rows:
            print(fmt.format(name, f"{rps:.0f}", "-" if ms is None else f"{ms:.1f}", errors))
        if rows[1][1][0]:
            print(f"ratio quib/squid: {rows[0][1][0] / rows[1][1][0]:.2f}x")
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(d, ignore_errors=True) if not os.environ.get("KEEP") else print(d)


if __name__ == "__main__":
    main()
