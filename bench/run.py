#!/usr/bin/python3
"""Caching proxies measured fairly, through one local origin.

Every server runs on the same cores (--server-cpus, all its threads, re-pinned
after start: Traffic Server resets its own), wrk on others (--wrk-cpus) and
the origin, nginx serving the files, on a fifth (--origin-cpus).  Each case
runs --runs times for --duration seconds; the table shows medians of
requests/s, p50, p99 and the server's CPU time per request, read from /proc
for its whole process tree.  A cell whose server did not use its cores to
at least 90 % is marked: the load generator, not the server, set the pace.

    bench/run.py [--mode peers|size|fill|extras] [--build build] [--runs 3] [--duration 10]
                 [--only REGEX] [--servers REGEX]

Modes:
  peers   quib, Squid (1 and 2 workers), Traffic Server (forward proxy),
          nginx proxy_cache (forward cache) and nginx serving the files:
          1 KB, 100 KB and 1 MB hits, 512 connections, one request per
          connection, 1 KB misses.
  size    hits on 1,000 documents with 1,000 cached, then with --objects
          (1,000,000) cached, quib and Squid.
  fill    a storage filled with --count documents walked over and over
          (origin fetches per document), a restart, and the same walk with
          the origin stopped (share of hits from disk).
  extras  a 200 MB download that is not cached, and 10,000 idle kept
          connections held on quib while 64 other clients load it.

Run it as root (Squid and Traffic Server switch users), by hand: it is not
part of the tests.  ./scripts/deps.sh --bench installs the peers.
"""
import argparse
import os
import resource
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from procs import free_port, stop, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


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


def start_squid(d, port, cache=MEMORY_CACHE, cache_dir=False, wrap=lambda argv: argv):
    """Squid on port; `cache` holds its cache lines (and any other lines a
    bench adds), and a cache_dir among them (cache_dir=True) is made with
    squid -z first.  `wrap` may put the command inside another (taskset)."""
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
    p = subprocess.Popen(wrap(["squid", "-N", "-f", conf]))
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


# ---- fair measurement ------------------------------------------------------

CLK_TCK = os.sysconf("SC_CLK_TCK")


def tree_pids(root):
    """root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def cpu_ticks(pids):
    """utime + stime of the processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, IndexError, ValueError):
            pass
    return total


def pin_tree(root, cpus):
    """Every thread of every process of the server onto cpus: some servers
    set their own threads' affinity after start."""
    for pid in tree_pids(root):
        subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], capture_output=True, check=False)


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        n += int(b or a) - int(a) + 1
    return n


def ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    return float(m.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[m.group(2)] if m else None


class Run:
    """One wrk run against one server."""

    def __init__(self, rps, p50, p99, cpu_us, server_share, wrk_share, errors, requests=0):
        self.rps, self.p50, self.p99, self.cpu_us = rps, p50, p99, cpu_us
        self.requests = requests
        self.server_share, self.wrk_share, self.errors = server_share, wrk_share, errors


def measure(args, server, script, env, conns):
    """wrk on args.wrk_cpus against the server; the server's CPU from /proc."""
    pin_tree(server.proc.pid, args.server_cpus)
    pids = tree_pids(server.proc.pid)
    cmd = ["taskset", "-c", args.wrk_cpus, "wrk", f"-t{cpu_count(args.wrk_cpus)}", f"-c{conns}",
           f"-d{args.duration}s", "--latency", "-s", script, f"http://127.0.0.1:{server.port}/"]
    before = cpu_ticks(pids)
    wrk_before = children_cpu()
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=dict(os.environ, **env), stdout=subprocess.PIPE, text=True)
    out = p.communicate(timeout=args.duration + 120)[0]
    wall = time.monotonic() - t0
    used = (cpu_ticks(pids) - before) / CLK_TCK
    wrk_cpu = (children_cpu() - wrk_before) / (wall * cpu_count(args.wrk_cpus))
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", out, re.M))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    n = int(total.group(1)) if total else 0
    return Run(float(rps.group(1)) if rps else 0.0, ms(lat.get("50", "")), ms(lat.get("99", "")),
               used * 1e6 / n if n else None,
               used / (wall * min(cpu_count(args.server_cpus), server.max_cores or 1 << 10)),
               wrk_cpu, (int(errors.group(1)) if errors else 0) + (sum(map(int, sock.groups())) if sock else 0),
               n)


def children_cpu():
    """CPU seconds of the children waited for so far (wrk among them)."""
    ru = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ru.ru_utime + ru.ru_stime


def median_run(args, server, script, env, conns):
    runs = []
    for _ in range(args.runs):
        runs.append(measure(args, server, script, env, conns))
    runs.sort(key=lambda r: r.rps)
    return runs[len(runs) // 2]


def cell(r):
    if r is None:
        return "-"
    p = lambda v: "-" if v is None else (f"{v:.1f} ms" if v < 100 else f"{v:.0f} ms")
    rate = f"{r.rps / 1000:.1f}k" if r.rps >= 1000 else f"{r.rps:.0f}"
    text = f"{rate}, {p(r.p99)}, {r.cpu_us:.0f}" if r.cpu_us is not None else f"{rate}, {p(r.p99)}, -"
    if r.server_share < 0.9:
        text += " *"
    if r.errors:
        text += f" ({r.errors} errors)"
    return text


def print_issue_table(cases, servers, results):
    print("| case | " + " | ".join(f"{s} req/s, p99, µs/req" if i == 0 else s
                                   for i, s in enumerate(servers)) + " |")
    print("|---" * (len(servers) + 1) + "|")
    for name in cases:
        print(f"| {name} | " + " | ".join(cell(results.get((name, s))) for s in servers) + " |")
    print()
    print("p50 (ms) / server CPU used of its cores / wrk CPU used of its cores:")
    for name in cases:
        parts = []
        for s in servers:
            r = results.get((name, s))
            if r:
                p50 = "-" if r.p50 is None else f"{r.p50:.2f}"
                parts.append(f"{s}: {p50} / {r.server_share:.0%} / {r.wrk_share:.0%}")
        print(f"  {name}: " + "; ".join(parts))
    print("* the server used less than 90 % of the cores it can use (one for a single Squid "
          "process): not saturated, the figure is the load generator's (or the server waited on "
          "something else, such as the origin)")


def peer_servers(args, d):
    chosen = [peers.Quib(d, args.build, args.server_cpus), peers.Squid(d, args.server_cpus, 1),
              peers.Squid(d, args.server_cpus, 2), peers.TrafficServer(d, args.server_cpus),
              peers.NginxCache(d, args.server_cpus)]
    return [s for s in chosen if not args.servers or re.search(args.servers, s.name)]


CASES = [  # name, path, connections, keep-alive, misses
    ("1 KB hits, keep-alive, 64 conns", "/1k.bin", 64, True, False),
    ("1 KB hits, 512 conns", "/1k.bin", 512, True, False),
    ("100 KB hits, 64 conns", "/100k.bin", 64, True, False),
    ("1 MB hits, 64 conns", "/1m.bin", 64, True, False),
    ("1 KB hits, one request per connection", "/1k.bin", 64, False, False),
    ("1 KB misses, keep-alive, 64 conns", "/1k.bin", 64, True, True),
]


def mode_peers(args, d, procs):
    origin = peers.Origin(d, args.origin_cpus, workers=cpu_count(args.origin_cpus))
    origin.start()
    procs.append(origin)
    direct = peers.Origin(d, args.server_cpus, workers=cpu_count(args.server_cpus))
    direct.name = "nginx direct"
    direct.dir = os.path.join(d, "direct")
    direct.www = origin.www
    servers = peer_servers(args, d)
    cases = [c for c in CASES if not args.only or re.search(args.only, c[0])]
    results = {}
    base = f"http://127.0.0.1:{origin.port}"
    script = os.path.join(HERE, "proxy.lua")
    # One server at a time: nothing else competes for its cores.
    for server in servers + ([] if args.skip_direct else [direct]):
        try:
            server.start()
        except Exception as e:  # a peer that cannot start leaves its column empty
            print(f"{server.name} did not start: {e}", file=sys.stderr)
            server.stop()
            continue
        try:
            for name, path, conns, keepalive, misses in cases:
                if server is direct and misses:
                    continue
                # nginx direct is asked for its own files, the proxies for the
                # origin's.
                target = (f"http://127.0.0.1:{server.port}" if server is direct else base) + path
                env = {"TARGET": target, "UNIQUE": "1" if misses else "0",
                       "KEEPALIVE": "1" if keepalive else "0"}
                if server is not direct and not misses:
                    warm(server.port, target)
                r = median_run(args, server, script, env, conns)
                results[(name, server.name)] = r
                print(f"  {server.name:<16} {name:<40} {cell(r)}", file=sys.stderr, flush=True)
        finally:
            server.stop()
    print_issue_table([c[0] for c in cases], [s.name for s in servers] + ([] if args.skip_direct else ["nginx direct"]),
                      results)


def mode_size(args, d, procs):
    origin = peers.Origin(d, args.origin_cpus)
    origin.start()
    procs.append(origin)
    target = f"http://127.0.0.1:{origin.port}/1k.bin"
    walk = os.path.join(HERE, "walk.lua")
    fill = os.path.join(HERE, "proxy.lua")
    servers = [s for s in (peers.Quib(d, args.build, args.server_cpus,
                                      "mem_max 4g\nlo_mark 3900m\nhi_mark 3950m\n"),
                           peers.Squid(d, args.server_cpus, 1, cache_mb=4096))
               if not args.servers or re.search(args.servers, s.name)]
    print(f"| hits on 1,000 documents | with 1,000 cached | with {args.objects:,} cached | ratio | RSS |")
    print("|---|---|---|---|---|")
    for server in servers:
        server.start()
        try:
            env = {"TARGET": target, "COUNT": "1000", "QUERY": "n"}
            measure(argparse.Namespace(**dict(vars(args), duration=2)), server, walk, env, 64)  # the set, cached
            small = median_run(args, server, walk, env, 64)
            # The rest: distinct misses until the cache holds args.objects.
            per_run = argparse.Namespace(**dict(vars(args), duration=5))
            filled = 0
            while filled < args.objects:
                r = measure(per_run, server, fill, {"TARGET": target, "UNIQUE": "1", "KEEPALIVE": "1"}, 64)
                filled += int(r.rps * per_run.duration)
                print(f"  {server.name}: {filled:,} filled", file=sys.stderr, flush=True)
            large = median_run(args, server, walk, env, 64)
            _, rss = proc_status(server.proc.pid)
            print(f"| {server.name} | {cell(small)} | {cell(large)} | {large.rps / small.rps:.2f} | {rss} MB |")
        finally:
            server.stop()


def mode_fill(args, d, procs):
    import disk_quib
    origin = peers.Origin(d, args.origin_cpus, log=True)
    origin.start()
    procs.append(origin)
    target = f"http://127.0.0.1:{origin.port}/1k.bin"
    walk = os.path.join(HERE, "walk.lua")
    # Each wrk thread its own share: what is fetched twice was lost, not
    # asked for by two clients at once.
    env = {"TARGET": target, "COUNT": str(args.count), "QUERY": "n", "STRIDE": str(cpu_count(args.wrk_cpus))}
    qd = os.path.join(d, "quib-fill")
    port = free_port()

    class Started(peers.Server):
        name = "quib"

    q = Started()
    q.port = port
    mem = disk_quib.parse_bytes(args.mem)
    q.proc = disk_quib.start_quib_with_storage(qd, args.build, port, mem, args.storage,
                                               "maxresident 16m\nhi_mark %d\n" % (mem * 7 // 8))
    wait_listening(port, q.proc)
    pin_tree(q.proc.pid, args.server_cpus)
    try:
        # Walk the documents until each was asked for several times.
        fill = argparse.Namespace(**dict(vars(args), duration=max(args.duration, args.count // 20000 + 5)))
        asked = 0
        while asked < 3 * args.count:
            r = measure(fill, q, walk, dict(env, FROM=str(asked // cpu_count(args.wrk_cpus))), 64)
            asked += r.requests
        fetches = origin.access_lines()
        stop(q.proc)
        q.proc = subprocess.Popen([os.path.join(args.build, "quib"), "-c", os.path.join(qd, "quib.cfg")],
                                  cwd=qd, stdout=subprocess.DEVNULL)
        wait_listening(port, q.proc, 120)
        origin.stop()
        after = measure(fill, q, walk, env, 64)
        total = after.requests
        hit_share = 1 - after.errors / total if total else 0
        print(f"| documents | asked | origin fetches | per document | after a restart, origin stopped |")
        print("|---|---|---|---|---|")
        print(f"| {args.count:,} | {asked:,} | {fetches:,} | {fetches / args.count:.3f} | "
              f"{hit_share:.1%} hits ({after.rps:.0f} req/s) |")
    finally:
        stop(q.proc)


def mode_extras(args, d, procs):
    """What the peers table leaves out: a large download that is not cached,
    and many idle kept connections."""
    origin = peers.Origin(d, args.origin_cpus)
    origin.make_files()
    with open(os.path.join(origin.www, "200m.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(200):
            f.write(block)
    origin.start()
    procs.append(origin)
    base = f"http://127.0.0.1:{origin.port}"
    quib = peers.Quib(d, args.build, args.server_cpus)
    squid = peers.Squid(d, args.server_cpus, 1)
    speeds = {}
    for server in (quib, squid):
        server.start()
        try:
            speeds[server.name] = download_mb_per_s(server.port, base + "/200m.bin")
        finally:
            server.stop()
    print("200 MB download, not cached, one client (MB/s):  quib %.0f   squid %.0f   nginx %.0f" % (
        speeds["quib"], speeds[squid.name], download_mb_per_s(None, base + "/200m.bin")))
    if not args.idle:
        return
    quib = peers.Quib(os.path.join(d, "idle"), args.build, args.server_cpus)
    quib.start()
    try:
        url = base + "/1k.bin"
        warm(quib.port, url)
        _, rss_fresh = proc_status(quib.proc.pid)
        before = wrk(quib.port, url, 64, args.duration, args.threads, False, True)
        socks = hold_idle(quib.port, url, args.idle)
        # Workers started for the burst of connects end after their idle
        # limit (10 s); the idle connections themselves hold none.
        burst_threads, _ = proc_status(quib.proc.pid)
        time.sleep(11)
        threads, rss = proc_status(quib.proc.pid)
        during = wrk(quib.port, url, 64, args.duration, args.threads, False, True)
        threads_load, rss_load = proc_status(quib.proc.pid)
        for s in socks:
            s.close()
        print(f"{args.idle} idle kept connections on quib: {threads} threads "
              f"({burst_threads} right after the connects), {rss} MB resident "
              f"({rss_fresh} MB before them) "
              f"(under load: {threads_load} threads, {rss_load} MB); 64 other clients, 1 KB hits, "
              f"keep-alive: {before[0]:.0f} req/s without them, {during[0]:.0f} req/s with them "
              f"({during[0] / before[0]:.2f}x)")
    finally:
        quib.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", choices=("peers", "size", "fill", "extras"), default="peers")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--server-cpus", default="10-11")
    ap.add_argument("--wrk-cpus", default="12-13")
    ap.add_argument("--origin-cpus", default="14")
    ap.add_argument("--only", help="only the cases whose name matches this regular expression")
    ap.add_argument("--servers", help="only the servers whose name matches this regular expression")
    ap.add_argument("--skip-direct", action="store_true", help="peers mode: leave nginx direct out")
    ap.add_argument("--objects", type=int, default=1000000, help="size mode: documents cached")
    ap.add_argument("--count", type=int, default=200000, help="fill mode: documents")
    ap.add_argument("--mem", default="64m", help="fill mode: mem_max")
    ap.add_argument("--storage", default="2g", help="fill mode: storage size")
    ap.add_argument("--threads", type=int, default=4, help="extras mode: wrk threads")
    ap.add_argument("--idle", type=int, default=10000, help="extras mode: idle kept connections (0: skip)")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("nginx", "squid", "wrk", "curl", "taskset", "traffic_server"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run ./scripts/deps.sh --bench")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 2 * args.idle + 65536)), hard))
    # The bench itself (and what it starts without taskset) stays off the
    # measured cores.
    os.sched_setaffinity(0, set(range(os.cpu_count())) - set(expand(args.server_cpus)))
    d = tempfile.mkdtemp(prefix="quib-bench-")
    os.chmod(d, 0o755)
    procs = []
    try:
        {"peers": mode_peers, "size": mode_size, "fill": mode_fill, "extras": mode_extras}[args.mode](args, d, procs)
    finally:
        for p in reversed(procs):
            p.stop() if isinstance(p, peers.Server) else stop(p)
        shutil.rmtree(d, ignore_errors=True)


def expand(cpus):
    out = []
    for part in cpus.split(","):
        a, _, b = part.partition("-")
        out.extend(range(int(a), int(b or a) + 1))
    return out


import peers  # noqa: E402  (it imports this module's helpers)



if __name__ == "__main__":
    main()
