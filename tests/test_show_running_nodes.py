"""A node that holds too many nodes to keep, such as the one test or request that a long trace holds,
is drawn as it runs: its first line, its children as each is whole, and a last line at its end. What
is drawn is the tree built whole, told the same way, and memory holds about HOLD_NODES nodes."""

import json
import re

import pytest

from orvo import calltree, db
from orvo.cli import show
from orvo.render.labels import Style, ending, label, opening
from orvo.render.tree import ARGUMENTS, tree_lines
from test_cli import run_cli
from test_show_values import summary_of

HOLD = 10


def _frame(frame_id, name, at, children=(), arg=None, site=None):
    call = {
        "type": "frame",
        "event": "call",
        "frame_id": frame_id,
        "qualname": "app." + name,
        "co_name": name,
        "path": "app.py:%d" % (len(name) + 1),
        "locals": {"n": len(frame_id)},
        "timestamp": at,
        "user_code_call_site": site,
    }
    ret = {
        "type": "frame",
        "event": "return",
        "frame_id": frame_id,
        "qualname": "app." + name,
        "co_name": name,
        "arg": arg,
        "locals": {"n": len(frame_id), "done": True},
        "timestamp": at + 0.5,
    }
    return [call] + [record for child in children for record in child] + [ret]


def _records():
    """A test that holds 20 small calls, a call that holds 30 queries, and one more small call."""
    at = iter(range(1, 10**6))
    small = [_frame("frm_a%d" % i, "step", next(at), arg=i) for i in range(20)]
    queries = [
        [
            {"type": "sql_start", "event": "call", "sql": "SELECT %d" % (i % 3), "params": [], "timestamp": next(at)},
            {"type": "sql_end", "event": "return", "duration": 0.001, "timestamp": next(at)},
        ]
        for i in range(30)
    ]
    big = _frame("frm_big", "load", next(at), queries, arg=[1, 2])
    last = _frame("frm_z", "finish", next(at), [_frame("frm_z1", "inner", next(at))], arg="ok")
    stop = next(at)
    return (
        [{"type": "start_test", "event": "call", "nodeid": "tests/t.py::test_x", "timestamp": 0.5}]
        + [r for f in small for r in f]
        + big
        + last
        + [{"type": "end_test", "event": "return", "outcome": "passed", "timestamp": stop}]
    )


def _preorder(events):
    """(depth, node) in the order of the tree, from calltree.stream()'s events."""
    found = []
    for what, node, depth in events:
        if what == calltree.OPEN:
            found.append((depth, node))
        elif what == calltree.WHOLE:
            found += [(depth, node)] + [(depth + d, n) for n, d in calltree.walk(node, 1)]
    return found


def _raised(records):
    """The records, the big call leaving by an exception: its exit record follows its return."""
    at = next(i for i, r in enumerate(records) if r.get("frame_id") == "frm_big" and r["event"] == "return")
    return (
        records[: at + 1]
        + [
            {
                "type": "frame_exit",
                "frame_id": "frm_big",
                "how": "exception",
                "exception_type": "ValueError",
                "message": "bad row",
            }
        ]
        + records[at + 1 :]
    )


TRACES = {
    "a test": _records(),
    "a call ended by an exception": _raised(_records()),
    "two tests, the first not ended": _records()[:-1] + _records(),
    "no top node": _records()[1:-1],
    "ended by its caller": _records()[:-40] + [_records()[-1]],
}


@pytest.mark.parametrize("records", TRACES.values(), ids=list(TRACES))
@pytest.mark.parametrize("hold", [1, 3, HOLD, None])
def test_the_stream_is_the_tree_built_whole(records, hold):
    style = Style(None)
    whole = [(depth, label(node, style)) for node, depth in calltree.walk(calltree.build(records))]
    events = list(calltree.stream(iter(records), hold))
    assert [(depth, label(node, style)) for depth, node in _preorder(events)] == whole
    opened = [node for what, node, _ in events if what == calltree.OPEN]
    ended = [node for what, node, _ in events if what == calltree.END]
    assert sorted(map(id, ended)) == sorted(map(id, opened)) and bool(opened) == (hold is not None)


def test_memory_holds_about_hold_nodes_however_many_the_test_holds(monkeypatch):
    builders = []
    original = calltree.TreeBuilder.__init__

    def kept(self):
        original(self)
        builders.append(self)

    monkeypatch.setattr(calltree.TreeBuilder, "__init__", kept)
    records = [{"type": "start_test", "event": "call", "timestamp": 0.5}]
    records += (
        record
        for i in range(5000)
        for record in _frame("frm_%d" % i, "step", i + 1, [_frame("frm_%di" % i, "in", i + 1)])
    )
    given = []
    for what, node, depth in calltree.stream(records, HOLD):
        if what == calltree.WHOLE and depth == 1:
            [builder] = builders
            assert len(calltree.subtree(builder.root)) <= 3 * HOLD and len(builder.by_frame_id) <= 3 * HOLD
            given.append(node.record["frame_id"])
    assert given == ["frm_%d" % i for i in range(5000)] and what == calltree.END


def _as_child(node, style, max_depth=None, matches=None):
    """The lines of `node` drawn whole as a child that is not its parent's last, one level down."""
    parent, sentinel = (
        calltree.Node("span", "mystery", {"sentinel": 1}, None),
        calltree.Node("event", "sentinel", {}, None),
    )
    parent.children[:] = [node, sentinel]
    root = calltree.Node("root", None, None, None)
    root.children.append(parent)
    lines = list(tree_lines(root, style, max_depth, ARGUMENTS, matches))
    assert "sentinel" in lines[-1]
    return lines[1:-1]


def _at_call(node):
    """The node as it was when it began, before its end was read."""
    began = calltree.Node(node.kind, node.key, node.record, node.start)
    began.children = node.children
    return began


def _drawn_running(records, style, depth=None, matches=None):
    """The tree of `records` with the test and the call that holds the queries (unless below `depth`)
    drawn as they ran, from the tree built whole."""
    [test] = calltree.build(records).children
    lines = [opening(_at_call(test), style)]
    for child in test.children:
        if child.record.get("frame_id") != "frm_big" or depth is not None:
            lines += _as_child(child, style, depth, matches)
            continue
        lines.append(style.tee + opening(_at_call(child), style))
        if matches is None:
            lines += [style.pipe + style.tee + label(query, style) for query in child.children]
        lines.append(style.pipe + style.elbow + ending(child, style))
    return lines + [style.elbow + ending(test, style)]


@pytest.fixture
def stored(tmp_path, monkeypatch):
    path = str(tmp_path / "traces.sqlite3")
    document = {"trace_id": "trc_running", "command_line_args": ["pytest"], "frames_of_interest": _records()}
    db.save_invocation_in_sqlite(path, "trc_running", json.dumps(document), True)
    monkeypatch.setattr(calltree, "HOLD_NODES", HOLD)
    return path


@pytest.mark.parametrize(
    "args, depth, grep",
    [([], None, None), (["--depth", "1"], 1, None), (["--grep", "load|inner|sentinel"], None, "load|inner|sentinel")],
)
def test_show_draws_the_nodes_too_big_to_hold_as_they_ran(stored, capsys, monkeypatch, args, depth, grep):
    monkeypatch.setattr(show, "STREAM_FROM", 0)
    code, out, err = run_cli(capsys, "show", "--db", stored, "trc_running", *args)
    assert code == 0 and err == "", err
    style = Style(__import__("sys").stdout)
    assert out.split("\n\n")[1].splitlines() == _drawn_running(
        _records(), style, depth, grep and re.compile(grep).search
    )


def test_the_summary_of_a_tree_drawn_as_it_ran_is_the_whole_trees(stored, capsys, monkeypatch):
    code, whole, _ = run_cli(capsys, "show", "--db", stored, "trc_running")
    monkeypatch.setattr(show, "STREAM_FROM", 0)
    code, streamed, _ = run_cli(capsys, "show", "--db", stored, "trc_running", "--locals")
    assert summary_of(whole) and streamed.split("\n\n")[3].splitlines() == summary_of(whole)
    assert "\u2502  \u2514\u2500 end of app.load  app.py:5  " in streamed
    assert "\u2502     locals done=true" in streamed
