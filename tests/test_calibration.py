"""orvo.calibration: orvo's own cost per record, measured at run time and stored with a trace, and the
durations corrected for it in `show`, `diff` and the page."""

import json
import subprocess
import sys

import pytest

from orvo import calibration, calltree, db, settings
from orvo.profiler import Profiler


def leaf(n):
    return n + 1


def failing(n):
    raise ValueError(n)


def squares(n):
    for i in range(n):
        yield leaf(i) * i


def branch(n):
    total = sum(squares(n))
    try:
        failing(n)
    except ValueError:
        pass
    return total + leaf(n)


@pytest.fixture
def stored(tmp_path, monkeypatch):
    """A trace of branch() saved in a fresh database with the cost measured, as (database, document)."""
    monkeypatch.setenv(settings.CALIBRATE_ENV, "1")
    path = tmp_path / "traces.sqlite3"
    with Profiler(path, include_frames=[__file__]) as profiler:
        branch(3)
    return path, db.load_trace(path, profiler.trace_id)


def test_a_save_stores_the_measured_cost_beside_meta(stored, tmp_path, monkeypatch):
    _, document = stored
    assert calibration.record_cost(document) > 0
    assert set(document["timing"]) == {"record_cost"}
    assert "timing" not in document["meta"]
    # Not asked for, no trace holds the key.
    monkeypatch.delenv(settings.CALIBRATE_ENV)
    with Profiler(tmp_path / "plain.sqlite3", include_frames=[__file__]) as profiler:
        leaf(1)
    assert "timing" not in db.load_trace(tmp_path / "plain.sqlite3", profiler.trace_id)


def test_measuring_leaves_the_threads_profile_function_as_it_was(monkeypatch):
    monkeypatch.setattr(calibration, "_tried", False)
    monkeypatch.setattr(calibration, "_measured", None)

    def own(frame, event, arg):
        return None

    sys.setprofile(own)
    try:
        assert calibration.measured() is None  # measuring would take the program's function away
        assert sys.getprofile() is own
    finally:
        sys.setprofile(None)
    found = calibration.measured()
    assert found["record_cost"] > 0 and sys.getprofile() is None
    assert calibration.measured() is found  # once per process


COST = 1e-6


def expected_overhead(records, node):
    """The oracle: orvo's cost for every record between a frame's call and its return, and for its own
    pair (one record's worth together): a generator's suspensions and resumptions included."""
    at = {id(record): i for i, record in enumerate(records)}
    return COST * (at[id(node.end_record)] - at[id(node.record)])


def frames(nodes):
    found = [n for n in nodes if n.kind == "frame"]
    assert {n.record["co_name"] for n in found} == {"branch", "squares", "leaf", "failing"}
    return found


def test_a_frame_is_corrected_for_each_record_inside_it(stored):
    _, document = stored
    records = calltree.records_of(document)
    root = calltree.build(records)
    calibration.correct([root], COST)
    for node in frames(n for n, _ in calltree.walk(root)):
        assert node.overhead == pytest.approx(expected_overhead(records, node))
        assert node.duration == max(node.measured_duration - node.overhead, 0.0)


def test_streamed_nodes_are_corrected_as_whole_ones(stored):
    # `show` of a long trace draws the calls still running as they run: corrected as those drawn whole.
    _, document = stored
    records = calltree.records_of(document)
    # hold=1 gives each node with anything below it OPEN, then its children, then END.
    events = list(calibration.corrected_events(calltree.stream(iter(records), 1), COST))
    assert any(what == calltree.OPEN for what, _, _ in events)
    given = [n for what, top, _ in events if what == calltree.WHOLE for n in calltree.subtree(top)]
    given += [n for what, n, _ in events if what == calltree.OPEN]
    for node in frames(given):
        assert node.overhead == pytest.approx(expected_overhead(records, node))


@pytest.mark.parametrize(
    "end, overhead",
    [
        ({"type": "sql_end", "duration": 0.004, "duration_of": "statements"}, 0.0),  # timed at the driver
        ({"type": "sql_end", "duration": 0.004}, 2e-3),  # the compiler's span: the two records below
        ({"type": "sql_end", "duration": 0.001}, 2e-3),  # never below zero
    ],
)
def test_a_library_call_is_corrected_for_the_records_below_it(end, overhead):
    span = calltree.Node("span", "sql", {"type": "sql_start"}, 0.0)
    span.end_record = end
    span.children.append(calltree.Node("frame", None, {"type": "frame"}, 0.001))
    calibration.correct([span], 1e-3)  # a frame below: its call and its return
    assert span.overhead == pytest.approx(overhead)
    assert span.duration == pytest.approx(max(end["duration"] - overhead, 0.0))


@pytest.mark.parametrize(
    "document",
    [
        {},
        {"timing": None},
        {"timing": {"record_cost": "1"}},
        {"timing": {"record_cost": -1.0}},
        {"timing": {"record_cost": True}},
    ],
)
def test_a_document_without_a_usable_cost_is_shown_as_measured(document):
    assert calibration.record_cost(document) is None


def orvo(db_path, *args):
    done = subprocess.run(
        [sys.executable, "-m", "orvo"] + list(args) + ["--db", str(db_path)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_show_and_diff_say_their_durations_are_corrected(stored):
    path, document = stored
    trace = document["trace_id"]
    cost = calibration.record_cost(document)
    note = "durations corrected: less orvo's own %.2f us per record" % (cost * 1e6)
    plain, corrected = orvo(path, "show", trace), orvo(path, "show", trace, "--corrected")
    assert note in corrected and note not in plain
    assert plain.replace(note, "") != corrected.replace(note, "")  # the durations changed
    assert note in orvo(path, "show", trace, "--corrected", "--profile")
    text = orvo(path, "diff", trace, trace, "--corrected")
    assert text.count(note) == 2
    found = json.loads(orvo(path, "diff", trace, trace, "--corrected", "--format", "json"))
    assert found["a"]["record_cost"] == found["b"]["record_cost"] == cost
    assert json.loads(orvo(path, "diff", trace, trace, "--format", "json"))["a"]["record_cost"] is None


@pytest.mark.parametrize("failure, raised", [(KeyboardInterrupt, KeyboardInterrupt), (RuntimeError, None)])
def test_a_failed_measure_still_saves_the_trace(tmp_path, monkeypatch, failure, raised):
    # An interrupt while measuring is the program's: it goes on, once the trace is saved. A failure of
    # the measure's own is no calibration, tried again at the next save.
    monkeypatch.setenv(settings.CALIBRATE_ENV, "1")
    monkeypatch.setattr(calibration, "_tried", False)
    monkeypatch.setattr(calibration, "_measured", None)

    def failing():
        raise failure()

    monkeypatch.setattr(calibration, "_record_cost", failing)
    path = tmp_path / "traces.sqlite3"
    profiler = Profiler(path, include_frames=[__file__])
    profiler.start()
    leaf(1)
    profiler.stop()
    if raised is None:
        profiler.save()
    else:
        with pytest.raises(raised):
            profiler.save()
    document = db.load_trace(path, profiler.trace_id)
    assert "timing" not in document and calltree.records_of(document)
    assert calibration._tried is False
