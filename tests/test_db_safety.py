"""orvo.db keeps what it stores: no trace replaced by another process's, no command line in clear, files for
their owner only, read-only databases still read, damaged documents reported in one line."""

import ctypes
import json
import multiprocessing
import os
import sqlite3
import stat
import subprocess
import sys
import textwrap
import threading

import pytest

import zstandard

from orvo import cli, db, query, settings
from orvo.db import stores

from test_db import document


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "db.sqlite3")


def rows(path, *columns):
    with sqlite3.connect(path) as connection:
        return connection.execute("SELECT %s FROM traces ORDER BY saved_at" % ", ".join(columns)).fetchall()


# --- a save never replaces another process's trace ------------------------------------------------------


def _save_twice(path, trace_id):
    # The request road saves the same growing trace again.
    db.save_invocation_in_sqlite(path, trace_id, document(trace_id, [{"type": "log"}]), True)
    db.save_invocation_in_sqlite(path, trace_id, document(trace_id, [{"type": "log"}] * 2), True)


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_trace_id_stored_by_another_process_is_kept_and_the_new_trace_linked_to_it(path, start):
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), True)
    context = multiprocessing.get_context(start)
    child = context.Process(target=_save_twice, args=(path, "trc_A"))
    child.start()
    child.join(60)
    assert child.exitcode == 0
    (first, first_parent, first_count), (other, parent, count) = rows(
        path, "trace_id", "parent_trace_id", "record_count"
    )
    assert (first, first_parent, first_count) == ("trc_A", None, 0)
    assert (parent, count) == ("trc_A", 2) and other.startswith("trc_") and other != "trc_A"
    assert db.load_trace(path, "trc_A") == json.loads(document("trc_A"))
    assert db.load_trace(path, other) == dict(json.loads(document("trc_A", [{"type": "log"}] * 2)), trace_id=other)
    assert [(r.trace_id, r.parent_trace_id) for r in db.list_traces(path)] == [("trc_A", None), (other, "trc_A")]


def test_the_same_document_from_another_process_is_stored_once(path):
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), True)
    context = multiprocessing.get_context("fork")
    child = context.Process(target=db.save_invocation_in_sqlite, args=(path, "trc_A", document("trc_A"), True))
    child.start()
    child.join(60)
    assert child.exitcode == 0
    assert rows(path, "trace_id") == [("trc_A",)]


@pytest.mark.parametrize("trace_id", ["trc_A", 'trc_"q"\\ é', 'trc_,"trace_id":'])
@pytest.mark.parametrize("spaced", [False, True])
def test_the_new_id_is_written_into_the_document(path, trace_id, spaced):
    text = document(trace_id, [{"trace_id": trace_id}])
    db.save_invocation_in_sqlite(path, trace_id, text, True)
    with sqlite3.connect(path) as connection:
        connection.execute("UPDATE traces SET writer = 'another process'")
    text = text.replace("[{", '[{"n":1,')  # the record now holds ,"trace_id": too
    if spaced:
        text = json.dumps(json.loads(text), indent=1)
    db.save_invocation_in_sqlite(path, trace_id, text, True)
    [(new, stored)] = [(r[0], db.document_text(path, r[0])) for r in rows(path, "trace_id") if r[0] != trace_id]
    assert json.loads(stored)["trace_id"] == new
    assert json.loads(stored)["frames_of_interest"] == [{"n": 1, "trace_id": trace_id}]


def test_the_parent_named_in_the_document_is_stored(path):
    text = document("trc_child").replace(',"timestamp":', ',"parent_trace_id":"trc_parent","timestamp":')
    db.save_invocation_in_sqlite(path, "trc_child", text, True)
    assert db.list_traces(path)[0].parent_trace_id == "trc_parent"
    assert rows(path, "parent_trace_id") == [("trc_parent",)]


_SCHEMA_1 = (
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version VALUES (1)",
    "CREATE TABLE traces (trace_id TEXT PRIMARY KEY NOT NULL, created_at REAL NOT NULL, saved_at REAL NOT NULL,"
    " command_line TEXT NOT NULL, commit_sha TEXT, record_count INTEGER NOT NULL, byte_size INTEGER NOT NULL,"
    " document TEXT NOT NULL)",
    "CREATE INDEX traces_by_time ON traces (created_at)",
)


def test_a_database_of_the_first_schema_is_read_and_migrated(path):
    with sqlite3.connect(path) as connection:
        for statement in _SCHEMA_1:
            connection.execute(statement)
        connection.execute(
            "INSERT INTO traces VALUES ('trc_old', 1.0, 1.0, 'old.py', NULL, 0, 2, ?)", (document("trc_old"),)
        )
    assert db.list_traces(path) == [db.TraceSummary("trc_old", 1.0, "old.py", 0, 2)]
    assert rows(path, "*")[0][-1] == document("trc_old")  # reading changed nothing
    db.save_invocation_in_sqlite(path, "trc_old", document("trc_old", [{"type": "log"}]), True)
    db.save_invocation_in_sqlite(path, "trc_new", document("trc_new"), True)
    with sqlite3.connect(path) as connection:
        assert connection.execute("SELECT version FROM schema_version").fetchall() == [(db.SCHEMA_VERSION,)]
    listed = db.list_traces(path)
    assert [(r.trace_id, r.parent_trace_id) for r in listed][:1] == [("trc_old", None)]
    assert sorted(r.parent_trace_id or "" for r in listed) == ["", "", "trc_old"]


_SCHEMA_2 = (
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version VALUES (2)",
    "CREATE TABLE traces (trace_id TEXT PRIMARY KEY NOT NULL, created_at REAL NOT NULL, saved_at REAL NOT NULL,"
    " command_line TEXT NOT NULL, commit_sha TEXT, record_count INTEGER NOT NULL, byte_size INTEGER NOT NULL,"
    " document TEXT NOT NULL, parent_trace_id TEXT, writer TEXT)",
    "CREATE INDEX traces_by_time ON traces (created_at)",
)


def test_a_database_of_the_text_schema_is_read_and_written_by_the_compressing_one(path):
    # Schema 2 stored documents as text; its rows stay as they are, read as before, beside compressed ones.
    old_records = [
        {"type": "start_test", "nodeid": "check_old.py::test_it"},
        {"type": "log", "message": "\u00e9t\u00e9"},
        {"type": "end_test", "nodeid": "check_old.py::test_it", "outcome": "failed", "duration": 0.5},
    ]
    old_text = document("trc_old", old_records)
    with sqlite3.connect(path) as connection:
        for statement in _SCHEMA_2:
            connection.execute(statement)
        connection.execute(
            "INSERT INTO traces VALUES ('trc_old', 1.0, 2.0, 'old.py', NULL, 3, ?, ?, NULL, 'an older orvo')",
            (len(old_text), old_text),
        )

    def check_old_row():
        assert db.document_text(path, "trc_old") == old_text
        assert db.load_trace(path, "trc_old") == json.loads(old_text)
        assert list(db.iter_records(path, "trc_old")) == old_records
        [row] = [r for r in query.rows(path) if r.trace_id == "trc_old"]  # its summary read from the document
        assert (row.summary["test_id"], row.summary["outcome"], row.duration) == (
            "check_old.py::test_it",
            "failed",
            0.5,
        )
        assert query.rows(path, query.Filters(failed=True, test="test_it"))[0].trace_id == "trc_old"

    check_old_row()
    assert rows(path, "*") == [("trc_old", 1.0, 2.0, "old.py", None, 3, len(old_text), old_text, None, "an older orvo")]
    new_records = [{"type": "start_test", "nodeid": "check_new.py::test_it"}, {"type": "end_test", "outcome": "passed"}]
    db.save_invocation_in_sqlite(path, "trc_new", document("trc_new", new_records), True)
    # The same document the older orvo stored, saved by this process: stored once, not again under a new id.
    db.save_invocation_in_sqlite(path, "trc_old", old_text, True)
    with sqlite3.connect(path) as connection:
        assert connection.execute("SELECT version FROM schema_version").fetchall() == [(db.SCHEMA_VERSION,)]
        assert connection.execute(
            "SELECT trace_id, encoding, typeof(document) FROM traces ORDER BY trace_id"
        ).fetchall() == [("trc_new", "zstd", "blob"), ("trc_old", None, "text")]
    check_old_row()
    assert [r.summary["test_id"] for r in query.rows(path)] == ["check_old.py::test_it", "check_new.py::test_it"]
    assert list(db.iter_records(path, "trc_new")) == new_records
    assert query.remove(path, ["trc_old"]) == 1
    assert [r.trace_id for r in db.list_traces(path)] == ["trc_new"]


# --- the command line is masked -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "layout, rest_kept",
    [
        pytest.param(lambda text: text, True, id="core"),
        pytest.param(lambda text: json.dumps(json.loads(text), indent=1), False, id="spaced"),
        pytest.param(lambda text: text[:-30], True, id="truncated"),
    ],
)
def test_the_command_line_is_masked_in_the_document_and_the_listing(path, layout, rest_kept):
    text = layout(document("trc_A", [{"type": "log", "token": "kept"}], argv=["app.py", "--token=s3cr3t", "-v"]))
    db.save_invocation_in_sqlite(path, "trc_A", text, True)
    [(command,)] = rows(path, "command_line")
    stored = db.document_text(path, "trc_A")
    assert command == "app.py --token=%s -v" % settings.MASK
    assert "s3cr3t" not in stored and "kept" in stored
    for suffix in ("", "-wal"):
        if os.path.exists(path + suffix):
            with open(path + suffix, "rb") as stored_file:
                assert b"s3cr3t" not in stored_file.read()
    if rest_kept:  # only the command line is written again
        assert stored == text.replace("s3cr3t", settings.MASK)


# --- files for their owner only -------------------------------------------------------------------------


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


@pytest.mark.parametrize("wal_mode", [True, False])
def test_the_database_and_the_folders_made_for_it_are_private(tmp_path, wal_mode):
    path = tmp_path / "made" / "deeper" / "db.sqlite3"
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), wal_mode)
    holder = sqlite3.connect(path)  # an open reader keeps the -wal and -shm files in place
    try:
        holder.execute("SELECT COUNT(*) FROM traces").fetchall()
        db.save_invocation_in_sqlite(path, "trc_B", document("trc_B"), wal_mode)
        extra = ["-wal", "-shm"] if wal_mode else []
        assert all(os.path.exists(str(path) + suffix) for suffix in extra)
        assert {s: mode(str(path) + s) for s in [""] + extra} == {s: 0o600 for s in [""] + extra}
    finally:
        holder.close()
    assert (mode(tmp_path / "made"), mode(tmp_path / "made" / "deeper")) == (0o700, 0o700)


def test_an_existing_file_and_folder_keep_their_modes(tmp_path):
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(folder, 0o755)
    path = folder / "db.sqlite3"
    path.touch()
    os.chmod(path, 0o644)
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), True)
    assert (mode(folder), mode(path)) == (0o755, 0o644)
    assert [r.trace_id for r in db.list_traces(path)] == ["trc_A"]


# --- a database that cannot be written is still read ----------------------------------------------------

_READER = textwrap.dedent(
    """
    import json, sys
    from orvo import db
    path = sys.argv[1]
    ids = [row.trace_id for row in db.list_traces(path)]
    print(json.dumps([ids, [db.load_trace(path, i)["trace_id"] for i in ids]]))
    """
)

_LEAVE_WAL = textwrap.dedent(
    """
    import os, sys
    from orvo import db
    holder = db.connect(sys.argv[1], wal_mode=True)  # never closed: the -wal keeps the last saves
    holder.execute("PRAGMA wal_autocheckpoint = 0")
    for trace_id in ("trc_W1", "trc_W2"):
        db.save_invocation_in_sqlite(sys.argv[1], trace_id, '{"trace_id":"%s"}' % trace_id, True)
    os._exit(0)
    """
)


_PR_CAPBSET_DROP = 24
_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH, _CAP_FOWNER = 1, 2, 3


def _without_override():
    # Root passes every mode check through these capabilities; dropped from the bounding set before exec,
    # they are gone from the new program, which then meets modes like any user.
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (_CAP_DAC_OVERRIDE, _CAP_DAC_READ_SEARCH, _CAP_FOWNER):
        if libc.prctl(_PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


@pytest.fixture
def folder(tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    yield str(folder)
    os.chmod(folder, 0o755)


def read_without_write_access(folder, path, scratch):
    """Lists and loads every trace in a process that may not write the database or its folder."""
    done = subprocess.run(
        [sys.executable, "-c", _READER, path],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, TMPDIR=scratch),
        preexec_fn=_without_override if os.geteuid() == 0 else None,
    )
    assert done.returncode == 0, done.stderr
    assert os.listdir(scratch) == []  # a private copy, if one was made, is gone
    return json.loads(done.stdout)


@pytest.mark.parametrize(
    "case",
    ["rollback journal", "WAL, checkpointed", "WAL, -wal and -shm left", "WAL, -wal left without -shm"],
)
def test_a_read_only_database_in_a_read_only_folder_is_read_whole(tmp_path, folder, case):
    path = os.path.join(folder, "db.sqlite3")
    wal = case.startswith("WAL")
    expected = ["trc_A"]
    # Saved by a process that then exits, closing its connection: a checkpointed -wal is removed.
    save = "import sys; from orvo import db; db.save_invocation_in_sqlite(sys.argv[1], 'trc_A', sys.argv[2], %r)" % wal
    subprocess.run([sys.executable, "-c", save, path, document("trc_A")], check=True, timeout=60)
    if "left" in case:
        subprocess.run([sys.executable, "-c", _LEAVE_WAL, path], check=True, timeout=60)
        expected += ["trc_W1", "trc_W2"]
        assert os.path.getsize(path + "-wal") > 0
        if "without" in case:
            os.remove(path + "-shm")
    before = sorted(os.listdir(folder))
    for name in before:
        os.chmod(os.path.join(folder, name), 0o444)
    os.chmod(folder, 0o555)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    ids, loaded = read_without_write_access(folder, path, str(scratch))
    assert sorted(ids) == sorted(loaded) == expected
    assert sorted(os.listdir(folder)) == before


# --- a damaged or hostile document is reported in one line ----------------------------------------------

_DEEP = 100_000
_DAMAGED = [
    ("deeply nested", '{"frames_of_interest":[%s%s]}' % ("[" * _DEEP, "]" * _DEEP), "nested too deeply"),
    (
        "frame id a list",
        '{"frames_of_interest":[{"type":"frame","event":"call","frame_id":[]}]}',
        '"frame_id" is an array',
    ),
    (
        "call site id an object",
        '{"frames_of_interest":[{"type":"frame","event":"call","user_code_call_site":{"call_frame_id":{}}}]}',
        '"call_frame_id" is an object',
    ),
    ("timestamp a string", '{"frames_of_interest":[{"type":"log","timestamp":"noon"}]}', '"timestamp" is a string'),
    ("timestamp a boolean", '{"frames_of_interest":[{"type":"log","timestamp":true}]}', '"timestamp" is a boolean'),
    ("records an object", '{"frames_of_interest":{}}', '"frames_of_interest" is an object'),
    ("an array", "[1, 2]", "is an array, not an object"),
    ("a string", '"trace"', "is a string, not an object"),
    ("truncated", document("trc_X", [{"type": "log"}])[:-20], "not valid JSON"),
    ("not UTF-8", b'{"command_line_args":["\xff\xfe s3cr3t"]}', "not UTF-8"),
]


def compressed(data, **options):
    return zstandard.ZstdCompressor(write_checksum=True, **options).compress(
        data.encode("utf-8") if isinstance(data, str) else data
    )


def stated_size(value, encoding):
    """The size a row states for this document column: that of its text, or the one its frame says."""
    if encoding is None:
        return len(value.encode("utf-8") if isinstance(value, str) else value)
    try:
        size = zstandard.get_frame_parameters(value).content_size
    except zstandard.ZstdError:
        return 0
    return 0 if size == zstandard.CONTENTSIZE_UNKNOWN else size


def insert_row(path, trace_id, value, encoding, byte_size, record_count=0):
    with sqlite3.connect(path) as connection:
        connection.execute(
            "INSERT INTO traces (trace_id, created_at, saved_at, command_line, record_count, byte_size, document, encoding)"
            " VALUES (?, 1, 1, '', ?, ?, %s, ?)" % ("CAST(? AS TEXT)" if encoding is None else "?"),
            (trace_id, record_count, byte_size, value, encoding),
        )


def flipped(data):
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0x5A]) + data[middle + 1 :]


_LONG = document("trc_X", [{"type": "log", "message": "line %d" % i} for i in range(2000)])
# What the document column holds, and its encoding, for a compressed document that cannot be read.
_DAMAGED_COMPRESSED = [
    ("a byte changed", flipped(compressed(_LONG)), "zstd", "compressed document is damaged"),
    ("cut short", compressed(_LONG)[:-200], "zstd", "compressed document is cut short"),
    ("bytes after it", compressed(_LONG) + b"s3cr3t", "zstd", "compressed document is damaged"),
    ("not compressed", b'{"frames_of_interest":[]} s3cr3t', "zstd", "compressed document is damaged"),
    ("empty", b"", "zstd", "compressed document is damaged"),
    ("no size", compressed(_LONG, write_content_size=False), "zstd", "does not say its size"),
    ("an unknown encoding", compressed(_LONG), "brotli", "an encoding this orvo does not know .'brotli'."),
]
# A damaged document's text, stored as text or compressed: the same message either way.
_STORED_DAMAGED = (
    [(case[0] + ", text", case[1], None, case[2]) for case in _DAMAGED]
    + [(case[0] + ", compressed", compressed(case[1]), "zstd", case[2]) for case in _DAMAGED]
    + [(case[0], case[1], case[2], case[3]) for case in _DAMAGED_COMPRESSED]
)


@pytest.mark.parametrize(
    "value, encoding, message", [case[1:] for case in _STORED_DAMAGED], ids=[case[0] for case in _STORED_DAMAGED]
)
def test_a_damaged_document_gives_one_line_naming_the_database(path, capsys, value, encoding, message):
    db.save_invocation_in_sqlite(path, "trc_good", document("trc_good"), True)
    insert_row(path, "trc_bad", value, encoding, stated_size(value, encoding))
    for read in (lambda: db.load_trace(path, "trc_bad"), lambda: list(db.iter_records(path, "trc_bad"))):
        with pytest.raises(db.TraceReadError, match=message) as raised:
            read()
        assert raised.value.db_path == path and str(raised.value).count("\n") == 0
        assert path in str(raised.value) and "trc_bad" in str(raised.value) and "s3cr3t" not in str(raised.value)
    assert cli.main(["show", "--db", path, "trc_bad"]) == 1
    out, err = capsys.readouterr()
    assert err.count("\n") == 1 and err.startswith("orvo: ") and path in err and "Traceback" not in err
    assert [r.trace_id for r in db.list_traces(path)] == ["trc_bad", "trc_good"]
    assert [r.trace_id for r in query.rows(path)] == ["trc_bad", "trc_good"]  # its summary is not to be had
    assert db.load_trace(path, "trc_good")["trace_id"] == "trc_good"


@pytest.mark.parametrize(
    "column, value, problem",
    [
        ("command_line", b"\xffapp.py", "the command line is not UTF-8"),
        ("trace_id", b"trc_\xff", "the trace id is not UTF-8"),
        ("record_count", "many", "the record count is not a number"),
        ("created_at", "noon", "the start time is not a number"),
    ],
)
def test_one_bad_row_does_not_end_the_listing(path, column, value, problem):
    for trace_id in ("trc_1", "trc_2", "trc_3"):
        db.save_invocation_in_sqlite(path, trace_id, document(trace_id, stamp=float(trace_id[-1])), True)
    with sqlite3.connect(path) as connection:
        cast = "CAST(? AS TEXT)" if isinstance(value, bytes) else "?"
        connection.execute("UPDATE traces SET %s = %s WHERE trace_id = 'trc_2'" % (column, cast), (value,))
    listed = db.list_traces(path)
    assert [r.problem for r in listed].count(None) == 2
    assert {r.trace_id for r in listed if r.problem is None} == {"trc_1", "trc_3"}
    [bad] = [r for r in listed if r.problem is not None]
    assert bad.problem == problem
    assert cli.main(["traces", "--db", path]) == 0


# --- one connection per database, kept between saves ----------------------------------------------------


def test_a_database_removed_between_saves_is_made_again(path):
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), True)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db.save_invocation_in_sqlite(path, "trc_B", document("trc_B"), True)
    assert [r.trace_id for r in db.list_traces(path)] == ["trc_B"]


def test_threads_saving_to_more_databases_than_are_kept_open_lose_nothing(tmp_path):
    paths = [str(tmp_path / ("db%02d.sqlite3" % i)) for i in range(stores._MAX_STORES + 3)]
    errors = []

    def saves(worker):
        try:
            for i in range(40):
                trace_id = "trc_t%d_%02d" % (worker, i)
                db.save_invocation_in_sqlite(paths[(worker + i) % len(paths)], trace_id, document(trace_id), i % 2 == 0)
        except BaseException as error:  # reported below: a thread's exception would pass unseen
            errors.append(error)

    threads = [threading.Thread(target=saves, args=(w,)) for w in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert errors == []
    stored = {row.trace_id for p in paths for row in db.list_traces(p)}
    assert stored == {"trc_t%d_%02d" % (w, i) for w in range(4) for i in range(40)}


_FORK_AND_EXIT = textwrap.dedent(
    """
    import os, sys
    from orvo import db
    path = sys.argv[1]
    db.save_invocation_in_sqlite(path, "trc_parent1", '{"trace_id":"trc_parent1"}', True)
    pid = os.fork()
    if pid == 0:
        db.save_invocation_in_sqlite(path, "trc_child", '{"trace_id":"trc_child"}', True)
        sys.exit(0)  # a normal exit: exit handlers and the interpreter's finalization run in the child
    assert os.waitpid(pid, 0)[1] == 0
    db.save_invocation_in_sqlite(path, "trc_parent2", '{"trace_id":"trc_parent2"}', True)
    os._exit(0)  # the parent's connection stays open: its saves must be in the files already
    """
)


def test_a_forked_child_that_exits_leaves_the_parents_later_saves_whole(path):
    subprocess.run([sys.executable, "-c", _FORK_AND_EXIT, path], check=True, timeout=60)
    assert sorted(r.trace_id for r in db.list_traces(path)) == ["trc_child", "trc_parent1", "trc_parent2"]
