"""What the command line prints from recorded data is safe for a terminal, and damaged traces give one
line of error: escapes for control characters, damaged documents and rows, exports that replace
their file whole, the dropped-records and parent-trace lines."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from orvo import db
from support.e2e import run
from test_cli import TraceBuilder, run_cli

# C0, DEL, C1, and the marks that reorder text or break its lines: bidirectional marks, embeddings,
# overrides, isolates, the line and paragraph separators.
LAYOUT = [
    "\u061c",
    "\u200e",
    "\u200f",
    "\u202a",
    "\u202b",
    "\u202c",
    "\u202d",
    "\u202e",
    "\u2066",
    "\u2067",
    "\u2068",
    "\u2069",
    "\u2028",
    "\u2029",
]
RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f%s]" % "".join(LAYOUT))
CONTROLS = ["\x00", "\x07", "\x08", "\t", "\n", "\r", "\x1b", "\x1f", "\x7f", "\x85", "\x9b", "\x9f"] + LAYOUT
TRACE_ID = "trc_01SAFETY000000000000000000"


def store(path, document, trace_id=TRACE_ID):
    db.save_invocation_in_sqlite(path, trace_id, json.dumps(document), True)


def hostile_trace(text):
    t = TraceBuilder()
    t.call("handler", 0.001)
    t.event(0.002, type="log", event="return", level="INFO", logger="web", message="UA " + text, location="app.py:3")
    t.ret("handler", 0.003, value="ret " + text)
    document = t.document(TRACE_ID)
    document["command_line_args"] = ["app.py", "arg " + text]
    return document


def shown_as(text):
    """What a control character in a value may show as: its escape, or a space where it was layout."""
    return {"\\x%02x" % ord(text) if ord(text) <= 0xFF else "\\u%04x" % ord(text), " "}


@pytest.mark.parametrize("char", CONTROLS, ids=[hex(ord(c)) for c in CONTROLS])
def test_show_and_traces_print_control_characters_escaped(tmp_path, capsys, char):
    path = str(tmp_path / "db.sqlite3")
    store(path, hostile_trace("A%sB" % char))
    code, shown, _ = run_cli(capsys, "show", "--db", path, TRACE_ID)
    code2, listed, _ = run_cli(capsys, "traces", "--db", path)
    assert code == code2 == 0
    for out in (shown, listed):
        assert not RAW_CONTROL.search(out), repr(out)
    assert len(shown.splitlines()) == 5  # two header lines, a blank one, the frame and the log line
    for out, marker in ((shown, "arg A"), (shown, "UA A"), (shown, "ret A"), (listed, "arg A")):
        assert any(marker + s + "B" in out for s in shown_as(char)), (marker, out)
    assert len(listed.splitlines()) == 2


@pytest.mark.parametrize("char", ["\x1b", "\x7f", "\x85", "\x9b", "\n", "\u202e", "\u061c", "\u2028"])
@pytest.mark.parametrize("to_file", [False, True], ids=["stdout", "file"])
def test_export_escapes_every_control_character(tmp_path, capsys, char, to_file):
    path = str(tmp_path / "db.sqlite3")
    store(path, hostile_trace("A%sB" % char))
    target = str(tmp_path / "out.json")
    code, out, _ = run_cli(
        capsys, "export", "--db", path, TRACE_ID, "--format", "chrome", *(["-o", target] if to_file else [])
    )
    assert code == 0
    text = open(target, encoding="utf-8").read() if to_file else out
    assert not RAW_CONTROL.search(text.rstrip("\n")) and "\n" not in text.rstrip("\n")
    returns = [e["args"].get("return") for e in json.loads(text)["traceEvents"] if "args" in e]
    assert "ret A%sB" % char in returns  # the value itself is kept, only written escaped


def damaged_database(tmp_path, document_text, **row):
    """A database with a good trace and a trace whose row is written by hand."""
    path = str(tmp_path / "db.sqlite3")
    t = TraceBuilder()
    t.call("fine", 0.001).ret("fine", 0.002)
    store(path, t.document("trc_01GOOD00000000000000000000"), "trc_01GOOD00000000000000000000")
    store(path, t.document(TRACE_ID))
    connection = sqlite3.connect(path)
    with connection:
        connection.execute("UPDATE traces SET document = ? WHERE trace_id = ?", (document_text, TRACE_ID))
        for column, value in row.items():
            connection.execute("UPDATE traces SET %s = ? WHERE trace_id = ?" % column, (value, TRACE_ID))
    connection.close()
    return path


def orvo_cli(*args):
    return run([sys.executable, "-m", "orvo"] + list(args), cwd=os.getcwd())


def record_document(record):
    t = TraceBuilder()
    t.call("fine", 0.001).ret("fine", 0.002)
    document = t.document(TRACE_ID)
    document["frames_of_interest"].append(record)
    return json.dumps(document)


BAD_FRAME = dict(TraceBuilder._frame("app.py:1", "f", "return", [], None, 0.003, None))

DAMAGED_DOCUMENTS = {
    "nested 100000 deep": '{"frames_of_interest":' + "[" * 100000 + "]" * 100000 + "}",
    "not json": "{this is not json",
    "frame_id a list": record_document(BAD_FRAME),
    "call site a list": record_document(
        dict(BAD_FRAME, event="call", frame_id="frm_1", user_code_call_site={"call_frame_id": []})
    ),
    "qualname a list": record_document(dict(BAD_FRAME, event="call", frame_id="frm_1", qualname=["x"])),
}


@pytest.mark.parametrize("command", ["show", "export"])
@pytest.mark.parametrize("damage", list(DAMAGED_DOCUMENTS))
def test_damaged_document_is_one_line_naming_the_database(tmp_path, command, damage):
    path = damaged_database(tmp_path, DAMAGED_DOCUMENTS[damage])
    extra = ["--format", "chrome"] if command == "export" else []
    result = orvo_cli(command, "--db", path, TRACE_ID, *extra)
    assert result.returncode == 1, result.stderr
    assert "Traceback" not in result.stderr and len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("orvo: ") and path in result.stderr
    # The database is fine otherwise: the other trace shows.
    assert orvo_cli("show", "--db", path, "trc_01GOOD").returncode == 0


@pytest.mark.parametrize(
    "row",
    [
        {"created_at": "yesterday", "record_count": "many", "byte_size": "big"},
        {"byte_size": b"\x00\x01"},
        {"command_line": b"\xff"},
    ],
    ids=["texts", "size a blob", "command a blob"],
)
def test_traces_shows_a_bad_row_as_damaged_and_lists_the_others(tmp_path, row):
    path = damaged_database(tmp_path, "{}", **row)
    result = orvo_cli("traces", "--db", path)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 3
    assert "trc_01GOOD" in lines[1] and "damaged" not in lines[1]
    assert TRACE_ID in lines[2] and "(damaged row)" in lines[2]


# `python -m orvo` with a file-size limit, set once the core is imported: the rebuild check of an
# editable install runs at that import and writes files of its own. A write past the limit fails
# instead of killing.
UNDER_A_FILE_SIZE_LIMIT = (
    "import resource, runpy, signal, orvo._orvo\n"
    "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
    "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))\n"
    "runpy.run_module('orvo', run_name='__main__', alter_sys=True)\n"
)


def big_trace():
    t = TraceBuilder()
    for i in range(300):
        t.call("step%d" % i, 0.001 * i).ret("step%d" % i, 0.001 * i + 0.0005, value="x" * 50)
    return json.dumps(t.document(TRACE_ID))


@pytest.mark.parametrize("failure", ["damaged record late in the trace", "disk full midway"])
def test_failed_export_leaves_the_old_file_and_no_temporary_file(tmp_path, failure):
    if failure == "disk full midway":
        path = damaged_database(tmp_path, big_trace())
        orvo = ["-c", UNDER_A_FILE_SIZE_LIMIT]
    else:
        document = json.loads(big_trace())
        document["frames_of_interest"].append(BAD_FRAME)
        path = damaged_database(tmp_path, json.dumps(document))
        orvo = ["-m", "orvo"]
    out = tmp_path / "exports"
    out.mkdir()
    target = out / "trace.json"
    target.write_text("OLD")
    result = subprocess.run(
        [sys.executable, *orvo, "export", "--db", path, TRACE_ID, "--format", "chrome", "-o", str(target)],
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 1 and "Traceback" not in result.stderr, result.stderr
    assert target.read_text() == "OLD"
    assert os.listdir(str(out)) == ["trace.json"]


def test_export_replaces_the_file_keeping_its_permissions(tmp_path, capsys):
    path = damaged_database(tmp_path, big_trace())
    target = tmp_path / "trace.json"
    target.write_text("OLD")
    os.chmod(str(target), 0o640)
    code, _, _ = run_cli(capsys, "export", "--db", path, TRACE_ID, "--format", "chrome", "-o", str(target))
    assert code == 0 and json.loads(target.read_text())["traceEvents"]
    assert os.stat(str(target)).st_mode & 0o777 == 0o640


@pytest.mark.parametrize("format_", ["chrome", "html"])
@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM], ids=["SIGKILL", "SIGTERM"])
def test_a_killed_export_leaves_nothing_behind(tmp_path, format_, signum):
    """Killed while it writes: no temporary file is left, and the file there before is as it was."""
    t = TraceBuilder()
    t.call("handler", 0.001).ret("handler", 0.002, value="x" * 20_000_000)
    path = str(tmp_path / "db.sqlite3")
    store(path, t.document(TRACE_ID))
    out = tmp_path / "out"
    out.mkdir()
    (out / "trace.json").write_text("OLD")
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "orvo",
            "export",
            "--db",
            path,
            TRACE_ID,
            "--format",
            format_,
            "-o",
            str(out / "trace.json"),
        ],
        stderr=subprocess.PIPE,
    )
    try:
        # Killed once it holds a file of the output's folder open to write.
        deadline = time.monotonic() + 60
        while not any(target.startswith(str(out) + "/") for target in _open_files(process.pid)):
            assert process.poll() is None and time.monotonic() < deadline, process.stderr.read()
            time.sleep(0.001)
        process.send_signal(signum)
    finally:
        process.wait(60)
        process.stderr.close()
    assert process.returncode == -signum
    assert os.listdir(str(out)) == ["trace.json"] and (out / "trace.json").read_text() == "OLD"


def _open_files(pid):
    """What the process has open now, each file as its link in /proc names it."""
    fds = "/proc/%d/fd" % pid
    found = []
    for fd in os.listdir(fds):
        try:
            found.append(os.readlink(os.path.join(fds, fd)))
        except FileNotFoundError:
            pass  # closed meanwhile
    return found


@pytest.mark.parametrize("format_", ["chrome", "html"])
def test_a_new_export_is_readable_by_its_owner_only(tmp_path, capsys, format_):
    # It holds the trace's values, as the database does, whatever the umask lets other files be.
    path = damaged_database(tmp_path, big_trace())
    target = tmp_path / ("trace." + format_)
    saved = os.umask(0o022)
    try:
        code, _, _ = run_cli(capsys, "export", "--db", path, TRACE_ID, "--format", format_, "-o", str(target))
    finally:
        os.umask(saved)
    assert code == 0 and os.stat(str(target)).st_mode & 0o777 == 0o600


def test_show_says_how_many_records_were_dropped_and_the_parent_trace(tmp_path, capsys):
    t = TraceBuilder()
    t.call("fine", 0.001).ret("fine", 0.002)
    document = t.document(TRACE_ID)
    document["meta"]["dropped_records"] = 1234
    document["parent_trace_id"] = "trc_01PARENT000000000000000000"
    path = str(tmp_path / "db.sqlite3")
    store(path, document)
    code, out, _ = run_cli(capsys, "show", "--db", path, TRACE_ID)
    head = out.split("\n\n")[0].splitlines()
    assert code == 0 and head[0].startswith("trace " + TRACE_ID)
    assert "  1234 records dropped: the trace reached its size cap" in head
    assert "  started from trace trc_01PARENT000000000000000000" in head
    del document["meta"]["dropped_records"], document["parent_trace_id"]
    store(path, document)
    code, out, _ = run_cli(capsys, "show", "--db", path, TRACE_ID)
    assert "dropped" not in out and "started from" not in out
