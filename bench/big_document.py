#!/usr/bin/python3
"""One big document through a small memory cache: quib with mem_max 64m
against Squid with cache_mem 64 MB and a cache_dir on the same disk.

nginx serves one file of SIZE bytes (1 GB by default).  Each proxy fetches
it once (a miss: written to its disk as it arrives) and once more (a hit
from its disk cache); curl takes the body to /dev/null.  Printed per fetch:
the transfer rate and the proxy's peak resident memory, sampled every 20 ms
from /proc.  Run under the bench lock with the cores split as the other
benches do: the proxies on 10-11, curl on 12-13, nginx on 14.

    flock /work/bench.lock bench/big_document.py [--build build] [--size 1g] [--mem 64m]

One run on the shared test machine (1 GB, 64 MB memory caches):

    proxy  fetch      MB/s    peak RSS MB
    quib   miss       1008            7.8
    quib   hit        2956            9.9
    squid  miss        181           31.2
    squid  hit         282           31.2
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_quib import parse_bytes, start_quib_with_storage  # noqa: E402
import run  # noqa: E402
from run import ROOT, free_port, stop, wait_listening  # noqa: E402

PROXY_CPUS, CLIENT_CPUS, ORIGIN_CPUS = "10,11", "12,13", "14"


def pin(proc, cpus):
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(proc.pid)], check=False, capture_output=True)


def start_nginx(d, port, size):
    www = os.path.join(d, "www")
    os.makedirs(www)
    block = os.urandom(1 << 20)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        left = size
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""worker_processes 1; daemon off; pid {d}/nginx.pid; error_log {d}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{ access_log off; sendfile on; tcp_nodelay on;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  types {{ application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{port}; root {www}; location / {{ expires 1d; }} }} }}
""")
    p = subprocess.Popen(["taskset", "-c", ORIGIN_CPUS, "nginx", "-c", conf])
    wait_listening(port, p)
    return p


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def fetch(proxy_port, url, pid):
    """MB/s of one fetch through the proxy and its peak RSS meanwhile."""
    peak = [rss(pid)]
    done = threading.Event()

    def sample():
        while not done.wait(0.02):
            peak[0] = max(peak[0], rss(pid))

    t = threading.Thread(target=sample, daemon=True)
    t.start()
    start = time.monotonic()
    out = subprocess.run(["taskset", "-c", CLIENT_CPUS, "curl", "-s", "-o", "/dev/null", "-w",
                          "%{http_code} %{size_download}", "-x", f"127.0.0.1:{proxy_port}", url],
                         capture_output=True, text=True, timeout=600).stdout.split()
    elapsed = time.monotonic() - start
    done.set()
    t.join()
    got = int(out[1]) if len(out) == 2 else 0
    return (got / elapsed / 1e6 if elapsed > 0 else 0.0), peak[0], got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--size", default="1g")
    ap.add_argument("--mem", default="64m")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    for tool in ("nginx", "squid", "curl", "taskset"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run ./scripts/deps.sh --test")
    size, mem = parse_bytes(args.size), parse_bytes(args.mem)
    disk_mb = (size >> 20) * 2 + 64

    d = tempfile.mkdtemp(prefix="quib-big-doc-")
    os.chmod(d, 0o755)
    procs = []
    rows = []
    try:
        origin_port, quib_port, squid_port = free_port(), free_port(), free_port()
        procs.append(start_nginx(d, origin_port, size))
        url = f"http://127.0.0.1:{origin_port}/big.bin"

        qd = os.path.join(d, "quib")
        q = start_quib_with_storage(qd, args.build, quib_port, mem, f"{disk_mb}m",
                                    f"maxresident {max(size, 1 << 20)}\naccesslog {qd}/access.log")
        procs.append(q)
        wait_listening(quib_port, q)
        pin(q, PROXY_CPUS)
        time.sleep(1)   # the start-up check of the storage
        for what in ("miss", "hit"):
            rows.append(("quib", what) + fetch(quib_port, url, q.pid))
        stop(q)
        with open(os.path.join(qd, "access.log")) as f:
            tags = [line.split()[3].split("/")[0] for line in f if line.strip()]
        if tags != ["TCP_MISS", "TCP_HIT"]:
            print(f"quib's access log says {tags}, not a miss and a hit")

        s = run.start_squid(d, squid_port, cache_dir=True, cache=(
            f"cache_mem {max(1, mem >> 20)} MB\nmaximum_object_size_in_memory 4 MB\n"
            f"cache_dir ufs @DIR@/cache {disk_mb} 16 256\nmaximum_object_size {(size >> 20) + 1} MB\n"))
        procs.append(s)
        pin(s, PROXY_CPUS)
        for what in ("miss", "hit"):
            rows.append(("squid", what) + fetch(squid_port, url, s.pid))
            time.sleep(2)   # the object is swapped out completely before the hit

        print(f"big document: {args.size} through a {args.mem} memory cache and a disk cache on the same disk")
        fmt = "{:<6} {:<5} {:>9} {:>14} {:>12}"
        print(fmt.format("proxy", "fetch", "MB/s", "peak RSS MB", "bytes"))
        for name, what, rate, peak, got in rows:
            print(fmt.format(name, what, f"{rate:.0f}", f"{peak / (1 << 20):.1f}", got))
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(d, ignore_errors=True) if not os.environ.get("KEEP") else print(d)


if __name__ == "__main__":
    main()
