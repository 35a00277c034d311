"""Profilers inside profilers: an inner trace of its own linked to the outer one, which records again after it;
a profiler entered again on its own thread goes on with its trace."""

import sys

import pytest

from orvo.profiler import Profiler
from support.code import function_from
from support.e2e import frames_named, of_type, run, stored_traces

APP = "/app/nesting/"
STEP = function_from(APP + "steps.py", "step")


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "traces.sqlite3")


def steps(trace):
    """The argument of each recorded call of step, in order."""
    return [r["locals"]["args"][0] for r in frames_named(trace, "step", "call")]


def by_id(db_path):
    return {t["trace_id"]: t for t in stored_traces(db_path)}


def test_an_inner_profiler_records_its_own_trace_and_gives_the_thread_back(db_path):
    outer = Profiler(db_path, include_frames=[APP])
    inner = Profiler(db_path, include_frames=[APP])
    with outer:
        STEP("before")
        with inner:
            STEP("inside")
            assert sys.getprofile() is inner.native_profiler
        assert sys.getprofile() is outer.native_profiler
        STEP("after")
    assert sys.getprofile() is None
    traces = by_id(db_path)
    assert set(traces) == {outer.trace_id, inner.trace_id}
    assert steps(traces[outer.trace_id]) == ["before", "after"]
    assert steps(traces[inner.trace_id]) == ["inside"]
    assert inner.parent_trace_id == traces[inner.trace_id]["parent_trace_id"] == outer.trace_id
    assert "parent_trace_id" not in traces[outer.trace_id]


def test_a_decorated_function_that_calls_itself_makes_one_trace(db_path):
    profiler = Profiler(db_path, include_frames=[APP])
    recurse = function_from(APP + "recurse.py", "recurse")

    @profiler
    def countdown(n):
        recurse(n)
        return countdown(n - 1) if n else 0

    assert countdown(4) == 0
    assert sys.getprofile() is None
    (trace,) = stored_traces(db_path)
    assert trace["trace_id"] == profiler.trace_id
    assert [r["locals"]["args"][0] for r in frames_named(trace, "recurse", "call")] == [4, 3, 2, 1, 0]
    assert len(frames_named(trace, "recurse", "return")) == 5


def test_a_profiler_entered_again_on_its_thread_goes_on_with_its_trace(db_path):
    profiler = Profiler(db_path, include_frames=[APP])
    with profiler:
        STEP(1)
        with profiler:
            STEP(2)
        STEP(3)
    assert sys.getprofile() is None
    (trace,) = stored_traces(db_path)
    assert steps(trace) == [1, 2, 3]


PROGRAM = """
from orvo.profiler import Profiler


def step(where):
    return where


def job():
    step("inner")


def main():
    step("before")
    with Profiler() as p:
        job()
    step("after")
    print(p.trace_id)


main()
"""


def test_a_program_that_uses_profiler_under_orvo_run(tmp_path, db_path):
    program = tmp_path / "nested_app.py"
    program.write_text(PROGRAM)
    result = run([sys.executable, "-m", "orvo", "run", str(program)], cwd=tmp_path, env={"ORVO_DB_PATH": db_path})
    assert result.returncode == 0, result.stderr
    inner_id = result.stdout.split()[-1]
    traces = by_id(db_path)
    assert len(traces) == 2
    inner = traces.pop(inner_id)
    (outer,) = traces.values()
    assert outer["trace_id"] in result.stderr
    assert [r["locals"]["where"] for r in frames_named(outer, "step", "call")] == ["before", "after"]
    assert [r["co_name"] for r in of_type(outer, "frame") if r["event"] == "call"] == ["main", "step", "step"]
    assert [(r["co_name"], r["event"]) for r in of_type(inner, "frame")] == [
        ("job", "call"),
        ("step", "call"),
        ("step", "return"),
        ("job", "return"),
    ]
    assert inner["parent_trace_id"] == outer["trace_id"]
