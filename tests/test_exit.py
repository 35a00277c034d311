"""Recording while the interpreter exits: the process ends as the program would have ended, with status 0.

At exit CPython (3.10 to 3.13) ends a daemon thread that wants the interpreter lock back by unwinding
its stack (glibc's forced unwind from pthread_exit). When that thread is inside a recorded event, the
unwind passes through the native callback; it must pass through, or the whole process aborts.
"""

import subprocess
import sys
import textwrap

import pytest

RUNS = 20

# Recorded user code whose locals the host serializer renders, so that the lock changes hands
# inside the callback; a few threads at once, and a short switch interval, make that likely.
BUSY = """
    import sys, threading, orvo

    sys.setswitchinterval(1e-6)

    def work(n):
        items = [{"n": n, "text": "x" * 40, "nested": [list(range(8))] * 4}]
        return len(items)

    def record_forever(started):
        profiler = orvo.Profiler(db_path)
        profiler.start()
        started.set()
        n = 0
        while True:
            n += work(n)

    def start_recording_threads(count):
        events = [threading.Event() for _ in range(count)]
        for started in events:
            threading.Thread(target=record_forever, args=(started,), daemon=True).start()
        for started in events:
            started.wait()

    def record_main(rounds):
        profiler = orvo.Profiler(db_path)
        profiler.start()
        for n in range(rounds):
            work(n)
"""

# What the main thread does before it leaves the program, recording or not.
ENDINGS = {
    "daemon threads recording": "start_recording_threads(4)\n",
    "main thread recording": "record_main(200)\n",
    "main thread and daemon threads recording": "start_recording_threads(2)\nrecord_main(200)\n",
}


@pytest.mark.parametrize("ending", list(ENDINGS.values()), ids=list(ENDINGS))
def test_recording_at_exit_ends_the_process_normally(tmp_path, ending):
    script = tmp_path / "program.py"
    script.write_text("db_path = %r\n" % str(tmp_path / "traces.sqlite3") + textwrap.dedent(BUSY) + ending)
    failures = []
    for _ in range(RUNS):
        result = subprocess.run(
            [sys.executable, str(script)], cwd=str(tmp_path), capture_output=True, text=True, timeout=120
        )
        if result.returncode != 0:
            failures.append((result.returncode, result.stderr[-2000:]))
    assert failures == []
