"""A storage without its index keeps nothing: the server says so at start
on standard output, naming what is missing, and the control report and
the metrics show it beside the storage."""

import pytest

from conftest import Quib, free_port, local_group, wait_until
from test_production import fetch, parse_prometheus

STORAGE = "storage {\n    path @DIR@/storage0;\n    size 1m;\n}\n"
BERKELEY = "module berkeley_db {\ndbhome @DIR@/%s\ndbname index.db\n}\n"


def control(port):
    return "module quibctl {\nmetrics 127.0.0.1:%d\n}\n" % port


def metrics(port):
    answer = fetch(port, b"GET /metrics HTTP/1.0\r\n\r\n")
    return parse_prometheus(answer.partition("\r\n\r\n")[2])


@pytest.mark.parametrize("case, modules, extra, warning, state", [
    ("no module", ["qbctl.so"], "",
     "no storage index module is loaded", "no_module"),
    ("no section", ["qbctl.so", "qbdbberk.so"], "",
     "the storage index module berkeley_db has no `module berkeley_db' section", "no_section"),
    ("cannot open", ["qbctl.so", "qbdbberk.so"], BERKELEY % "db",
     "the storage index module berkeley_db could not open its database", "failed"),
])
def test_storage_without_index_is_reported(quib_factory, case, modules, extra, warning, state):
    mport = free_port()
    q = quib_factory(local_group() + STORAGE + extra + control(mport), start=False)
    # A database file that is none.
    (q.dir / "db").mkdir(mode=0o700)
    (q.dir / "db" / "index.db").write_bytes(b"not a database\n" * 512)
    q.add_modules(*modules)
    q.start()
    assert wait_until(lambda: "WARNING: the storages keep nothing: " + warning in q.stdout()), q.stdout()
    assert wait_until(lambda: Quib.listening_on(mport))
    m = metrics(mport)
    samples = m["quib_storage_index_state"]["samples"]
    assert samples['{state="%s"}' % state] == 1 and sum(samples.values()) == 1, samples
    store = str(q.dir / "storage0")
    assert m["quib_storage_keeps_documents"]["samples"] == {'{storage="%s"}' % store: 0}


def test_storage_with_its_index_has_no_warning(quib_factory):
    mport = free_port()
    q = quib_factory(local_group() + STORAGE + BERKELEY % "db" + control(mport), start=False)
    q.add_modules("qbctl.so", "qbdbberk.so")
    q.start()
    assert wait_until(lambda: Quib.listening_on(mport))
    m = metrics(mport)
    assert m["quib_storage_index_state"]["samples"]['{state="open"}'] == 1
    assert m["quib_storage_keeps_documents"]["samples"] == {'{storage="%s"}' % (q.dir / "storage0"): 1}
    assert "WARNING" not in q.stdout()


def test_no_warning_without_storages(quib_factory):
    q = quib_factory(local_group(), start=False)
    q.add_modules("qbdbberk.so")
    q.start()
    assert "keep nothing" not in q.stdout()
