"""`orvo show` of a script traced by `orvo run`: each frame's arguments, locals and result on its line,
and the switches that choose what is shown (--locals, --no-locals, --depth, --grep, --frame)."""

import pytest

from orvo import db
from support.e2e import trace_script
from test_cli import run_cli

SCRIPT = '''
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
'''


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


@pytest.mark.parametrize("args, present, absent", [
    (["--no-locals"], ["__main__.add  ", "__main__.boom  "], ["(a=1", "locals"]),
    (["--locals"], ["(a=1, b=", "locals c=2"], []),
    (["--depth", "0"], ["__main__.main()", "(+3 below)"], [".add"]),
    (["--grep", "boom"], ["__main__.main()", "__main__.boom(n=4)", "(+2 other)"], [".add", ".echo"]),
    (["--grep", "b=.y"], ["__main__.add(a=1"], [".boom", ".echo"]),
])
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
    at_return = lines[lines.index("  locals at return:") + 1:]
    assert "    c = 2" in at_return and at_return[at_return.index("    c = 2") + 1] == "  \u2192 2"


@pytest.mark.parametrize("args, message", [
    (["--frame", "frm_NOPE"], "no frame 'frm_NOPE' in this trace"),
    (["--frame", "frm_"], "frame id 'frm_' is ambiguous"),
    (["--grep", "("], "--grep: '(' is not a regular expression"),
    (["--depth", "-1"], "--depth must be 0 or more"),
])
def test_bad_switches_are_one_line_errors(traced, capsys, args, message):
    path, trace_id = traced
    code, out, err = run_cli(capsys, "show", "--db", path, trace_id, *args)
    assert code == 1 and err.startswith("orvo: " + message) and len(err.splitlines()) == 1
