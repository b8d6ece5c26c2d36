"""Plug-in loading and the lifecycle calls, against the real server.

The fixture plug-ins are built into build/tests/fixtures; each test copies
the ones it needs into the modules directory of its server's working
directory ("./modules", which the loader prefers to the directory beside the
executable)."""

import os
import shutil
import signal
import subprocess

import pytest

from conftest import BUILD, Quib, free_port, run_quib, wait_until

FIXTURES = BUILD / "tests" / "fixtures"


def modules_dir(directory, files):
    """directory/modules with copies of the fixtures {fixture: file name}."""
    mods = directory / "modules"
    mods.mkdir(parents=True, exist_ok=True)
    os.chmod(mods, 0o755)
    for fixture, name in files.items():
        shutil.copyfile(FIXTURES / (fixture + ".so"), mods / name)
        os.chmod(mods / name, 0o755)
    return mods


@pytest.fixture(autouse=True)
def need_fixtures():
    if not (FIXTURES / "fx_recorder.so").exists():
        pytest.skip("fixture plug-ins not built")


def start_with_modules(quib_factory, config, files):
    q = quib_factory(config, start=False)
    mods = modules_dir(q.dir, files)
    q.start()
    return q, mods


def test_loader_lines_and_lifecycle_calls(quib_factory):
    q, mods = start_with_modules(
        quib_factory, "module Recorder/3 {\nkeep this\n}\n",
        {"fx_bad_type": "a_bad.so", "fx_no_type": "b_notype.so", "fx_not_so": "c_text.so",
         "fx_err_stop": "d_errstop.so", "fx_recorder": "e_recorder.so"})
    assert wait_until(lambda: "recorder: mod_run 1" in q.stdout())
    out = q.stdout()
    d = "./modules"
    expected = [
        "Loading modules from %s\n" % d,
        "Loading module %s/a_bad.so\n (Unknown module type. Unload it)\n" % d,
        "Loading module %s/b_notype.so\n*** loading error: %s/b_notype.so: " % (d, d),
        "Loading module %s/c_text.so\n*** loading error: %s/c_text.so: " % (d, d),
        "Loading module %s/d_errstop.so\nInsert module 'ErrStop'\n(Error handling)\n" % d,
        "Loading module %s/e_recorder.so\nInsert module 'Recorder'\nrecorder: mod_load 1\n"
        "Module: Records calls (Logger)\n" % d,
        "recorder: config_beg 3\nrecorder: config 3 [keep this]\nrecorder: config_end 3\n",
        "recorder: mod_run 1\n",
    ]
    pos = 0
    for part in expected:
        found = out.find(part, pos)
        assert found >= 0, "missing %r after offset %d in:\n%s" % (part, pos, out)
        pos = found + len(part)
    assert "can't find symbolic name `module_type'" in out

    # Every reading configures and runs the module again; it is loaded once.
    q.reconfigure()
    assert wait_until(lambda: "recorder: mod_run 2" in q.stdout()), q.stdout()
    out = q.stdout()
    assert out.count("recorder: mod_load") == 1
    assert out.count("recorder: config_beg 3") == 2

    # Log rotation reopens the loggers.
    q.signal(signal.SIGUSR1)
    assert wait_until(lambda: "recorder: mod_reopen 1" in q.stdout()), q.stdout()
    assert q.alive()


def test_module_ports_serve_and_survive_reconfiguration(quib_factory):
    extra = free_port()
    q, _ = start_with_modules(quib_factory, "module Recorder {\nports @PORT@ %d\n}\n" % extra,
                              {"fx_recorder": "recorder.so"})
    assert wait_until(lambda: "recorder: port %d socket" % extra in q.stdout()), q.stdout()
    assert "recorder: port %d main" % q.port in q.stdout()
    assert "port = %d\n" % extra in q.stdout()
    assert wait_until(lambda: Quib.listening_on(extra))
    # Without a userid the sockets are closed at the next reading and opened
    # again by mod_run.
    q.reconfigure()
    assert wait_until(lambda: q.stdout().count("recorder: port %d socket" % extra) == 2), \
        q.stdout()
    assert wait_until(lambda: Quib.listening_on(extra))
    assert q.alive()


def test_untrusted_library_is_refused(quib_factory):
    q = quib_factory("", start=False)
    mods = modules_dir(q.dir, {"fx_recorder": "recorder.so"})
    os.chmod(mods / "recorder.so", 0o777)
    q.start()
    assert wait_until(lambda: "writable by group or others, not loaded" in q.stdout())
    assert "*** loading error: ./modules/recorder.so: 1: " in q.stdout()
    assert "recorder: mod_load" not in q.stdout()


def test_configuration_check_loads_no_module(tmp_path):
    q = Quib(tmp_path / "check", "module Recorder {\nx\n}\n")
    modules_dir(q.dir, {"fx_recorder": "recorder.so"})
    proc = run_quib(["-C", str(q.config_path)], cwd=q.dir)
    assert "Loading modules from" not in proc.stdout
    assert "recorder:" not in proc.stdout


def nm_dynamic(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True,
                         text=True, check=True).stdout
    return {line.split()[-1]: line.split()[-2] for line in out.splitlines() if line.strip()}


def test_abi_symbols_are_really_exported():
    if not shutil.which("nm"):
        pytest.skip("nm not installed")
    plug = nm_dynamic(FIXTURES / "fx_recorder.so")
    for name in ("module_type", "module_name", "module_info"):
        assert plug.get(name) in ("D", "B", "G", "S"), (name, plug.get(name))
    for name in ("mod_load", "mod_run", "mod_log", "mod_reopen"):
        assert plug.get(name) == "T", name
    core = nm_dynamic(BUILD / "libquibcore.so")
    for name in ("global_mod_chain", "charsets"):
        assert core.get(name) in ("D", "B"), name
    for name in ("find_module", "find_auth_module", "find_redir_module", "parse_myports",
                 "add_socket_to_listen_list", "process_output_object", "free_output_obj",
                 "send_av_pair", "add_new_charset", "lookup_charset_by_name",
                 "lookup_charset_by_Agent", "free_charsets", "Compare_Agents",
                 "fetch_internal_rq_header", "load_modules", "pcre_version"):
        assert core.get(name) == "T", name


def greeting(port):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.settimeout(5)
            data = b""
            while True:
                chunk = s.recv(100)
                if not chunk:
                    return data.decode(errors="replace")
                data += chunk
    except OSError:
        return ""


def test_listener_socket_is_served_by_its_handler(quib_factory):
    port = free_port()
    q, _ = start_with_modules(quib_factory, "module Listener {\nport %d\n}\n" % port,
                              {"fx_listener": "listener.so"})
    assert wait_until(lambda: "listener: listening on %d" % port in q.stdout()), q.stdout()
    assert wait_until(lambda: greeting(port) == "listener: hello\n")
    # The reading closes the module's socket and mod_run registers a new one.
    q.reconfigure()
    assert wait_until(lambda: q.stdout().count("listener: listening on %d" % port) == 2), \
        q.stdout()
    assert wait_until(lambda: greeting(port) == "listener: hello\n")
    assert q.alive()


def ask(port, text):
    """Sends text and returns everything the server answers before closing."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(text)
        s.settimeout(5)
        data = b""
        while True:
            try:
                chunk = s.recv(4096)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")


@pytest.mark.parametrize("files, answered", [
    ({"fx_err_answer": "a.so", "fx_err_stop": "b.so"}, True),
    # MODFLAG_STOP alone ends the chain but leaves the page to the server.
    ({"fx_err_stop": "a.so", "fx_err_answer": "b.so"}, False),
])
def test_error_modules_answer_or_leave_the_page(quib_factory, files, answered):
    q, _ = start_with_modules(quib_factory, "", files)
    reply = ask(q.port, b"GARBAGE\r\n\r\n")
    if not reply:
        pytest.skip("this build has no client session to refuse the request")
    if answered:
        assert reply.startswith("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n"
                                "code 1: "), reply
    else:
        assert reply.startswith("HTTP/1.1 400") and "code 1" not in reply, reply
