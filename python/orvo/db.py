"""Trace storage in SQLite: the core's storage call, and reads for the command line."""

from __future__ import annotations

import collections
import json
import os
import random
import sqlite3
import time
from typing import Any, Callable, List, TypeVar, Union

_T = TypeVar("_T")
PathLike = Union[str, "os.PathLike[str]"]

SCHEMA_VERSION = 1

# The primary key is the index for lookups by trace id (and by its prefix).
_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS traces ("
    " trace_id TEXT PRIMARY KEY NOT NULL,"
    " created_at REAL NOT NULL,"
    " saved_at REAL NOT NULL,"
    " command_line TEXT NOT NULL,"
    " commit_sha TEXT,"
    " record_count INTEGER NOT NULL,"
    " byte_size INTEGER NOT NULL,"
    " document TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS traces_by_time ON traces (created_at)",
)

# SQLite waits this long for a lock itself; on top, a locked database is retried
# with growing pauses, so that writers from many processes all get through.
BUSY_TIMEOUT = 30.0
RETRY_FOR = 120.0

TraceSummary = collections.namedtuple(
    "TraceSummary", "trace_id created_at command_line record_count byte_size"
)


class TraceNotFound(LookupError):
    """No stored trace has this id (or, for a prefix, exactly one)."""


class SchemaTooNew(RuntimeError):
    """The database was written by a newer orvo."""


def save_invocation_in_sqlite(db_path: PathLike, trace_id: str, text: str, wal_mode: bool) -> None:
    """Store one trace document; a trace id stored before is replaced."""
    db_path = os.fspath(db_path)
    row = _row_of(trace_id, text)

    def write(connection: sqlite3.Connection) -> None:
        connection.execute(
            "INSERT OR REPLACE INTO traces (trace_id, created_at, saved_at, command_line, commit_sha,"
            " record_count, byte_size, document) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            row,
        )

    _with_retry(lambda: _write(db_path, bool(wal_mode), write))


def connect(db_path: PathLike, wal_mode: bool = False) -> sqlite3.Connection:
    """An open connection to the database, created with its schema if missing."""
    db_path = os.fspath(db_path)
    return _with_retry(lambda: _open(db_path, create=True, wal_mode=wal_mode))


def list_traces(db_path: PathLike) -> List[TraceSummary]:
    """Every stored trace, oldest first, as TraceSummary rows."""
    connection = _open_existing(db_path)
    try:
        rows = connection.execute(
            "SELECT trace_id, created_at, command_line, record_count, byte_size FROM traces"
            " ORDER BY created_at, saved_at, trace_id"
        ).fetchall()
    finally:
        connection.close()
    return [TraceSummary(*row) for row in rows]


def load_trace(db_path: PathLike, trace_id: str) -> Any:
    """The parsed document of one trace, by its id or a unique prefix of it."""
    connection = _open_existing(db_path)
    try:
        row = connection.execute("SELECT document FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
        if row is None and trace_id:
            rows = connection.execute(
                "SELECT trace_id, document FROM traces WHERE trace_id >= ? AND trace_id < ? LIMIT 2",
                (trace_id, _after_prefix(trace_id)),
            ).fetchall()
            if len(rows) > 1:
                raise TraceNotFound("trace id %r is ambiguous: several traces begin with it" % trace_id)
            row = rows[0][1:] if rows else None
    finally:
        connection.close()
    if row is None:
        raise TraceNotFound("no trace %r in %s" % (trace_id, os.fspath(db_path)))
    return json.loads(row[0])


def _after_prefix(prefix):
    # The smallest text greater than every text that begins with prefix.
    return prefix[:-1] + chr(ord(prefix[-1]) + 1) if ord(prefix[-1]) < 0x10FFFF else prefix + "\U0010ffff"


_DECODER = json.JSONDecoder()
_HEAD = '{"command_line_args":'


def _read_streaming(text):
    """The document with its records left out, their count and the first of them that carries a
    timestamp, read one record at a time: a whole trace parsed at once costs several times its text
    in memory. None when the text is not laid out as the core writes documents."""
    if not text.startswith(_HEAD):
        return None
    try:
        argv, i = _DECODER.raw_decode(text, len(_HEAD))
        if not text.startswith(',"current_commit_sha":', i):
            return None
        commit, i = _DECODER.raw_decode(text, i + len(',"current_commit_sha":'))
        if not text.startswith(',"frames_of_interest":[', i):
            return None
        i += len(',"frames_of_interest":[')
        count = 0
        stamped: List[Any] = []
        if text.startswith("]", i):
            i += 1
        else:
            while True:
                record, i = _DECODER.raw_decode(text, i)
                count += 1
                if not stamped and isinstance(record, dict) and "timestamp" in record:
                    stamped.append(record)
                if text.startswith(",", i):
                    i += 1
                elif text.startswith("]", i):
                    i += 1
                    break
                else:
                    return None
        rest = json.loads("{" + text[i + 1:]) if text.startswith(",", i) else {}
    except ValueError:
        return None
    rest.update({"command_line_args": argv, "current_commit_sha": commit})
    return rest, count, stamped


def _row_of(trace_id, text):
    saved_at = time.time()
    streamed = _read_streaming(text)
    if streamed is not None:
        document, count, stamped = streamed
        return _row(trace_id, text, saved_at, document, count, stamped)
    try:
        document = json.loads(text)
    except ValueError:
        document = None
    if not isinstance(document, dict):
        # Keep what was handed over even when it cannot be read.
        return (trace_id, saved_at, saved_at, "", None, 0, len(text.encode("utf-8", "replace")), text)
    records = document.get("frames_of_interest")
    records = records if isinstance(records, list) else []
    return _row(trace_id, text, saved_at, document, len(records), records)


def _row(trace_id, text, saved_at, document, count, records):
    argv = document.get("command_line_args")
    command = " ".join(str(a) for a in argv) if isinstance(argv, list) else ""
    commit = document.get("current_commit_sha")
    return (
        trace_id,
        _started_at(document, records, saved_at),
        saved_at,
        command,
        commit if isinstance(commit, str) else None,
        count,
        len(text.encode("utf-8", "replace")),
        text,
    )


def _started_at(document, records, saved_at):
    # A per-test trace starts at its first record, long after the profiler's registration.
    for record in records:
        stamp = record.get("timestamp") if isinstance(record, dict) else None
        if isinstance(stamp, (int, float)) and not isinstance(stamp, bool):
            return float(stamp)
    stamp = document.get("timestamp")
    if isinstance(stamp, (int, float)) and not isinstance(stamp, bool):
        return float(stamp)
    return saved_at


def _open(db_path, create, wal_mode=False):
    if create:
        parent = os.path.dirname(os.path.abspath(db_path))
        os.makedirs(parent, exist_ok=True)
    connection = sqlite3.connect(db_path, timeout=BUSY_TIMEOUT, isolation_level=None)
    try:
        connection.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT * 1000))
        if wal_mode:
            connection.execute("PRAGMA journal_mode = WAL")
            connection.execute("PRAGMA synchronous = NORMAL")
        if create:
            _ensure_schema(connection)
        else:
            _check_schema(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _open_existing(db_path):
    db_path = os.fspath(db_path)
    if not os.path.isfile(db_path):
        raise FileNotFoundError("no trace database at %s" % db_path)
    return _with_retry(lambda: _open(db_path, create=False))


def _ensure_schema(connection):
    connection.execute("BEGIN IMMEDIATE")
    try:
        for statement in _SCHEMA:
            connection.execute(statement)
        row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
        if row[0] is None:
            connection.execute("INSERT INTO schema_version (version) VALUES (?)", (SCHEMA_VERSION,))
        elif row[0] > SCHEMA_VERSION:
            raise SchemaTooNew("trace database schema %d is newer than this orvo's (%d)" % (row[0], SCHEMA_VERSION))
        connection.execute("COMMIT")
    except BaseException:
        _rollback(connection)
        raise


def _rollback(connection):
    # SQLite may have rolled back already (a full disk, say): keep the first error.
    if connection.in_transaction:
        try:
            connection.execute("ROLLBACK")
        except sqlite3.Error:
            pass


def _check_schema(connection):
    try:
        row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            raise sqlite3.DatabaseError("not a trace database (no schema_version table)")
        raise
    if row[0] is not None and row[0] > SCHEMA_VERSION:
        raise SchemaTooNew("trace database schema %d is newer than this orvo's (%d)" % (row[0], SCHEMA_VERSION))


def _write(db_path, wal_mode, write):
    connection = _open(db_path, create=True, wal_mode=wal_mode)
    try:
        # Take the write lock at once: a deferred transaction that upgrades late
        # can fail with "database is locked" without waiting for the lock.
        connection.execute("BEGIN IMMEDIATE")
        try:
            write(connection)
            connection.execute("COMMIT")
        except BaseException:
            _rollback(connection)
            raise
    finally:
        connection.close()


def _is_contention(error):
    text = str(error).lower()
    return "locked" in text or "busy" in text


def _with_retry(operation: Callable[[], _T]) -> _T:
    deadline = time.monotonic() + RETRY_FOR
    pause = 0.01
    while True:
        try:
            return operation()
        except sqlite3.OperationalError as error:
            if not _is_contention(error) or time.monotonic() > deadline:
                raise
        time.sleep(pause * (0.5 + random.random()))
        pause = min(pause * 2, 1.0)
