"""`orvo grep`: function names, SQL and recorded values of every stored trace, each match naming its
trace and frame; the documents searched as text a piece at a time, the records read only where it matches."""

import json
import re

import pytest

from orvo import db, search
from orvo.db import stored
from support.e2e import run_python
from test_cli import TraceBuilder, request_trace, run_cli

REQUEST = "trc_01REQUEST0000000000000000"
OTHER = "trc_01OTHER"


@pytest.fixture(params=["zstd", "text"])
def store(request, tmp_path, monkeypatch):
    """The request trace of test_cli and a trace of one other call, stored compressed or as text."""
    if request.param == "text":
        monkeypatch.setattr(stored, "ENCODING", None)
    other = TraceBuilder().call("export_items", 0.1, path="app/export.py:3").ret("export_items", 0.2, value="done")
    other.records.append(
        {
            "type": "frame_exit",
            "frame_id": other.records[-1]["frame_id"],
            "how": "exception",
            "exception_type": "OSError",
            "message": "disk full",
        }
    )
    path = str(tmp_path / "db.sqlite3")
    for document in (request_trace(), other.document(OTHER)):
        db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), True)
    return path


def grep(capsys, path, *argv):
    code, out, err = run_cli(capsys, "grep", "--db", path, *argv)
    assert err == ""
    return code, [line.split("  ", 4) for line in out.splitlines()]


# pattern -> each match: trace, frame id, path:line, function, what and the value
CASES = {
    "a function's name": (
        "list_items",
        [
            [
                REQUEST,
                "frm_00000000000000000000000001",
                "app/views.py:1",
                "views.list_items",
                "function: views.list_items",
            ]
        ],
    ),
    "SQL, its quotes escaped in the document": (
        'FROM "item"',
        [
            [
                REQUEST,
                "frm_00000000000000000000000002",
                "app/views.py:1",
                "views.load",
                'sql_start sql: SELECT * FROM "item"',
            ],
            [
                REQUEST,
                "frm_00000000000000000000000002",
                "app/views.py:1",
                "views.load",
                'sql_end sql: SELECT * FROM "item"',
            ],
        ],
    ),
    "a log message": (
        "few item",
        [[REQUEST, "frm_00000000000000000000000001", "app/views.py:1", "views.list_items", "log message: few items"]],
    ),
    "a URL": (
        r"api\.example",
        [
            [
                REQUEST,
                "frm_00000000000000000000000003",
                "app/views.py:1",
                "views.render_page",
                "http_request_start url: https://api.example.com/x",
            ],
            [
                REQUEST,
                "frm_00000000000000000000000003",
                "app/views.py:1",
                "views.render_page",
                "http_request_end url: https://api.example.com/x",
            ],
        ],
    ),
    "return values of two traces": (
        "^(ok|done)$",
        [
            [REQUEST, "frm_00000000000000000000000001", "app/views.py:1", "views.list_items", "return value: ok"],
            [OTHER, "frm_00000000000000000000000001", "app/export.py:3", "views.export_items", "return value: done"],
        ],
    ),
    "how a frame left, told after its return": (
        "disk full",
        [
            [
                OTHER,
                "frm_00000000000000000000000001",
                "app/export.py:3",
                "views.export_items",
                "frame_exit message: disk full",
            ]
        ],
    ),
    "an event outside any frame": (
        "GET",
        [
            [REQUEST, "-", "-", "-", "request_start method: GET"],
            # never_returns had not returned by the end of the request: the records say it ran then
            [
                REQUEST,
                "frm_00000000000000000000000004",
                "app/views.py:1",
                "views.never_returns",
                "request_end method: GET",
            ],
        ],
    ),
    "a value whole, which the text holds in quotes": (
        r"^\S+/x$",
        [
            [
                REQUEST,
                "frm_00000000000000000000000003",
                "app/views.py:1",
                "views.render_page",
                "http_request_start url: https://api.example.com/x",
            ],
            [
                REQUEST,
                "frm_00000000000000000000000003",
                "app/views.py:1",
                "views.render_page",
                "http_request_end url: https://api.example.com/x",
            ],
        ],
    ),
    "a number": (
        r"^201$",
        [
            [
                REQUEST,
                "frm_00000000000000000000000003",
                "app/views.py:1",
                "views.render_page",
                "http_request_end status: 201",
            ]
        ],
    ),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("piece", [stored._PIECE, 5], ids=["pieces", "tiny pieces"])
def test_grep_names_the_trace_and_the_frame(store, capsys, monkeypatch, case, piece):
    monkeypatch.setattr(stored, "_PIECE", piece)  # tiny: every match lies across pieces
    pattern, expected = CASES[case]
    code, lines = grep(capsys, store, pattern)
    assert (code, lines) == (0, expected)


def test_nothing_found_is_status_1_and_a_bad_pattern_2(store, capsys):
    assert grep(capsys, store, "no such text") == (1, [])
    code, out, err = run_cli(capsys, "grep", "--db", store, "(")
    assert code == 2 and out == "" and err.startswith("orvo: '(' is not a regular expression")


def test_only_traces_whose_text_matches_are_read_record_by_record(store, capsys, monkeypatch):
    read = []
    original = db.iter_records
    monkeypatch.setattr(
        db, "iter_records", lambda path, trace_id, *rest: read.append(trace_id) or original(path, trace_id, *rest)
    )
    assert grep(capsys, store, "export_items")[0] == 0
    assert read == [OTHER]


def test_max_count_says_what_it_left_out(store, capsys):
    code, lines = grep(capsys, store, "views", "-m", "2")
    assert code == 0 and len(lines) == 2 + 1 + 1  # two of the request's, its count, the other trace's one
    assert lines[2] == [REQUEST, "(3 more matches: --max-count 0 shows all)"]
    code, every = grep(capsys, store, "views", "--max-count", "0")
    assert every[:2] == lines[:2] and len(every) == 5 + 1 and every[-1] == lines[-1]


# (pattern, a value it matches): the text test, on the value as JSON text holds it, says it may be there.
LOOSENED = [
    ("^ab$", "ab"),
    (r"\Aab\Z", "ab"),
    (r"\bword\b", "a word"),
    ('foo(?!")', "foo"),
    (r"(?<=x)y", "xy"),
    (r"^[\]^]+$", "]^"),
    (r"^a\tb$", "a\tb"),
    ('^say "hi"$', 'say "hi"'),
    (r"back\\slash", "back\\slash"),
    ("\x01", "control \x01 char"),
    ("\u00e9t\u00e9$", "\u00e9t\u00e9"),
]


@pytest.mark.parametrize("pattern, value", LOOSENED)
def test_the_text_test_never_misses_a_value_that_matches(pattern, value):

    compiled = re.compile(pattern)
    assert compiled.search(value)
    test = search.text_test(compiled)
    text = json.dumps({"type": "log", "message": value})
    assert test is not None and test(iter([text[:7], text[7:]]))


def test_a_real_programs_secrets_are_found_only_masked(tmp_path):
    (tmp_path / "prog.py").write_text(
        'def login(user, password):\n    return "welcome " + user\n\n\nlogin("ada", "hunter2-secret")\n'
    )
    path = str(tmp_path / "traces.sqlite3")
    assert run_python(["-m", "orvo", "run", "--db", path, "prog.py"], cwd=tmp_path).returncode == 0
    secret = run_python(["-m", "orvo", "grep", "--db", path, "hunter2"], cwd=tmp_path)
    assert (secret.returncode, secret.stdout) == (1, "")
    found = run_python(["-m", "orvo", "grep", "--db", path, "welcome|^ada$"], cwd=tmp_path)
    assert found.returncode == 0, found.stderr
    assert [line.split("  ")[2:] for line in found.stdout.splitlines()] == [
        ["prog.py:1", "__main__.login", "argument user: ada"],
        ["prog.py:1", "__main__.login", "local user: ada"],
        ["prog.py:1", "__main__.login", "return value: welcome ada"],
    ]


def test_a_damaged_document_is_one_line_and_status_2(store, capsys):
    import sqlite3

    with sqlite3.connect(store) as connection:
        connection.execute(
            "UPDATE traces SET document = ?, encoding = 'zstd' WHERE trace_id = ?",
            (b"(\xb5/\xfd" + b"\x00" * 40, OTHER),
        )
    code, out, err = run_cli(capsys, "grep", "--db", store, "export_items")
    assert code == 2 and out == ""
    assert (
        err.startswith("orvo: cannot read trace database %s: trace %s: " % (store, OTHER))
        and len(err.splitlines()) == 1
    )
