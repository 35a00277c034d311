"""The trace database's schema: made, brought up to date by a save, checked by a reader."""

from __future__ import annotations

import sqlite3
from typing import Any, NoReturn, Tuple

from orvo.db.errors import SchemaTooNew, TraceReadError

# 3: documents stored compressed (the encoding column), and each trace's summary in a column of its own.
# 4: the list's columns (orvo.db.list_columns), and the indexes of its filters and sorts.
# An orvo older than that finds the schema newer than its own and reads nothing (SchemaTooNew).
SCHEMA_VERSION = 4
LISTED_SINCE = 4  # the first schema with the list's columns

# The list's columns, computed by orvo.db.list_columns: (column, SQLite declaration). `what` is the list's
# first column: a request's method and path, a test's id, a thread's name, else the command line;
# `description` what `orvo traces` says of it; `status_key` the status column's sort key (a request's status, else a test's outcome);
# `what_folded` and `search` the casefolded text that the list sorts by and searches.
LIST_COLUMNS: Tuple[Tuple[str, str], ...] = (
    ("what", "TEXT"),
    ("what_folded", "TEXT"),
    ("description", "TEXT"),
    ("kind", "TEXT"),
    ("test_id", "TEXT"),
    ("outcome", "TEXT"),
    ("method", "TEXT"),
    ("path", "TEXT"),
    ("status", "INTEGER"),
    ("status_key", "TEXT"),
    ("duration", "REAL"),
    ("failed", "INTEGER"),
    ("sql_count", "INTEGER"),
    ("sql_seconds", "REAL"),
    ("sql_duplicates", "INTEGER"),
    ("n_plus_one", "INTEGER"),
    ("thread_name", "TEXT"),
    ("search", "TEXT"),
)

# The indexes of the list's sort by duration (and the slower-than filter), of the failed and the N+1
# filters (partial: those rows are few), and of the rows still to fill; its default order (newest first)
# has the store's index of time.
_LIST_INDEXES = (
    "CREATE INDEX IF NOT EXISTS traces_by_duration ON traces (duration)",
    "CREATE INDEX IF NOT EXISTS traces_failed ON traces (created_at, saved_at, trace_id) WHERE failed = 1",
    "CREATE INDEX IF NOT EXISTS traces_n_plus_one ON traces (created_at, saved_at, trace_id) WHERE n_plus_one > 0",
    "CREATE INDEX IF NOT EXISTS traces_unlisted ON traces (created_at) WHERE what IS NULL",
)

# The list's columns come before the document: SQLite reads a row's columns in their order, and one past
# a large document only through the pages that hold it.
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
    " parent_trace_id TEXT,"
    " writer TEXT,"
    " encoding TEXT,"
    " summary TEXT," + "".join(" %s %s," % column for column in LIST_COLUMNS) + " document TEXT NOT NULL)",
)
# The primary key is the index for lookups by trace id (and by its prefix); this one is the list's order
# (newest first) and its --since filter's, then the list's others.
# traces_by_parent: a trace's linked traces (its threads) are read by their parent's id.
_INDEXES = (
    "CREATE INDEX IF NOT EXISTS traces_by_start ON traces (created_at, saved_at, trace_id)",
    "CREATE INDEX IF NOT EXISTS traces_by_parent ON traces (parent_trace_id)",
) + _LIST_INDEXES
# Columns added since schema 1, with their declarations: added to older databases on their first save,
# the rows already there left as they are (their list columns are filled by list_columns.fill).
_ADDED_COLUMNS = (
    ("parent_trace_id", "TEXT"),
    ("writer", "TEXT"),
    ("encoding", "TEXT"),
    ("summary", "TEXT"),
) + LIST_COLUMNS


def _has_column(connection: Any, name: str) -> bool:
    # Names come as bytes on a connection that fetches text as bytes.
    return any(row[1] in (name, name.encode()) for row in connection.execute("PRAGMA table_info(traces)"))


def _ensure_schema(connection: Any) -> None:
    connection.execute("BEGIN IMMEDIATE")
    try:
        for statement in _SCHEMA:
            connection.execute(statement)
        row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
        if row[0] is None:
            connection.execute("INSERT INTO schema_version (version) VALUES (?)", (SCHEMA_VERSION,))
        elif row[0] > SCHEMA_VERSION:
            _refuse_newer(row[0])
        elif row[0] < SCHEMA_VERSION:
            for name, declaration in _ADDED_COLUMNS:
                if not _has_column(connection, name):
                    connection.execute("ALTER TABLE traces ADD COLUMN %s %s" % (name, declaration))
            connection.execute("DROP INDEX IF EXISTS traces_by_time")  # traces_by_start's first column
            connection.execute("UPDATE schema_version SET version = ?", (SCHEMA_VERSION,))
        for statement in _INDEXES:
            connection.execute(statement)
        connection.execute("COMMIT")
    except BaseException:
        _rollback(connection)
        raise


def _rollback(connection: Any) -> None:
    # SQLite may have rolled back already (a full disk, say), PostgreSQL's connection be gone: keep the
    # first error.
    if connection.in_transaction:
        try:
            connection.execute("ROLLBACK")
        except (sqlite3.Error, TraceReadError):
            pass


def _check_schema(connection: Any) -> None:
    try:
        row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            raise sqlite3.DatabaseError("not a trace database (no schema_version table)")
        raise
    if row[0] is not None and row[0] > SCHEMA_VERSION:
        _refuse_newer(row[0])


def _refuse_newer(version: int) -> NoReturn:
    raise SchemaTooNew("trace database schema %d is newer than this orvo's (%d)" % (version, SCHEMA_VERSION))
