"""The trace database's schema: made, brought up to date by a save, checked by a reader."""

from __future__ import annotations

import sqlite3

from orvo.db.errors import SchemaTooNew, TraceReadError

# 3: documents stored compressed (the encoding column), and each trace's summary in a column of its own.
# An orvo older than that finds the schema newer than its own and reads nothing (SchemaTooNew).
SCHEMA_VERSION = 3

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
    " document TEXT NOT NULL,"
    " parent_trace_id TEXT,"
    " writer TEXT,"
    " encoding TEXT,"
    " summary TEXT)",
    "CREATE INDEX IF NOT EXISTS traces_by_time ON traces (created_at)",
)
# Columns added since schema 1, with their declarations: added to older databases on their first save,
# the rows already there left as they are.
_ADDED_COLUMNS = (("parent_trace_id", "TEXT"), ("writer", "TEXT"), ("encoding", "TEXT"), ("summary", "TEXT"))


def _has_column(connection, name):
    # Names come as bytes on a connection that fetches text as bytes.
    return any(row[1] in (name, name.encode()) for row in connection.execute("PRAGMA table_info(traces)"))


def _ensure_schema(connection):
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
            connection.execute("UPDATE schema_version SET version = ?", (SCHEMA_VERSION,))
        connection.execute("COMMIT")
    except BaseException:
        _rollback(connection)
        raise


def _rollback(connection):
    # SQLite may have rolled back already (a full disk, say), PostgreSQL's connection be gone: keep the
    # first error.
    if connection.in_transaction:
        try:
            connection.execute("ROLLBACK")
        except (sqlite3.Error, TraceReadError):
            pass


def _check_schema(connection):
    try:
        row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            raise sqlite3.DatabaseError("not a trace database (no schema_version table)")
        raise
    if row[0] is not None and row[0] > SCHEMA_VERSION:
        _refuse_newer(row[0])


def _refuse_newer(version):
    raise SchemaTooNew("trace database schema %d is newer than this orvo's (%d)" % (version, SCHEMA_VERSION))
