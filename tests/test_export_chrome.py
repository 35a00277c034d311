"""`orvo export --format chrome` read one record at a time: values in the events' args, library calls as
slices and instants, one track per thread with the linked traces of a trace's threads."""

import json

import pytest

from orvo import db
from orvo.db import stored
from orvo.render import chrome
from test_cli import T0, TraceBuilder, request_trace, run_cli

TRACE_ID = "trc_01EXPORT00000000000000000"


def store(path, document, text=None):
    db.save_invocation_in_sqlite(path, document["trace_id"], text or json.dumps(document), True)


def export(capsys, path, trace_id=TRACE_ID):
    code, out, err = run_cli(capsys, "export", "--db", path, trace_id, "--format", "chrome")
    assert code == 0, err
    return json.loads(out)["traceEvents"]


def by_name(events, phase):
    return {e["name"].split("  ")[0]: e for e in events if e["ph"] == phase}


def test_frames_carry_their_locals_and_return_value_and_long_values_are_cut(tmp_path, capsys):
    t = TraceBuilder()
    t.call("handler", 0.001)
    t.records[-1]["locals"] = {"user": "ada", "page": 2}
    t.call("big", 0.002)
    t.records[-1]["locals"] = {"blob": "x" * 5000}
    t.ret("big", 0.003, value="y" * (chrome.ARG_LIMIT + 1))
    t.ret("handler", 0.004, value={"ok": True})
    path = str(tmp_path / "db.sqlite3")
    store(path, t.document(TRACE_ID))
    spans = by_name(export(capsys, path), "X")
    handler, big = spans["views.handler"]["args"], spans["views.big"]["args"]
    assert handler["locals"] == {"user": "ada", "page": 2} and handler["return"] == {"ok": True}
    assert handler["path"] == "app/views.py:1" and handler["frame_id"].startswith("frm_")
    for value, whole in (
        (big["locals"], len(json.dumps({"blob": "x" * 5000}, separators=(",", ":")))),
        (big["return"], chrome.ARG_LIMIT + 1),
    ):
        assert isinstance(value, str) and value.endswith("... [cut: %d characters in all]" % whole)
        assert len(value) < chrome.ARG_LIMIT + 50


def test_library_records_become_slices_and_instants_with_their_fields(tmp_path, capsys):
    path = str(tmp_path / "db.sqlite3")
    document = request_trace()
    # An end whose start is not in the trace.
    document["frames_of_interest"].append(
        dict(type="sql_end", event="return", sql="COMMIT", duration=0.001, timestamp=T0 + 0.015)
    )
    store(path, document)
    events = export(capsys, path, document["trace_id"])
    spans, instants = by_name(events, "X"), by_name(events, "i")
    sql = spans["SQL"]
    assert sql["cat"] == "sql" and sql["args"]["sql"] == 'SELECT * FROM "item"' and sql["args"]["params"] == [1]
    assert sql["args"]["duration_ms"] == pytest.approx(0.8)
    assert (sql["ts"], sql["dur"]) == (pytest.approx(3000, abs=1), pytest.approx(1000, abs=1))
    assert spans["HTTP POST https://api.example.com/x"]["args"]["status"] == 201
    assert spans["request GET /items"]["args"]["status"] == 200
    assert instants["log WARNING shop: few items"]["args"]["message"] == "few items"
    assert instants["exception KeyError: 'x'"]["cat"] == "exception"
    assert instants["exception KeyError: 'x'"]["args"]["traceback"] == "..."
    assert any(name.startswith("SQL") and e["args"]["sql"] == "COMMIT" for name, e in instants.items())
    # A frame that never returned ends with the trace, and says so.
    assert "no return recorded" in spans["views.never_returns"]["args"]["end"]
    assert "return" not in spans["views.never_returns"]["args"]


def test_a_return_closes_the_frames_left_open_inside_it_and_slices_nest(tmp_path, capsys):
    t = TraceBuilder()
    t.call("outer", 0.001).call("lost", 0.002).call("deeper", 0.003)
    t.stack = t.stack[:1]  # "lost" and "deeper" never return: "outer" does
    t.ret("outer", 0.004, value=1)
    t.call("next", 0.005).ret("next", 0.006)
    t.records[-1]["timestamp"] = T0 + 0.0055  # a clock that went back a little
    path = str(tmp_path / "db.sqlite3")
    store(path, t.document(TRACE_ID))
    spans = by_name(export(capsys, path), "X")
    outer = spans["views.outer"]
    for inner in ("views.lost", "views.deeper"):
        event = spans[inner]
        assert outer["ts"] <= event["ts"] and event["ts"] + event["dur"] <= outer["ts"] + outer["dur"]
        assert "no return recorded" in event["args"]["end"]
    assert outer["args"]["return"] == 1
    assert spans["views.next"]["ts"] >= outer["ts"] + outer["dur"] and spans["views.next"]["dur"] >= 0


def thread_document(trace_id, name, at, parent=None, thread_name=None):
    t = TraceBuilder()
    t.call(name, at).ret(name, at + 0.001)
    document = t.document(trace_id)
    if parent:
        document["parent_trace_id"] = parent
    if thread_name:
        document["thread_name"] = thread_name
    return document


def test_linked_traces_of_threads_each_get_a_named_track(tmp_path, capsys):
    path = str(tmp_path / "db.sqlite3")
    store(path, thread_document(TRACE_ID, "main_work", 0.001))
    store(path, thread_document("trc_01WORKER1", "worker_one", 0.0015, TRACE_ID, "worker-1"))
    store(path, thread_document("trc_01WORKER2", "worker_two", 0.002, TRACE_ID, "worker-2"))
    store(path, thread_document("trc_01NESTED", "nested", 0.0025, "trc_01WORKER2", "worker-2-child"))
    store(path, thread_document("trc_01UNRELATED", "elsewhere", 0.003))
    events = export(capsys, path, "trc_01EXP")
    names = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
    tids = {e["name"]: e["tid"] for e in events if e["ph"] == "X"}
    assert set(tids) == {"views.main_work", "views.worker_one", "views.worker_two", "views.nested"}
    assert len(set(tids.values())) == 4
    assert names[tids["views.main_work"]].startswith("trace %s" % TRACE_ID)
    assert names[tids["views.worker_one"]] == "worker-1"
    assert names[tids["views.nested"]] == "worker-2-child"
    # One clock for all of them: the worker started half a millisecond after the main thread's work.
    starts = {e["name"]: e["ts"] for e in events if e["ph"] == "X"}
    assert starts["views.worker_one"] - starts["views.main_work"] == pytest.approx(500, abs=1)


def test_records_that_name_their_thread_go_on_its_track(tmp_path, capsys):
    t = TraceBuilder()
    t.call("on_main", 0.001)
    t.event(
        0.002,
        type="log",
        event="return",
        level="INFO",
        logger="w",
        message="from the worker",
        thread_id=7,
        thread_name="Thread-7",
    )
    t.ret("on_main", 0.003)
    path = str(tmp_path / "db.sqlite3")
    store(path, t.document(TRACE_ID))
    events = export(capsys, path)
    names = {e["tid"]: e["args"]["name"] for e in events if e["name"] == "thread_name"}
    log = next(e for e in events if e["ph"] == "i")
    frame = next(e for e in events if e["ph"] == "X")
    assert log["tid"] != frame["tid"] and names[log["tid"]] == "Thread-7"


@pytest.mark.parametrize("layout", ["compact", "spaced", "keys reordered"])
def test_records_read_one_at_a_time_are_the_stored_records(tmp_path, monkeypatch, layout):
    document = request_trace()
    document["frames_of_interest"][1]["locals"] = {"text": "\u00e9\u4e2d\U0001f600 " * 40, "n": 12345678901234567890}
    if layout == "compact":
        text = json.dumps(document, ensure_ascii=False, separators=(",", ":"))
    elif layout == "spaced":
        text = json.dumps(document, indent=2)
    else:
        text = json.dumps(dict(reversed(list(document.items()))), ensure_ascii=False)
    path = str(tmp_path / "db.sqlite3")
    store(path, document, text)
    monkeypatch.setattr(stored, "_PIECE", 7)  # pieces that end inside characters, numbers and literals
    rest = {}
    assert list(db.iter_records(path, document["trace_id"], rest)) == document["frames_of_interest"]
    assert rest["trace_id"] == document["trace_id"] and rest["meta"] == document["meta"]


@pytest.mark.parametrize(
    "text, problem",
    [
        ('{"frames_of_interest":[{"type":"frame"},{"type":', "not valid JSON"),
        ('{"frames_of_interest":{"a":1}}', '"frames_of_interest" is an object'),
        ("[1, 2]", "the document is an array"),
        ('{"frames_of_interest":[{"type":"frame","qualname":["x"]}]}', 'record 0: "qualname" is an array'),
    ],
)
def test_a_damaged_document_read_one_record_at_a_time_names_its_damage(tmp_path, text, problem):
    path = str(tmp_path / "db.sqlite3")
    store(path, {"trace_id": TRACE_ID}, "{}")
    connection = __import__("sqlite3").connect(path)
    with connection:
        connection.execute("UPDATE traces SET document = ?", (text,))
    connection.close()
    with pytest.raises(db.TraceReadError) as caught:
        list(db.iter_records(path, TRACE_ID))
    assert problem in str(caught.value) and path in str(caught.value)


def test_progress_of_a_long_export_on_a_terminal(tmp_path, capsys, monkeypatch):
    monkeypatch.setattr("orvo.cli.progress.stderr_is_tty", lambda: True)
    monkeypatch.setattr("orvo.cli.progress.Progress.THRESHOLD", 1)
    path = str(tmp_path / "db.sqlite3")
    document = request_trace()
    store(path, document)
    code, out, err = run_cli(capsys, "export", "--db", path, document["trace_id"], "--format", "chrome")
    assert code == 0 and "exporting" in err and err.endswith("\r")
    assert json.loads(out)["traceEvents"]
