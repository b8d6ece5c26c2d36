"""Regular expressions matched by many session threads while the
configuration is read again and again: the regex ACLs and the regex
redirector answer right throughout, and the sanitizer build reports no
leak of their match data when the server stops (Quib.stop fails the test
on any sanitizer report)."""

import signal
import subprocess
import threading
import time

from conftest import local_group, start_with_modules, wait_until
from raw_origin import RawOrigin

PAGE = b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nCache-Control: no-store\r\n\r\npage"


def config(variant, rules):
    return ("accesslog @DIR@/access.log\n"
            "acl R1 urlregex ^http://[^/]*/blocked-%d\n"
            "acl R2 pathregexi /NOPE%d\n"
            "acl R3 dstdom_regex ^nothing%d\\.test$\n"
            "acl_deny R1\nacl_deny R2\nacl_deny R3\n" % (variant, variant, variant) +
            local_group(extra=("redir_mods redir",)) +
            "module redir {\n    file %s\n}\n" % rules)


def client_loop(port, urls, stop, deadline, results, lock):
    while not stop.is_set() and time.monotonic() < deadline:
        args = ["curl", "-s", "--max-time", "10", "-x", "127.0.0.1:%d" % port]
        for u in urls:
            args += ["-o", "/dev/null", "-w", "%{http_code}\n", u]
        try:
            out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
        except subprocess.TimeoutExpired:
            out = ""
        with lock:
            results.extend(zip(urls, out.split()))


def test_hundred_rereads_under_load_leave_no_leak(quib_factory, tmp_path):
    rules = tmp_path / "redir.rules"
    rules.write_text("/redirected/(.*)$ http://127.0.0.1/elsewhere/$1\n/forbidden\n")
    with RawOrigin(lambda head: PAGE) as origin:
        q = start_with_modules(quib_factory, ("qbrdregx.so",), config(0, rules))
        base = "http://127.0.0.1:%d" % origin.port
        urls = [base + "/plain", base + "/forbidden/x", base + "/blocked-0"]
        results, lock = [], threading.Lock()
        stop = threading.Event()
        clients = [threading.Thread(target=client_loop,
                                    args=(q.port, urls, stop, time.monotonic() + 600, results, lock))
                   for _ in range(4)]
        for c in clients:
            c.start()
        try:
            for n in range(100):
                before = q.log().count("run(): Reconfigure request.")
                q.write_config(config(n % 2, rules))
                # A signal that comes while a re-read runs merges into it:
                # it is sent again until this re-read is seen, so there are
                # 100 readings.
                for _ in range(30):
                    q.signal(signal.SIGHUP)
                    if wait_until(lambda: q.log().count("run(): Reconfigure request.") > before, 1):
                        break
                else:
                    raise AssertionError("re-read %d not seen" % n)
                assert wait_until(q.listening, 15)
                if n == 50:
                    with lock:
                        assert any(code == "200" for _, code in results), results[-10:]
        finally:
            stop.set()
            # The clients' loops end with their current round.
            for c in clients:
                c.join(timeout=90)
        with lock:
            assert results
            for u, code in results:
                if u.endswith("/plain"):
                    assert code in ("200", "000"), (u, code)
                elif u.endswith("/forbidden/x"):
                    assert code != "200", (u, code)
        assert q.alive(), q.stderr()[-3000:]
        rc = q.stop()
        assert rc is not None and rc >= 0, rc
