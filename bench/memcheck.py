import os, sys, tempfile, time, subprocess, threading
HERE = os.path.dirname(os.path.abspath(__file__)); sys.path.insert(0, HERE)
import run as B
d = tempfile.mkdtemp(prefix="memchk-"); os.chmod(d, 0o755)
ng_port = B.free_port(); ng = B.start_nginx(d, ng_port)
qport = B.free_port(); MPORT = B.free_port()
qd = os.path.join(d, "quib"); os.makedirs(qd)
text = open(os.path.join(HERE, "quib-bench.cfg")).read().replace("@PORT@", str(qport)).replace("@ICP_PORT@", str(B.free_port())).replace("@DIR@", qd)
text = text.replace("mem_max 512m", "mem_max 64m").replace("lo_mark 400m", "lo_mark 48m").replace("hi_mark 450m", "hi_mark 56m")
text += "module quibctl {\nsocket_path %s/ctl\nhtml_refresh 0\nmetrics 127.0.0.1:%d\n}\n" % (qd, MPORT)
open(os.path.join(qd, "quib.cfg"), "w").write(text)
p = subprocess.Popen([os.environ.get("QUIB_BIN", os.path.join(HERE, "..", "build", "quib")), "-c", os.path.join(qd, "quib.cfg")], cwd=qd)
B.wait_listening(qport, p)
url = "http://127.0.0.1:%d/1k.bin" % ng_port
def rss():
    for l in open("/proc/%d/status" % p.pid):
        if l.startswith("VmRSS"): return l.split()[1]
stop = False
peak = {"bytes": 0, "rss": 0}
def mon():
    last = 0
    while not stop:
        m = subprocess.run(["curl","-s","http://127.0.0.1:%d/metrics" % MPORT],capture_output=True,text=True).stdout
        for l in m.splitlines():
            if l.startswith("quib_memory_cache_bytes "):
                peak["bytes"] = max(peak["bytes"], int(float(l.split()[1])))
        peak["rss"] = max(peak["rss"], int(rss()))
        if time.time() - last >= 4:
            last = time.time()
            print("rss kB", rss(), " ".join(l for l in m.splitlines() if l.startswith("quib_memory_cache")), flush=True)
        time.sleep(0.1)
t = threading.Thread(target=mon); t.start()
print(B.wrk(qport, url, 64, int(os.environ.get("DUR", "20")), 4, True, keepalive=True))
stop = True; t.join()
print("peak quib_memory_cache_bytes %d (%.1f MiB), peak rss %d kB" % (peak["bytes"], peak["bytes"] / 1048576, peak["rss"]))
print("final rss kB", rss())
for i in range(3):
    m = subprocess.run(["curl","-s","http://127.0.0.1:%d/metrics" % MPORT],capture_output=True,text=True).stdout
    print("\n".join(l for l in m.splitlines() if ("mem" in l or "object" in l or "thread" in l or "worker" in l) and not l.startswith("#")))
    print("rss", rss()); time.sleep(6)
B.stop(p); B.stop(ng)
