"""A real browser through an intercepting proxy: headless Chromium, trusting
the operator's CA in a fresh NSS database, loads a TLS page of 20 images
from nginx twice (a fresh profile each time); the second load is all
hits, logged as https:// documents."""

import base64
import shutil
import subprocess

import pytest

from conftest import local_group, wait_until
from tls_pki import LOOPBACK_SAN, Pki, TlsOrigins

CHROMIUM = shutil.which("chromium")
CERTUTIL = shutil.which("certutil")
IMAGES = 20
PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
PAGE = ("<html><body>%s</body></html>" %
        "".join('<img src="/img%d.png">' % i for i in range(IMAGES))).encode()


def fresh_home(tmp_path, name, ca_cert):
    """A home directory whose NSS database trusts only the operator's CA."""
    home = tmp_path / name
    db = home / ".pki" / "nssdb"
    db.mkdir(parents=True)
    subprocess.run([CERTUTIL, "-N", "-d", "sql:%s" % db, "--empty-password"], check=True, timeout=30)
    subprocess.run([CERTUTIL, "-A", "-d", "sql:%s" % db, "-n", "quib operator CA", "-t", "C,,",
                    "-i", str(ca_cert)], check=True, timeout=30)
    return home


def load_page(tmp_path, name, proxy_port, url, ca_cert):
    home = fresh_home(tmp_path, name, ca_cert)
    out = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
         "--user-data-dir=%s" % (home / "profile"), "--proxy-server=http://127.0.0.1:%d" % proxy_port,
         "--proxy-bypass-list=<-loopback>", "--dump-dom",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-default-apps", "--no-default-browser-check", "--disable-extensions", url],
        capture_output=True, text=True, timeout=120, env={"HOME": str(home), "PATH": "/usr/bin:/bin"})
    return out.stdout


def page_lines(q, base):
    path = q.dir / "access.log"
    lines = path.read_text().splitlines() if path.exists() else []
    return [(l.split()[3], l.split()[6]) for l in lines
            if base in l and ("/img" in l or "page.html" in l)]


@pytest.mark.skipif(not CHROMIUM or not CERTUTIL, reason="chromium or certutil is not installed")
def test_browser_second_load_through_interception_all_hits(quib_factory, tmp_path):
    origin_ca = Pki(tmp_path / "origin_ca")
    operator = Pki(tmp_path / "operator", "quib operator CA")
    files = {"page.html": PAGE, **{"img%d.png" % i: PNG for i in range(IMAGES)}}
    site = TlsOrigins(origin_ca, {"site": origin_ca.issue("site", LOOPBACK_SAN)}, files)
    port = site.ports["site"]
    try:
        q = quib_factory(
            "accesslog @DIR@/access.log\n"
            "tls_ca_file %s\ntls_ca_cert %s\ntls_ca_key %s\n" % (origin_ca.ca_cert, operator.ca_cert,
                                                                  operator.ca_key)
            + "acl site port %d\ntls_intercept site\n" % port
            + local_group("allow dstdomain 127.0.0.1", extra=("badports [1:79]",)))
        base = "https://127.0.0.1:%d/" % port
        dom = load_page(tmp_path, "run1", q.port, base + "page.html", operator.ca_cert)
        assert dom.count("<img") == IMAGES, dom[:500]
        assert wait_until(lambda: len(page_lines(q, base)) >= IMAGES + 1, timeout=30), page_lines(q, base)

        dom = load_page(tmp_path, "run2", q.port, base + "page.html", operator.ca_cert)
        assert dom.count("<img") == IMAGES, dom[:500]
        assert wait_until(lambda: len(page_lines(q, base)) >= 2 * (IMAGES + 1), timeout=30), page_lines(q, base)
        first, again = page_lines(q, base)[:IMAGES + 1], page_lines(q, base)[IMAGES + 1:]
        assert sum(1 for _, u in first if "/img" in u) == IMAGES, first
        assert all("HIT" in tag for tag, _ in again), again
    finally:
        site.stop()
