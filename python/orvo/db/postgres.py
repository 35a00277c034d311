"""The PostgreSQL store: the same schema and row as the SQLite file's, reached through psycopg 3.

Readers and writers get a `Connection`, which runs the storage's SQL (written for SQLite: "?" marks,
PRAGMA table_info, typeof and CAST AS BLOB, INSERT OR IGNORE/REPLACE, LIMIT -1, json_each, LIKE that
ignores case) in PostgreSQL's dialect. A save keeps one connection per database for the process and
holds no lock between saves; a server that cannot be reached is not asked again for RETRY_AFTER
seconds, so that a suite with its store down is not slowed by a timeout on every test."""

from __future__ import annotations

import contextlib
import os
import re
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from orvo import settings
from orvo.db.errors import SchemaTooNew, TraceReadError
from orvo.db.location import shown
from orvo.db.schema import _ADDED_COLUMNS, _LIST_INDEXES, LIST_COLUMNS, _refuse_newer, SCHEMA_VERSION

# After a save could not reach a database, saves go straight to the spool this long before it is tried again.
RETRY_AFTER = 30.0

# SQLite's types of the columns added since schema 1 -> PostgreSQL's: text compares by code point, as in
# SQLite, so that the list sorts and filters alike in both.
_TYPES = {"TEXT": 'TEXT COLLATE "C"', "INTEGER": "BIGINT", "REAL": "DOUBLE PRECISION"}
# The schema as SQLite's (orvo.db.schema), in PostgreSQL's types. `rowid` stands for SQLite's own; trace
# ids compare by code point, as in SQLite, so that a prefix is a range of the primary key.
_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS traces ("
    " rowid BIGSERIAL UNIQUE,"
    ' trace_id TEXT COLLATE "C" PRIMARY KEY NOT NULL,'
    " created_at DOUBLE PRECISION NOT NULL,"
    " saved_at DOUBLE PRECISION NOT NULL,"
    " command_line TEXT NOT NULL,"
    " commit_sha TEXT,"
    " record_count BIGINT NOT NULL,"
    " byte_size BIGINT NOT NULL,"
    " document BYTEA NOT NULL,"
    " parent_trace_id TEXT,"
    " writer TEXT,"
    " encoding TEXT,"
    " summary TEXT," + ",".join(" %s %s" % (name, _TYPES[declaration]) for name, declaration in LIST_COLUMNS) + ")",
)
# Made once the columns are there.
_INDEXES = (
    # The listing's order (newest first), and its --since filter.
    "CREATE INDEX IF NOT EXISTS traces_by_time ON traces (created_at DESC, saved_at DESC, trace_id DESC)",
    # A trace's linked children.
    "CREATE INDEX IF NOT EXISTS traces_by_parent ON traces (parent_trace_id)",
) + _LIST_INDEXES
# Taken while the schema is made or brought up to date, so that writers starting together do not race.
_SCHEMA_LOCK = 0x6F72766F  # "orvo"

_COLUMNS_OF_TRACES = (
    "SELECT ordinal_position - 1, column_name FROM information_schema.columns"
    " WHERE table_schema = current_schema() AND table_name = 'traces' ORDER BY ordinal_position"
)
# SQLite's SQL as the storage writes it -> PostgreSQL's.
_DIALECT: Tuple[Tuple["re.Pattern[str]", str], ...] = tuple(
    (re.compile(a), b)
    for a, b in (
        (r"%", "%%"),
        (r"\?", "%s"),
        (r"^PRAGMA table_info\(traces\)$", _COLUMNS_OF_TRACES.replace("%", "%%")),
        (r"^BEGIN IMMEDIATE$", "BEGIN"),
        # A read of several statements from one snapshot, as SQLite's read transaction.
        (r"^BEGIN DEFERRED$", "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
        (r"typeof\(document\)", "'blob'"),
        (r"CAST\(document AS BLOB\)", "document"),
        (r"\bLIMIT -1\b", "LIMIT ALL"),
        (r"\bLIKE\b", "ILIKE"),
        (r"\binstr\(", "strpos("),
        (r"json_each\(%s\)", "json_array_elements_text(%s::json) AS value"),
        (
            r"^INSERT OR IGNORE INTO traces (\(.*\) VALUES \(.*\))$",
            r"INSERT INTO traces \1 ON CONFLICT (trace_id) DO NOTHING",
        ),
    )
)
_REPLACE = re.compile(r"^INSERT OR REPLACE INTO traces \((.*)\) VALUES (\(.*\))$")
_translated: Dict[str, str] = {}


def _in_dialect(sql: str) -> str:
    found = _translated.get(sql)
    if found is None:
        found = sql
        for pattern, replacement in _DIALECT:
            found = pattern.sub(replacement, found)
        replace = _REPLACE.match(found)
        if replace:
            columns = [c.strip() for c in replace.group(1).split(",")]
            found = "INSERT INTO traces (%s) VALUES %s ON CONFLICT (trace_id) DO UPDATE SET %s" % (
                ", ".join(columns),
                replace.group(2),
                ", ".join("%s = EXCLUDED.%s" % (c, c) for c in columns),
            )
        _translated[sql] = found
    return found


def _psycopg() -> Any:
    try:
        import psycopg
    except ImportError:
        raise ImportError("a PostgreSQL store needs psycopg 3: pip install 'orvo[postgres]'") from None
    return psycopg


def _scrubbed(url: str, message: str) -> str:
    """The message with the URL's password, should it appear, masked."""
    message = " ".join(str(message).split())
    try:
        password = _psycopg().conninfo.conninfo_to_dict(url).get("password")
    except Exception:  # noqa: B902 - an unreadable URL: the message is masked by its pattern alone
        password = None
    if password:
        message = message.replace(str(password), settings.MASK)
    return message.replace(url, shown(url))


def _failure(url: str, error: BaseException) -> TraceReadError:
    return TraceReadError(shown(url), _scrubbed(url, str(error) or type(error).__name__))


class Connection(object):
    """A psycopg connection in autocommit, with the part of sqlite3.Connection the storage uses: its
    failures come as TraceReadError, with the URL shown masked."""

    dialect = "postgresql"

    def __init__(self, raw: Any, url: str) -> None:
        self.raw = raw
        self.url = url
        self.text_factory: Any = str

    def execute(self, sql: str, params: Sequence[Any] = ()) -> "_Rows":
        psycopg = _psycopg()
        try:
            cursor = self.raw.cursor()
            cursor.execute(_in_dialect(sql), tuple(params))
            return _Rows(cursor, self.text_factory is bytes)
        except psycopg.Error as error:
            raise _failure(self.url, error) from None

    @property
    def in_transaction(self) -> bool:
        return self.raw.info.transaction_status != _psycopg().pq.TransactionStatus.IDLE

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.raw.close()


class _Rows(object):
    """A cursor's rows, text as bytes when the connection fetches text as bytes (as sqlite3's text_factory)."""

    def __init__(self, cursor: Any, as_bytes: bool) -> None:
        self.cursor = cursor
        self.as_bytes = as_bytes
        self.rowcount = cursor.rowcount

    def _row(self, row: Optional[Tuple[Any, ...]]) -> Optional[Tuple[Any, ...]]:
        if row is None or not self.as_bytes:
            return row
        return tuple(value.encode("utf-8") if isinstance(value, str) else value for value in row)

    def fetchone(self) -> Optional[Tuple[Any, ...]]:
        return self._row(self.cursor.fetchone() if self.cursor.description else None)

    def fetchall(self) -> List[Tuple[Any, ...]]:
        return [self._row(row) for row in (self.cursor.fetchall() if self.cursor.description else ())]  # type: ignore[misc]

    def __iter__(self) -> Iterator[Tuple[Any, ...]]:
        return iter(self.fetchall())


def _options(url: str, for_save: bool) -> Dict[str, Any]:
    """What connect() is given beside the URL: the timeouts the URL (or PGCONNECT_TIMEOUT) does not set."""
    given = _psycopg().conninfo.conninfo_to_dict(url)
    options: Dict[str, Any] = {"autocommit": True}
    if "connect_timeout" not in given and not os.environ.get("PGCONNECT_TIMEOUT"):
        options["connect_timeout"] = max(1, int(round(settings.pg_connect_timeout())))
    if for_save and "tcp_user_timeout" not in given:
        # A server that goes silent mid-save: the socket gives up as the statement would.
        options["tcp_user_timeout"] = int(settings.pg_statement_timeout() * 1000)
    return options


def _open(url: str, for_save: bool) -> Connection:
    psycopg = _psycopg()
    try:
        raw = psycopg.connect(url, **_options(url, for_save))
    except psycopg.Error as error:
        raise _failure(url, error) from None
    connection = Connection(raw, url)
    try:
        if for_save:
            connection.execute("SET statement_timeout = %d" % int(settings.pg_statement_timeout() * 1000))
            _ensure_schema(connection)
        else:
            _check_schema(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _version(connection: Connection) -> Optional[int]:
    """The schema's version; None where the database holds no trace store yet."""
    found = connection.execute("SELECT to_regclass('schema_version') IS NOT NULL").fetchone()
    if not found or not found[0]:
        return None
    row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
    return row[0] if row else None


def _ensure_schema(connection: Connection) -> None:
    connection.execute("BEGIN")
    try:
        connection.execute("SELECT pg_advisory_xact_lock(%d)" % _SCHEMA_LOCK)
        version = _version(connection)
        if version is not None and version > SCHEMA_VERSION:
            _refuse_newer(version)
        for statement in _SCHEMA:
            connection.execute(statement)
        if version is None:
            connection.execute("INSERT INTO schema_version (version) VALUES (?)", (SCHEMA_VERSION,))
        elif version < SCHEMA_VERSION:
            for name, declaration in _ADDED_COLUMNS:
                connection.execute("ALTER TABLE traces ADD COLUMN IF NOT EXISTS %s %s" % (name, _TYPES[declaration]))
            connection.execute("UPDATE schema_version SET version = ?", (SCHEMA_VERSION,))
        for statement in _INDEXES:
            connection.execute(statement)
        connection.execute("COMMIT")
    except BaseException:
        with contextlib.suppress(Exception):
            connection.execute("ROLLBACK")
        raise


def _check_schema(connection: Connection) -> None:
    version = _version(connection)
    if version is None:
        raise FileNotFoundError("no trace database at %s" % shown(connection.url))
    if version > SCHEMA_VERSION:
        _refuse_newer(version)


def connect(url: str) -> Connection:
    """A connection to the store, its schema made if missing (as opening.connect for a file)."""
    return _open(url, for_save=True)


@contextlib.contextmanager
def reading(url: str) -> Iterator[Connection]:
    """A connection for reading an existing store."""
    connection = _open(url, for_save=False)
    try:
        yield connection
    finally:
        connection.close()


# --- saves ---------------------------------------------------------------------------------------------


class Unreachable(Exception):
    """A save that did not reach the store; its message says why, the URL masked."""


class _Store(object):
    __slots__ = ("connection", "lock")

    def __init__(self) -> None:
        self.connection: Optional[Connection] = None
        self.lock = threading.Lock()


_stores: Dict[str, _Store] = {}
_stores_lock = threading.Lock()
# URL -> when a save may try it again, after it could not be reached.
_down_until: Dict[str, float] = {}
# Connections a forked child inherited: never used (they are its parent's) nor closed, which would end
# them for the parent too.
_inherited: List[Any] = []


def _forget_in_child() -> None:
    global _stores_lock
    _inherited.extend(store.connection for store in _stores.values() if store.connection is not None)
    _stores.clear()
    _down_until.clear()
    _stores_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_in_child)


def save(url: str, write: Callable[[Any], None]) -> None:
    """Runs `write(connection)` in one transaction on this process's connection to the store. Unreachable
    when the store could not be reached or the transaction did not commit (nothing of it is then stored)."""
    if time.monotonic() < _down_until.get(url, 0.0):
        raise Unreachable("not reachable a moment ago")
    with _stores_lock:
        store = _stores.setdefault(url, _Store())
    with store.lock:
        try:
            if store.connection is None:
                store.connection = _open(url, for_save=True)
            connection = store.connection
            connection.execute("BEGIN")
            try:
                write(connection)
                connection.execute("COMMIT")
            except BaseException:
                with contextlib.suppress(Exception):
                    connection.execute("ROLLBACK")
                raise
        except (TraceReadError, SchemaTooNew, ImportError, OSError) as error:
            # A connection that failed is not trusted with the next save.
            if store.connection is not None:
                store.connection.close()
                store.connection = None
            _down_until[url] = time.monotonic() + RETRY_AFTER
            raise Unreachable(getattr(error, "message", None) or str(error)) from None
    _down_until.pop(url, None)
