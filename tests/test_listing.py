"""`orvo traces`, `orvo rm` and `orvo prune` on traces that real runs stored: the pytest plugin on the
sample project, `orvo run` on a script, the Django middleware on the sample shop; and the retention
that a traced test run applies by itself when it ends."""

import shutil
import sqlite3

import pytest

from orvo import db
from support.e2e import run_python
from test_cli import run_cli
from test_django_manage_test import CLASS_FIXTURE_TRACES, TESTS_IN_SHOP, manage_test
from test_pytest_plugin import ITEMS, PROJECT, SETUP_TRACES, outcome_of, run_pytest

SCRIPT = "def main(n):\n    return n + 1\n\nmain(41)\n"
# What `orvo traces` says of each trace of the sample project.
TEST_ROWS = {
    "test check_shapes.py::test_area  passed",
    "test check_shapes.py::test_perimeter  passed",
    "test check_shapes.py::test_scale[2]  passed",
    "test check_shapes.py::test_scale[3]  passed",
    "test check_shapes.py::test_skipped  skipped",
    "test check_shapes.py::test_fails_on_purpose  failed",
    "test shapes.py::shapes.area  passed",
    "test shapes.py::shapes  passed",
    "test session setup  passed",  # the doctests' session-wide doctest_namespace fixture
}
# The traces one traced run of the sample project stores: its tests', and its setup's.
RUN = ITEMS + SETUP_TRACES


def copy_project(tmp_path):
    target = tmp_path / "project"
    shutil.copytree(str(PROJECT), str(target), ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
    return target


@pytest.fixture(scope="module")
def stored(tmp_path_factory):
    """A database with the traces of one traced run of the sample project, then of one `orvo run`."""
    tmp_path = tmp_path_factory.mktemp("listing")
    path = str(tmp_path / "traces.sqlite3")
    result = run_pytest(copy_project(tmp_path), "--doctest-modules", "--orvo", "--orvo-db=" + path)
    assert "1 failed" in outcome_of(result)
    (tmp_path / "prog.py").write_text(SCRIPT)
    result = run_python(["-m", "orvo", "run", "--db", path, "prog.py", "--flag"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    return path


@pytest.fixture
def scratch(stored, tmp_path):
    """A copy of `stored` to remove traces from."""
    path = str(tmp_path / "copy.sqlite3")
    shutil.copyfile(stored, path)
    return path


def listed(capsys, path, *args):
    """The rows of `orvo traces`: (trace id, what the trace is)."""
    code, out, err = run_cli(capsys, "traces", "--db", path, *args)
    assert code == 0 and err == "", err
    lines = out.splitlines()
    if lines[0].startswith("no "):
        return []
    start = lines[0].index("WHAT")
    return [(line.split()[0], line[start:]) for line in lines[1:]]


def test_each_row_says_what_the_trace_is(stored, capsys):
    code, out, _ = run_cli(capsys, "traces", "--db", stored)
    header, *lines = out.splitlines()
    assert header.split() == ["TRACE", "ID", "STARTED", "TOOK", "RECORDS", "SIZE", "WHAT"]
    rows = [what for _, what in listed(capsys, stored)]
    assert set(rows[:RUN]) == TEST_ROWS
    assert rows[RUN:] == ["prog.py --flag"]
    assert all(line.split()[4] in ("ms", "s") for line in lines)  # every row has its duration


@pytest.mark.parametrize(
    "args, expected",
    [
        (["--failed"], {"test check_shapes.py::test_fails_on_purpose  failed"}),
        (
            ["--grep", "scale"],
            {"test check_shapes.py::test_scale[2]  passed", "test check_shapes.py::test_scale[3]  passed"},
        ),
        (["--grep", "skipped"], {"test check_shapes.py::test_skipped  skipped"}),
        (["--grep", "prog.py"], {"prog.py --flag"}),
        (["--test", "shapes.py::shapes"], {"test shapes.py::shapes.area  passed", "test shapes.py::shapes  passed"}),
        (["--test", "scale", "--limit", "1"], {"test check_shapes.py::test_scale[3]  passed"}),
        (["--path", "/"], set()),
        (["--since", "1h"], TEST_ROWS | {"prog.py --flag"}),
        (["--since", "2999-01-01"], set()),
        (["--limit", "1"], {"prog.py --flag"}),
        (["--min-duration", "0"], TEST_ROWS | {"prog.py --flag"}),
        (["--min-duration", "1e9", "--sort", "duration"], set()),
    ],
)
def test_filters(stored, capsys, args, expected):
    assert {what for _, what in listed(capsys, stored, *args)} == expected


# A column `orvo traces` sorts by, and its value in a line of the output, as it sorts.
SORTED_BY = {
    "records": lambda line: int(line.split()[5]),
    "duration": lambda line: float(line.split()[3]) * {"ms": 0.001, "s": 1.0}[line.split()[4]],
}


@pytest.mark.parametrize("column", sorted(SORTED_BY))
def test_sorted_by_a_column_biggest_first(stored, capsys, column):
    code, out, err = run_cli(capsys, "traces", "--db", stored, "--sort", column)
    assert code == 0 and err == ""
    values = [SORTED_BY[column](line) for line in out.splitlines()[1:]]
    assert values == sorted(values, reverse=True) and len(values) == RUN + 1 and len(set(values)) > 1
    code, out, _ = run_cli(capsys, "traces", "--db", stored, "--sort", column, "--limit", "2")
    assert [SORTED_BY[column](line) for line in out.splitlines()[1:]] == values[:2]


def test_a_failing_test_trace_is_one_command_away(stored, capsys):
    [(trace_id, _)] = listed(capsys, stored, "--failed")
    code, out, _ = run_cli(capsys, "show", "--db", stored, trace_id)
    assert code == 0 and "check_shapes.test_fails_on_purpose()" in out and "shapes.area(width=1, height=1)" in out


@pytest.mark.parametrize(
    "args, message",
    [
        (["--since", "soon"], "--since: 'soon' is neither a span"),
        (["--limit", "0"], "--limit must be 1 or more"),
    ],
)
def test_bad_filters_are_one_line_errors(stored, capsys, args, message):
    code, out, err = run_cli(capsys, "traces", "--db", stored, *args)
    assert code == 1 and out == "" and err.startswith("orvo: " + message) and len(err.splitlines()) == 1


def test_rm_by_ids_and_unique_prefixes(scratch, capsys):
    ids = [trace_id for trace_id, _ in listed(capsys, scratch)]
    code, out, _ = run_cli(capsys, "rm", "--db", scratch, ids[0], ids[3][:-4], ids[0])
    assert code == 0 and out == "removed 2 traces\n"
    assert [trace_id for trace_id, _ in listed(capsys, scratch)] == ids[1:3] + ids[4:]


@pytest.mark.parametrize("given, message", [("trc_", "ambiguous"), ("trc_NOPE", "no trace 'trc_NOPE'")])
def test_rm_removes_nothing_unless_every_id_names_one_trace(scratch, capsys, given, message):
    before = listed(capsys, scratch)
    code, out, err = run_cli(capsys, "rm", "--db", scratch, before[0][0], given)
    assert code == 1 and message in err and out == ""
    assert listed(capsys, scratch) == before


# The scratch database holds one run of the sample project and one `orvo run`: RUN + 1 traces.
@pytest.mark.parametrize(
    "args, kept, verb",
    [
        (["--keep", "3"], 3, "removed"),
        (["--keep", "0"], 0, "removed"),
        (["--keep", "20"], RUN + 1, "removed"),
        (["--older-than", "1d"], RUN + 1, "removed"),
        (["--older-than", "2999-01-01"], 0, "removed"),
        (["--older-than", "1d", "--keep", "2"], 2, "removed"),
        (["--keep", "1", "--dry-run"], 1, "would remove"),
        (["--keep", "1", "--vacuum"], 1, "removed"),
    ],
)
def test_prune(scratch, capsys, args, kept, verb):
    before = listed(capsys, scratch)
    assert len(before) == RUN + 1
    code, out, _ = run_cli(capsys, "prune", "--db", scratch, *args)
    assert code == 0 and out == "%s %d traces\n" % (verb, len(before) - kept)
    assert listed(capsys, scratch) == (before if verb == "would remove" else before[len(before) - kept :])


def test_prune_needs_a_bound(scratch, capsys):
    code, _, err = run_cli(capsys, "prune", "--db", scratch)
    assert code == 1 and "--keep N, --older-than" in err


def test_rows_of_requests_say_method_path_and_status(tmp_path, capsys):
    path = str(tmp_path / "requests.sqlite3")
    result = manage_test(env={"ORVO_DB_PATH": path})  # the middleware traces each request of the tests
    assert result.returncode == 0, result.stderr
    rows = {what for _, what in listed(capsys, path)}
    assert {"GET /items/  -> 200", "GET /closed/  -> 500"} <= rows and len(rows) == 3
    assert {what for _, what in listed(capsys, path, "--failed")} == {"GET /closed/  -> 500"}
    assert {what for _, what in listed(capsys, path, "--path", "/closed")} == {"GET /closed/  -> 500"}


# The three ways to set how many traces a traced pytest run keeps, and a bad value: a warning, the default.
RETENTION = {
    "option": (["--orvo-keep=3"], {}, RUN),
    "environment": ([], {"ORVO_KEEP": "3"}, RUN),
    "ini": (["-o", "orvo_keep=3"], {}, RUN),
    "0 keeps all": (["--orvo-keep=0"], {}, 2 * RUN + 1),
    "not a count": ([], {"ORVO_KEEP": "lots"}, 2 * RUN + 1),
}


@pytest.mark.parametrize("how", sorted(RETENTION))
def test_a_pytest_run_keeps_the_newest_traces_and_all_of_its_own(tmp_path, how):
    args, env, left = RETENTION[how]
    project = copy_project(tmp_path)
    path = str(tmp_path / "traces.sqlite3")
    (tmp_path / "prog.py").write_text(SCRIPT)
    for command in (
        ["-m", "orvo", "run", "--db", path, "prog.py"],
        ["-m", "pytest", "-p", "no:django", "--doctest-modules", "--orvo", "--orvo-db=" + path],
    ):
        assert run_python(command, cwd=project if "pytest" in command else tmp_path).returncode in (0, 1)
    first = {row.trace_id for row in db.list_traces(path)}
    result = run_pytest(project, "--doctest-modules", "--orvo", "--orvo-db=" + path, *args, env=env)
    assert outcome_of(result).startswith("1 failed, 6 passed, 1 skipped")
    rows = db.list_traces(path)
    assert len(rows) == left
    if left == RUN:  # only this run's own
        assert not first & {row.trace_id for row in rows}
        assert "{} older traces removed".format(RUN + 1) in result.stdout
    if how == "not a count":
        assert "orvo: retention: ORVO_KEEP must be a count of traces, not 'lots'" in result.stdout


def test_a_django_test_run_keeps_the_newest_traces(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    for _ in range(2):
        result = manage_test("--orvo", "--orvo-db", path, "--orvo-keep", "1")
        assert result.returncode == 0, result.stderr
    rows = db.list_traces(path)
    per_run = TESTS_IN_SHOP + CLASS_FIXTURE_TRACES
    assert len(rows) == per_run and "%d older traces removed" % per_run in result.stderr
    with sqlite3.connect(path) as connection:  # removed in one go: nothing half-deleted is left behind
        assert connection.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_the_row_of_a_large_trace_names_its_test(tmp_path, capsys):
    # Records that fill megabytes between a test's start and its end.
    project = copy_project(tmp_path)
    (project / "check_big.py").write_text(
        "def keep(blob):\n    return len(blob)\n\n"
        "def test_big():\n    for i in range(600):\n        keep(str(i) * 5000)\n    assert False\n"
    )
    path = str(tmp_path / "traces.sqlite3")
    run_pytest(project, "--orvo", "--orvo-db=" + path, "check_big.py")
    [row] = db.list_traces(path)
    assert row.byte_size > 1000000
    assert listed(capsys, path) == [(row.trace_id, "test check_big.py::test_big  failed")]
