"""The list of stored traces in SQL (orvo.db.list_query) on SQLite and on PostgreSQL: each filter and sort
answered by the store gives what the same one gives over rows computed from their documents (the rows an
older orvo stored), a database of the schema before the list's columns lists and is filled, and no text
a user gives reaches the SQL."""

import json
import sqlite3

import pytest

from orvo import db
from orvo.db import list_columns, list_query
from orvo.db.list_query import ListQuery
from test_cli import T0, TraceBuilder
from test_postgres import server  # noqa: F401 - a fixture


def _request(trace_id, at, method, path, status, queries=(), took=0.01):
    t = TraceBuilder()
    t.event(0.0, type="request_start", event="call", method=method, path=path, query_string="")
    t.call("view", 0.001)
    for i, (sql, params) in enumerate(queries):
        t.event(0.002 + i * 0.001, type="sql_start", event="call", sql=sql, params=params)
        t.event(0.0025 + i * 0.001, type="sql_end", event="return", sql=sql, params=params, duration=0.0005 * (i + 1))
    t.ret("view", 0.008)
    t.event(0.009, type="request_end", event="return", method=method, path=path, status=status, duration=took)
    return _placed(t.document(trace_id), at)


def _test(trace_id, at, test_id, outcome, took):
    t = TraceBuilder()
    t.event(0.0, type="start_test", nodeid=test_id)
    t.call("test_it", 0.001).ret("test_it", 0.002)
    t.event(0.003, type="end_test", nodeid=test_id, outcome=outcome, duration=took)
    return _placed(t.document(trace_id), at)


def _program(trace_id, at, argv, parent=None, thread=None, commit=None):
    t = TraceBuilder()
    t.call("main", 0.001).ret("main", 0.002)
    document = _placed(t.document(trace_id), at)
    document["command_line_args"] = argv
    if commit is not None:
        document["current_commit_sha"] = commit
    if parent is not None:
        document["parent_trace_id"] = parent
        document["thread_name"] = thread
    return document


def _placed(document, at):
    """The document with its records (and so its start) moved `at` seconds later."""
    for record in document["frames_of_interest"]:
        record["timestamp"] += at
    document["timestamp"] = T0 + at
    return document


N_PLUS_ONE = [('SELECT * FROM "item" WHERE id = %s', [i]) for i in (1, 2, 3)]
TRACES = [
    _request("trc_01", 1, "GET", "/items/", 200, N_PLUS_ONE, took=0.3),
    _request("trc_02", 2, "GET", "/caf\u00e9/", 200, [("SELECT 1", []), ("SELECT 1", [])], took=0.05),
    _request("trc_03", 3, "POST", "/broken/", 500, took=0.2),
    _test("trc_04", 4, "tests/test_shop.py::test_\u00c4rger", "failed", 1.5),
    _test("trc_05", 5, "tests/test_shop.py::test_ok", "passed", 0.02),
    _test("trc_06", 6, "tests/test_shop.py::test_100%_done", "error", 0.3),
    _program("trc_07", 7, ["worker.py", "--fast"], commit="abc123" + "0" * 34),
    _program("trc_08", 8, ["worker.py", "--fast"], parent="trc_07", thread="mailer"),
    _program("trc_09", 8, ["MANAGE.PY", "check"]),  # starts with the one before: the later id comes first
]

# (id, the list asked for, the trace ids it gives in their order; None: as the store gives them alike).
QUERIES = [
    ("newest first", {}, ["09", "08", "07", "06", "05", "04", "03", "02", "01"]),
    ("oldest first", {"descending": False}, ["01", "02", "03", "04", "05", "06", "07", "09", "08"]),
    ("a page", {"offset": 2, "limit": 3}, ["07", "06", "05"]),
    ("past the end", {"offset": 20, "limit": 3}, []),
    ("failed", {"failed": True}, ["06", "04", "03"]),
    # A program's duration runs from its first record to its save, long after T0.
    ("slower than 300 ms", {"slower_ms": 300}, ["09", "08", "07", "06", "04", "01"]),
    ("has an N+1", {"n_plus_one": True}, ["02", "01"]),  # a query sent twice from one function is one too
    ("commit", {"commit": "abc1"}, ["07"]),
    ("commit in another case", {"commit": "ABC1"}, []),
    ("text in any case", {"text": "\u00e4RGER"}, ["04"]),
    ("text with wildcards", {"text": "100%_"}, ["06"]),
    ("text of a thread's name", {"text": "mailer"}, ["08"]),
    ("text of a command line", {"text": "CHECK"}, ["09"]),
    ("grep", {"grep": "test_ok"}, ["05"]),
    ("grep is as written", {"grep": "MANAGE"}, ["09"]),
    ("grep of a status", {"grep": "-> 500"}, ["03"]),
    ("test", {"test": "test_shop.py"}, ["06", "05", "04"]),
    ("path", {"path": "/it"}, ["01"]),
    ("since", {"since": T0 + 6}, ["09", "08", "07", "06"]),
    ("one trace", {"trace_id": "trc_05"}, ["05"]),
    ("filters together", {"failed": True, "slower_ms": 250, "test": "shop", "limit": 1}, ["06"]),
] + [
    ("sort %s %s" % (sort, "desc" if descending else "asc"), {"sort": sort, "descending": descending}, None)
    for sort in list_query.SORTS
    for descending in (True, False)
]
SORTED = {
    ("what", False): ["02", "01", "09", "03", "06", "05", "04", "08", "07"],
    ("sql", True): ["01", "02", "09", "08", "07", "06", "05", "04", "03"],
    ("flag", True): ["02", "01", "09", "08", "07", "06", "05", "04", "03"],
    ("duration", True): ["07", "09", "08", "04", "06", "01", "03", "02", "05"],
    ("status", False): ["02", "01", "03", "06", "04", "05", "09", "08", "07"],
}


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def store(request, tmp_path_factory):
    """A store of TRACES, SQLite's or PostgreSQL's."""
    if request.param == "sqlite":
        where = str(tmp_path_factory.mktemp("list") / "db.sqlite3")
    else:
        started = request.getfixturevalue("server")
        where = started.url(started.new_database())
    for document in TRACES:
        db.save_invocation_in_sqlite(where, document["trace_id"], json.dumps(document), False)
    return where


def _unlisted(where):
    """Makes every row of the store one without list columns, as an older orvo stored it."""
    connection = db.connect(where)
    try:
        connection.execute("UPDATE traces SET %s" % ", ".join("%s = NULL" % name for name in list_columns.NAMES))
    finally:
        connection.close()


def _answers(where, asked):
    with db.reading(where) as connection:
        return [list_query.page(connection, ListQuery(**kwargs)) for kwargs in asked]


def test_the_store_filters_and_sorts_as_the_rows_computed_from_their_documents(store):
    asked = [kwargs for _, kwargs, _ in QUERIES]
    by_sql = _answers(store, asked)
    _unlisted(store)
    computed = _answers(store, asked)
    assert list_columns.fill_store(store) is False  # all of them filled again
    assert _answers(store, asked) == by_sql
    for (name, kwargs, expected), found, again in zip(QUERIES, by_sql, computed):
        ids = [row["trace_id"][-2:] for row in found["rows"]]
        assert (again.pop("unlisted"), again["pending"]) == (len(TRACES), 0)
        assert dict(found, unlisted=None) == dict(again, unlisted=None), name
        if expected is None:
            expected = SORTED.get((kwargs["sort"], kwargs["descending"]), ids)
        assert ids == expected, name
        if "limit" not in kwargs and "offset" not in kwargs:
            assert found["total"] == len(ids), name
    [row] = _answers(store, [{"trace_id": "trc_01"}])[0]["rows"]
    assert (row["what"], row["sql_count"], row["n_plus_one"], row["sql_duplicates"]) == ("GET /items/", 3, 1, 0)
    assert row["sql_seconds"] == pytest.approx(0.003)
    [thread] = _answers(store, [{"trace_id": "trc_08"}])[0]["rows"]
    assert (thread["what"], thread["description"]) == ("thread mailer", "worker.py --fast")


def test_a_list_computes_the_newest_older_rows_and_counts_the_rest(store):
    _unlisted(store)
    try:
        with db.reading(store) as connection:
            found = list_query.page(connection, ListQuery(sort="duration"), computed_up_to=4)
    finally:
        list_columns.fill_store(store)
    # The newest four (06 to 09), in the order asked for; the other five pending.
    assert [row["trace_id"][-2:] for row in found["rows"]] == ["07", "09", "08", "06"]
    assert (found["total"], found["unlisted"], found["pending"]) == (4, 9, 5)


HOSTILE = "x'); DROP TABLE traces; --"


class Recorded(object):
    """A connection that keeps the text of each statement it is given (its parameters apart)."""

    def __init__(self, connection):
        self.__dict__.update(connection=connection, statements=[])

    def execute(self, sql, params=()):
        self.statements.append(sql)
        return self.connection.execute(sql, params)

    def __getattr__(self, name):
        return getattr(self.connection, name)

    def __setattr__(self, name, value):
        setattr(self.connection, name, value)


def test_no_text_of_a_filter_reaches_the_sql(store):
    texts = {"text": HOSTILE, "grep": HOSTILE, "test": HOSTILE, "path": HOSTILE, "commit": HOSTILE}
    with db.reading(store) as connection:
        recorded = Recorded(connection)
        found = list_query.page(recorded, ListQuery(trace_id=HOSTILE, **texts))
    assert found == {"rows": [], "total": 0, "unlisted": 0, "pending": 0}
    assert recorded.statements and not [s for s in recorded.statements if "DROP" in s]
    for sort in ("what; DROP TABLE traces", "created_at", ""):
        with pytest.raises(list_query.BadQuery):
            ListQuery(sort=sort)
    assert len(db.list_traces(store)) == len(TRACES)


# Schema 3, as the orvo before the list's columns made it.
_SCHEMA_3 = (
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version VALUES (3)",
    "CREATE TABLE traces (trace_id TEXT PRIMARY KEY NOT NULL, created_at REAL NOT NULL, saved_at REAL NOT NULL,"
    " command_line TEXT NOT NULL, commit_sha TEXT, record_count INTEGER NOT NULL, byte_size INTEGER NOT NULL,"
    " document TEXT NOT NULL, parent_trace_id TEXT, writer TEXT, encoding TEXT, summary TEXT)",
    "CREATE INDEX traces_by_time ON traces (created_at)",
)


def test_a_database_of_the_schema_before_lists_its_rows_and_gets_their_columns(tmp_path, capsys):
    from test_cli import run_cli

    path = str(tmp_path / "db.sqlite3")
    with sqlite3.connect(path) as connection:
        for statement in _SCHEMA_3:
            connection.execute(statement)
        for i, document in enumerate(TRACES[:4] + TRACES[6:8]):
            text = json.dumps(document)
            # The summary as that orvo stored it for some rows; none for the others, as before schema 3.
            summary = json.dumps(db.summary_of_edges([text])) if i % 2 else None
            connection.execute(
                "INSERT INTO traces VALUES (?, ?, ?, ?, ?, 0, ?, ?, ?, 'an older orvo', NULL, ?)",
                (
                    document["trace_id"],
                    document["timestamp"],
                    document["timestamp"] + 1,
                    " ".join(document["command_line_args"]),
                    document["current_commit_sha"],
                    len(text),
                    text,
                    document.get("parent_trace_id"),
                    summary,
                ),
            )
    before = sqlite3.connect(path).execute("SELECT trace_id, document FROM traces ORDER BY trace_id").fetchall()
    # Read as it is (a reader that may not write): each row computed from its document.
    with db.reading(path) as connection:
        as_read = list_query.page(connection, ListQuery(sort="sql"))
    assert [r["trace_id"][-2:] for r in as_read["rows"]][:2] == ["01", "02"]
    assert (as_read["unlisted"], as_read["pending"]) == (6, 0)
    code, out, err = run_cli(capsys, "traces", "--db", path, "--failed")
    assert code == 0 and err == ""
    assert [line.split()[0] for line in out.splitlines()[1:]] == ["trc_03", "trc_04"]
    with sqlite3.connect(path) as connection:
        assert connection.execute("SELECT version FROM schema_version").fetchall() == [(db.SCHEMA_VERSION,)]
        assert connection.execute("SELECT COUNT(*) FROM traces WHERE what IS NULL").fetchone() == (0,)
        assert connection.execute("SELECT trace_id, document FROM traces ORDER BY trace_id").fetchall() == before
    with db.reading(path) as connection:
        assert list_query.page(connection, ListQuery(sort="sql")) == dict(as_read, unlisted=0)


def test_a_row_of_broken_utf_8_is_listed_with_its_problem_beside_the_others(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    for document in TRACES[:3]:
        db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), False)
    with sqlite3.connect(path) as connection:
        connection.execute(
            "UPDATE traces SET command_line = CAST(X'FF' AS TEXT), what = CAST(X'FF' AS TEXT) WHERE trace_id = 'trc_02'"
        )
    with db.reading(path) as connection:
        found = list_query.page(connection, ListQuery())
    assert [(r["trace_id"], r["problem"]) for r in found["rows"]] == [
        ("trc_03", None),
        ("trc_02", "the command line is not UTF-8"),
        ("trc_01", None),
    ]
    assert found["rows"][1]["what"] == "\ufffd"
