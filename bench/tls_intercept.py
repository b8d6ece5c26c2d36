#!/usr/bin/python3
"""1 KB hits through TLS interception: quib (tls_intercept) against Squid
with SSL bump (Debian's squid-openssl, unpacked by the caller: --squid DIR
is the root dpkg-deb -x made), the same origin (nginx over HTTPS, its own
CA) and the same cores: each server on cores 10-11, the load on 12-13,
nginx on 14.  Clients send CONNECT, speak TLS to the proxy (bench/tls_load.cpp)
and GET /1k.bin: kept connections (req/s, p99, CPU per request) and one
request per connection (new TLS handshakes per second).

    flock /work/bench.lock bench/tls_intercept.py --squid /tmp/squid-openssl [--build build]
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import tempfile

from procs import free_port, wait_listening

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SERVER_CORES, LOAD_CORES, ORIGIN_CORE = "10-11", "12-13", "14"
TICK = os.sysconf("SC_CLK_TCK")


def stop(proc):
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_ca(d, name):
    cert, key = os.path.join(d, name + ".pem"), os.path.join(d, name + ".key")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "30",
            "-subj", "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    os.chmod(key, 0o600)
    return cert, key


def session_cpu(sid):
    """utime + stime (seconds) of every process of the session sid."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # field 6: session
            total += int(fields[11]) + int(fields[12])
    return total / TICK


def load(tool, port, target, conns, seconds, keep):
    out = subprocess.run(["taskset", "-c", LOAD_CORES, tool, str(port), target, "/1k.bin", str(conns),
                          str(seconds), "1" if keep else "0"], capture_output=True, text=True,
                         timeout=seconds + 60)
    return json.loads(out.stdout)


def start(args, cwd=None, user=None):
    return subprocess.Popen(["taskset", "-c", SERVER_CORES, *args], cwd=cwd, start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--squid", required=True, help="root of the unpacked squid-openssl package")
    ap.add_argument("--duration", type=float, default=8)
    ap.add_argument("--conns", type=int, default=32)
    a = ap.parse_args()
    d = tempfile.mkdtemp(prefix="quib-tlsbench-")
    os.chmod(d, 0o755)
    procs = []
    try:
        tool = os.path.join(d, "tls_load")
        subprocess.run(["g++", "-O2", "-o", tool, os.path.join(HERE, "tls_load.cpp"), "-lssl", "-lcrypto",
                        "-lpthread"], check=True)
        origin_ca, origin_ca_key = make_ca(d, "origin-ca")
        operator_ca, operator_key = make_ca(d, "operator-ca")
        # The origin's certificate, for 127.0.0.1.
        okey, ocsr, ocert = (os.path.join(d, n) for n in ("origin.key", "origin.csr", "origin.pem"))
        openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", okey, "-out", ocsr,
                "-subj", "/CN=127.0.0.1")
        ext = os.path.join(d, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", ocsr, "-CA", origin_ca, "-CAkey", origin_ca_key, "-CAcreateserial",
                "-out", ocert, "-days", "30", "-extfile", ext)
        www = os.path.join(d, "www")
        os.makedirs(www)
        with open(os.path.join(www, "1k.bin"), "wb") as f:
            f.write(os.urandom(1024))
        for p in (okey, ocert, www, os.path.join(www, "1k.bin")):
            os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)
        oport = free_port()
        with open(os.path.join(d, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes 1; daemon off; pid {d}/nginx.pid; error_log {d}/nginx.log warn;
events {{ worker_connections 8192; }}
http {{ access_log off; client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts; types {{ application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{oport} ssl; ssl_certificate {ocert}; ssl_certificate_key {okey};
    keepalive_requests 100000; root {www}; location / {{ expires 1h; }} }} }}
""")
        nginx = subprocess.Popen(["taskset", "-c", ORIGIN_CORE, "nginx", "-c", os.path.join(d, "nginx.conf")],
                                 start_new_session=True)
        procs.append(nginx)
        wait_listening(oport, nginx)
        target = f"127.0.0.1:{oport}"

        qd = os.path.join(d, "quib")
        os.makedirs(qd)
        qport = free_port()
        with open(os.path.join(qd, "quib.cfg"), "w") as f:
            f.write(f"""http_port {qport}
icp_port {free_port()}
logfile {qd}/quib.log
accesslog {qd}/access.log buffered
pidfile {qd}/quib.pid
mem_max 256m
lo_mark 200m
hi_mark 220m
tls_ca_file {origin_ca}
tls_ca_cert {operator_ca}
tls_ca_key {operator_key}
acl origin port {oport}
tls_intercept origin
group bench {{
    networks 127.0.0.0/8;
    http {{
        allow dstdomain * ;
    }}
}}
""")
        os.makedirs(os.path.join(qd, "modules"))
        quib = subprocess.Popen(["taskset", "-c", SERVER_CORES, os.path.join(a.build, "quib"), "-c",
                                 os.path.join(qd, "quib.cfg")], cwd=qd, start_new_session=True,
                                env=dict(os.environ, QUIB_MODULES_DIR="./modules"))
        procs.append(quib)
        wait_listening(qport, quib)

        sd = os.path.join(d, "squid")
        os.makedirs(sd)
        sport = free_port()
        squid_bin = os.path.join(a.squid, "usr/sbin/squid")
        certgen = os.path.join(a.squid, "usr/lib/squid/security_file_certgen")
        subprocess.run([certgen, "-c", "-s", os.path.join(sd, "ssl_db"), "-M", "16MB"], check=True,
                       capture_output=True)
        with open(os.path.join(sd, "squid.conf"), "w") as f:
            f.write(f"""http_port 127.0.0.1:{sport} ssl-bump tls-cert={operator_ca} tls-key={operator_key} generate-host-certificates=on dynamic_cert_mem_cache_size=16MB
sslcrtd_program {certgen} -s {sd}/ssl_db -M 16MB
sslcrtd_children 4
acl step1 at_step SslBump1
ssl_bump peek step1
ssl_bump bump all
tls_outgoing_options cafile={origin_ca}
icp_port 0
http_access allow localhost
http_access deny all
cache_mem 256 MB
maximum_object_size_in_memory 1 MB
access_log none
cache_store_log none
cache_log {sd}/cache.log
pid_filename {sd}/squid.pid
coredump_dir {sd}
cache_effective_user proxy
visible_hostname bench-squid
shutdown_lifetime 1 second
""")
        subprocess.run(["chown", "-R", "proxy:proxy", sd], check=False)
        squid = subprocess.Popen(["taskset", "-c", SERVER_CORES, squid_bin, "-N", "-f",
                                  os.path.join(sd, "squid.conf")], start_new_session=True)
        procs.append(squid)
        wait_listening(sport, squid)

        rows = []
        for name, proc, port in (("quib", quib, qport), ("squid-openssl", squid, sport)):
            warm = load(tool, port, target, 2, 1.0, True)
            if warm["requests"] == 0:
                raise RuntimeError(f"{name}: no answer through interception: {warm}")
            # Re-pin every thread and child (helpers included).
            subprocess.run(["taskset", "-a", "-p", "-c", SERVER_CORES, str(proc.pid)], capture_output=True)
            cpu0 = session_cpu(proc.pid)
            kept = load(tool, port, target, a.conns, a.duration, True)
            cpu1 = session_cpu(proc.pid)
            fresh = load(tool, port, target, a.conns, a.duration, False)
            rows.append((name, kept, (cpu1 - cpu0) * 1e6 / max(kept["requests"], 1), fresh))
        print(f"1 KB hits through TLS interception, {a.conns} clients, {a.duration:.0f} s each; "
              f"servers on cores {SERVER_CORES}, load on {LOAD_CORES}, origin on {ORIGIN_CORE}")
        print(f"{'server':<15}{'kept req/s':>12}{'p99 ms':>9}{'CPU us/req':>12}{'errors':>8}"
              f"{'new TLS/s':>11}{'p99 ms':>9}{'errors':>8}")
        for name, kept, cpu, fresh in rows:
            print(f"{name:<15}{kept['requests'] / kept['seconds']:>12.0f}{kept['p99_us'] / 1000:>9.2f}"
                  f"{cpu:>12.1f}{kept['errors']:>8}{fresh['handshakes'] / fresh['seconds']:>11.0f}"
                  f"{fresh['p99_us'] / 1000:>9.2f}{fresh['errors']:>8}")
    finally:
        for p in reversed(procs):
            stop(p)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
