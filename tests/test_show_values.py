"""`orvo show` of a script traced by `orvo run`: each frame's arguments, locals and result on its line,
and the switches that choose what is shown (--locals, --no-locals, --depth, --grep, --frame)."""

import json
import re
import sys

import pytest

from orvo import calltree, db
from orvo.cli import show
from orvo.cli.output import printable
from orvo.render.labels import Style
from orvo.render.tree import ARGUMENTS, LOCALS, NO_VALUES, tree_lines
from support.e2e import local_http_server, run_python, trace_script
from test_cli import TraceBuilder, request_trace, run_cli
from test_web import ORM_PROGRAM

SCRIPT = """
def add(a, b="x", *rest, **kw):
    c = a * 2
    return c


def echo(text):
    return text


def boom(n):
    raise ValueError("bad %d" % n)


def main():
    add(1, b="y", z=3)
    echo("long " * 200)
    try:
        boom(4)
    except ValueError:
        pass


main()
"""


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    path, trace = trace_script(tmp_path_factory.mktemp("show"), SCRIPT)
    return path, trace["trace_id"]


def tree(capsys, traced, *args):
    path, trace_id = traced
    code, out, err = run_cli(capsys, "show", "--db", path, trace_id, *args)
    assert code == 0 and err == "", err
    return out.split("\n\n", 1)[1].splitlines()  # below the header


def line_of(lines, name):
    [line] = [line for line in lines if name in line]
    return line


def test_each_frame_shows_its_arguments_and_result(traced, capsys):
    lines = tree(capsys, traced)
    assert line_of(lines, ".add(").split("  ")[0].endswith('__main__.add(a=1, b="y", rest=[], kw={"z":3})')
    assert line_of(lines, ".add(").endswith("\u2192 2")
    assert "__main__.boom(n=4)" in line_of(lines, ".boom(")
    assert not any("locals" in line for line in lines)


def test_long_values_are_cut_to_fit_one_line(traced, capsys):
    echo = line_of(tree(capsys, traced), ".echo(")
    assert '__main__.echo(text="long long' in echo and "\u2026" in echo
    assert len(echo) < 250


@pytest.mark.parametrize(
    "args, present, absent",
    [
        (["--no-locals"], ["__main__.add  ", "__main__.boom  "], ["(a=1", "locals"]),
        (["--locals"], ["(a=1, b=", "locals c=2"], []),
        (["--depth", "0"], ["__main__.main()", "(+3 below)"], [".add"]),
        (["--grep", "boom"], ["__main__.main()", "__main__.boom(n=4)", "(+2 other)"], [".add", ".echo"]),
        (["--grep", "b=.y"], ["__main__.add(a=1"], [".boom", ".echo"]),
    ],
)
def test_switches(traced, capsys, args, present, absent):
    text = "\n".join(tree(capsys, traced, *args))
    for part in present:
        assert part in text, (part, text)
    for part in absent:
        assert part not in text, (part, text)


def frame_id_of(traced, name):
    path, trace_id = traced
    document = db.load_trace(path, trace_id)
    [record] = [r for r in document["frames_of_interest"] if r.get("co_name") == name and r["event"] == "call"]
    return record["frame_id"]


def test_one_frame_in_full(traced, capsys):
    lines = tree(capsys, traced, "--frame", frame_id_of(traced, "echo")[:-3])
    assert lines[0].startswith("frame frm_") and "__main__.echo" in lines[0]
    assert lines[1:3] == ["  arguments:", '    text = "%s"' % ("long " * 200)]
    assert lines[-1].startswith("__main__.echo(text=")  # its subtree, and nothing of main's
    assert not any(".add" in line or ".main" in line for line in lines)


def test_locals_at_return_of_one_frame(traced, capsys):
    lines = tree(capsys, traced, "--frame", frame_id_of(traced, "add"))
    at_return = lines[lines.index("  locals at return:") + 1 :]
    assert "    c = 2" in at_return and at_return[at_return.index("    c = 2") + 1] == "  \u2192 2"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--frame", "frm_NOPE"], "no frame 'frm_NOPE' in this trace"),
        (["--frame", "frm_"], "frame id 'frm_' is ambiguous"),
        (["--grep", "("], "--grep: '(' is not a regular expression"),
        (["--depth", "-1"], "--depth must be 0 or more"),
    ],
)
def test_bad_switches_are_one_line_errors(traced, capsys, args, message):
    path, trace_id = traced
    code, out, err = run_cli(capsys, "show", "--db", path, trace_id, *args)
    assert code == 1 and err.startswith("orvo: " + message) and len(err.splitlines()) == 1


# --- the summary of library calls at the top -------------------------------------------------------

# The queries of the page's test (an N+1 in load_each, a duplicate in count_twice), then an HTTP
# request and a warning and an error logged.
LIBRARY_PROGRAM = (
    ORM_PROGRAM
    + """

import logging
import sys
import urllib.request


def fetch(url):
    return urllib.request.urlopen(url).read()


def fail():
    logging.getLogger("shop").warning("only a warning")
    logging.getLogger("shop").error("payment %s failed \\x1b[2J", 7)


fetch(sys.argv[1])
fail()
"""
)


@pytest.fixture(scope="module")
def library_trace(tmp_path_factory):
    folder = tmp_path_factory.mktemp("library")
    (folder / "prog.py").write_text(LIBRARY_PROGRAM)
    path = str(folder / "traces.sqlite3")
    with local_http_server(b"pong") as url:
        done = run_python(["-m", "orvo", "run", "--db", path, "prog.py", url + "ping"], cwd=folder)
    assert done.returncode == 0, done.stderr
    [row] = db.list_traces(path)
    return path, row.trace_id, url


def line_in_program(text):
    return next(n for n, line in enumerate(LIBRARY_PROGRAM.splitlines(), 1) if text in line)


def summary_of(out):
    """The lines between the header and the tree."""
    blocks = out.split("\n\n")
    return blocks[1].splitlines() if blocks[1].startswith(("SQL:", "HTTP:", "errors logged:")) else []


def test_summary_of_queries_requests_and_error_logs(library_trace, capsys):
    path, trace_id, url = library_trace
    code, out, err = run_cli(capsys, "show", "--db", path, trace_id)
    assert code == 0 and err == "", err
    summary = summary_of(out)
    assert summary[0].startswith("SQL: 6 queries  ") and summary[0].endswith("  1 duplicate of an earlier query")
    # The same shape sent again from one function, the worst first: the N+1 of load_each, then count_twice.
    assert summary[1].startswith('  N+1: 3\u00d7 SELECT "django_content_type"."id", ')
    assert summary[1].endswith("\u2026  from __main__.load_each prog.py:%d" % line_in_program("def load_each"))
    assert summary[2].startswith("  N+1: 2\u00d7 SELECT COUNT(*) AS ") and "from __main__.count_twice" in summary[2]
    assert summary[3] == "HTTP: 1 request"
    assert summary[4].startswith("  GET %sping  \u2192 200  " % url) and summary[4].endswith(" ms")
    assert summary[5:7] == [
        "errors logged: 1",
        "  ERROR shop: payment 7 failed \\x1b[2J  prog.py:%d" % line_in_program(".error("),
    ]
    assert len(summary) == 7 and "only a warning" not in "\n".join(summary)  # a warning is no error
    assert "\x1b" not in out


def test_no_summary_for_a_trace_without_library_calls(traced, capsys):
    path, trace_id = traced
    code, out, _ = run_cli(capsys, "show", "--db", path, trace_id)
    assert code == 0 and summary_of(out) == []
    assert not any(word in out for word in ("SQL:", "HTTP:", "errors logged"))


# --- big traces: printed as they are read ---------------------------------------------------------

TOP_LEVEL_PROGRAM = """
import sys
import threading
from orvo.profiler import Profiler


def counter():
    yield 1
    step("in")
    yield 2


def step(n):
    return n


def worker():
    step("thread")


def never_resumed():
    yield "left"


with Profiler(db_path=sys.argv[1]):
    for n in counter():  # a top-level generator resumed around the calls between
        step(n)
    left = never_resumed()
    next(left)
    step("after")
    t = threading.Thread(target=worker, name="helper")
    t.start()
    t.join()
"""


@pytest.fixture(scope="module")
def top_level_trace(tmp_path_factory):
    folder = tmp_path_factory.mktemp("top")
    (folder / "prog.py").write_text(TOP_LEVEL_PROGRAM)
    path = str(folder / "traces.sqlite3")
    done = run_python(["prog.py", path], cwd=folder)
    assert done.returncode == 0, done.stderr
    [main] = [row for row in db.list_traces(path) if not row.parent_trace_id]
    return path, main.trace_id


def fixture_traces():
    from test_frame_exits import SCRIPT as EXITS

    return {"show values": SCRIPT, "exits": EXITS}


@pytest.fixture(scope="module", params=["show values", "exits", "top level", "request", "library"])
def any_trace(request, tmp_path_factory):
    if request.param == "top level":
        return request.getfixturevalue("top_level_trace")
    if request.param == "library":
        path, trace_id, _ = request.getfixturevalue("library_trace")
        return path, trace_id
    if request.param == "request":
        path = str(tmp_path_factory.mktemp("request") / "db.sqlite3")
        document = request_trace()
        db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), True)
        return path, document["trace_id"]
    path, trace = trace_script(tmp_path_factory.mktemp("streamed"), fixture_traces()[request.param])
    return path, trace["trace_id"]


def tree_built_whole(path, trace_id, depth, values, grep):
    """The tree's lines as show drew them when it built the whole tree first."""
    document = db.load_trace(path, trace_id)
    root = calltree.build(calltree.records_of(document))
    matches = re.compile(grep).search if grep else None
    return [printable(line) for line in tree_lines(root, Style(sys.stdout), depth, values, matches)]


@pytest.mark.parametrize(
    "args, depth, values, grep",
    [
        ([], None, ARGUMENTS, None),
        (["--depth", "1"], 1, ARGUMENTS, None),
        (["--locals", "--depth", "3"], 3, LOCALS, None),
        (["--no-locals"], None, NO_VALUES, None),
        (["--grep", "step|fetch|divide|render"], None, ARGUMENTS, "step|fetch|divide|render"),
    ],
)
@pytest.mark.parametrize("streamed", [True, False], ids=["streamed", "whole"])
def test_the_tree_read_record_by_record_is_the_tree_built_whole(
    any_trace, capsys, monkeypatch, streamed, args, depth, values, grep
):
    path, trace_id = any_trace
    if streamed:
        monkeypatch.setattr(show, "STREAM_FROM", 0)
    code, out, err = run_cli(capsys, "show", "--db", path, trace_id, *args)
    assert code == 0 and err == "", err
    blocks = out.split("\n\n")
    expected = tree_built_whole(path, trace_id, depth, values, grep) or ["(no line matches %r)" % grep]
    if streamed:
        assert blocks[0].splitlines()[1].endswith("records: the summary and the rest of this header follow the tree")
        assert blocks[1].splitlines() == expected
    else:
        assert blocks[2 if summary_of(out) else 1].splitlines() == expected


def test_a_streamed_show_ends_with_the_header_and_the_summary(library_trace, capsys, monkeypatch):
    path, trace_id, _ = library_trace
    code, whole, _ = run_cli(capsys, "show", "--db", path, trace_id)
    monkeypatch.setattr(show, "STREAM_FROM", 0)
    code, streamed, _ = run_cli(capsys, "show", "--db", path, trace_id)
    assert code == 0
    whole_blocks, streamed_blocks = whole.split("\n\n"), streamed.split("\n\n")
    assert streamed_blocks[0].splitlines()[0] == whole_blocks[0].splitlines()[0]
    assert streamed_blocks[2].splitlines() == whole_blocks[0].splitlines()[1:]
    assert streamed_blocks[3].splitlines() == whole_blocks[1].splitlines() and streamed_blocks[3].startswith("SQL: 6")


def test_threads_of_a_streamed_show_are_named_after_their_tree(top_level_trace, capsys, monkeypatch):
    path, trace_id = top_level_trace
    monkeypatch.setattr(show, "STREAM_FROM", 0)
    code, out, _ = run_cli(capsys, "show", "--db", path, trace_id)
    [thread] = [row for row in db.list_traces(path) if row.parent_trace_id]
    at = out.index("\n\nthread (%s)\n" % thread.trace_id)
    assert '__main__.step(n="thread")' in out[at:]
    assert "  that is thread helper (%s)" % thread.trace_id in out[at:]


def test_a_top_level_generator_is_one_node_with_its_resumptions(top_level_trace, capsys):
    path, trace_id = top_level_trace
    lines = tree(capsys, top_level_trace)
    assert line_of(lines, "__main__.counter()").startswith("__main__.counter()")
    assert "(resumed 2 times)" in line_of(lines, "__main__.counter()")
    assert any(line.endswith('\u2192 "in"') and line.startswith("\u2514\u2500 __main__.step") for line in lines)


def both_analyses(root):
    """The library calls of the whole tree under `root`, and the running tally of its top-level nodes."""
    from orvo.analysis import Tally, library_calls

    path_to = []
    with_ancestors = []
    for node, depth in calltree.walk(root):
        del path_to[depth:]
        with_ancestors.append((None, node, list(path_to)))
        path_to.append(node)
    tally = Tally()
    for top in root.children:
        tally.add_tree(top)
    return library_calls(with_ancestors), tally


def test_the_running_tally_agrees_with_the_analysis_of_the_whole_tree(library_trace):
    path, trace_id, _ = library_trace
    calls, tally = both_analyses(calltree.build(calltree.records_of(db.load_trace(path, trace_id))))
    assert (tally.queries, tally.duplicates(), tally.n_plus_one()) == (
        len(calls.sql),
        calls.duplicates(),
        calls.n_plus_one(),
    )
    assert tally.sql_seconds == pytest.approx(calls.sql_seconds())
    assert [(r["url"], r["status"]) for r in tally.http] == [(r["url"], r["status"]) for r in calls.http]
    assert [log["message"] for log in tally.errors] == [log["message"] for log in calls.error_logs()]
    assert len(calls.n_plus_one()) == 2 and calls.duplicates() == 1


def n_plus_one_trace():
    """load_items sends one shape twice, then another three times; load_owner one shape twice."""
    t = TraceBuilder()
    at = iter(range(1, 100))
    for name, statements in [
        ("load_items", ["SELECT a WHERE id = 1"] * 2 + ["SELECT b WHERE id = 2"] * 3),
        ("load_owner", ["SELECT c WHERE id = 3"] * 2),
    ]:
        t.call(name, next(at) / 1000.0)
        for sql in statements:
            t.event(next(at) / 1000.0, type="sql_start", event="call", sql=sql, params=[])
            t.event(next(at) / 1000.0, type="sql_end", event="return", sql=sql, params=[], duration=0.0001)
        t.ret(name, next(at) / 1000.0)
    return calltree.build(calltree.records_of(t.document("trc_01NPLUSONE0000000000000000")))


def test_n_plus_one_patterns_come_worst_first_then_in_the_order_first_sent():
    calls, tally = both_analyses(n_plus_one_trace())
    for found in (calls.n_plus_one(), tally.n_plus_one()):
        assert [(p["shape"], p["caller"], p["count"]) for p in found] == [
            ("SELECT b WHERE id = ?", "views.load_items", 3),
            ("SELECT a WHERE id = ?", "views.load_items", 2),
            ("SELECT c WHERE id = ?", "views.load_owner", 2),
        ]


def test_the_builder_lets_go_of_every_top_level_node_it_forgets(top_level_trace):
    path, trace_id = top_level_trace
    builder = calltree.TreeBuilder()
    for record in calltree.records_of(db.load_trace(path, trace_id)):
        builder.add(record)
    assert builder.resumed_as  # the generator's resumptions joined its node under their own ids
    for top in builder.root.children:
        assert builder.forget(top)
    assert (builder.by_frame_id, builder.parents, builder.resumed_as) == ({}, {}, {})
