"""`orvo run` and SIGTERM or SIGHUP: the trace is saved and the program ends as it would untraced."""

import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support.e2e import stored_traces

BUSY = textwrap.dedent(
    """\
    import sys


    def step(n):
        return n * 2


    print("ready", flush=True)
    while True:
        step(1)
    """
)

OWN_HANDLER = BUSY.replace(
    'print("ready"',
    'import signal\nsignal.signal(signal.SIGTERM, lambda *a: sys.exit(7))\nprint("ready"',
)


def start(tmp_path, script, traced):
    (tmp_path / "busy.py").write_text(script)
    tracer = ["-m", "orvo", "run", "--db", "t.sqlite3"] if traced else []
    process = subprocess.Popen(
        [sys.executable] + tracer + ["busy.py"],
        cwd=str(tmp_path),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )
    assert process.stdout.readline() == "ready\n"
    return process


def end_with(process, signum):
    time.sleep(0.2)  # let it record some frames
    process.send_signal(signum)
    out, err = process.communicate(timeout=120)
    return process.returncode, err


@pytest.mark.parametrize(
    "script, signum",
    [
        (BUSY, signal.SIGTERM),
        (BUSY, signal.SIGHUP),
        (OWN_HANDLER, signal.SIGTERM),
    ],
    ids=["SIGTERM", "SIGHUP", "program's own SIGTERM handler"],
)
def test_signal_saves_the_trace_and_ends_the_program_as_untraced(tmp_path, signum, script):
    untraced, _ = end_with(start(tmp_path, script, False), signum)
    status, err = end_with(start(tmp_path, script, True), signum)
    assert status == untraced and untraced in (-signum, 7), err
    assert "Traceback" not in err
    [trace] = stored_traces(str(tmp_path / "t.sqlite3"))
    assert trace["trace_id"] in err
    steps = [r for r in trace["frames_of_interest"] if r.get("co_name") == "step"]
    assert len(steps) > 10


MID_EVENT = textwrap.dedent(
    """\
    import logging
    import os
    import signal
    import sys

    from orvo.cli.signals import SaveOnSignals
    from orvo.processors import LoggingProcessor
    from orvo.profiler import Profiler


    class SignalMidEvent(LoggingProcessor):
        # SIGTERM arrives while the core is handling an event: the Python handler runs in here.
        def process(self, *args):
            os.kill(os.getpid(), signal.SIGTERM)
            for _ in range(1000):
                pass
            return LoggingProcessor.process(self, *args)


    def step(n):
        return n * 2


    profiler = Profiler(sys.argv[1], include_frames=[os.getcwd()])
    position = [type(p) for p in profiler._default_include_frames].index(LoggingProcessor)
    profiler._default_include_frames[position] = SignalMidEvent()
    SaveOnSignals(profiler.stop, profiler.save).install()
    profiler.start()
    step(1)
    logging.getLogger("app").warning("going")
    while True:
        step(2)
    """
)


def test_signal_in_the_middle_of_an_event_saves_once_the_event_is_over(tmp_path):
    (tmp_path / "mid.py").write_text(MID_EVENT)
    db_path = str(tmp_path / "t.sqlite3")
    result = subprocess.run(
        [sys.executable, "mid.py", db_path], cwd=str(tmp_path), capture_output=True, text=True, timeout=120
    )
    assert result.returncode == -signal.SIGTERM, result.stderr
    assert "could not be saved" not in result.stderr and "Traceback" not in result.stderr, result.stderr
    [trace] = stored_traces(db_path)
    records = trace["frames_of_interest"]
    assert [r["event"] for r in records if r.get("co_name") == "step"][:2] == ["call", "return"]
    assert any(r.get("type") == "log" for r in records)


BLOCKED = textwrap.dedent(
    """\
    import multiprocessing
    import signal
    import sys
    import threading
    import time


    def blocked(tag):
        # The signal comes to another thread while this one waits on a lock nobody releases: it is
        # never interrupted by it. Untraced, the default action ends the process all the same.
        lock = threading.Lock()
        lock.acquire()

        def send():
            time.sleep(0.2)
            signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

        threading.Thread(target=send).start()
        lock.acquire()


    if __name__ == "__main__":
        if sys.argv[1] == "child":
            child = multiprocessing.get_context("fork").Process(target=blocked, args=("child",))
            child.start()
            child.join(30)
            if child.exitcode is None:
                child.kill()
            print("child", child.exitcode)
        else:
            blocked("program")
    """
)


@pytest.mark.parametrize(
    "where, untraced",
    [("program", (-signal.SIGTERM, "")), ("child", (0, "child -15\n"))],
    ids=["program", "forked child"],
)
def test_a_signal_ends_a_program_blocked_where_the_signal_does_not_interrupt_it(tmp_path, where, untraced):
    # Pool workers ended by SIGTERM are blocked on their queue's lock, and the signal may come just before
    # they block: caught, its handler would wait as long as the lock, where the default action ends them.
    (tmp_path / "blocked.py").write_text(BLOCKED)
    plain = subprocess.run(
        [sys.executable, "blocked.py", where], cwd=str(tmp_path), capture_output=True, text=True, timeout=60
    )
    assert (plain.returncode, plain.stdout) == untraced, plain.stderr
    traced = subprocess.run(
        [sys.executable, "-m", "orvo", "run", "--db", "t.sqlite3", "blocked.py", where],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (traced.returncode, traced.stdout) == untraced, traced.stderr
    tags = [
        r["locals"]["tag"]
        for trace in stored_traces(str(tmp_path / "t.sqlite3"))
        for r in trace["frames_of_interest"]
        if r.get("co_name") == "blocked" and r["event"] == "call"
    ]
    assert tags == [where]
