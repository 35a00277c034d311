"""Sending the traces of a SQLite store (the spool, or any trace file) into a PostgreSQL one, as they are
stored: the compressed document and the listing's columns. A trace id the target holds already is left
there, so that sending again sends nothing twice."""

from __future__ import annotations

import collections
from typing import Any, List

from orvo.db import postgres
from orvo.db.opening import reading
from orvo.db.schema import LIST_COLUMNS, _has_column, _rollback

# Sent in one transaction at a time: a push cut short keeps what whole batches sent.
BATCH = 200

_COLUMNS = (
    "trace_id",
    "created_at",
    "saved_at",
    "command_line",
    "commit_sha",
    "record_count",
    "byte_size",
    "document",
    "encoding",
    "summary",
    "parent_trace_id",
    "writer",
)
# Columns an older store may lack.
_OPTIONAL = ("commit_sha", "encoding", "summary", "parent_trace_id", "writer")
# The list's columns, sent as they are stored; a row whose list columns hold values of other types is sent
# without them (a reader of the target fills them, list_columns.fill).
_LISTED = tuple(name for name, _ in LIST_COLUMNS)
_TYPES = {"TEXT": (str,), "INTEGER": (int,), "REAL": (int, float)}

# How many traces were sent, how many the target held already, how many rows could not be sent (a column
# of the wrong type), and the ids of the traces the target holds once sent.
Pushed = collections.namedtuple("Pushed", "sent already damaged held")


def push(source: str, url: str) -> Pushed:
    """Sends every trace of the SQLite file `source` into the PostgreSQL store at `url`."""
    sent = already = damaged = 0
    held: List[str] = []
    target = postgres.connect(url)
    try:
        with reading(source) as connection:
            connection.text_factory = _text_or_none  # a row of broken UTF-8 is not sent, the rest is
            chosen = [c if c not in _OPTIONAL or _has_column(connection, c) else "NULL" for c in _COLUMNS]
            chosen[_COLUMNS.index("document")] = "CAST(document AS BLOB)"
            listed = _has_column(connection, "what")
            chosen += [c if listed else "NULL" for c in _LISTED]
            cursor = connection.execute("SELECT %s FROM traces ORDER BY rowid" % ", ".join(chosen))
            while True:
                rows = cursor.fetchmany(BATCH)
                if not rows:
                    break
                sound = [_listed_checked(row) for row in rows if _sound(row)]
                damaged += len(rows) - len(sound)
                stored = _send(target, sound)
                sent += stored
                already += len(sound) - stored
                held.extend(row[0] for row in sound)
    finally:
        target.close()
    return Pushed(sent, already, damaged, held)


def _text_or_none(data: bytes) -> Any:
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return None


def _sound(row: Any) -> bool:
    values = dict(zip(_COLUMNS, row))
    texts = ("trace_id", "command_line")
    numbers = ("created_at", "saved_at", "record_count", "byte_size")
    return (
        all(isinstance(values[k], str) for k in texts)
        and all(isinstance(values[k], (int, float)) and not isinstance(values[k], bool) for k in numbers)
        and isinstance(values["document"], bytes)
        and all(values[k] is None or isinstance(values[k], str) for k in _OPTIONAL)
    )


def _listed_checked(row: Any) -> Any:
    """The row, without its list columns where one holds a value of another type than its column's."""
    listed = row[len(_COLUMNS) :]
    for value, (_, declared) in zip(listed, LIST_COLUMNS):
        if value is not None and (isinstance(value, bool) or not isinstance(value, _TYPES[declared])):
            return tuple(row[: len(_COLUMNS)]) + (None,) * len(_LISTED)
    return row


def _send(target: postgres.Connection, rows: List[Any]) -> int:
    """Inserts the rows in one transaction; how many the target did not hold yet."""
    if not rows:
        return 0
    count = 0
    columns = _COLUMNS + _LISTED
    insert = "INSERT OR IGNORE INTO traces (%s) VALUES (%s)" % (", ".join(columns), ", ".join("?" * len(columns)))
    target.execute("BEGIN")
    try:
        for row in rows:
            count += target.execute(insert, row).rowcount
        target.execute("COMMIT")
    except BaseException:
        _rollback(target)
        raise
    return count
