"""The note on a long save at the end of `orvo run`: on a terminal only, after a while, and never a
change to what the program prints or how it ends."""

import os
import subprocess
import sys

import pytest

SCRIPT = 'import sys\nprint("from the program")\nsys.stderr.write("program stderr\\n")\nsys.exit(3)\n'

# orvo run in a process of its own, whose save takes half a second and whose note comes after 50 ms.
DRIVER = """
import sys, time
from orvo import cli, profiler
from orvo.cli.progress import Pending

Pending.AFTER = 0.05
save = profiler.Profiler.save

def slow_save(self):
    time.sleep(0.5)
    save(self)

profiler.Profiler.save = slow_save
sys.exit(cli.main(sys.argv[1:]))
"""


def run_orvo(tmp_path, on_a_terminal, script_text=SCRIPT):
    script = tmp_path / "prog.py"
    script.write_text(script_text)
    argv = [sys.executable, "-c", DRIVER, "run", "--db", str(tmp_path / "db.sqlite3"), str(script)]
    if not on_a_terminal:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()
    master, slave = os.openpty()
    try:
        child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=slave)
    finally:
        os.close(slave)
    err = b""
    while True:
        try:
            piece = os.read(master, 4096)
        except OSError:  # EIO: the child closed its end
            break
        if not piece:
            break
        err += piece
    os.close(master)
    out = child.stdout.read()
    child.stdout.close()
    return child.wait(timeout=60), out.decode(), err.decode().replace("\r\n", "\n")


@pytest.mark.parametrize("on_a_terminal", [True, False], ids=["terminal", "pipe"])
def test_a_long_save_says_so_on_a_terminal_only(tmp_path, on_a_terminal):
    code, out, err = run_orvo(tmp_path, on_a_terminal)
    assert code == 3 and out == "from the program\n"
    assert err.startswith("program stderr\n")
    saved = [line for line in err.splitlines() if "saved to" in line]
    assert len(saved) == 1 and saved[0].startswith("orvo: trace trc_")
    if on_a_terminal:
        [note] = [line for line in err.splitlines() if "saving trace" in line]
        trace_id = saved[0].split()[2]
        assert note.startswith("orvo: saving trace %s... done (" % trace_id) and note.endswith(" s)")
        assert err.index(note) < err.index(saved[0])
    else:
        assert "saving" not in err


def test_no_note_through_a_stderr_the_program_put_in_place(tmp_path):
    # Writing there would call the program's own code, from a thread of orvo's.
    code, out, err = run_orvo(tmp_path, True, "import io, sys\nsys.stderr = io.StringIO()\nprint('ok')\n")
    assert code == 0 and out == "ok\n" and "saving" not in err
