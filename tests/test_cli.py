"""The orvo command line: run, traces, show and export, on hand-made traces shaped like the core's."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from orvo import cli, db

T0 = 1700000000.0


class TraceBuilder(object):
    """Frame records (ten keys, the core's order) and processor records, in capture order."""

    def __init__(self):
        self.records = []
        self.stack = []
        self.count = 0

    def call(self, name, at, path="app/views.py:1"):
        self.count += 1
        frame_id = "frm_%026d" % self.count
        site = {"call_frame_id": self.stack[-1], "line_number": 7} if self.stack else None
        self.records.append(self._frame(path, name, "call", frame_id, None, at, site))
        self.stack.append(frame_id)
        return self

    def ret(self, name, at, value=None, path="app/views.py:9"):
        frame_id = self.stack.pop()
        self.records.append(self._frame(path, name, "return", frame_id, value, at, None))
        return self

    def event(self, at, **fields):
        record = dict(fields)
        record["timestamp"] = T0 + at
        self.records.append(record)
        return self

    @staticmethod
    def _frame(path, name, event, frame_id, arg, at, site):
        return {
            "path": path,
            "co_name": name,
            "qualname": "views." + name,
            "event": event,
            "frame_id": frame_id,
            "arg": arg,
            "locals": {},
            "timestamp": T0 + at,
            "type": "frame",
            "user_code_call_site": site,
        }

    def document(self, trace_id):
        return {
            "command_line_args": ["manage.py", "runserver"],
            "current_commit_sha": "c0ffee" * 6 + "beef",
            "frames_of_interest": self.records,
            "meta": {"version": "0.1.0", "use_frame_boundaries": True},
            "timestamp": T0,
            "trace_id": trace_id,
        }


def request_trace():
    t = TraceBuilder()
    t.event(0.000, type="request_start", event="call", method="GET", path="/items", query_string="")
    t.call("list_items", 0.001)
    t.call("load", 0.002)
    t.event(0.003, type="sql_start", event="call", sql='SELECT * FROM "item"', params=[1])
    t.event(0.004, type="sql_end", event="return", sql='SELECT * FROM "item"', params=[1], duration=0.0008)
    t.ret("load", 0.005, value=[1, 2])
    t.event(
        0.006,
        type="log",
        event="return",
        level="WARNING",
        logger="shop",
        message="few items",
        location="app/views.py:20",
    )
    t.call("render_page", 0.007)
    t.event(0.008, type="http_request_start", event="call", method="POST", url="https://api.example.com/x")
    t.event(
        0.009,
        type="http_request_end",
        event="return",
        method="POST",
        url="https://api.example.com/x",
        status=201,
        duration=0.001,
    )
    t.ret("render_page", 0.010)
    t.ret("list_items", 0.011, value="ok")
    t.event(0.012, type="exception", event="call", exception_type="KeyError", message="'x'", traceback="...")
    t.call("never_returns", 0.013)
    t.event(0.014, type="request_end", event="return", method="GET", path="/items", status=200, duration=0.014)
    return t.document("trc_01REQUEST0000000000000000")


@pytest.fixture
def saved(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    document = request_trace()
    db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), True)
    return path, document


def run_cli(capsys, *argv):
    code = cli.main(list(argv))
    out, err = capsys.readouterr()
    return code, out, err


def test_show_prints_the_call_tree_with_events_inline(saved, capsys):
    path, document = saved
    code, out, err = run_cli(capsys, "show", "--db", path, "trc_01REQ")
    assert code == 0 and err == ""  # no progress when stderr is not a terminal
    lines = out.splitlines()
    assert lines[0] == "trace trc_01REQUEST0000000000000000  manage.py runserver"
    tree = out.split("\n\n")[-1].splitlines()  # below the header and the summary
    indent = {}
    for line in tree:
        for word in (
            "request GET /items",
            "views.list_items",
            "views.load",
            "SQL",
            "log WARNING shop",
            "views.render_page",
            "HTTP POST",
            "exception KeyError",
            "views.never_returns",
        ):
            if word in line:
                indent[word] = len(line) - len(line.lstrip(" \u2502\u251c\u2514\u2500|`-"))
    assert indent["request GET /items"] == 0
    assert indent["views.list_items"] < indent["views.load"] < indent["SQL"]
    assert indent["views.load"] == indent["log WARNING shop"] == indent["views.render_page"]
    assert indent["views.render_page"] < indent["HTTP POST"]
    assert indent["exception KeyError"] == indent["views.list_items"]
    by_word = {w: next(l for l in tree if w in l) for w in indent}
    assert "\u2192 200" in by_word["request GET /items"] and "14.0 ms" in by_word["request GET /items"]
    assert "0.800 ms" in by_word["SQL"] and 'SELECT * FROM "item"' in by_word["SQL"]
    assert "3.0 ms" in by_word["views.load"] and "[1,2]" in by_word["views.load"]
    assert "\u2192 201" in by_word["HTTP POST"]
    assert "(no return)" in by_word["views.never_returns"]
    assert sum("SQL" in line for line in tree) == 1  # start and end merge into one line


def test_progress_on_a_terminal_ends_with_a_cleared_line(saved, capsys, monkeypatch):
    monkeypatch.setattr("orvo.cli.progress.stderr_is_tty", lambda: True)
    monkeypatch.setattr("orvo.cli.progress.Progress.THRESHOLD", 1)
    path, _ = saved
    code, out, err = run_cli(capsys, "show", "--db", path, "trc_01REQ")
    assert code == 0 and "reading trace" in err and err.endswith("\r")
    assert "reading" not in out


def test_show_depth_limit(saved, capsys):
    path, _ = saved
    code, out, _ = run_cli(capsys, "show", "--db", path, "trc_01REQ", "--depth", "1")
    assert code == 0 and "views.load" not in out and "below)" in out


def test_show_per_test_trace_whose_callers_are_outside_it(tmp_path, capsys):
    # A per-test trace starts mid-run: call sites may point at frames it does not hold.
    t = TraceBuilder()
    t.stack.append("frm_BEFORETHETEST0000000000")
    t.event(0.0, type="start_test", event="call", nodeid="tests/test_a.py::test_one", runner="pytest")
    t.call("helper", 0.001).ret("helper", 0.002)
    t.event(0.003, type="end_test", event="call", nodeid="tests/test_a.py::test_one", duration=0.003)
    path = str(tmp_path / "db.sqlite3")
    db.save_invocation_in_sqlite(path, "trc_T", json.dumps(t.document("trc_T")), True)
    code, out, _ = run_cli(capsys, "show", "--db", path, "trc_T")
    assert code == 0
    assert "test tests/test_a.py::test_one" in out and "3.0 ms" in out and "views.helper" in out


def chrome_events(saved, capsys, *extra):
    path, _ = saved
    code, out, err = run_cli(
        capsys, "export", "--db", path, "trc_01REQUEST0000000000000000", "--format", "chrome", *extra
    )
    assert code == 0
    return out, err


def test_export_chrome_events_nest_in_microseconds(saved, capsys):
    out, _ = chrome_events(saved, capsys)
    trace = json.loads(out)
    spans = [e for e in trace["traceEvents"] if e["ph"] == "X"]
    by_name = {e["name"].split("  ")[0]: e for e in spans}
    load = by_name["views.load"]
    assert (load["ts"], load["dur"]) == (pytest.approx(2000.0, abs=1), pytest.approx(3000.0, abs=1))
    assert by_name["views.list_items"]["ts"] == pytest.approx(1000.0, abs=1)
    # Every complete event lies inside the one that encloses it when it starts.
    open_spans = []
    for event in sorted(spans, key=lambda e: (e["ts"], -e["dur"])):
        while open_spans and event["ts"] >= open_spans[-1]["ts"] + open_spans[-1]["dur"] and event["dur"] > 0:
            open_spans.pop()
        if open_spans:
            parent = open_spans[-1]
            assert parent["ts"] <= event["ts"] and event["ts"] + event["dur"] <= parent["ts"] + parent["dur"]
        open_spans.append(event)
    instants = [e["name"] for e in trace["traceEvents"] if e["ph"] == "i"]
    assert any(name.startswith("log WARNING") for name in instants)
    assert any(name.startswith("exception KeyError") for name in instants)
    assert trace["otherData"]["trace_id"] == "trc_01REQUEST0000000000000000"


def test_export_to_a_file(saved, capsys, tmp_path):
    target = str(tmp_path / "out.json")
    out, err = chrome_events(saved, capsys, "-o", target)
    assert out == "" and "wrote" in err
    with open(target) as f:
        assert "traceEvents" in json.load(f)


def test_traces_lists_id_time_duration_records_size_and_what(saved, capsys):
    path, document = saved
    code, out, _ = run_cli(capsys, "traces", "--db", path)
    header, row = out.splitlines()
    assert header.split() == ["TRACE", "ID", "STARTED", "TOOK", "RECORDS", "SIZE", "WHAT"]
    assert row.startswith(document["trace_id"]) and row.endswith("GET /items  -> 200")
    assert " 14.0 ms " in row and " %d " % len(document["frames_of_interest"]) in row and "KB" in row


@pytest.mark.parametrize(
    "argv, message",
    [
        (["traces", "--db", "{tmp}/missing.sqlite3"], "no trace database"),
        (["show", "--db", "{db}", "trc_NOPE"], "no trace 'trc_NOPE'"),
        (["show", "--db", "{db}", "trc_"], "ambiguous"),
        (["export", "--db", "{db}", "trc_NOPE", "--format", "chrome"], "no trace"),
        (["run", "--db", "{db}", "{tmp}/missing_script.py"], "can't open file"),
        (["run", "--db", "{db}", "-m", "no_such_module_xyz"], "no module named"),
    ],
)
def test_failures_are_one_line_without_traceback(saved, capsys, tmp_path, argv, message):
    path, _ = saved
    db.save_invocation_in_sqlite(path, "trc_OTHER", json.dumps(TraceBuilder().document("trc_OTHER")), True)
    argv = [a.format(tmp=str(tmp_path), db=path) for a in argv]
    code, out, err = run_cli(capsys, *argv)
    assert code != 0
    assert message in err and len(err.strip().splitlines()) == 1 and "Traceback" not in err


@pytest.mark.parametrize(
    "tokens, head, rest",
    [
        (["s.py", "--db", "x"], ["s.py"], ["--db", "x"]),
        (["--db", "d", "s.py", "-m", "z"], ["--db", "d", "s.py"], ["-m", "z"]),
        (["--db", "d", "-m", "pkg.mod", "--flag", "a"], ["--db", "d", "-m", "pkg.mod"], ["--flag", "a"]),
        (["-mpkg", "-x"], ["-mpkg"], ["-x"]),
        (["--include", "lib/", "--", "-odd.py", "a"], ["--include", "lib/", "-odd.py"], ["a"]),
    ],
)
def test_run_arguments_after_the_target_belong_to_the_program(tokens, head, rest):
    assert cli._split_run(tokens) == (head, rest)


def orvo(tmp_path, *argv, **env):
    environment = dict(os.environ, **env)
    environment.pop("ORVO_DB_PATH", None) if "ORVO_DB_PATH" not in env else None
    return subprocess.run(
        [sys.executable, "-m", "orvo"] + list(argv),
        cwd=str(tmp_path),
        env=environment,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
    )


SCRIPT = textwrap.dedent(
    """
    import sys
    def main():
        print("argv=" + repr(sys.argv))
        if "--fail" in sys.argv:
            raise RuntimeError("script failed")
        if "--exit" in sys.argv:
            sys.exit(3)
    main()
    """
)


def test_run_script_sees_its_own_argv_and_the_trace_is_saved(tmp_path):
    (tmp_path / "prog.py").write_text(SCRIPT)
    result = orvo(tmp_path, "run", "--db", "t.sqlite3", "prog.py", "a", "--db", "b")
    assert result.returncode == 0, result.stderr
    assert "argv=['prog.py', 'a', '--db', 'b']" in result.stdout
    [row] = db.list_traces(str(tmp_path / "t.sqlite3"))
    assert row.command_line == "prog.py a --db b"
    assert row.trace_id in result.stderr


@pytest.mark.parametrize("flag, code, shown", [("--exit", 3, None), ("--fail", 1, "RuntimeError: script failed")])
def test_run_passes_on_how_the_program_ended(tmp_path, flag, code, shown):
    (tmp_path / "prog.py").write_text(SCRIPT)
    result = orvo(tmp_path, "run", "prog.py", flag, ORVO_DB_PATH=str(tmp_path / "env.sqlite3"))
    assert result.returncode == code
    if shown:
        assert shown in result.stderr and 'prog.py", line' in result.stderr
        assert "cli.py" not in result.stderr and "runpy" not in result.stderr
    assert len(db.list_traces(str(tmp_path / "env.sqlite3"))) == 1


def test_run_module_with_arguments(tmp_path):
    (tmp_path / "pkg").mkdir()
    (tmp_path / "pkg" / "__init__.py").write_text("")
    (tmp_path / "pkg" / "tool.py").write_text(SCRIPT)
    result = orvo(tmp_path, "run", "--db", "t.sqlite3", "-m", "pkg.tool", "x", "-v")
    assert result.returncode == 0, result.stderr
    assert "tool.py', 'x', '-v']" in result.stdout
    assert db.list_traces(str(tmp_path / "t.sqlite3"))[0].command_line == "pkg.tool x -v"


CHDIR_SCRIPT = textwrap.dedent(
    """\
    import os
    import sys


    def work(n):
        return n + 1


    os.mkdir("elsewhere")
    os.chdir("elsewhere")
    print(sys.argv[0], os.path.isabs(__file__), sum(work(i) for i in range(3)))
    """
)


@pytest.mark.parametrize("tracer", [[], ["-m", "orvo", "run", "--db", "t.sqlite3"]], ids=["untraced", "traced"])
def test_run_script_by_relative_path_that_changes_directory(tmp_path, tracer):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "prog.py").write_text(CHDIR_SCRIPT)
    result = subprocess.run(
        [sys.executable] + tracer + ["sub/prog.py"], cwd=str(tmp_path), capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stderr
    # argv[0] as given; __file__ absolute, as Python itself makes it since 3.9 and orvo run on every version.
    absolute = bool(tracer) or sys.version_info >= (3, 9)
    assert result.stdout == "sub/prog.py %s 6\n" % absolute
    if tracer:
        from support.e2e import stored_traces

        [trace] = stored_traces(str(tmp_path / "t.sqlite3"))
        works = [r for r in trace["frames_of_interest"] if r.get("co_name") == "work"]
        assert [r["event"] for r in works] == ["call", "return"] * 3
