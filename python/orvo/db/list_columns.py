"""The list's columns of a stored trace: what it is, how long it took, its SQL; computed once, when its
document is saved, and stored beside it, so that the list is filtered, sorted and paged by the store.
Rows an older orvo stored have none (their `what` is NULL): they are filled in batches by a reader that
may write (fill), and computed for a read that may not (of_row)."""

from __future__ import annotations

import json
import sqlite3
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

from orvo import summary as summaries
from orvo.db.errors import SchemaTooNew, TraceReadError
from orvo.db.schema import LIST_COLUMNS, _has_column, _rollback
from orvo.db.row import sql_of_records, summary_of_edges
from orvo.db.stored import _Damaged, _text_pieces, document_edges
from orvo.db.stream import _checked_records, _document_reader

NAMES = tuple(name for name, _ in LIST_COLUMNS)

# The columns of a row that its list columns are computed from, for a row stored without them.
SOURCE = ("rowid", "trace_id", "created_at", "saved_at", "command_line", "parent_trace_id", "summary")
# Rows filled in one write transaction: a save waiting for the lock waits for one batch at most.
FILL_BATCH = 200


def values(
    trace_id: str,
    created_at: float,
    saved_at: float,
    command_line: str,
    parent: Optional[str],
    summary: Dict[str, Any],
    sql: Dict[str, Any],
    thread_name: Optional[str],
) -> Tuple[Any, ...]:
    """The list columns (NAMES, in their order) of a trace: its row's columns, its summary
    (summary.summarize), its SQL (summary.sql_of) and the name of the thread it recorded."""
    kind = summary.get("kind")
    description = summaries.describe(summary, command_line)
    if kind == "request":
        what = "%s %s" % (summary.get("method") or "?", summary.get("path") or "?")
    elif kind == "test":
        what = str(summary.get("test_id"))
    elif parent:
        what = "thread %s" % (thread_name or "?")  # a linked trace is named by its thread, not the command line
    else:
        what = description
    status = summary.get("status")
    duration = summary.get("duration")
    if duration is None:
        duration = max(0.0, saved_at - created_at)
    texts = (trace_id, command_line, what, summary.get("test_id") or "", summary.get("path") or "")
    found = {
        "what": what,
        "what_folded": what.casefold(),
        "description": description,
        "kind": kind,
        "test_id": summary.get("test_id"),
        "outcome": summary.get("outcome"),
        "method": summary.get("method"),
        "path": summary.get("path"),
        "status": status,
        "status_key": str(status) if status is not None else summary.get("outcome"),
        "duration": float(duration),
        "failed": int(summaries.failed(summary)),
        "thread_name": thread_name,
        "search": "\n".join(str(text).casefold() for text in texts),
    }
    found.update(sql)
    return tuple(_storable(found[name]) for name in NAMES)


def _storable(value: Any) -> Any:
    """A value as a column holds it: text with a lone surrogate (a thread's name may have one, a record's
    escapes too) has it replaced, as it has no UTF-8."""
    if isinstance(value, str) and not value.isascii():
        return value.encode("utf-8", "surrogatepass").decode("utf-8", "replace")
    return value


def of_row(connection: Any, row: Sequence[Any]) -> Tuple[Any, ...]:
    """The list columns of a row stored without them (SOURCE's columns, text as text or bytes), read
    from its document: its summary as stored (or from the document's ends, for a row older still), its
    SQL and thread name from all of its records."""
    rowid, trace_id, created_at, saved_at, command_line, parent, stored = row
    summary = _parsed(stored)
    if summary is None:
        try:
            summary = summary_of_edges(document_edges(connection, rowid))
        except (ValueError, _Damaged, sqlite3.Error):  # a damaged document: the row says what it holds without it
            summary = summaries.summarize(())
    rest: Dict[str, Any] = {}
    pieces = _text_pieces(connection, rowid)
    try:
        sql = sql_of_records(_checked_records(_document_reader(pieces), "", _text(trace_id) or "", rest))
    finally:
        pieces.close()
    thread = rest.get("thread_name")
    return values(
        _text(trace_id) or "",
        _number(created_at),
        _number(saved_at),
        _text(command_line) or "",
        _text(parent),
        summary,
        sql,
        thread if isinstance(thread, str) and thread else None,
    )


def _parsed(stored: Any) -> Optional[Dict[str, Any]]:
    if isinstance(stored, bytes):
        stored = stored.decode("utf-8", "replace")
    if isinstance(stored, str):
        try:
            parsed = json.loads(stored)
        except ValueError:
            return None
        return parsed if isinstance(parsed, dict) else None
    return None


def _text(value: Any) -> Optional[str]:
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return value if isinstance(value, str) else None


def _number(value: Any) -> float:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0.0


def unlisted(connection: Any, limit: int) -> List[Tuple[Any, ...]]:
    """The newest `limit` rows stored without list columns (SOURCE's columns)."""
    return connection.execute(
        "SELECT %s FROM traces WHERE what IS NULL ORDER BY created_at DESC, saved_at DESC, trace_id DESC LIMIT ?"
        % ", ".join(SOURCE),
        (limit,),
    ).fetchall()


def count_unlisted(connection: Any) -> int:
    return int(connection.execute("SELECT COUNT(*) FROM traces WHERE what IS NULL").fetchone()[0])


def fill(connection: Any, budget: Optional[float] = None) -> bool:
    """Fills the list columns of the rows stored without them, newest first, FILL_BATCH rows to a write
    transaction, for about `budget` seconds (None: all of them); whether rows remain for another turn.
    Only those columns are written: no document is written again. A store this connection may not write
    to fills nothing (its readers compute those rows, of_row), and leaves none for another turn."""
    deadline = None if budget is None else time.monotonic() + budget
    while True:
        rows = unlisted(connection, FILL_BATCH)
        if not rows:
            return False
        if deadline is not None and time.monotonic() >= deadline:
            return True
        computed = [(row[0], row[1], of_row(connection, row)) for row in rows]
        try:
            connection.execute("BEGIN IMMEDIATE")
            try:
                for rowid, trace_id, columns in computed:
                    # Only a row still without them: a save may have replaced it meanwhile.
                    connection.execute(
                        "UPDATE traces SET %s WHERE rowid = ? AND trace_id = ? AND what IS NULL"
                        % ", ".join("%s = ?" % name for name in NAMES),
                        columns + (rowid, trace_id),
                    )
                connection.execute("COMMIT")
            except BaseException:
                _rollback(connection)
                raise
        except (sqlite3.Error, TraceReadError):
            return False  # read only, not ours to write, or held by saves longer than SQLite waits


def fill_store(db_path: str, budget: Optional[float] = None) -> bool:
    """fill() on the store at `db_path` (a file or a PostgreSQL URL), its schema first brought up to date,
    when it has rows to fill and this process may write to it; whether rows remain for another turn."""
    from orvo.db.opening import connect, exists, reading

    if not exists(db_path):
        return False
    try:
        with reading(db_path) as connection:
            if _has_column(connection, "what") and not count_unlisted(connection):
                return False
        connection = connect(db_path)
    except (TraceReadError, SchemaTooNew, sqlite3.Error, OSError, ImportError):
        return False  # a reader says why, if it is not only that this process may not write
    try:
        return fill(connection, budget)
    except (TraceReadError, sqlite3.Error, OSError):
        return False
    finally:
        connection.close()
