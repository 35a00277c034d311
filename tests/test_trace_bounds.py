"""A cap on the record text one trace holds: past it, records are counted in the trace, not kept."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from orvo.profiler import BOUND_REACHED, DEFAULT_MAX_TRACE_BYTES, MAX_TRACE_BYTES_ENV, Profiler
from support.code import function_from
from support.e2e import frames_named, stored_traces

APP = "/app/bounds/"
STEP = function_from(APP + "steps.py", "step")
CALLS = 200


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "traces.sqlite3")


def traced_steps(profiler):
    with profiler:
        for n in range(CALLS):
            STEP(n, "x" * 50)


@pytest.mark.parametrize("source", ["keyword", "environment"])
def test_records_past_the_cap_are_counted_not_kept(db_path, monkeypatch, source):
    cap = 10_000
    if source == "keyword":
        profiler = Profiler(db_path, include_frames=[APP], max_trace_bytes=cap)
    else:
        monkeypatch.setenv(MAX_TRACE_BYTES_ENV, str(cap))
        profiler = Profiler(db_path, include_frames=[APP])
    traced_steps(profiler)
    (trace,) = stored_traces(db_path)
    kept = frames_named(trace, "step")
    text = sum(len(json.dumps(r, separators=(",", ":"))) + 1 for r in trace["frames_of_interest"])
    # The cap is reached with the last record kept, and only then.
    assert cap <= text < cap + 2 * max(len(json.dumps(r)) for r in kept)
    assert trace["meta"]["dropped_records"] == 2 * CALLS - len(kept) > 0
    # What is kept is whole: the first calls, in order, each call with its return.
    assert [r["locals"]["args"][0] for r in kept if r["event"] == "call"] == list(range(len(kept) // 2 + len(kept) % 2))
    assert list(trace["meta"]) == ["dropped_records", "version", "use_frame_boundaries"]


def test_under_the_cap_nothing_is_dropped(db_path, monkeypatch):
    monkeypatch.delenv(MAX_TRACE_BYTES_ENV, raising=False)
    profiler = Profiler(db_path, include_frames=[APP])
    assert profiler.config["max_trace_bytes"] == DEFAULT_MAX_TRACE_BYTES
    traced_steps(profiler)
    (trace,) = stored_traces(db_path)
    assert len(frames_named(trace, "step")) == 2 * CALLS
    assert "dropped_records" not in trace["meta"]


@pytest.mark.parametrize(
    "keyword, environment, error",
    [
        (-1, None, ValueError),
        ("1000", None, TypeError),
        (True, None, TypeError),
        (None, "lots", ValueError),
        (None, "-5", ValueError),
    ],
)
def test_bad_caps_are_refused(monkeypatch, keyword, environment, error):
    if environment is None:
        monkeypatch.delenv(MAX_TRACE_BYTES_ENV, raising=False)
    else:
        monkeypatch.setenv(MAX_TRACE_BYTES_ENV, environment)
    with pytest.raises(error, match="max_trace_bytes|" + MAX_TRACE_BYTES_ENV):
        Profiler(max_trace_bytes=keyword)


def test_a_long_run_holds_no_more_than_the_cap(db_path):
    from orvo import _orvo_testing as testing
    from support.host import host_profiler

    resume = function_from(APP + "busy.py", "resume")
    host = host_profiler(include=[APP], db_path=db_path)
    host.config["max_trace_bytes"] = 64 * 1024
    testing.register_profiler(host)
    try:
        for n in range(20_000):
            resume(n)
    finally:
        testing.register_noop_profiler()
    records, text, held, _ = testing.record_memory(host.native_profiler)
    assert text < 64 * 1024 + 1024 and held < 256 * 1024
    assert sys.getprofile() is None


FILLS_ITS_TRACE = textwrap.dedent(
    """\
    import logging
    import sys


    def step(n):
        return n


    class Loud:
        # A stderr of the program's own: orvo's notice never runs its code.
        def write(self, text):
            print("the program's stderr was written to", flush=True)

        def flush(self):
            pass


    print("before", flush=True)
    kept = sys.stderr
    if sys.argv[1] == "replaced stderr":
        sys.stderr = Loud()
    if sys.argv[1] == "log records":  # records of a library call: its processor's, not a frame's
        log = logging.getLogger("quiet")
        log.addHandler(logging.NullHandler())
        log.propagate = False
        for n in range(300):
            log.warning("record %d", n)
    else:
        for n in range(300):
            step(n)
    sys.stderr = kept
    print("after", flush=True)
    sys.exit(3)
    """
)


@pytest.mark.parametrize("fill", ["frames", "log records", "replaced stderr"])
def test_the_first_record_dropped_is_told_at_once_and_once_a_trace(tmp_path, fill):
    (tmp_path / "fills.py").write_text(FILLS_ITS_TRACE)
    result = subprocess.run(
        [sys.executable, "-m", "orvo", "run", "--db", "t.sqlite3", "fills.py", fill],
        cwd=str(tmp_path),
        env=dict(os.environ, **{MAX_TRACE_BYTES_ENV: "4096"}),
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=120,
    )
    [trace] = stored_traces(str(tmp_path / "t.sqlite3"))
    told = BOUND_REACHED % (trace["trace_id"], "4 KiB")
    # While the program runs, between its lines: not at the end, with the save's.
    assert result.stdout.splitlines() == [
        "before",
        told,
        "after",
        "orvo: trace %s saved to t.sqlite3" % trace["trace_id"],
    ]
    assert result.returncode == 3
    assert trace["meta"]["dropped_records"] > 0
