"""This process's open connections to the databases it saves to, kept from save to save, and the
write transaction of a save."""

from __future__ import annotations

import atexit
import collections
import os
import sqlite3
import threading
from typing import Any, Callable, List, Optional, Tuple

from orvo import settings
from orvo.db.opening import _is_contention, _open, _set_wal
from orvo.db.schema import _rollback


class _Store:
    """This process's connection to one database, kept from save to save. Used and closed under its lock."""

    __slots__ = ("connection", "identity", "wal", "synchronous", "lock", "closed")

    def __init__(self, connection: sqlite3.Connection, identity: Optional[Tuple[int, int]], wal: bool) -> None:
        self.connection = connection
        self.identity = identity
        self.wal = wal
        self.synchronous = None
        self.lock = threading.Lock()
        self.closed = False

    def close(self) -> None:
        with self.lock:
            self.close_held()

    def close_held(self) -> None:
        if not self.closed:
            self.closed = True
            try:
                self.connection.close()
            except sqlite3.Error:
                pass


# Database path -> its _Store, least recently used first. Bounded: a process that writes to many databases
# (a test suite with a folder per test) does not keep a file open for each.
_stores: "collections.OrderedDict[str, _Store]" = collections.OrderedDict()
_stores_lock = threading.Lock()
_MAX_STORES = 8


def _close_stores_before_fork() -> None:
    # SQLite forbids using a connection in a child that inherited it: the child opens its own.
    _close_stores()


# Connections a forked child inherited all the same (another thread opened one while the fork was under
# way): never used, and kept from being closed while the child runs.
_inherited: List[sqlite3.Connection] = []


def _forget_stores_in_child() -> None:
    global _stores_lock
    _inherited.extend(store.connection for store in _stores.values())
    _stores.clear()
    _stores_lock = threading.Lock()


def _close_stores() -> None:
    # The last connection to close folds the -wal into the database and removes it.
    with _stores_lock:
        stores = list(_stores.values())
        _stores.clear()
    for store in stores:
        store.close()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_close_stores_before_fork, after_in_child=_forget_stores_in_child)
atexit.register(_close_stores)


def _identity(db_path: str) -> Optional[Tuple[int, int]]:
    try:
        info = os.stat(db_path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def _store(db_path: str, wal_mode: bool) -> _Store:
    """The open store of the database, opened (and its schema made or checked) at the first save, and
    again when the file at the path is no longer the one it has open: a removed or replaced database."""
    key = os.path.abspath(db_path)
    retired = []
    with _stores_lock:
        store = _stores.get(key)
        if store is not None and store.identity == _identity(db_path):
            _stores.move_to_end(key)
            return store
        if store is not None:
            retired.append(_stores.pop(key))
        connection = _open(db_path, create=True, wal_mode=wal_mode)
        store = _stores[key] = _Store(connection, _identity(db_path), wal_mode)
        while len(_stores) > _MAX_STORES:
            retired.append(_stores.popitem(last=False)[1])
    # Closed outside the table's lock: a save still running on one of them finishes first.
    for old in retired:
        old.close()
    return store


def _drop_store(db_path: str, store: _Store) -> None:
    with _stores_lock:
        key = os.path.abspath(db_path)
        if _stores.get(key) is store:
            del _stores[key]
    store.close_held()


def _write(db_path: str, wal_mode: bool, write: Callable[[Any], None]) -> None:
    store = _store(db_path, wal_mode)
    with store.lock:
        if store.closed:
            # Retired by another thread between the lookup and now.
            raise sqlite3.OperationalError("database is busy: its connection was just retired")
        connection = store.connection
        try:
            if wal_mode and not store.wal:
                _set_wal(connection)
                store.wal = True
            synchronous = settings.db_synchronous(store.wal)
            if synchronous != store.synchronous:
                connection.execute("PRAGMA synchronous = %s" % synchronous)
                store.synchronous = synchronous
            # Take the write lock at once: a deferred transaction that upgrades late
            # can fail with "database is locked" without waiting for the lock.
            connection.execute("BEGIN IMMEDIATE")
            try:
                write(connection)
                connection.execute("COMMIT")
            except BaseException:
                _rollback(connection)
                raise
        except sqlite3.Error as error:
            if not _is_contention(error):
                # A connection that failed otherwise is not trusted with the next save.
                _drop_store(db_path, store)
            raise
