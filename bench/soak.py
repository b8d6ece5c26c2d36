#!/usr/bin/python3
"""Soak run: many distinct documents through quib with a small memory budget.

A local origin serves DOCS distinct documents of 1-200 KB (bytes derived from
the name, so every body can be checked).  CLIENTS clients fetch each once
through quib (mem_max MEM_MAX, one storage), then the origin stops and the hot
set (every HOT-th document) is fetched again: it must come from memory or
disk.  Prints the resident memory of quib every 10 s, the disk's free share
from the statistics file, and the totals.

    bench/soak.py [--build build] [--docs 200000] [--clients 64] [--mem-max 64m]
                  [--storage 24g] [--hot 20]
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from disk_quib import parse_bytes, start_quib_with_storage  # noqa: E402
from run import ROOT, free_port, stop, wait_listening  # noqa: E402


def doc_size(i):
    return 1024 + (i * 2654435761) % (199 * 1024)


def body_of(i):
    seed = hashlib.sha256(b"doc%d" % i).digest() * 8
    size = doc_size(i)
    return (seed * (size // len(seed) + 1))[:size]


class Origin:
    def __init__(self):
        self.down = threading.Event()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                if origin.down.is_set():
                    self.send_error(503)
                    return
                i = int(self.path.rsplit("/", 1)[1])
                body = body_of(i)
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=86400")
                self.end_headers()
                self.wfile.write(body)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 1024
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def fetch(proxy_port, url):
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=60) as s:
        s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % url.encode())
        chunks = []
        while True:
            data = s.recv(262144)
            if not data:
                break
            chunks.append(data)
    head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1\.\d (\d+)", head)
    return (int(m.group(1)) if m else 0), body


def anonymous_kb(pid):
    """Resident memory that is the process's own (heap, stacks), not mapped
    files such as the index's shared regions."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        return int(re.search(r"Anonymous:\s+(\d+)", f.read()).group(1))


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--docs", type=int, default=200000)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--mem-max", default="64m")
    ap.add_argument("--storage", default="24g")
    ap.add_argument("--hot", type=int, default=20)
    ap.add_argument("--keep", action="store_true", help="keep the run's directory (logs, storage)")
    ap.add_argument("--log", default="", help="debug log letters (quib -x)")
    args = ap.parse_args()
    mem_max = parse_bytes(args.mem_max)

    d = tempfile.mkdtemp(prefix="quib-soak-")
    origin = Origin()
    port = free_port()
    env = dict(os.environ, QUIB_TEST_STATISTICS_PERIOD="10")
    proc = start_quib_with_storage(d, args.build, port, mem_max, args.storage,
                                   f"statistics {d}/stat.txt\nmaxresident 1m", env=env,
                                   args=(["-x" + args.log] if args.log else []))
    samples = []
    done = threading.Event()
    t0 = time.time()

    def free_share():
        try:
            with open(os.path.join(d, "stat.txt")) as f:
                m = re.search(r"free_space   : (-?\d+)%", f.read())
            return int(m.group(1)) if m else None
        except OSError:
            return None

    def sample():
        while not done.wait(10):
            samples.append((time.time() - t0, rss_kb(proc.pid), free_share()))

    counts = {"ok": 0, "bad": 0, "failed": 0}
    lock = threading.Lock()

    def get(i, expect_origin):
        try:
            status, body = fetch(port, "http://127.0.0.1:%d/d/%d" % (origin.port, i))
        except OSError:
            status, body = 0, b""
        with lock:
            if status == 200 and body == body_of(i):
                counts["ok"] += 1
            elif status == 200 or not expect_origin:
                counts["bad" if status == 200 else "failed"] += 1
            else:
                counts["failed"] += 1
        return status == 200 and body == body_of(i)

    try:
        wait_listening(port, proc, 30)
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        samples.append((0.0, rss_kb(proc.pid), None))
        with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
            list(pool.map(lambda i: get(i, True), range(args.docs)))
        first = dict(counts)
        fill_s = time.time() - t0
        origin.down.set()
        hot = list(range(0, args.docs, args.hot))
        for k in counts:
            counts[k] = 0
        t1 = time.time()
        with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
            served = sum(pool.map(lambda i: get(i, False), hot))
        hot_s = time.time() - t1
        done.set()
        samples.append((time.time() - t0, rss_kb(proc.pid), free_share()))
        peak = max(kb for _, kb, _ in samples)
        print(f"docs {args.docs}, clients {args.clients}, mem_max {args.mem_max}, storage {args.storage}")
        print(f"fill: {fill_s:.0f} s, {first['ok']} byte-correct, {first['bad']} wrong, {first['failed']} failed")
        print(f"hot set without the origin: {served}/{len(hot)} served byte-correct in {hot_s:.0f} s, "
              f"{counts['bad']} wrong, {counts['failed']} not served")
        print(f"resident memory: peak {peak / 1024:.1f} MB (mem_max {mem_max / 1048576:.0f} MB), "
              f"at the end {anonymous_kb(proc.pid) / 1024:.1f} MB of it anonymous")
        # The free share is the statistics file's, written every 10 s once
        # the storage is checked ("-" before its first report).
        print("time s   RSS MB   disk free %")
        for t, kb, share in samples:
            print(f"{t:6.0f} {kb / 1024:8.1f}   {'-' if share is None else share:>6}")
    finally:
        done.set()
        stop(proc)
        origin.server.shutdown()
        if args.keep:
            print("kept", d)
        else:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
