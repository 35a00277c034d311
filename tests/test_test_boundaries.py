"""One trace per test: processor results that start and end a test, and what gets stored."""

import pytest

from support.host import HOST_TRACE_ID


@pytest.fixture
def marks(host, make_function):
    """mark(type_value) hands a result with that "type" to processor 4; work() is a recorded call."""
    mark = make_function("requests/sessions.py", "send", "value")
    host.answers[4] = lambda call: {"type": call.frame.f_locals["value"], "event": call.event}
    # Only the call event of a mark carries its type; the return is neutral.
    plain_answer = host.answers[4]
    host.answers[4] = lambda call: plain_answer(call) if call.event == "call" else {"type": "mark_done"}
    return mark


def work():
    return "worked"


def run_script(host, marks, script, **options):
    """Runs marks (str) and work ("work") in order with one trace per test; returns the host profiler."""

    def body():
        for step in script:
            if step == "work":
                work()
            else:
                marks(step)

    host_profiler, _ = host.run(body, one_trace_per_test=True, **options)
    return host_profiler


def summary(records):
    """Each record as the mark's type, or the co_name and event of a frame record."""
    out = []
    for r in records:
        if r.get("type") == "frame":
            out.append("%s:%s" % (r["co_name"], r["event"]))
        elif r.get("type") != "mark_done":
            out.append(r["type"])
    return out


def test_end_without_start_stores_everything_under_the_hosts_trace_id(host, marks):
    run_script(host, marks, ["work", "end_test"])
    (saved,) = host.storage.saved
    assert saved.trace_id == HOST_TRACE_ID
    assert saved.document["trace_id"] == HOST_TRACE_ID
    assert summary(saved.records) == ["body:call", "work:call", "work:return", "end_test"]


def test_two_tests_in_a_row_get_their_own_traces(host, marks):
    host_profiler = run_script(
        host, marks, ["start_test", "work", "end_test", "work", "start_test", "end_test", "work"]
    )
    first, second = host.storage.saved
    assert summary(first.records) == ["start_test", "work:call", "work:return", "end_test"]
    # Records between one end and the next start belong to neither test.
    assert summary(second.records) == ["start_test", "end_test"]
    assert len({HOST_TRACE_ID, first.trace_id, second.trace_id}) == 3
    for saved in (first, second):
        assert saved.trace_id.startswith("trc_") and len(saved.trace_id) == 30
        assert saved.document["trace_id"] == saved.trace_id
    # A later save of everything carries the last test's id.
    host.save(host_profiler)
    assert host.storage.saved[-1].trace_id == second.trace_id
    assert summary(host.storage.saved[-1].records)[-2:] == ["work:return", "body:return"]


def test_end_after_end_stores_the_same_test_again_with_what_came_since(host, marks):
    run_script(host, marks, ["start_test", "end_test", "work", "end_test"])
    first, second = host.storage.saved
    assert first.trace_id == second.trace_id
    assert summary(first.records) == ["start_test", "end_test"]
    assert summary(second.records) == ["start_test", "end_test", "work:call", "work:return", "end_test"]


@pytest.mark.parametrize("text", ["End_test", "end_test ", " start_test", "START_TEST", "end", "start"])
def test_other_type_texts_change_nothing(host, marks, text):
    run_script(host, marks, ["start_test", text, "end_test"])
    (saved,) = host.storage.saved
    assert summary(saved.records) == ["start_test", text, "end_test"]


def test_without_one_trace_per_test_nothing_is_stored_at_test_ends(host, marks):
    host.run(lambda: [marks(t) for t in ("start_test", "end_test")])
    assert host.storage.saved == []


@pytest.mark.parametrize(
    "answer, error, message",
    [
        (lambda call: 42, TypeError, "not subscriptable"),
        (lambda call: {"kind": "end_test"}, KeyError, "type"),
        (lambda call: {"type": 7}, TypeError, "'int' object cannot be converted to 'PyString'"),
        (lambda call: {"type": "end\udcfftest"}, UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_bad_results_fail_the_event_but_stay_in_the_trace(host, marks, answer, error, message):
    host.answers[4] = answer
    outcome = {}

    def body():
        try:
            marks("ignored")
        except error as e:
            outcome["error"] = str(e)

    # The serializer takes the results as they are; only the boundary step refuses them.
    host.serialize.dump_json = lambda v: '"result"' if v is not None and not hasattr(v, "keys") else '"mapping"'
    host_profiler, _ = host.run(body, one_trace_per_test=True)
    assert message in outcome["error"]
    records = host.save(host_profiler)
    assert host.storage.saved[-1].trace_id == HOST_TRACE_ID
    # Every processor call's result was appended before the step failed.
    assert len(host.calls) >= 1
    assert len([r for r in records if isinstance(r, str)]) == len(host.calls)


def test_failed_save_fails_the_event_and_a_later_end_stores_the_range_again(host, marks):
    outcome = {}

    def body():
        marks("start_test")
        host.storage.error = OSError("disk full")
        try:
            marks("end_test")
        except OSError as e:
            outcome["error"] = str(e)
        host.storage.error = None
        work()
        marks("end_test")

    host.run(body, one_trace_per_test=True)
    assert outcome["error"] == "disk full"
    (saved,) = host.storage.saved
    assert saved.trace_id != HOST_TRACE_ID
    assert summary(saved.records) == ["start_test", "end_test", "work:call", "work:return", "end_test"]


def test_a_test_start_lets_the_records_before_it_go(host, marks):
    from orvo import _orvo_testing as testing

    script = ["start_test", "work", "work", "end_test"] * 30 + ["start_test", "work", "end_test"]
    host_profiler = run_script(host, marks, script, module=testing)
    records, _, held, _ = testing.record_memory(host_profiler.native_profiler)
    last = host.storage.saved[-1].records
    assert summary(last) == ["start_test", "work:call", "work:return", "end_test"]
    # Only the last test is held, and what came after its end (the end mark's return, the body's), not the run.
    assert records == len(last) + 2
    assert held < 8192
    assert len({s.trace_id for s in host.storage.saved}) == 31


def test_past_the_cap_a_test_still_opens_and_closes(host, marks):
    config = {"filters": {"include_frames": [], "ignore_frames": []}, "max_trace_bytes": 1}
    run_script(host, marks, ["start_test", "work", "work", "end_test", "start_test", "end_test"], config=config)
    first, second = host.storage.saved
    assert summary(first.records) == ["start_test", "end_test"]
    # Two calls and two returns of work, and the start mark's return.
    assert first.document["meta"]["dropped_records"] == 5
    assert summary(second.records) == ["start_test", "end_test"]
    assert second.document["meta"]["dropped_records"] == 1
