"""`orvo history`: the stored runs of one test, request or program, oldest first, each with its commit,
outcome, duration and SQL, and the `orvo diff` command that compares it with the run before."""

import json
import shlex

import pytest

from orvo import db
from test_cli import TraceBuilder, run_cli

TEST = "tests/test_shop.py::test_checkout"


def test_run(trace_id, at, commit, outcome, queries, test_id=TEST):
    t = TraceBuilder()
    t.event(at, type="start_test", event="call", nodeid=test_id, runner="pytest")
    t.call("checkout", at + 0.001)
    for i in range(queries):
        t.event(at + 0.002, type="sql_start", event="call", sql="SELECT %d" % i, params=[])
        t.event(at + 0.003, type="sql_end", event="return", duration=0.001)
    t.ret("checkout", at + 0.004, value=queries)
    t.event(
        at + 0.005, type="end_test", event="return", nodeid=test_id, outcome=outcome, duration=0.005 + queries / 1000
    )
    document = t.document(trace_id)
    document["timestamp"] = document["frames_of_interest"][0]["timestamp"]
    document["current_commit_sha"] = commit
    return document


test_run.__test__ = False  # a helper, not a test


@pytest.fixture
def runs(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    documents = [
        test_run("trc_01RUN1", 10, "aaaa" * 10, "passed", 1),
        test_run("trc_01OTHER", 15, "aaaa" * 10, "passed", 0, test_id="tests/test_shop.py::test_checkout_empty"),
        test_run("trc_01RUN2", 20, "bbbb" * 10, "passed", 3),
        test_run("trc_01RUN3", 30, "cccc" * 10, "failed", 2),
    ]
    for document in documents:
        db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), True)
    return path


def history(capsys, path, *argv):
    code, out, err = run_cli(capsys, "history", "--db", path, *argv)
    assert code == 0 and err == "", err
    lines = out.splitlines()
    return lines[0], [line.split(None, 8) for line in lines[2:]]  # the time and the duration are two words each


def test_history_lists_each_run_oldest_first_with_its_commit_outcome_and_sql(runs, capsys):
    title, rows = history(capsys, runs, TEST)
    assert title == "test %s: 3 runs, oldest first" % TEST
    assert [(r[0], r[3], r[4], r[7], r[8] if len(r) > 8 else "") for r in rows] == [
        ("trc_01RUN1", "aaaaaaaaaaaa", "passed", "1", ""),
        ("trc_01RUN2", "bbbbbbbbbbbb", "passed", "3", "orvo diff --db %s trc_01RUN1 trc_01RUN2" % runs),
        ("trc_01RUN3", "cccccccccccc", "failed", "2", "orvo diff --db %s trc_01RUN2 trc_01RUN3" % runs),
    ]
    assert [" ".join(r[5:7]) for r in rows] == ["6.0 ms", "8.0 ms", "7.0 ms"]


def test_the_diff_it_prints_compares_the_two_runs(runs, capsys):
    _, rows = history(capsys, runs, TEST, "--limit", "2")
    assert [r[0] for r in rows] == ["trc_01RUN2", "trc_01RUN3"]
    command = shlex.split(rows[1][8])
    assert command[:2] == ["orvo", "diff"]
    code, out, _ = run_cli(capsys, *command[1:])
    assert code == 0 and "A  trc_01RUN2" in out and "B  trc_01RUN3" in out and "passed" in out and "failed" in out


@pytest.mark.parametrize(
    "given, message",
    [
        (
            "test_checkout",
            "'test_checkout' names 2 tests, requests or programs (test tests/test_shop.py::test_checkout, "
            "test tests/test_shop.py::test_checkout_empty): give more of one",
        ),
        ("nothing", "no test, request or program named 'nothing' in "),
    ],
)
def test_a_name_of_no_run_or_of_several_is_refused(runs, capsys, given, message):
    code, out, err = run_cli(capsys, "history", "--db", runs, given)
    assert code == 1 and out == "" and err.startswith("orvo: " + message)


def test_a_test_id_given_whole_is_chosen_among_those_it_begins(runs, capsys):
    _, rows = history(capsys, runs, "tests/test_shop.py::test_checkout_empty")
    assert [r[0] for r in rows] == ["trc_01OTHER"]
