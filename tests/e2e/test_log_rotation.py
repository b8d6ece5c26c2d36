"""Rotation of the debug log and the access log by the running server: the
rotator thread's size check and the on-demand rotation of SIGUSR1."""

import signal

from conftest import wait_until


def test_rotator_moves_an_oversized_debug_log_at_start(quib_factory):
    # The start-up notices alone exceed 10 bytes, so the rotator's first
    # round (when the main loop starts) moves the log aside.
    q = quib_factory("logfile @DIR@/quib.log {3 10}\n")
    old = q.dir / "quib.log.0"
    assert wait_until(old.exists, timeout=10), q.log()
    assert "Log rotator started." in old.read_text(errors="replace")
    # The fresh file is opened just after the old one is moved aside.
    assert wait_until((q.dir / "quib.log").exists, timeout=5)
    assert not (q.dir / "quib.log.1").exists()


def test_sigusr1_rotates_both_logs(quib_factory):
    q = quib_factory("logfile @DIR@/quib.log {2 100000000}\n"
                     "accesslog @DIR@/access.log {2 100000000}\n")
    assert q.wait_for_log(r"Log rotator started")
    q.signal(signal.SIGUSR1)
    assert wait_until((q.dir / "access.log.0").exists, timeout=10)
    assert wait_until((q.dir / "quib.log.0").exists, timeout=10)
    assert "run(): Rotate." in (q.dir / "quib.log.0").read_text(errors="replace")
    assert (q.dir / "access.log").exists()
    # The next rotation shifts the kept file; path.1 is the oldest kept.
    q.signal(signal.SIGUSR1)
    assert wait_until((q.dir / "access.log.1").exists, timeout=10)
    assert not (q.dir / "access.log.2").exists()
    assert q.alive()


def test_sigusr1_without_count_reopens_a_moved_access_log(quib_factory):
    q = quib_factory("accesslog @DIR@/access.log\n")
    log = q.dir / "access.log"
    assert wait_until(log.exists, timeout=10)
    moved = q.dir / "access.log.moved"
    log.rename(moved)
    q.signal(signal.SIGUSR1)
    assert wait_until(log.exists, timeout=10)
    assert not (q.dir / "access.log.0").exists()
    assert moved.exists()
