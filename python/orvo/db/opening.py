"""Opening a trace database: created private for a save, read-only (or from a private copy) for a
reader, retried while another process holds its lock."""

from __future__ import annotations

import contextlib
import os
import random
import shutil
import sqlite3
import tempfile
import time
import urllib.parse
from typing import Callable, Iterator, List, TypeVar

from orvo.db import location, postgres
from orvo.db.errors import PathLike, TraceReadError
from orvo.db.schema import _check_schema, _ensure_schema

_T = TypeVar("_T")


# SQLite waits this long for a lock itself; on top, a locked database is retried
# with growing pauses, so that writers from many processes all get through.
BUSY_TIMEOUT = 30.0
RETRY_FOR = 120.0


def connect(db_path: PathLike, wal_mode: bool = False) -> sqlite3.Connection:
    """An open connection to the database (a file, or a PostgreSQL URL), created with its schema if missing."""
    db_path = os.fspath(db_path)
    if location.is_postgres(db_path):
        return postgres.connect(db_path)  # type: ignore[return-value]  # as much of sqlite3's as the storage uses
    return _with_retry(lambda: _open(db_path, create=True, wal_mode=wal_mode))


def _make_private_dirs(path: str) -> None:
    # os.makedirs gives its mode to the last folder only.
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        head = os.path.dirname(path)
        if head == path:
            break
        path = head
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass


def _create_private(db_path: str) -> None:
    """Creates the database file, empty and readable by its owner only, unless it exists. SQLite gives
    its journal, -wal and -shm files the mode of the database file."""
    _make_private_dirs(os.path.dirname(os.path.abspath(db_path)))
    try:
        fd = os.open(db_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
    except FileExistsError:
        return
    os.close(fd)


def _open(db_path: str, create: bool, wal_mode: bool = False) -> sqlite3.Connection:
    if create:
        _create_private(db_path)
    # Saves come from any thread; a store's lock keeps them one at a time.
    connection = sqlite3.connect(db_path, timeout=BUSY_TIMEOUT, isolation_level=None, check_same_thread=False)
    try:
        connection.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT * 1000))
        if wal_mode:
            _set_wal(connection)
        if create:
            _ensure_schema(connection)
        else:
            _check_schema(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _set_wal(connection: sqlite3.Connection) -> None:
    connection.execute("PRAGMA journal_mode = WAL")


def _uri(db_path: str, query: str) -> str:
    return "file:%s?%s" % (urllib.parse.quote(os.path.abspath(db_path)), query)


def _open_read_only(db_path: str, query: str) -> sqlite3.Connection:
    connection = sqlite3.connect(_uri(db_path, query), uri=True, timeout=BUSY_TIMEOUT, isolation_level=None)
    try:
        connection.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT * 1000))
        _check_schema(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _wal_has_content(db_path: str) -> bool:
    try:
        return os.path.getsize(db_path + "-wal") > 0
    except OSError:
        return False


@contextlib.contextmanager
def reading(db_path: PathLike) -> Iterator[sqlite3.Connection]:
    """A read-only connection to an existing database; any SQLite error while it is read becomes a
    TraceReadError. A database in a folder this process cannot write to is read too: as it is when its
    -wal file holds nothing, else from a private copy with its -wal (SQLite cannot use a -wal without
    the -shm index it would have to create, and opened as unchanging it would skip the -wal unseen)."""
    db_path = os.fspath(db_path)
    if location.is_postgres(db_path):
        with postgres.reading(db_path) as store:
            yield store  # type: ignore[misc]  # as much of sqlite3's as the storage uses
        return
    if not os.path.isfile(db_path):
        raise FileNotFoundError("no trace database at %s" % db_path)
    copies: List[str] = []
    try:
        connection = _open_readable(db_path, copies)
        try:
            yield connection
        finally:
            connection.close()
    except sqlite3.DatabaseError as error:
        raise TraceReadError(db_path, str(error)) from None
    finally:
        for folder in copies:
            shutil.rmtree(folder, ignore_errors=True)


def exists(db_path: PathLike) -> bool:
    """Whether there is a database to read: a file at the path; a PostgreSQL URL is asked when it is read."""
    db_path = os.fspath(db_path)
    return location.is_postgres(db_path) or os.path.isfile(db_path)


def _open_readable(db_path: str, copies: List[str]) -> sqlite3.Connection:
    try:
        return _with_retry(lambda: _open_read_only(db_path, "mode=ro"))
    except sqlite3.OperationalError as error:
        if _is_contention(error) or os.access(os.path.dirname(os.path.abspath(db_path)), os.W_OK):
            raise
    if not _wal_has_content(db_path):
        return _open_read_only(db_path, "immutable=1")
    folder = tempfile.mkdtemp(prefix="orvo-read-")
    copies.append(folder)
    copy = os.path.join(folder, "db.sqlite3")
    for suffix in ("", "-wal"):
        with open(db_path + suffix, "rb") as source:
            fd = os.open(copy + suffix, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as target:
                shutil.copyfileobj(source, target)
    return _open_read_only(copy, "mode=ro")


def _is_contention(error: BaseException) -> bool:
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
