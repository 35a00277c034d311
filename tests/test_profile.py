"""A trace's profile: `show --profile` (calls, total and self time, SQL per function), and the exports
a flame graph reads, collapsed stacks and speedscope's evented profile."""

import json

import pytest

from orvo import db
from test_cli import TraceBuilder, run_cli
from test_export_chrome import thread_document

TRACE_ID = "trc_01PROFILE0000000000000000"


def profiled_trace():
    """main (0-10 ms) calls load (1-4 ms, one query of 1 ms) and walk (5-9 ms), which calls itself
    (6-8 ms), which calls load (6.5-7 ms, two queries)."""
    t = TraceBuilder()
    t.call("main", 0.000, path="app/jobs.py:1")
    t.call("load", 0.001, path="app/jobs.py:10")
    t.event(0.002, type="sql_start", event="call", sql="SELECT 1", params=[])
    t.event(0.003, type="sql_end", event="return", duration=0.001)
    t.ret("load", 0.004)
    t.call("walk", 0.005, path="app/jobs.py:20")
    t.call("walk", 0.006, path="app/jobs.py:20")
    t.call("load", 0.0065, path="app/jobs.py:10")
    for at in (0.0066, 0.0068):
        t.event(at, type="sql_start", event="call", sql="SELECT 2;", params=[])
        t.event(at + 0.0001, type="sql_end", event="return", duration=0.0001)
    t.ret("load", 0.007)
    t.ret("walk", 0.008)
    t.ret("walk", 0.009)
    t.ret("main", 0.010)
    return t.document(TRACE_ID)


@pytest.fixture
def stored(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    db.save_invocation_in_sqlite(path, TRACE_ID, json.dumps(profiled_trace()), True)
    return path


# Each function: calls, total, self, SQL. walk's total counts its outer call only; load's self holds
# the time of its queries, which are no recorded functions.
EXPECTED = {
    "views.main": ["1", "10.0 ms", "3.0 ms", "0"],
    "views.walk": ["2", "4.0 ms", "3.5 ms", "0"],
    "views.load": ["2", "3.5 ms", "3.5 ms", "3"],
}


def profile_rows(out):
    lines = out.splitlines()
    at = next(i for i, line in enumerate(lines) if line.split()[:2] == ["CALLS", "TOTAL"])
    rows = {}
    for line in lines[at + 1 :]:
        if line.startswith("("):
            continue
        cells = line.split()
        # calls, total with its unit, self with its unit, SQL, name, place
        rows[cells[6]] = [cells[0], " ".join(cells[1:3]), " ".join(cells[3:5]), cells[5], cells[7]]
    return list(rows), rows


@pytest.mark.parametrize("hold", [None, 1], ids=["whole", "drawn as it runs"])
def test_show_profile_sums_each_function(stored, capsys, monkeypatch, hold):
    if hold is not None:
        monkeypatch.setattr("orvo.calltree.HOLD_NODES", hold)
    code, out, err = run_cli(capsys, "show", "--db", stored, TRACE_ID, "--profile")
    assert code == 0 and err == ""
    assert "profile: 3 functions, 10.0 ms in the top-level ones" in out
    order, rows = profile_rows(out)
    assert {name: row[:4] for name, row in rows.items()} == EXPECTED
    assert rows["views.walk"][4] == "app/jobs.py:20"
    assert order == ["views.load", "views.walk", "views.main"]  # by self time


@pytest.mark.parametrize(
    "key, order",
    [
        ("total", ["views.main", "views.walk", "views.load"]),
        ("calls", ["views.load", "views.walk", "views.main"]),
        ("sql", ["views.load", "views.main", "views.walk"]),
        ("name", ["views.load", "views.main", "views.walk"]),
    ],
)
def test_show_profile_sort(stored, capsys, key, order):
    code, out, _ = run_cli(capsys, "show", "--db", stored, TRACE_ID, "--profile", "--sort", key)
    assert code == 0 and profile_rows(out)[0] == order
    code, out, _ = run_cli(capsys, "show", "--db", stored, TRACE_ID, "--profile", "--sort", key, "--limit", "1")
    assert profile_rows(out)[0][:1] == order[:1] and "(2 more functions; --limit 0 lists all)" in out


def test_sort_without_profile_is_refused(stored, capsys):
    code, _, err = run_cli(capsys, "show", "--db", stored, TRACE_ID, "--sort", "calls")
    assert code == 1 and err == "orvo: --sort and --limit go with --profile\n"


def test_export_collapsed_stacks_weigh_self_time_in_microseconds(stored, capsys):
    code, out, _ = run_cli(capsys, "export", "--db", stored, TRACE_ID, "--format", "collapsed")
    assert code == 0
    weights = {}
    for line in out.splitlines():
        stack, weight = line.rsplit(" ", 1)
        weights[stack] = int(weight)
    main = "views.main (app/jobs.py:1)"
    load, walk = "views.load (app/jobs.py:10)", "views.walk (app/jobs.py:20)"
    deep = ";".join([main, walk, walk, load])
    assert weights == {
        main: 3000,
        main + ";" + load: 2000,
        main + ";" + load + ";SQL SELECT 1": 1000,
        main + ";" + walk: 2000,
        main + ";" + walk + ";" + walk: 1500,
        deep: 300,
        deep + ";SQL SELECT 2:": 200,  # a ";" in a name would part the stack
    }
    assert sum(weights.values()) == 10000  # main's 10 ms, each microsecond in one stack


def check_speedscope(document):
    """The shape of speedscope's file format: its schema URL, shared frames with a name each, and
    evented profiles whose events are ordered, within startValue-endValue, and nest."""
    assert document["$schema"] == "https://www.speedscope.app/file-format-schema.json"
    assert isinstance(document["name"], str) and isinstance(document["exporter"], str)
    frames = document["shared"]["frames"]
    assert all(isinstance(f["name"], str) and set(f) <= {"name", "file", "line", "col"} for f in frames)
    assert 0 <= document["activeProfileIndex"] < len(document["profiles"])
    for profile in document["profiles"]:
        assert profile["type"] == "evented" and profile["unit"] == "microseconds"
        assert isinstance(profile["name"], str) and profile["startValue"] <= profile["endValue"]
        opened, last = [], profile["startValue"]
        for event in profile["events"]:
            assert set(event) == {"type", "frame", "at"} and 0 <= event["frame"] < len(frames)
            assert last <= event["at"] <= profile["endValue"]
            last = event["at"]
            if event["type"] == "O":
                opened.append(event["frame"])
            else:
                assert event["type"] == "C" and opened.pop() == event["frame"]
        assert opened == []
    return frames


def test_export_speedscope_is_an_evented_profile_per_thread(stored, capsys):
    db.save_invocation_in_sqlite(
        stored, "trc_01WORKER", json.dumps(thread_document("trc_01WORKER", "work", 0.002, TRACE_ID, "worker-1")), True
    )
    code, out, _ = run_cli(capsys, "export", "--db", stored, TRACE_ID, "--format", "speedscope")
    assert code == 0
    document = json.loads(out)
    frames = check_speedscope(document)
    main, worker = document["profiles"]
    assert main["name"].startswith("trace " + TRACE_ID) and worker["name"] == "thread worker-1"
    by_name = {f["name"]: f for f in frames}
    assert by_name["views.walk (app/jobs.py:20)"] == {
        "name": "views.walk (app/jobs.py:20)",
        "file": "app/jobs.py",
        "line": 20,
    }
    assert "SQL SELECT 1" in by_name
    walk = [e for e in main["events"] if frames[e["frame"]]["name"].startswith("views.walk")]
    assert [(e["type"], e["at"]) for e in walk] == [
        ("O", pytest.approx(5000, abs=1)),
        ("O", pytest.approx(6000, abs=1)),
        ("C", pytest.approx(8000, abs=1)),
        ("C", pytest.approx(9000, abs=1)),
    ]
    assert [e["at"] for e in worker["events"]] == [pytest.approx(2000, abs=1), pytest.approx(3000, abs=1)]


def test_every_format_is_offered_by_export(capsys):
    from orvo.cli.export_formats import FORMATS

    with pytest.raises(SystemExit):
        run_cli(capsys, "export", "--help")
    out = capsys.readouterr().out
    assert "{%s}" % ",".join(FORMATS) in out and all(name + ":" in out for name in FORMATS)


def test_a_real_program_exports_valid_speedscope(tmp_path):
    from support.e2e import CALLS_PROGRAM, run_python

    (tmp_path / "prog.py").write_text(CALLS_PROGRAM)
    path = str(tmp_path / "traces.sqlite3")
    assert run_python(["-m", "orvo", "run", "--db", path, "prog.py"], cwd=tmp_path).returncode == 0
    [row] = db.list_traces(path)
    done = run_python(["-m", "orvo", "export", "--db", path, row.trace_id, "--format", "speedscope"], cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    names = [f["name"] for f in check_speedscope(json.loads(done.stdout))]
    assert sorted(names) == ["__main__.branch (prog.py:6)", "__main__.leaf (prog.py:2)", "__main__.main (prog.py:10)"]
