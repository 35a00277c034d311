"""orvo.db: the SQLite trace store, under concurrent writers from several processes."""

import json
import multiprocessing
import os
import sqlite3
import sys
import tracemalloc

import pytest
from hypothesis import HealthCheck, given, settings as hypothesis_settings
from hypothesis import strategies as st

from orvo import _orvo_host, db, settings
from orvo.db import read, stored, stores, stream


def document(trace_id, records=(), argv=("app.py", "--flag"), stamp=1700000000.5, meta=None):
    """A document laid out as the core writes it; `meta` in place of the core's."""
    meta = {"version": "0.1.0", "use_frame_boundaries": True} if meta is None else meta
    return json.dumps(
        {
            "command_line_args": list(argv),
            "current_commit_sha": "ab" * 20,
            "frames_of_interest": list(records),
            "meta": meta,
            "timestamp": stamp,
            "trace_id": trace_id,
        },
        separators=(",", ":"),
    )


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "nested" / "dir" / "db.sqlite3")


def test_linked_traces_are_a_trace_then_its_children_by_parent_in_their_parents_order(path, monkeypatch):
    # root has two threads, each with one of its own, saved out of order; an unrelated trace beside them.
    links = [("trc_B2", "trc_B", 4), ("trc_A", None, 1), ("trc_C", "trc_A", 3), ("trc_B", "trc_A", 2)]
    links += [("trc_C1", "trc_C", 5), ("trc_X", None, 6)]
    for trace_id, parent, stamp in links:
        text = json.loads(document(trace_id, stamp=1700000000.0 + stamp))
        if parent:
            text["parent_trace_id"] = parent
        db.save_invocation_in_sqlite(path, trace_id, json.dumps(text), True)
    monkeypatch.setattr(db, "list_traces", None)  # read by parent, not by listing every row
    assert [row.trace_id for row in db.linked_traces(path, "trc_A")] == ["trc_A", "trc_B", "trc_C", "trc_B2", "trc_C1"]
    assert [row.trace_id for row in db.linked_traces(path, "trc_C")] == ["trc_C", "trc_C1"]
    with pytest.raises(db.TraceNotFound):
        db.linked_traces(path, "trc_none")


def test_save_creates_directories_schema_and_row(path):
    text = document("trc_A", [{"type": "log", "timestamp": 1700000001.0}, {"type": "log"}])
    db.save_invocation_in_sqlite(path, "trc_A", text, True)
    [row] = db.list_traces(path)
    assert row == db.TraceSummary("trc_A", 1700000001.0, "app.py --flag", 2, len(text.encode("utf-8")))
    assert db.load_trace(path, "trc_A") == json.loads(text)
    with sqlite3.connect(path) as connection:
        assert connection.execute("SELECT version FROM schema_version").fetchall() == [(db.SCHEMA_VERSION,)]
        indexes = connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'traces'"
        ).fetchall()
    assert indexes  # the primary key's index serves lookups by trace id


@pytest.mark.parametrize(
    "records, first",
    [
        ([], None),
        ([{"type": "log"}], None),
        ([{"type": "frame"}, [1, {"timestamp": 5.0}], {"timestamp": None}, {"timestamp": 7.0}], 7.0),
        # Strings that hold the array's own punctuation, escapes and the key's text; wide characters.
        ([{"s": ']},\\"', "t": '"timestamp":1'}, {"é": "😀", "timestamp": 8}], 8),
        # A record of its own "meta" key, and an older core's meta that counted otherwise.
        ([{"timestamp": 2}, {"a": [1], "meta": {"record_count": 99, "first_timestamp": 1.0}}], 2),
    ],
)
@pytest.mark.parametrize("layout", ["core", "older core", "spaced"])
def test_records_are_counted_alike_in_every_layout(path, records, first, layout):
    # The core's layout is scanned without parsing the records; any other text is parsed whole.
    meta = {"record_count": 99, "first_timestamp": 1.0, "version": "0.1.0"} if layout == "older core" else None
    text = document("trc_A", records, meta=meta)
    if layout == "spaced":
        text = json.dumps(json.loads(text), indent=1)
    db.save_invocation_in_sqlite(path, "trc_A", text, True)
    [row] = db.list_traces(path)
    assert (row.record_count, row.command_line) == (len(records), "app.py --flag")
    assert row.created_at == (1700000000.5 if first is None else first)
    assert row.byte_size == len(text.encode("utf-8"))


_TEXTS = st.text(alphabet=st.sampled_from(list('a]}[{,:"\\/ é😀\u2028')) | st.characters(), max_size=8)
_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | _TEXTS,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(_TEXTS | st.just("timestamp"), inner, max_size=3),
    max_leaves=8,
)


@hypothesis_settings(max_examples=300, deadline=None)
@given(st.lists(_VALUES | st.dictionaries(st.just("timestamp") | _TEXTS, _VALUES, max_size=3), max_size=6))
def test_the_native_scan_counts_as_a_parse_does(records):
    # Any text the core writes: its count, where the array ends, and the first record's own numeric timestamp.
    head = '{"command_line_args":[],"current_commit_sha":null,"frames_of_interest":['
    text = head + ",".join(json.dumps(r, ensure_ascii=False, separators=(",", ":")) for r in records) + '],"meta":{}}'
    count, end, stamp = _orvo_host.record_summary(text, len(head))
    stamps = (r["timestamp"] for r in records if isinstance(r, dict) and type(r.get("timestamp")) in (int, float))
    assert (count, text[end:]) == (len(records), ',"meta":{}}')
    assert (None if stamp is None else json.loads(stamp)) == next(stamps, None)
    # A text cut anywhere within the records is not taken for a whole one.
    for cut in range(len(head), end - 1, max(1, (end - len(head)) // 7)):
        assert _orvo_host.record_summary(text[:cut], len(head)) is None


def test_created_at_falls_back_to_the_document_timestamp(path):
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A", [{"type": "frame"}]), True)
    assert db.list_traces(path)[0].created_at == 1700000000.5


@pytest.mark.parametrize("wal_mode, journal", [(True, "wal"), (1, "wal"), (False, "delete"), (None, "delete")])
def test_wal_mode(path, wal_mode, journal):
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), wal_mode)
    with sqlite3.connect(path) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == journal


def test_saving_the_same_trace_again_replaces_it(path):
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A", [{"type": "start_test"}]), True)
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A", [{"type": "start_test"}, {"type": "end_test"}]), True)
    [row] = db.list_traces(path)
    assert row.record_count == 2
    assert len(db.load_trace(path, "trc_A")["frames_of_interest"]) == 2


def test_ids_and_text_are_parameters_not_sql(path):
    hostile = "trc_'); DROP TABLE traces; --"
    db.save_invocation_in_sqlite(path, hostile, document(hostile, argv=["it's", '"q"']), True)
    assert db.load_trace(path, hostile)["trace_id"] == hostile
    assert db.list_traces(path)[0].command_line == 'it\'s "q"'


def test_unreadable_text_is_still_kept(path):
    db.save_invocation_in_sqlite(path, "trc_bad", "{not json", True)
    [row] = db.list_traces(path)
    assert (row.trace_id, row.record_count, row.byte_size) == ("trc_bad", 0, 9)


def test_prefix_lookup(path):
    for trace_id in ("trc_01AAA", "trc_01AAB", "trc_02ZZZ"):
        db.save_invocation_in_sqlite(path, trace_id, document(trace_id), True)
    assert db.load_trace(path, "trc_02")["trace_id"] == "trc_02ZZZ"
    assert db.load_trace(path, "trc_01AAB")["trace_id"] == "trc_01AAB"
    with pytest.raises(db.TraceNotFound, match="ambiguous"):
        db.load_trace(path, "trc_01")
    with pytest.raises(db.TraceNotFound):
        db.load_trace(path, "trc_03")
    with pytest.raises(db.TraceNotFound):
        db.load_trace(path, "")


def test_reading_a_missing_database_does_not_create_it(tmp_path):
    missing = str(tmp_path / "missing.sqlite3")
    with pytest.raises(FileNotFoundError):
        db.list_traces(missing)
    with pytest.raises(FileNotFoundError):
        db.load_trace(missing, "trc_x")
    assert not os.path.exists(missing)


def test_a_newer_schema_is_refused(path):
    connection = db.connect(path)
    connection.execute("UPDATE schema_version SET version = ?", (db.SCHEMA_VERSION + 1,))
    connection.close()
    with pytest.raises(db.SchemaTooNew):
        db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), True)
    with pytest.raises(db.SchemaTooNew):
        db.list_traces(path)


def test_a_file_that_is_not_a_trace_database_is_reported(tmp_path):
    other = str(tmp_path / "other.sqlite3")
    sqlite3.connect(other).execute("CREATE TABLE t (x)").connection.close()
    with pytest.raises(db.TraceReadError, match="not a trace database"):
        db.list_traces(other)


def _writer(path, worker, count, wal_mode):
    for i in range(count):
        trace_id = "trc_w%02d_%03d" % (worker, i)
        db.save_invocation_in_sqlite(path, trace_id, document(trace_id, [{"type": "log"}] * (i % 5)), wal_mode)


@pytest.mark.parametrize("wal_mode", [True, False])
def test_concurrent_writers_from_several_processes_lose_nothing(path, wal_mode):
    workers, count = 6, 25
    context = multiprocessing.get_context("fork" if hasattr(os, "fork") else "spawn")
    processes = [context.Process(target=_writer, args=(path, w, count, wal_mode)) for w in range(workers)]
    for process in processes:
        process.start()
    for process in processes:
        process.join(120)
    assert [p.exitcode for p in processes] == [0] * workers
    saved = {row.trace_id for row in db.list_traces(path)}
    assert saved == {"trc_w%02d_%03d" % (w, i) for w in range(workers) for i in range(count)}


# --- documents stored compressed ------------------------------------------------------------------------


def stored_form(path, trace_id):
    with sqlite3.connect(path) as connection:
        return connection.execute(
            "SELECT encoding, typeof(document), length(CAST(document AS BLOB)), byte_size FROM traces WHERE trace_id = ?",
            (trace_id,),
        ).fetchone()


def noisy(n):
    # Hex of random bytes: text that compresses to about half, so that a large document is a large blob.
    return os.urandom(n).hex()


_DOCUMENTS = [
    ("ascii", [{"type": "log", "message": "plain %d" % i, "timestamp": 1.0 + i} for i in range(20)]),
    ("non-ascii", [{"type": "log", "message": "caf\u00e9 \u65e5\u672c \U0001f600 %d" % i} for i in range(20)]),
    # A lone surrogate reaches the document escaped, as six characters of JSON.
    ("surrogate escapes", [{"type": "log", "message": "\udcff\ud800 x"}]),
    ("no records", []),
    ("huge", [{"type": "log", "message": noisy(64 * 1024), "n": i} for i in range(40)]),
]


@pytest.mark.parametrize("encoding", [stored.ZSTD, None], ids=["compressed", "text"])
@pytest.mark.parametrize("records", [case[1] for case in _DOCUMENTS], ids=[case[0] for case in _DOCUMENTS])
def test_a_document_reads_back_as_it_was_saved(path, monkeypatch, records, encoding):
    monkeypatch.setattr(stored, "ENCODING", encoding)
    text = document("trc_A", records)
    if records and "caf" in text:
        text = text.replace("\\u00e9", "\u00e9")  # UTF-8 in the text itself, as the core writes it
    db.save_invocation_in_sqlite(path, "trc_A", text, True)
    assert db.document_text(path, "trc_A") == text
    assert db.load_trace(path, "trc_A") == json.loads(text)
    with monkeypatch.context() as patched:
        patched.setattr(read, "_PARSED_WHOLE_UP_TO", 0)  # a document stated large: parsed a record at a time
        assert db.load_trace(path, "trc_A") == json.loads(text)
    rest = {}
    assert list(db.iter_records(path, "trc_A", rest)) == json.loads(text)["frames_of_interest"]
    assert rest["trace_id"] == "trc_A"
    [row] = db.list_traces(path)
    assert (row.record_count, row.byte_size) == (len(records), len(text.encode("utf-8")))
    stored_encoding, kind, stored_size, byte_size = stored_form(path, "trc_A")
    assert byte_size == len(text.encode("utf-8"))
    if encoding is None:
        assert (stored_encoding, kind, stored_size) == (None, "text", byte_size)
    else:
        assert (stored_encoding, kind) == ("zstd", "blob")
        if byte_size > 4096:
            assert stored_size < byte_size * 0.6


def test_a_large_document_is_read_one_piece_at_a_time(path):
    records = [
        {
            "type": "frame",
            "event": "call",
            "frame_id": "frm_%d" % i,
            "timestamp": 1.0 + i,
            "locals": {"n": i, "name": "item-%d" % i, "text": "words %d " % i * 40},
        }
        for i in range(50000)
    ]
    text = document("trc_big", records)
    db.save_invocation_in_sqlite(path, "trc_big", text, True)
    assert stored_form(path, "trc_big")[2] < len(text) / 5
    size = len(text)
    del text
    tracemalloc.start()
    try:
        count = 0
        for count, record in enumerate(db.iter_records(path, "trc_big"), 1):
            assert record["locals"]["n"] == count - 1
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert count == 50000 and size > 20 * stored._PIECE
    assert peak < 6 * stored._PIECE  # a few pieces of the text and a record, not the document


# --- records read a run at a time, or one at a time -----------------------------------------------------


def _usual(i):
    site = {"call_frame_id": "frm_%d" % (i - 1), "line_number": i} if i % 3 else None
    if i % 4 == 3:
        return {"type": "sql_start", "event": "call", "sql": 'SELECT "x" FROM t', "params": [i], "timestamp": i + 0.5}
    return {
        "path": "app/views.py:%d" % i,
        "co_name": "view",
        "qualname": "views.view",
        "event": "call",
        "frame_id": "frm_%d" % i,
        "arg": None,
        "locals": {"page": i, "name": "item-%d" % i},
        "timestamp": 1700000000.0 + i / 7,
        "type": "frame",
        "user_code_call_site": site,
    }


_USUAL = [json.dumps(_usual(i), separators=(",", ":")) for i in range(300)]
_DEEP = 100_000
# Records (as the text of the document) that come between 300 usual records before and 300 after, and
# what reading them says: None for records read as they are.
_READ_CASES = [
    ("usual", [], None),
    (
        "strings that hold the cut",
        ['{"type":"log","message":"a},{b"}', '{"type":"log","message":"},{"}', r'{"type":"log","message":"q\"},{\"x"}'],
        None,
    ),
    (
        "escapes",
        [
            r'{"type":"log","message":"a backslash at the end \\"}',
            r'{"t\u0079pe":"log","m":"\ud83d\ude00\n\/"}',
            r'{"type":"log","message":"\\"},{"type":"log","message":"\\\"},{\\"}',
        ],
        None,
    ),
    ("not ASCII", ['{"type":"log","message":"caf\u00e9 \u65e5\u672c \U0001f600 },{"}'], None),
    (
        "arrays of objects in a record",
        ['{"type":"frame","locals":{"rows":[{"id":1},{"id":2}],"s":"},{"},"arg":[{},{"a":[{},{}]}]}'],
        None,
    ),
    # Numbers that orjson reads otherwise (as floats), or not at all.
    ("integers past 64 bits", ['{"type":"log","n":123456789012345678901234567890,"m":-9223372036854775809}'], None),
    ("numbers out of range", ['{"type":"log","n":18446744073709551616,"f":1e400,"g":-Infinity}'], None),
    ("values that are not objects", ["1", '"x},{"', "[{},{}]", "null", "-2.5e3", "true", "{}"], None),
    ("spaces between records", ['{ "type" : "log" }', ' {"type":"log"}\n'], None),
    ("a record of the wrong type", ['{"type":"log"}', '{"type":5}'], 'record 301: "type" is a number'),
    ("a key written with an escape", [r'{"t\u0079pe":[1]}'], 'record 300: "type" is an array'),
    (
        "a call site's line not a whole number",
        ['{"type":"frame","user_code_call_site":{"line_number":1.5}}'],
        'record 300: "line_number" is a number',
    ),
    ("a damaged record", ['{"type":"log"}', '{"type":"log","x":tru}'], "not valid JSON (Expecting value"),
    ("a record nested too deeply", ['{"type":"log","x":%s%s}' % ("[" * _DEEP, "]" * _DEEP)], "nested too deeply"),
    # As deep as every interpreter refuses, and short enough for a run to hold it after records.
    ("nested too deeply within a run", ['{"type":"log","x":%s%s}' % ("[" * 12_000, "]" * 12_000)], "nested too deeply"),
    ("not UTF-8", ['{"type":"log","message":"\udcff"}'], "not UTF-8"),
]


def _read_all(path):
    """The records read and the other keys, or the records read before an error and its message."""
    records, rest = [], {}
    try:
        for record in db.iter_records(path, "trc_R", rest):
            records.append(record)
    except db.TraceReadError as error:
        return records, str(error)
    return records, rest


@pytest.mark.parametrize("middle, problem", [case[1:] for case in _READ_CASES], ids=[case[0] for case in _READ_CASES])
def test_records_read_a_run_at_a_time_are_those_read_one_at_a_time(path, monkeypatch, middle, problem):
    text = (
        '{"command_line_args":["app.py"],"frames_of_interest":[%s],"meta":{"rows":[{"a":1},{"b":2}]},"trace_id":"trc_R"}'
        % ",".join(_USUAL + middle + _USUAL)
    )
    db.save_invocation_in_sqlite(path, "trc_R", document("trc_R"), True)
    with sqlite3.connect(path) as connection:
        connection.execute(
            "UPDATE traces SET document = CAST(? AS TEXT), encoding = NULL", (text.encode("utf-8", "surrogateescape"),)
        )
    runs = []
    batch = stream._Text.batch
    monkeypatch.setattr(stream._Text, "batch", lambda self: runs.append(batch(self)) or runs[-1])
    read = {}
    usual = (stored._PIECE, stream._BATCH)
    quick = stream._quick_loads
    assert (quick() is not None) == (sys.version_info >= (3, 8))  # orjson, installed with orvo from 3.8
    for chunk in (usual[0], 1000):  # pieces that end inside records, strings and characters
        for size in (usual[1], 1 << 17, 0):  # runs of all the records before those in the middle; 0: none
            monkeypatch.setattr(stored, "_PIECE", chunk)
            monkeypatch.setattr(stream, "_BATCH", size)
            for loads in (quick, lambda: None):  # runs parsed by orjson where it can, or by json alone
                monkeypatch.setattr(stream, "_quick_loads", loads)
                del runs[:]
                outcome = _read_all(path)
                if loads is quick:
                    read[chunk, size] = outcome
                    if (chunk, size) == usual:
                        in_runs = sum(len(run) for run in runs if run)
                else:
                    assert outcome == read[chunk, size]
    # The same records, and the same error after the same records, whatever the runs; whatever the
    # pieces too, but for bytes that are not UTF-8, found as the piece that holds them is decoded.
    assert [way for way, outcome in read.items() if outcome != read[way[0], usual[1]]] == []
    if problem != "not UTF-8":
        assert [way for way, outcome in read.items() if outcome != read[usual]] == []
    records, rest = read[usual]
    assert in_runs >= len(records) // 2  # most records came in runs
    if problem is None:
        assert records == json.loads(text)["frames_of_interest"]
        assert rest == {"command_line_args": ["app.py"], "meta": {"rows": [{"a": 1}, {"b": 2}]}, "trace_id": "trc_R"}
    else:
        assert problem in rest and path in rest
        if problem.startswith("record"):  # raised when the reading comes to it, after the records before it
            assert len(records) == int(problem.split()[1][:-1])


# Values whose text holds what the runs are cut at and what orjson reads otherwise.
_TRICKY_TEXT = st.text(st.sampled_from(list('},{[]":\\ a\u00e9\U0001f600\n')), max_size=8)
_JSON_VALUES = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-(2**70), 2**70)
    | st.sampled_from([2**63, -(2**63) - 1, 10**25])
    | st.floats(allow_nan=False)
    | _TRICKY_TEXT,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(_TRICKY_TEXT, inner, max_size=4),
    max_leaves=12,
)


@hypothesis_settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(
    records=st.lists(st.dictionaries(_TRICKY_TEXT, _JSON_VALUES, max_size=4), max_size=40),
    piece=st.sampled_from([1, 7, 100, 4096, 1 << 18]),
    batch=st.sampled_from([0, 64, 512, 1 << 15]),
)
def test_records_read_in_runs_are_those_json_reads(tmp_path, monkeypatch, records, piece, batch):
    # The keys after the records hold a cut too, past the end of the records.
    text = json.dumps({"frames_of_interest": records, "meta": [{}, {}], "trace_id": "trc_H"}, separators=(",", ":"))
    db_path = str(tmp_path / ("h%d.sqlite3" % len(os.listdir(tmp_path))))
    db.save_invocation_in_sqlite(db_path, "trc_H", text, True)
    monkeypatch.setattr(stored, "_PIECE", piece)
    monkeypatch.setattr(stream, "_BATCH", batch)
    try:
        read = list(db.iter_records(db_path, "trc_H"))
    except db.TraceReadError:
        return  # a record of the wrong types: the table above checks where that is told
    # As text: an int read as the float of the same value would compare equal.
    assert json.dumps(read) == json.dumps(json.loads(text)["frames_of_interest"])


def test_a_damaged_record_is_told_where_it_is_without_reading_on(path, monkeypatch):
    records = ",".join(_USUAL * 40)
    damage = '{"type":"log","x":tru}'
    text = '{"frames_of_interest":[%s,%s,%s],"trace_id":"trc_R"}' % (records, damage, ",".join([records] * 3))
    db.save_invocation_in_sqlite(path, "trc_R", text, True)
    pieces = []
    reader = stream._document_reader
    monkeypatch.setattr(
        stream, "_document_reader", lambda source: reader(pieces.append(1) or piece for piece in source)
    )
    monkeypatch.setattr(stored, "_PIECE", 4096)
    read, error = _read_all(path)
    assert len(read) == 40 * len(_USUAL)
    assert error.endswith("not valid JSON (Expecting value at character %d of the document)" % text.index("tru}"))
    # The pieces up to the damage, not the rest of the document.
    assert len(pieces) * 4096 < text.index(damage) + 3 * 4096 < len(text) // 3


@pytest.mark.parametrize("wal_mode", [True, False])
@pytest.mark.parametrize(
    "given, expected",
    [
        (None, None),
        ("env NORMAL", "NORMAL"),
        ("env full", "FULL"),
        ("set FULL", "FULL"),
        ("set normal", "NORMAL"),
    ],
)
def test_the_durability_setting_reaches_the_connection_that_saves(path, monkeypatch, wal_mode, given, expected):
    monkeypatch.setattr(settings, "DB_SYNCHRONOUS", None)
    monkeypatch.delenv(settings.DB_SYNCHRONOUS_ENV, raising=False)
    if given is not None:
        how, value = given.split()
        if how == "env":
            monkeypatch.setenv(settings.DB_SYNCHRONOUS_ENV, value)
        else:
            settings.set_db_synchronous(value)
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), wal_mode)
    if expected is None:  # unset: NORMAL in WAL mode, SQLite's FULL with a rollback journal
        expected = "NORMAL" if wal_mode else "FULL"
    connection = stores._store(path, wal_mode).connection
    assert connection.execute("PRAGMA synchronous").fetchone()[0] == {"NORMAL": 1, "FULL": 2}[expected]


def test_a_durability_setting_that_is_neither_is_refused(path, monkeypatch):
    monkeypatch.setattr(settings, "DB_SYNCHRONOUS", None)
    with pytest.raises(ValueError, match="must be one of NORMAL, FULL, not 'OFF'"):
        settings.set_db_synchronous("OFF")
    monkeypatch.setenv(settings.DB_SYNCHRONOUS_ENV, "sometimes")
    with pytest.raises(ValueError, match="ORVO_DB_SYNCHRONOUS must be one of NORMAL, FULL, not 'sometimes'"):
        db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), True)


@pytest.mark.parametrize("encoding", [stored.ZSTD, None], ids=["compressed", "text"])
@pytest.mark.parametrize("name", ["worker-1", "caf\u00e9 \udcff"])
def test_a_threads_name_goes_into_its_document(path, monkeypatch, name, encoding):
    monkeypatch.setattr(stored, "ENCODING", encoding)
    monkeypatch.setattr(db.saving, "thread_name", name, raising=False)
    text = document("trc_A", [{"type": "log"}])
    db.save_invocation_in_sqlite(path, "trc_A", text, True)
    saved = db.document_text(path, "trc_A")
    assert json.loads(saved) == dict(json.loads(text), thread_name=name)
    assert saved.endswith(',"trace_id":"trc_A"}') and db.list_traces(path)[0].byte_size == len(saved.encode())
    # Another process's trace of that id is kept; this one goes under a new id, with its name.
    with sqlite3.connect(path) as connection:
        connection.execute("UPDATE traces SET writer = 'another process'")
    text = document("trc_A", [{"type": "log"}] * 2)
    db.save_invocation_in_sqlite(path, "trc_A", text, True)
    [other] = [row.trace_id for row in db.list_traces(path) if row.trace_id != "trc_A"]
    assert db.load_trace(path, other) == dict(json.loads(text), thread_name=name, trace_id=other)


def test_without_the_zstandard_package_documents_are_saved_as_text(path, monkeypatch):
    # orvo installed without its dependency still stores every trace, and says why it cannot read a compressed one.
    db.save_invocation_in_sqlite(path, "trc_A", document("trc_A"), True)
    monkeypatch.setattr(stored, "zstandard", None)
    monkeypatch.setattr(stored, "ENCODING", None)
    db.save_invocation_in_sqlite(path, "trc_B", document("trc_B"), True)
    assert db.load_trace(path, "trc_B") == json.loads(document("trc_B"))
    with pytest.raises(
        db.TraceReadError, match="trc_A: .*compressed with Zstandard, and the zstandard package is not installed"
    ):
        db.load_trace(path, "trc_A")
    assert [row.trace_id for row in db.list_traces(path)] == ["trc_A", "trc_B"]


def test_the_durability_setting_from_pytest_ini_and_django_settings(tmp_path, monkeypatch):
    from support.e2e import run_python, set_up_django

    (tmp_path / "pytest.ini").write_text("[pytest]\norvo_db_synchronous = full\n")
    (tmp_path / "test_it.py").write_text(
        "from orvo import settings\n\ndef test_it():\n    assert settings.db_synchronous(True) == 'FULL'\n"
    )
    done = run_python(
        ["-m", "pytest", "-q", "-p", "orvo.pytest_plugin", "test_it.py"],
        cwd=tmp_path,
        env={settings.DB_SYNCHRONOUS_ENV: None},
    )
    assert done.returncode == 0, done.stdout + done.stderr

    set_up_django()
    from django.test.utils import override_settings

    from orvo.middleware import OrvoMiddleware

    monkeypatch.setattr(settings, "DB_SYNCHRONOUS", None)
    with override_settings(ORVO_DB_SYNCHRONOUS="FULL"):
        OrvoMiddleware(lambda request: None)
    assert settings.db_synchronous(True) == "FULL"


@pytest.mark.parametrize(
    "argv, thread_name",
    [
        (("app.py", "--flag"), None),
        (("app.py", "--password=hunter2"), None),  # the command line is masked
        (("app.py", "--flag"), "worker-1"),  # the thread's name is put in
    ],
    ids=["as given", "masked", "a thread's"],
)
def test_a_save_makes_no_copy_of_the_document(path, monkeypatch, argv, thread_name):
    monkeypatch.setattr(db.saving, "thread_name", thread_name, raising=False)
    records = [{"type": "log", "message": "caf\u00e9 %d " % i * 90, "timestamp": 1.0 + i} for i in range(20000)]
    text = document("trc_A", records, argv=argv).replace("\\u00e9", "\u00e9")
    db.save_invocation_in_sqlite(path, "trc_warm", document("trc_warm"), True)
    tracemalloc.start()
    try:
        db.save_invocation_in_sqlite(path, "trc_A", text, True)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert len(text) > 18 * stored._PIECE
    assert peak < 6 * stored._PIECE  # pieces of the text and the compressed document, not a copy of the text
    saved = db.document_text(path, "trc_A")
    assert ("hunter2" in saved, '"thread_name":"worker-1"' in saved) == (False, thread_name is not None)
