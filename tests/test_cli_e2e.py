"""The `orvo` command end to end: run a script, list its trace, show it and export it for Chrome's viewer."""

import json
import os
import shutil
import sys
from collections import defaultdict

import pytest

from support.e2e import CALLS_PROGRAM as SCRIPT, ROOT, frames_named, run, stored_traces

SAMPLE_APP = ROOT / "examples" / "sample_app.py"


@pytest.fixture
def script(tmp_path):
    if SAMPLE_APP.exists():
        return SAMPLE_APP
    path = tmp_path / "app.py"
    path.write_text(SCRIPT)
    return path


def console_script():
    found = shutil.which("orvo", path=os.path.dirname(sys.executable))
    assert found is not None, "no orvo console script next to " + sys.executable
    return found


@pytest.fixture(params=["python -m orvo", "orvo"])
def orvo(request, tmp_path):
    """Runs the command line in tmp_path with ORVO_DB_PATH set; returns the result."""
    db = tmp_path / "traces.sqlite3"

    command = [console_script()] if request.param == "orvo" else [sys.executable, "-m", "orvo"]

    def orvo(*args):
        return run(command + list(args), cwd=tmp_path, env={"ORVO_DB_PATH": str(db)})

    orvo.db = db
    return orvo


def assert_ok(result):
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def assert_properly_nested(events):
    """Per thread, B/E pairs match like brackets and X spans contain or exclude each other."""
    spans = defaultdict(list)
    for event in events:
        if event.get("ph") in ("B", "E", "X"):
            spans[(event.get("pid"), event.get("tid"))].append(event)
    assert spans, "no duration events"
    for thread in spans.values():
        open_spans = []
        for event in sorted((e for e in thread if e["ph"] in "BE"), key=lambda e: e["ts"]):
            if event["ph"] == "B":
                open_spans.append(event)
            else:
                assert open_spans, "E without B: {}".format(event)
                begin = open_spans.pop()
                assert event.get("name", begin.get("name")) == begin.get("name")
        assert not open_spans, "B without E: {}".format(open_spans)

        enclosing_ends = []
        for event in sorted((e for e in thread if e["ph"] == "X"), key=lambda e: (e["ts"], -e["dur"])):
            assert event["dur"] >= 0
            end = event["ts"] + event["dur"]
            while enclosing_ends and enclosing_ends[-1] <= event["ts"]:
                enclosing_ends.pop()
            if enclosing_ends:
                assert end <= enclosing_ends[-1], "overlapping spans: {}".format(event)
            enclosing_ends.append(end)


def test_run_list_show_export(orvo, script, tmp_path):
    run = assert_ok(orvo("run", str(script)))
    if script != SAMPLE_APP:
        assert "total 18" in run
    traces = stored_traces(orvo.db)
    assert len(traces) == 1
    trace_id = traces[0]["trace_id"]
    assert trace_id.startswith("trc_")

    assert trace_id in assert_ok(orvo("traces"))

    shown = assert_ok(orvo("show", trace_id))
    if script != SAMPLE_APP:
        assert "branch" in shown and "leaf" in shown
    # A unique prefix names the trace too.
    assert assert_ok(orvo("show", trace_id[:10])) == shown

    out = tmp_path / "trace.json"
    assert_ok(orvo("export", trace_id, "--format", "chrome", "-o", str(out)))
    document = json.loads(out.read_text())
    assert_properly_nested(document["traceEvents"])
    if script != SAMPLE_APP:
        names = " ".join(str(e.get("name")) for e in document["traceEvents"])
        assert "branch" in names and "leaf" in names
    # Without -o the export goes to standard output.
    assert json.loads(assert_ok(orvo("export", trace_id, "--format", "chrome"))) == document


def test_run_stores_into_db_option(orvo, script, tmp_path):
    other = tmp_path / "other.sqlite3"
    assert_ok(orvo("run", "--db", str(other), str(script)))
    assert len(stored_traces(other)) == 1
    assert stored_traces(orvo.db) == []


def test_unknown_trace_is_an_error_not_a_traceback(orvo, script):
    assert_ok(orvo("run", str(script)))
    result = orvo("show", "trc_NOSUCHTRACE")
    assert result.returncode != 0
    assert "Traceback" not in result.stderr
    assert result.stderr.strip()


REPLACES_THE_PROFILE_FUNCTION = """
import sys

counted = []


def before(n):
    return n


def after(n):
    return n


before(1)
sys.setprofile(lambda frame, event, arg: counted.append(event))
after(2)
sys.setprofile(None)
after(3)
print("counted", bool(counted))
"""


def test_a_program_that_replaces_the_profile_function_gets_a_trace_that_says_so(orvo, tmp_path):
    (tmp_path / "own_profiler.py").write_text(REPLACES_THE_PROFILE_FUNCTION)
    result = orvo("run", "own_profiler.py")
    assert result.returncode == 0 and result.stdout == "counted True\n", result.stderr
    message = (
        "recording stopped early: the program put a profile function of its own in orvo's place "
        "(sys.setprofile, or a profiler such as cProfile before CPython 3.12)"
    )
    assert "orvo: " + message in result.stderr
    [trace] = stored_traces(orvo.db)
    assert trace["profile_function_replaced"] is True
    assert [r["co_name"] for r in trace["frames_of_interest"] if r.get("event") == "call"] == ["before"]
    assert "  " + message in assert_ok(orvo("show", trace["trace_id"])).splitlines()[:4]


ENDS_BY_OS_EXIT = """
import os
import threading


def work(n):
    return n * 2


work(21)
print("bye", flush=True)
if THREAD:
    threading.Thread(target=os._exit, args=(3,)).start()
    threading.Event().wait(30)
os._exit(3)
"""


@pytest.mark.parametrize("thread", [False, True])
def test_a_program_that_ends_by_os_exit(orvo, tmp_path, thread):
    # os._exit skips the end of the program and its exit handlers, so the trace is saved on the way;
    # from a thread other than the one recording, saving would meet that thread's events: it says so.
    (tmp_path / "quits.py").write_text("THREAD = %r\n" % thread + ENDS_BY_OS_EXIT)
    result = orvo("run", "quits.py")
    assert (result.returncode, result.stdout) == (3, "bye\n"), result.stderr
    traces = stored_traces(orvo.db)
    if thread:
        assert traces == [] and "orvo: os._exit from thread Thread-1" in result.stderr
    else:
        [trace] = traces
        assert [r["locals"] for r in frames_named(trace, "work", "call")] == [{"n": 21}]
        assert "orvo: trace %s saved" % trace["trace_id"] in result.stderr


@pytest.mark.parametrize("status", [0, 3])
def test_a_failed_save_keeps_the_programs_status_and_says_so_in_one_line(tmp_path, status):
    """/dev/null is no folder: the save fails, the program's own status and output stay."""
    (tmp_path / "prog.py").write_text("import sys\nprint('ran')\nsys.exit(%d)\n" % status)
    result = run([sys.executable, "-m", "orvo", "run", "--db", "/dev/null/traces.sqlite3", "prog.py"], cwd=tmp_path)
    assert (result.returncode, result.stdout) == (status, "ran\n")
    (line,) = result.stderr.splitlines()
    assert line.startswith("orvo: the trace was not saved to /dev/null/traces.sqlite3: ")
