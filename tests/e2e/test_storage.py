"""Disk storage end to end: a document kept on disk at shutdown is served
from there after a restart without asking the origin, PURGE erases it, -z
formats the storage and a damaged storage file is refused at start."""

import stat
import subprocess

import pytest

from conftest import local_group, Quib, QUIB_BIN, run_quib, wait_until
from http_origin import HttpOrigin, PathCounts, QuietHandler

CONFIG = (
    "accesslog @DIR@/access.log\n"
    + local_group() +
    "storage {\n"
    "    path @DIR@/storage0;\n"
    "    size 1m;\n"
    "}\n"
    "module berkeley_db {\n"
    "dbhome @DIR@/db\n"
    "dbname index.db\n"
    "}\n")

# A header block of more than one block and a body over several blocks.
BIG_BODY = bytes(range(256)) * 40          # 10240 bytes
LONG_HEADER = "v" * 5000


class Origin(HttpOrigin):
    """Counts the requests it gets per path."""

    def __init__(self):
        self.count = PathCounts()
        origin = self

        class Handler(QuietHandler):
            def do_GET(self):
                origin.count.note(self.path)
                body = BIG_BODY if self.path == "/big" else b"stored body\n"
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "max-age=3600")
                if self.path == "/big":
                    self.send_header("X-Long", LONG_HEADER)
                self.end_headers()
                self.wfile.write(body)

        super().__init__(Handler, daemon_threads=False)


@pytest.fixture
def origin():
    with Origin() as o:
        yield o


def curl(q, url, *args):
    cmd = ["curl", "-s", "-S", "--max-time", "15", "-x", "http://127.0.0.1:%d" % q.port,
           "-D", "-", *args, url]
    out = subprocess.run(cmd, capture_output=True, timeout=20).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    return head.decode("latin-1"), body


def make_server(tmp_path, name="q"):
    return Quib(tmp_path / name, CONFIG, args=("-xa",)).add_modules("qbdbberk.so")


def format_storage(q):
    r = run_quib([str(QUIB_BIN), "-c", str(q.config_path), "-z"], cwd=q.dir)
    assert r.returncode == 0, r.stderr
    return r


def test_document_survives_restart_and_purge_erases_it(tmp_path, origin):
    q = make_server(tmp_path)
    format_storage(q)
    data = (q.dir / "storage0").read_bytes()
    assert len(data) == 1048576 and data[:4] == b"\xde\xad\xfe\xed"
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        for path, body in (("/small", b"stored body\n"), ("/big", BIG_BODY)):
            head, got = curl(q, origin.url(path))
            assert got == body and " 200 " in head.split("\r\n")[0]
        q.stop()
        assert "swap_out_object(): Stored in 4 of storage" in q.log()

        q.start()
        assert q.wait_for_log(r"Storages checked", count=2)
        for path, body in (("/small", b"stored body\n"), ("/big", BIG_BODY)):
            head, got = curl(q, origin.url(path))
            assert got == body
            assert "x-quib-internal" not in head.lower()
            assert origin.count(path) == 1, "served from disk without the origin"
        head, _ = curl(q, origin.url("/big"))
        assert ("X-Long: " + LONG_HEADER) in head

        head, _ = curl(q, origin.url("/small"), "-X", "PURGE")
        assert " 200 " in head.split("\r\n")[0]
        assert q.wait_for_log(r"disk_ref matched for '127\.0\.0\.1/small:%d'" % origin.port)
        q.stop()

        q.start()
        assert q.wait_for_log(r"Storages checked", count=3)
        _, got = curl(q, origin.url("/small"))
        assert got == b"stored body\n" and origin.count("/small") == 2
        _, got = curl(q, origin.url("/big"))
        assert origin.count("/big") == 1
    finally:
        q.stop()


@pytest.mark.parametrize("damage, message", [
    (lambda raw: b"\0\0\0\0" + raw[4:], "check_storage(): Wrong magic."),
    (lambda raw: raw[:8] + (1 << 31).to_bytes(4, "little") + raw[12:],
     "check_storage(): Wrong block count"),
    (lambda raw: raw[:20], "check_storage(): Can't read super"),
    # Half the file gone: the super block promises blocks that are not there.
    (lambda raw: raw[:len(raw) // 2], "check_storage(): Storage %s is shorter (524288 bytes) than its "
     "super block says (1048576 bytes)."),
])
def test_damaged_storage_is_refused_at_start(tmp_path, origin, damage, message):
    q = make_server(tmp_path)
    format_storage(q)
    path = q.dir / "storage0"
    path.write_bytes(damage(path.read_bytes()))
    message = message.replace("%s", str(path))
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        assert message in q.log()
        assert "Storage %s ready" % path not in q.log()
        _, got = curl(q, origin.url("/small"))
        assert got == b"stored body\n"
    finally:
        q.stop()
    assert "swap_out_object(): Stored" not in q.log()


def test_reconfiguration_keeps_the_storage_usable(tmp_path, origin):
    q = make_server(tmp_path)
    format_storage(q)
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        _, got = curl(q, origin.url("/small"))
        assert got == b"stored body\n"
        q.reconfigure()
        assert q.wait_for_log(r"Storages checked", count=2)
        assert q.wait_for_log(r"Storage .*storage0 ready", count=2)
        _, got = curl(q, origin.url("/big"))
        assert got == BIG_BODY
        q.stop()
        assert q.log().count("swap_out_object(): Stored in") == 2
        q.start()
        assert q.wait_for_log(r"Storages checked", count=3)
        assert "Free list ok." in q.log().rsplit("Checking storage", 1)[1]
        for path, body in (("/small", b"stored body\n"), ("/big", BIG_BODY)):
            _, got = curl(q, origin.url(path))
            assert got == body and origin.count(path) == 1
    finally:
        q.stop()


def test_files_are_for_the_owner_alone_and_sizes_are_64_bit(tmp_path, origin):
    q = make_server(tmp_path)
    q.write_config(CONFIG.replace("size 1m;", "size 4g;"))
    r = format_storage(q)
    path = q.dir / "storage0"
    st = path.stat()
    assert st.st_size == 4 << 30 and st.st_blocks * 512 < 1 << 20, "a sparse file of 4 GB"
    with open(path, "rb") as f:
        raw = f.read(28)
    assert int.from_bytes(raw[8:12], "little") == 1048576
    assert int.from_bytes(raw[24:28], "little") == 1048576
    assert "Formatting storage %s for 4294967296 bytes" % path in q.log()
    assert stat.S_IMODE(st.st_mode) == 0o600
    try:
        q.start()
        assert q.wait_for_log(r"Storage .*storage0 ready")
        _, got = curl(q, origin.url("/small"))
        assert got == b"stored body\n"
    finally:
        q.stop()
    assert "Stored in 1 of storage" in q.log()
    assert stat.S_IMODE((q.dir / "db").stat().st_mode) == 0o700
    files = [f for f in (q.dir / "db").iterdir() if f.is_file()]
    assert files and all(stat.S_IMODE(f.stat().st_mode) == 0o600 for f in files), files

    # Beyond what the super block's 32-bit block count holds: refused.
    q.write_config(CONFIG.replace("size 1m;", "size 16384g;"))
    format_storage(q)
    assert "is too large for %s, skip it" % path in q.log()
    assert path.stat().st_size == 4 << 30


def test_formatting_again_drops_the_old_records(tmp_path, origin):
    q = make_server(tmp_path)
    format_storage(q)
    try:
        q.start()
        assert q.wait_for_log(r"Storages checked")
        _, got = curl(q, origin.url("/small"))
        q.stop()
        assert "Stored in 1 of storage" in q.log()
        format_storage(q)
        assert "do_format_storages(): 1 index records of the formatted storages removed." in q.log()
        q.start()
        assert q.wait_for_log(r"Storages checked", count=2)
        assert "Total 0 entries" in q.log().rsplit("Checking storage", 1)[1]
        _, got = curl(q, origin.url("/small"))
        assert got == b"stored body\n" and origin.count("/small") == 2
    finally:
        q.stop()
