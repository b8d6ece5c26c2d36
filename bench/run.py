#!/usr/bin/python3
"""Cache hit and miss throughput of quib against Squid, through one local origin.

Starts nginx (the origin, serving 1 KB, 100 KB, 1 MB and 200 MB files), quib
and Squid on free loopback ports, warms both caches, runs wrk against each
proxy for each case, once with one request per connection and once with
kept connections, and prints one table of requests/s and p99 latency with the
ratio; nginx serving the same files directly is the reference for the cost
of the proxy itself.  Then one 200 MB download that is not cached, through
each, and 10,000 idle kept connections held on quib while 64 other clients
load it.

    bench/run.py [--build build] [--duration 8] [--threads 4] [--idle 10000] [--only REGEX]
"""
import argparse
import os
import resource
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process {proc.args[0]} exited with {proc.returncode}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {port}")


def stop(proc):
    if proc and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def start_nginx(d, port):
    www = os.path.join(d, "www")
    os.makedirs(www)
    for name, size in (("1k.bin", 1024), ("100k.bin", 100 * 1024), ("1m.bin", 1024 * 1024)):
        with open(os.path.join(www, name), "wb") as f:
            f.write(os.urandom(size))
    with open(os.path.join(www, "200m.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(200):
            f.write(block)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes auto; daemon off; pid {d}/nginx.pid; error_log {d}/nginx-error.log warn;
events {{ worker_connections 8192; }}
http {{ access_log off; sendfile on; tcp_nodelay on;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  types {{ application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{port}; root {www}; location / {{ expires 1h; }} }} }}
""")
    p = subprocess.Popen(["nginx", "-c", conf])
    wait_listening(port, p)
    return p


MEMORY_CACHE = "cache_mem 256 MB\nmaximum_object_size_in_memory 16 MB\n"


def start_squid(d, port, cache=MEMORY_CACHE, cache_dir=False):
    """Squid on port; `cache` holds its cache lines, and a cache_dir among
    them (cache_dir=True) is made with squid -z first."""
    sd = os.path.join(d, "squid")
    os.makedirs(os.path.join(sd, "cache") if cache_dir else sd)
    conf = os.path.join(sd, "squid.conf")
    with open(conf, "w") as f:
        f.write(f"""http_port 127.0.0.1:{port}
icp_port 0
http_access allow localhost
http_access deny all
{cache.replace("@DIR@", sd)}access_log none
cache_store_log none
cache_log {sd}/cache.log
pid_filename {sd}/squid.pid
coredump_dir {sd}
cache_effective_user proxy
visible_hostname bench-squid
shutdown_lifetime 1 second
""")
    subprocess.run(["chown", "-R", "proxy:proxy", sd], check=False)
    if cache_dir:
        subprocess.run(["squid", "-N", "-z", "-f", conf], check=False, capture_output=True, timeout=60)
    p = subprocess.Popen(["squid", "-N", "-f", conf])
    wait_listening(port, p, 30)
    return p


def start_quib(d, build, port):
    qd = os.path.join(d, "quib")
    os.makedirs(qd)
    with open(os.path.join(HERE, "quib-bench.cfg")) as f:
        text = f.read()
    text = text.replace("@PORT@", str(port)).replace("@ICP_PORT@", str(free_port())) \
               .replace("@DIR@", qd)
    conf = os.path.join(qd, "quib.cfg")
    with open(conf, "w") as f:
        f.write(text)
    p = subprocess.Popen([os.path.join(build, "quib"), "-c", conf], cwd=qd)
    wait_listening(port, p)
    return p


def warm(proxy_port, url):
    for _ in range(3):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-x", f"127.0.0.1:{proxy_port}", url],
                       check=False, timeout=30)


def wrk(proxy_port, url, conns, duration, threads, unique, keepalive=False):
    env = dict(os.environ, TARGET=url, UNIQUE="1" if unique else "0",
               KEEPALIVE="1" if keepalive else "0")
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{conns}", f"-d{duration}s", "--latency",
                          "-s", os.path.join(HERE, "proxy.lua"), f"http://127.0.0.1:{proxy_port}/"],
                         env=env, capture_output=True, text=True, timeout=duration + 60).stdout
    return parse_wrk(out)


def parse_wrk(out):
    """(requests/s, p99 in ms or None, non-2xx count) from wrk --latency."""
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    ms = None
    if p99:
        ms = float(p99.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    return (float(rps.group(1)) if rps else 0.0), ms, int(errors.group(1)) if errors else 0


def download_mb_per_s(proxy_port, url):
    """One download through the proxy (None: straight from the origin)."""
    cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", url]
    if proxy_port:
        cmd[1:1] = ["-x", f"127.0.0.1:{proxy_port}"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=300).stdout.split()
    return float(out[0]) / 1e6 if out else 0.0


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0]) // 1024


def hold_idle(port, url, count):
    """count kept connections, each after one answered request."""
    req = f"GET {url} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(req)
        socks.append(s)
    for s in socks:
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    return socks


def print_table(rows):
    fmt = "{:<34} {:>11} {:>8} {:>11} {:>8} {:>7} {:>11} {:>7}"
    print(fmt.format("case", "quib req/s", "p99 ms", "squid req/s", "p99 ms", "ratio",
                     "nginx req/s", "q/nginx"))
    p = lambda v: "-" if v is None else f"{v:.1f}"
    for name, q, s, n in rows:
        ratio = q[0] / s[0] if s[0] else float("inf")
        direct = "-" if n is None else f"{n[0]:.0f}"
        share = "-" if not n or not n[0] else f"{q[0] / n[0]:.2f}x"
        print(fmt.format(name, f"{q[0]:.0f}", p(q[1]), f"{s[0]:.0f}", p(s[1]), f"{ratio:.2f}x",
                         direct, share)
              + ("" if not (q[2] or s[2]) else f"  (non-2xx: quib {q[2]}, squid {s[2]})"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--duration", type=int, default=8)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--idle", type=int, default=10000, help="idle kept connections (0: skip)")
    ap.add_argument("--only", help="run only the cases whose name (with its mode) matches this "
                                   "regular expression, and neither the download nor the idle test")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("nginx", "squid", "wrk", "curl"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run ./scripts/deps.sh --test")
    # Room for the idle connections, in this process and in the servers.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 2 * args.idle + 4096))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    d = tempfile.mkdtemp(prefix="quib-bench-")
    os.chmod(d, 0o755)
    procs = []
    try:
        origin_port, quib_port, squid_port = free_port(), free_port(), free_port()
        procs.append(start_nginx(d, origin_port))
        quib = start_quib(d, args.build, quib_port)
        procs.append(quib)
        procs.append(start_squid(d, squid_port))
        base = f"http://127.0.0.1:{origin_port}"
        cases = [("hit 1 KB", "/1k.bin", 64, False), ("hit 100 KB", "/100k.bin", 64, False),
                 ("hit 1 MB", "/1m.bin", 64, False), ("hit 1 KB, 512 clients", "/1k.bin", 512, False),
                 ("hit 100 KB, 512 clients", "/100k.bin", 512, False),
                 ("miss 1 KB", "/1k.bin", 64, True), ("miss 1 KB, 512 clients", "/1k.bin", 512, True)]
        for port in (quib_port, squid_port):
            for _, path, _, _ in cases:
                warm(port, base + path)
        rows = []
        # Hits first: the misses fill the caches with a few hundred thousand
        # documents each, which is not what the hit cases are about.
        for hits in (True, False):
            for keepalive in (False, True):
                mode = "keep-alive" if keepalive else "close"
                for name, path, conns, unique in cases:
                    if unique == hits:
                        continue
                    if args.only and not re.search(args.only, f"{name} ({mode})"):
                        continue
                    q = wrk(quib_port, base + path, conns, args.duration, args.threads, unique, keepalive)
                    s = wrk(squid_port, base + path, conns, args.duration, args.threads, unique, keepalive)
                    # The same files straight from nginx: what a proxy costs.
                    n = wrk(origin_port, base + path, conns, args.duration, args.threads, unique,
                            keepalive) if not unique else None
                    rows.append((f"{name} ({mode})", q, s, n))
        rows.sort(key=lambda r: ("keep-alive" in r[0], r[0].startswith("miss")))
        print_table(rows)

        if args.only:
            return
        big = base + "/200m.bin"
        print()
        print("200 MB download, not cached, one client (MB/s):  quib %.0f   squid %.0f   nginx %.0f" % (
            download_mb_per_s(quib_port, big), download_mb_per_s(squid_port, big),
            download_mb_per_s(None, big)))

        if args.idle:
            # A fresh server: what the idle connections cost, not the cache.
            stop(quib)
            quib_port = free_port()
            quib = start_quib(d + "/idle", args.build, quib_port)
            procs.append(quib)
            url = base + "/1k.bin"
            warm(quib_port, url)
            _, rss_fresh = proc_status(quib.pid)
            before = wrk(quib_port, url, 64, args.duration, args.threads, False, True)
            socks = hold_idle(quib_port, url, args.idle)
            # Workers started for the burst of connects end after their idle
            # limit (10 s); the idle connections themselves hold none.
            burst_threads, _ = proc_status(quib.pid)
            time.sleep(11)
            threads, rss = proc_status(quib.pid)
            during = wrk(quib_port, url, 64, args.duration, args.threads, False, True)
            threads_load, rss_load = proc_status(quib.pid)
            for s in socks:
                s.close()
            print(f"{args.idle} idle kept connections on quib: {threads} threads "
                  f"({burst_threads} right after the connects), {rss} MB resident "
                  f"({rss_fresh} MB before them) "
                  f"(under load: {threads_load} threads, {rss_load} MB); 64 other clients, 1 KB hits, "
                  f"keep-alive: {before[0]:.0f} req/s without them, {during[0]:.0f} req/s with them "
                  f"({during[0] / before[0]:.2f}x)")
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
