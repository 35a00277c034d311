"""A cap on the record text one trace holds: past it, records are counted in the trace, not kept."""

import json
import sys

import pytest

from orvo.profiler import DEFAULT_MAX_TRACE_BYTES, MAX_TRACE_BYTES_ENV, Profiler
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
