#!/usr/bin/python3
"""A normal client's 1 KB hits while others try to hold the proxy, for quib
and Squid side by side.

For each proxy: wrk with 64 kept connections asks for a cached 1 KB file,
first alone, then while this script holds 10,000 connections that never send
their request, 2,000 clients that asked for a cached 10 MB file and read
nothing, and 200 requests for distinct names that a silent name server
never answers.  Reported: requests/s, p50 and p99 of wrk, and the proxy's
threads and resident memory under the load.

Pinning: the proxy on cores 10-11 (all its threads), wrk on 12-13, nginx
(the origin) and this script on 14.  Run it under `flock /work/bench.lock`.

    bench/hostile.py [--build build] [--duration 10] [--idle 10000] [--slow 2000] [--lookups 200]
"""
import argparse
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from procs import free_port, stop, wait_listening
import run

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVER_CPUS, WRK_CPUS, ORIGIN_CPUS = "10-11", "12-13", "14"
SILENT_NS = "127.0.0.153"


def pinned(cpus, cmd):
    return ["taskset", "-c", cpus, *cmd]


def start_nginx(d, port):
    www = os.path.join(d, "www")
    os.makedirs(www)
    with open(os.path.join(www, "1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    with open(os.path.join(www, "10m.bin"), "wb") as f:
        f.write(os.urandom(10 << 20))
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {d}/nginx.pid; error_log {d}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{ access_log off; sendfile on; tcp_nodelay on;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  types {{ application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{port}; root {www}; location / {{ expires 1h; }} }} }}
""")
    p = subprocess.Popen(pinned(ORIGIN_CPUS, ["nginx", "-c", conf]))
    wait_listening(port, p)
    return p


def start_quib(d, build, port):
    qd = os.path.join(d, "quib")
    os.makedirs(qd)
    conf = os.path.join(qd, "quib.cfg")
    with open(conf, "w") as f:
        f.write(f"""http_port {port}
icp_port 0
logfile {qd}/quib.log
pidfile {qd}/quib.pid
nameserver {SILENT_NS}
mem_max 512m
lo_mark 400m
hi_mark 450m
maxresident 16m
group bench {{
    networks 127.0.0.0/8;
    http {{
        allow dstdomain * ;
    }}
}}
""")
    p = subprocess.Popen(pinned(SERVER_CPUS, [os.path.join(build, "quib"), "-c", conf]), cwd=qd,
                         stdout=subprocess.DEVNULL)
    wait_listening(port, p)
    return p


def start_squid(d, port):
    lines = run.MEMORY_CACHE + f"dns_nameservers {SILENT_NS}\nmax_filedescriptors 16384\n"
    return run.start_squid(d, port, cache=lines, wrap=lambda argv: pinned(SERVER_CPUS, argv))


def all_pids(pid):
    """The server and its children (Squid forks its workers)."""
    pids = [pid]
    try:
        for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
            pids += all_pids(int(child))
    except OSError:
        pass
    return pids


def threads_and_rss(pid):
    threads, rss = 0, 0
    for p in all_pids(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        threads += int(line.split()[1])
                    elif line.startswith("VmRSS:"):
                        rss += int(line.split()[1]) // 1024
        except OSError:
            pass
    return threads, rss


def warm(port, url):
    for _ in range(3):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "--max-time", "60", "-x", f"127.0.0.1:{port}", url],
                       check=False, timeout=90)


def wrk(port, url, duration):
    env = dict(os.environ, TARGET=url, UNIQUE="0", KEEPALIVE="1")
    out = subprocess.run(pinned(WRK_CPUS, ["wrk", "-t2", "-c64", f"-d{duration}s", "--latency",
                                           "-s", os.path.join(HERE, "proxy.lua"), f"http://127.0.0.1:{port}/"]),
                         env=env, capture_output=True, text=True, timeout=duration + 120).stdout

    def ms(label):
        m = re.search(label + r"\s+([\d.]+)(us|ms|s)\b", out)
        return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)] if m else None

    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return (float(rps.group(1)) if rps else 0.0), ms("50%"), ms("99%")


def connect_all(port, count, request=None, rcvbuf=None):
    socks = []
    for _ in range(count):
        s = socket.socket()
        # Its port does not keep a listener with SO_REUSEADDR from binding it.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        try:
            s.connect(("127.0.0.1", port))
            if request:
                s.sendall(request)
        except OSError:
            s.close()
            continue
        socks.append(s)
    return socks


def hostile_load(port, origin, args):
    """Opens the attack; returns what must be closed afterwards."""
    idle = connect_all(port, args.idle)
    big = f"http://127.0.0.1:{origin}/10m.bin"
    slow = connect_all(port, args.slow, f"GET {big} HTTP/1.1\r\nHost: bench\r\n\r\n".encode(), rcvbuf=4096)
    lookups = connect_all(port, args.lookups)
    for i, s in enumerate(lookups):
        try:
            s.sendall(f"GET http://dead{i}.bench-silent.test/ HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        except OSError:
            pass
    return idle + slow + lookups


def measure(name, proc, port, origin, args):
    small = f"http://127.0.0.1:{origin}/1k.bin"
    warm(port, small)
    warm(port, f"http://127.0.0.1:{origin}/10m.bin")
    alone = wrk(port, small, args.duration)
    held = hostile_load(port, origin, args)
    try:
        time.sleep(2)
        loaded = wrk(port, small, args.duration)
        threads, rss = threads_and_rss(proc.pid)
    finally:
        for s in held:
            s.close()
    return name, alone, loaded, threads, rss, len(held)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--idle", type=int, default=10000)
    ap.add_argument("--slow", type=int, default=2000)
    ap.add_argument("--lookups", type=int, default=200)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    os.sched_setaffinity(0, {int(ORIGIN_CPUS)})
    # The silent name server: a bound UDP socket nobody reads.
    ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    ns.bind((SILENT_NS, 53))
    d = tempfile.mkdtemp(prefix="quib-hostile-")
    os.chmod(d, 0o755)
    rows = []
    nginx = None
    try:
        origin = free_port()
        nginx = start_nginx(d, origin)
        for name, starter in (("quib", lambda p: start_quib(d, args.build, p)),
                              ("squid 5.7", lambda p: start_squid(d, p))):
            if args.only and not re.search(args.only, name):
                continue
            port = free_port()
            proc = starter(port)
            try:
                rows.append(measure(name, proc, port, origin, args))
            finally:
                stop(proc)
    finally:
        stop(nginx)
        ns.close()
        shutil.rmtree(d, ignore_errors=True)

    f = lambda v: "-" if v is None else f"{v:.2f}"
    print(f"| server | alone req/s | alone p50 ms | alone p99 ms | loaded req/s | loaded p50 ms | "
          f"loaded p99 ms | ratio | threads | RSS MB | held |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for name, alone, loaded, threads, rss, held in rows:
        ratio = loaded[0] / alone[0] if alone[0] else 0.0
        print(f"| {name} | {alone[0]:.0f} | {f(alone[1])} | {f(alone[2])} | {loaded[0]:.0f} | "
              f"{f(loaded[1])} | {f(loaded[2])} | {ratio:.2f} | {threads} | {rss} | {held} |")


if __name__ == "__main__":
    sys.exit(main())
