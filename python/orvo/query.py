"""The stored traces as the commands see them: rows that say what each trace is, filters over them,
and removing traces (by id, by age, or all but the newest)."""

from __future__ import annotations

import contextlib
import datetime
import json
import re
import sqlite3
import time
from typing import Any, Dict, Generator, List, Optional, Sequence

from orvo import db, summary as summaries
from orvo.db.opening import _with_retry
from orvo.db.schema import _rollback

_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}
_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*$")
# Columns every stored trace has; the optional ones are read where the database has them.
_COLUMNS = ("trace_id", "created_at", "saved_at", "command_line", "record_count", "byte_size")
_OPTIONAL = ("parent_trace_id", "summary")
# The columns of db's listing row, in its order.
_LISTED = ("trace_id", "created_at", "command_line", "record_count", "byte_size", "parent_trace_id")


class Row(object):
    """One stored trace: its columns, and what it is (`summary`, see orvo.summary.summarize)."""

    __slots__ = _COLUMNS + ("parent_trace_id", "summary", "description", "problem")

    def __init__(self, values: Dict[str, Any], summary: Dict[str, Any]) -> None:
        # As stored: a damaged row may hold values of any type.
        self.trace_id: Any = values.get("trace_id")
        self.created_at: Any = values.get("created_at")
        self.saved_at: Any = values.get("saved_at")
        self.command_line: Any = values.get("command_line")
        self.record_count: Any = values.get("record_count")
        self.byte_size: Any = values.get("byte_size")
        self.parent_trace_id: Any = values.get("parent_trace_id")
        self.problem: Optional[str] = values.get("problem")
        self.summary = summary
        self.description = summaries.describe(summary, self.command_line if isinstance(self.command_line, str) else "")

    @property
    def duration(self) -> Optional[float]:
        """Seconds: as the test runner or the request measured it, else from first record to save."""
        measured = self.summary.get("duration")
        if measured is not None:
            return float(measured)
        try:
            return max(0.0, float(self.saved_at) - float(self.created_at))
        except (TypeError, ValueError):
            return None


class Filters(object):
    """Which rows to keep; None or False leaves a filter out."""

    def __init__(
        self,
        grep: Optional[str] = None,
        test: Optional[str] = None,
        path: Optional[str] = None,
        since: Optional[float] = None,
        failed: bool = False,
        limit: Optional[int] = None,
    ) -> None:
        self.grep, self.test, self.path, self.since, self.failed, self.limit = grep, test, path, since, failed, limit

    def keep(self, row: Row) -> bool:
        found = row.summary
        if self.failed and not summaries.failed(found):
            return False
        if self.test is not None and self.test not in (found.get("test_id") or ""):
            return False
        if self.path is not None and self.path not in (found.get("path") or ""):
            return False
        if self.grep is not None:
            texts = (row.description, found.get("test_id") or "", found.get("path") or "", row.trace_id or "")
            if not any(self.grep in text for text in texts):
                return False
        return True


def rows(db_path: str, filters: Optional[Filters] = None) -> List[Row]:
    """The stored traces that pass `filters`, oldest first; with a limit, the newest that many. A row
    that cannot be read whole is kept, with its `problem`."""
    filters = filters or Filters()
    with db.reading(db_path) as connection:
        present = {column[1] for column in connection.execute("PRAGMA table_info(traces)")}
        optional = ["%s AS %s" % (name, name) if name in present else "NULL AS %s" % name for name in _OPTIONAL]
        sql = "SELECT rowid, %s, %s FROM traces" % (", ".join(_COLUMNS), ", ".join(optional))
        params: List[Any] = []
        if filters.since is not None:
            sql += " WHERE created_at >= ?"
            params.append(filters.since)
        sql += " ORDER BY created_at DESC, saved_at DESC, trace_id DESC"
        # Text is fetched as bytes: one row holding broken UTF-8 must not end the listing.
        connection.text_factory = bytes
        found: List[Row] = []
        chunks = _in_chunks(connection, sql, params)
        with contextlib.closing(chunks):
            for values in chunks:
                record = dict(zip(("rowid",) + _COLUMNS + _OPTIONAL, values))
                listed = db.summary_of_row(tuple(record[k] for k in _LISTED))
                record.update(listed._asdict())
                stored = record.get("summary")
                record["summary"] = stored.decode("utf-8", "replace") if isinstance(stored, bytes) else None
                row = Row(record, _summary_of(connection, record))
                if filters.keep(row):
                    found.append(row)
                    if filters.limit is not None and len(found) >= filters.limit:
                        break
    found.reverse()
    return found


# The listing's rows are fetched this many at first, twice as many each time after: the newest page of a
# large store comes without the rest of it crossing from the server.
_FIRST_CHUNK = 1000
_LAST_CHUNK = 64000


def _in_chunks(connection: sqlite3.Connection, sql: str, params: List[Any]) -> Generator[Sequence[Any], None, None]:
    """The rows of `sql`, fetched a chunk at a time, all of them read from one snapshot of the store."""
    connection.execute("BEGIN DEFERRED")
    try:
        offset, chunk = 0, _FIRST_CHUNK
        while True:
            fetched = connection.execute(sql + " LIMIT ? OFFSET ?", params + [chunk, offset]).fetchall()
            yield from fetched
            if len(fetched) < chunk:
                return
            offset += len(fetched)
            chunk = min(chunk * 2, _LAST_CHUNK)
    finally:
        _rollback(connection)


def _summary_of(connection: sqlite3.Connection, values: Dict[str, Any]) -> Dict[str, Any]:
    """The summary stored with the trace; for a trace an orvo before schema 3 stored, the one its
    document's ends give."""
    stored = values.get("summary")
    if isinstance(stored, str):
        try:
            parsed = json.loads(stored)
            if isinstance(parsed, dict):
                return parsed
        except ValueError:
            pass
    try:
        edges = db.document_edges(connection, values["rowid"])
    except (ValueError, sqlite3.Error):  # a damaged document: the row says what it holds without it
        edges = []
    return db.summary_of_edges(edges)


def stored_size(connection: sqlite3.Connection, trace_id: str) -> Optional[int]:
    """The size of the trace's record text as its row says (None for no such row, or a damaged one)."""
    found = connection.execute("SELECT byte_size FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
    size = found[0] if found is not None else None
    return size if isinstance(size, int) and not isinstance(size, bool) and size >= 0 else None


def time_bound(text: str, now: Optional[float] = None) -> float:
    """The moment `text` names, as a timestamp: a span back from now ("30s", "10m", "2h", "1d", "1w")
    or a local ISO date or time ("2024-05-01", "2024-05-01 14:30"). ValueError when it is neither."""
    match = _DURATION.match(text)
    if match:
        return (time.time() if now is None else now) - float(match.group(1)) * _UNITS[match.group(2)]
    try:
        return datetime.datetime.fromisoformat(text.strip()).timestamp()
    except ValueError:
        raise ValueError("%r is neither a span such as 10m, 2h or 1d nor a date such as 2024-05-01" % text)


def resolve(db_path: str, ids: Sequence[str]) -> List[str]:
    """The full trace ids that `ids` name, each a whole id or a unique beginning of one."""
    with db.reading(db_path) as connection:
        found: List[str] = []
        for given in ids:
            matches = [
                r[0]
                for r in connection.execute(
                    "SELECT trace_id FROM traces WHERE trace_id = ? UNION ALL"
                    " SELECT trace_id FROM traces WHERE substr(trace_id, 1, ?) = ? AND trace_id != ? LIMIT 2",
                    (given, len(given), given, given),
                )
            ]
            if not matches or not given:
                raise db.TraceNotFound("no trace %r in %s" % (given, db.shown(db_path)))
            if matches[0] != given and len(matches) > 1:
                raise db.TraceNotFound("trace id %r is ambiguous: several traces begin with it" % given)
            if matches[0] not in found:
                found.append(matches[0])
    return found


def remove(db_path: str, trace_ids: Sequence[str]) -> int:
    """Removes these traces, all in one transaction; how many there were."""
    return _delete(
        db_path,
        "SELECT trace_id FROM traces WHERE trace_id IN (SELECT value FROM json_each(?))",
        (json.dumps(list(trace_ids)),),
    )


def prune(
    db_path: str,
    keep: Optional[int] = None,
    older_than: Optional[float] = None,
    spare_since: Optional[float] = None,
    dry_run: bool = False,
) -> int:
    """Removes every trace beyond the newest `keep` and every trace created before `older_than`, but
    none created at or after `spare_since`; how many that is (with `dry_run`, would be)."""
    if keep is None and older_than is None:
        return 0
    parts, params = [], []  # type: List[str], List[Any]
    if keep is not None:
        parts.append(
            "SELECT trace_id FROM traces ORDER BY created_at DESC, saved_at DESC, trace_id DESC LIMIT -1 OFFSET ?"
        )
        params.append(max(0, int(keep)))
    if older_than is not None:
        parts.append("SELECT trace_id FROM traces WHERE created_at < ?")
        params.append(older_than)
    # Every subquery named: PostgreSQL wants it.
    sql = "SELECT trace_id FROM (%s) AS chosen" % " UNION ".join(
        "SELECT trace_id FROM (%s) AS part%d" % (part, i) for i, part in enumerate(parts)
    )
    if spare_since is not None:
        sql += " WHERE trace_id NOT IN (SELECT trace_id FROM traces WHERE created_at >= ?)"
        params.append(spare_since)
    return _delete(db_path, sql, params, dry_run)


def _delete(db_path: str, select: str, params: Sequence[Any], dry_run: bool = False) -> int:
    if not db.exists(db_path):
        raise FileNotFoundError("no trace database at %s" % db_path)

    def run() -> int:
        connection = db.connect(db_path)
        try:
            connection.execute("BEGIN IMMEDIATE")
            try:
                count = connection.execute("SELECT COUNT(*) FROM (%s) AS chosen" % select, params).fetchone()[0]
                if count and not dry_run:
                    connection.execute("DELETE FROM traces WHERE trace_id IN (%s)" % select, params)
                connection.execute("COMMIT")
            except BaseException:
                _rollback(connection)
                raise
        finally:
            connection.close()
        return int(count)

    return _with_retry(run)


def vacuum(db_path: str) -> None:
    """Gives the space of removed traces back to the file system."""
    connection = db.connect(db_path)
    try:
        connection.execute("VACUUM")
    finally:
        connection.close()


def retain(db_path: str, keep: int, run_started: float) -> int:
    """The retention a test run applies when it ends: all but the newest `keep` traces go, except those
    the run itself stored (created since `run_started`). `keep` 0 keeps everything."""
    if keep <= 0 or not db.exists(db_path):
        return 0
    return prune(db_path, keep=keep, spare_since=run_started)
