"""The servers bench/run.py compares, each started on loopback from a private
directory: quib, Squid (one or more workers), Traffic Server as a forward
proxy, nginx with proxy_cache as a forward cache, and nginx serving the
files itself (the origin, also measured directly).  Each has a port and a
root pid whose process tree is the server (its CPU time is read from /proc)."""
import os
import shutil
import subprocess

from run import HERE, free_port, stop, wait_listening


class Server:
    name = "?"
    proc = None
    port = 0
    # Cores the server can keep busy at most (None: all it is given); a
    # single-process Squid has one.
    max_cores = None

    def start(self):
        raise NotImplementedError

    def stop(self):
        stop(self.proc)


class Quib(Server):
    name = "quib"

    def __init__(self, d, build, cpus, config_extra=""):
        self.dir, self.build, self.cpus, self.extra = os.path.join(d, "quib"), build, cpus, config_extra

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        with open(os.path.join(HERE, "quib-bench.cfg")) as f:
            text = f.read()
        text = text.replace("@PORT@", str(self.port)).replace("@ICP_PORT@", str(free_port())) \
                   .replace("@DIR@", self.dir) + self.extra
        conf = os.path.join(self.dir, "quib.cfg")
        with open(conf, "w") as f:
            f.write(text)
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus, os.path.join(self.build, "quib"), "-c", conf],
                                     cwd=self.dir, stdout=subprocess.DEVNULL)
        wait_listening(self.port, self.proc)


class Squid(Server):
    def __init__(self, d, cpus, workers=1, cache_mb=1024):
        self.workers, self.cpus, self.cache_mb = workers, cpus, cache_mb
        self.max_cores = workers
        self.name = "Squid %d worker%s" % (workers, "s" if workers > 1 else "")
        self.dir = os.path.join(d, "squid%d" % workers)

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        conf = os.path.join(self.dir, "squid.conf")
        with open(conf, "w") as f:
            f.write(f"""http_port 127.0.0.1:{self.port}
workers {self.workers}
icp_port 0
http_access allow localhost
http_access deny all
cache_mem {self.cache_mb} MB
maximum_object_size_in_memory 16 MB
memory_cache_shared {"on" if self.workers > 1 else "off"}
access_log none
cache_store_log none
cache_log {self.dir}/cache.log
pid_filename {self.dir}/squid.pid
coredump_dir {self.dir}
cache_effective_user proxy
visible_hostname bench-squid
shutdown_lifetime 1 second
""")
        subprocess.run(["chown", "-R", "proxy:proxy", self.dir], check=False)
        # One worker runs in the foreground process itself; more need the
        # master and its kids (-N would forbid them).
        mode = "-N" if self.workers == 1 else "--foreground"
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus, "squid", mode, "-f", conf])
        wait_listening(self.port, self.proc, 30)


class TrafficServer(Server):
    name = "ATS"

    def __init__(self, d, cpus, threads=2):
        self.dir, self.cpus, self.threads = os.path.join(d, "ats"), cpus, threads

    def start(self):
        d = self.dir
        os.makedirs(d, exist_ok=True)
        self.port = free_port()
        etc = os.path.join(d, "etc")
        shutil.copytree("/etc/trafficserver", etc, dirs_exist_ok=True)
        for sub in ("var", "run", "log", "cache"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        with open(os.path.join(d, "runroot.yaml"), "w") as f:
            f.write(f"""prefix: {d}
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/sbin
sysconfdir: {etc}
datadir: /usr/share/trafficserver
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: {d}/var
runtimedir: {d}/run
logdir: {d}/log
cachedir: {d}/cache
""")
        with open(os.path.join(etc, "records.config"), "a") as f:
            f.write(f"""
CONFIG proxy.config.url_remap.remap_required INT 0
CONFIG proxy.config.reverse_proxy.enabled INT 0
CONFIG proxy.config.http.server_ports STRING {self.port}:ip-in=127.0.0.1
CONFIG proxy.config.exec_thread.autoconfig INT 0
CONFIG proxy.config.exec_thread.limit INT {self.threads}
CONFIG proxy.config.cache.ram_cache.size INT 1073741824
CONFIG proxy.config.http.cache.cache_urls_that_look_dynamic INT 1
CONFIG proxy.config.log.max_space_mb_for_logs INT 100000
CONFIG proxy.config.admin.user_id STRING #-1
CONFIG proxy.config.diags.debug.enabled INT 0
""")
        with open(os.path.join(etc, "ip_allow.yaml"), "w") as f:
            f.write("ip_allow:\n  - apply: in\n    ip_addrs: [127.0.0.1, ::1]\n    action: allow\n")
        with open(os.path.join(etc, "storage.config"), "w") as f:
            f.write(f"{d}/cache 1G\n")
        open(os.path.join(etc, "remap.config"), "w").close()
        subprocess.run(["chmod", "-R", "a+rwX", d], check=False)
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus, "traffic_server", f"--run-root={d}/runroot.yaml"],
                                     stdout=open(os.path.join(d, "stdout.log"), "w"), stderr=subprocess.STDOUT)
        wait_listening(self.port, self.proc, 60)


NGINX_COMMON = """daemon off; pid {d}/nginx.pid; error_log {d}/nginx-error.log warn;
events {{ worker_connections 16384; }}
http {{ access_log {log}; sendfile on; tcp_nodelay on;
  client_body_temp_path {d}/tb; proxy_temp_path {d}/tp; fastcgi_temp_path {d}/tf;
  uwsgi_temp_path {d}/tu; scgi_temp_path {d}/ts;
  types {{ application/octet-stream bin; }}
"""


class Origin(Server):
    """nginx serving www/ (1 KB, 100 KB, 1 MB files and n/<i> small ones on
    demand); `log` keeps an access log so that fetches can be counted."""
    name = "nginx direct"

    def __init__(self, d, cpus, workers=1, log=False):
        self.dir, self.cpus, self.workers, self.log = os.path.join(d, "origin"), cpus, workers, log
        self.www = os.path.join(self.dir, "www")

    def make_files(self):
        os.makedirs(self.www, exist_ok=True)
        for name, size in (("1k.bin", 1024), ("100k.bin", 100 * 1024), ("1m.bin", 1024 * 1024)):
            with open(os.path.join(self.www, name), "wb") as f:
                f.write(os.urandom(size))

    def access_lines(self):
        try:
            with open(os.path.join(self.dir, "access.log"), "rb") as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def start(self):
        os.makedirs(self.dir, exist_ok=True)
        if not os.path.isdir(self.www):
            self.make_files()
        subprocess.run(["chmod", "-R", "a+rX", os.path.dirname(self.dir)], check=False)
        self.port = self.port or free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        log = os.path.join(self.dir, "access.log") if self.log else "off"
        with open(conf, "w") as f:
            f.write(f"worker_processes {self.workers};\n" + NGINX_COMMON.format(d=self.dir, log=log) +
                    f"  server {{ listen 127.0.0.1:{self.port}; root {self.www}; location / {{ expires 1d; }} }} }}\n")
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus, "nginx", "-c", conf])
        wait_listening(self.port, self.proc)


class NginxCache(Server):
    name = "nginx cache"

    def __init__(self, d, cpus, workers=2):
        self.dir, self.cpus, self.workers = os.path.join(d, "nginx-cache"), cpus, workers

    def start(self):
        os.makedirs(os.path.join(self.dir, "cache"), exist_ok=True)
        subprocess.run(["chmod", "-R", "a+rwX", self.dir], check=False)
        self.port = free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"worker_processes {self.workers};\n" + NGINX_COMMON.format(d=self.dir, log="off") + f"""
  proxy_cache_path {self.dir}/cache keys_zone=z:200m max_size=3g;
  server {{ listen 127.0.0.1:{self.port};
    location / {{ proxy_pass http://$http_host$request_uri; proxy_cache z; proxy_http_version 1.1;
                 proxy_set_header Connection ""; }} }} }}
""")
        self.proc = subprocess.Popen(["taskset", "-c", self.cpus, "nginx", "-c", conf])
        wait_listening(self.port, self.proc)
