"""The list of stored traces as the store gives it: filtered, sorted and cut to a page in SQL over the list
columns (orvo.db.list_columns), the same in SQLite and in PostgreSQL. Every value is a bound parameter and
every sort a column of a fixed table: nothing a user typed becomes SQL text. Rows an older orvo stored
without those columns are computed here (the newest of them, up to a bound) and filtered and sorted the
same way; the others are counted, as `pending`."""

from __future__ import annotations

import collections
import sqlite3
import threading
from typing import Any, Callable, Dict, List, Optional, Sequence, Set, Tuple

from orvo.db import list_columns
from orvo.db.read import summary_of_row
from orvo.db.schema import LISTED_SINCE, _rollback

# Columns of a listed row besides the list columns: those of db's listing row (summary_of_row), then these.
_BASE = ("trace_id", "created_at", "command_line", "record_count", "byte_size", "parent_trace_id")
_MORE = ("saved_at", "commit_sha")
# Rows an older orvo stored that a list computes itself, newest first; the rest are pending.
COMPUTED_UP_TO = 200
# The columns a row of a schema with the list's columns has, that a list reads.
_PRESENT = set(_BASE + _MORE + list_columns.SOURCE)
# The columns of a listed row, in the order a list reads them.
_COLUMNS = _BASE + _MORE + list_columns.NAMES

Row = Dict[str, Any]
# The list columns computed for rows stored without them, by (trace id, size, time of saving), the newest
# this many: a stored trace does not change.
_COMPUTED_KEPT = 10000
_computed_rows: "collections.OrderedDict[Tuple[Any, ...], Tuple[Any, ...]]" = collections.OrderedDict()
_computed_lock = threading.Lock()
# Sort key -> (its SQL expression, the same of a row, whether it may be NULL). A row without a value
# comes last either way; equals stay newest first.
SORTS: Dict[str, Tuple[str, Callable[[Row], Any], bool]] = {
    "what": ("what_folded", lambda r: r["what_folded"], False),
    "status": ("status_key", lambda r: r["status_key"], True),
    "started": ("created_at", lambda r: r["created_at"], False),
    "duration": ("duration", lambda r: r["duration"], True),
    "sql": ("sql_count", lambda r: r["sql_count"], True),
    "sql_time": ("sql_seconds", lambda r: r["sql_seconds"], True),
    "flag": (
        "COALESCE(n_plus_one, 0) + COALESCE(sql_duplicates, 0)",
        lambda r: (r["n_plus_one"] or 0) + (r["sql_duplicates"] or 0),
        False,
    ),
    "commit": ("commit_sha", lambda r: r["commit_sha"], True),
    "records": ("record_count", lambda r: r["record_count"], False),
}
_NEWEST_FIRST = "created_at DESC, saved_at DESC, trace_id DESC"


class BadQuery(ValueError):
    """A sort the list does not know."""


class ListQuery(object):
    """What the list is asked for; each filter left out when None, empty or False.

    `trace_id`: that trace alone; `text`: in the trace id, command line, what, test id or path, in any
    case (casefolded); `grep`, `test`, `path`: as they are, in what `orvo traces` says of the trace, its
    test id, its path; `slower_ms`: a duration of at least that many milliseconds; `commit`: a commit
    beginning so."""

    def __init__(
        self,
        trace_id: Optional[str] = None,
        text: str = "",
        grep: Optional[str] = None,
        test: Optional[str] = None,
        path: Optional[str] = None,
        since: Optional[float] = None,
        failed: bool = False,
        slower_ms: Optional[float] = None,
        n_plus_one: bool = False,
        commit: str = "",
        sort: str = "started",
        descending: bool = True,
        limit: Optional[int] = None,
        offset: int = 0,
    ) -> None:
        if sort not in SORTS:
            raise BadQuery("sort: one of %s" % ", ".join(SORTS))
        self.trace_id, self.text, self.grep, self.test, self.path = trace_id, text.casefold(), grep, test, path
        self.since, self.failed, self.slower_ms, self.n_plus_one, self.commit = (
            since,
            failed,
            slower_ms,
            n_plus_one,
            commit,
        )
        self.sort, self.descending = sort, descending
        self.limit = None if limit is None else max(limit, 0)
        self.offset = max(offset, 0)

    def conditions(self) -> List[Tuple[str, List[Any], Callable[[Row], bool]]]:
        """Each filter asked for: its SQL condition, its parameters, and the same test of a row."""
        found: List[Tuple[str, List[Any], Callable[[Row], bool]]] = []
        if self.trace_id is not None:
            trace_id = self.trace_id
            found.append(("trace_id = ?", [trace_id], lambda r: r["trace_id"] == trace_id))
        if self.since is not None:
            since = self.since
            found.append(("created_at >= ?", [since], lambda r: r["created_at"] >= since))
        if self.failed:
            found.append(("failed = 1", [], lambda r: r["failed"] == 1))
        if self.slower_ms is not None:
            slower = self.slower_ms
            found.append(
                (
                    "duration * 1000 >= ?",
                    [slower],
                    lambda r: r["duration"] is not None and r["duration"] * 1000 >= slower,
                )
            )
        if self.n_plus_one:
            found.append(("n_plus_one > 0", [], lambda r: (r["n_plus_one"] or 0) > 0))
        if self.commit:
            commit = self.commit
            found.append(
                (
                    "substr(commit_sha, 1, ?) = ?",
                    [len(commit), commit],
                    lambda r: (r["commit_sha"] or "").startswith(commit),
                )
            )
        if self.text:
            text = self.text
            found.append(("instr(search, ?) > 0", [text], lambda r: text in r["search"]))
        for column, value in (("test_id", self.test), ("path", self.path)):
            if value is not None:
                found.append(
                    (
                        "instr(COALESCE(%s, ''), ?) > 0" % column,
                        [value],
                        _holds(column, value),
                    )
                )
        if self.grep is not None:
            grep = self.grep
            texts = ("description", "test_id", "path", "trace_id")
            found.append(
                (
                    "(%s)" % " OR ".join("instr(COALESCE(%s, ''), ?) > 0" % c for c in texts),
                    [grep] * len(texts),
                    lambda r: any(grep in (r[c] or "") for c in texts),
                )
            )
        return found

    def order(self) -> str:
        expression, _, nullable = SORTS[self.sort]
        way = "DESC" if self.descending else "ASC"
        if self.sort == "started":
            return "created_at %s, saved_at DESC, trace_id DESC" % way
        return "%s%s %s, %s" % ("(%s) IS NULL, " % expression if nullable else "", expression, way, _NEWEST_FIRST)

    def sorted(self, rows: List[Row]) -> List[Row]:
        """`rows` in the order order() gives."""
        rows = sorted(rows, key=lambda r: (r["created_at"], r["saved_at"], r["trace_id"]), reverse=True)
        key = SORTS[self.sort][1]
        known = [(key(r), r) for r in rows if key(r) is not None]
        unknown = [r for r in rows if key(r) is None]
        try:
            known.sort(key=lambda pair: pair[0], reverse=self.descending)
        except TypeError:  # a damaged row's value of another type
            known.sort(key=lambda pair: str(pair[0]), reverse=self.descending)
        return [r for _, r in known] + unknown


def _holds(column: str, value: str) -> Callable[[Row], bool]:
    return lambda r: value in (r[column] or "")


def page(
    connection: Any, asked: ListQuery, computed_up_to: int = COMPUTED_UP_TO, counted: bool = True
) -> Dict[str, Any]:
    """The rows that pass `asked`, in its order, `limit` of them from `offset` ("rows"); how many pass in
    all ("total", None unless `counted`); how many rows an older orvo stored without list columns
    ("unlisted"), and how many of those were left out, beyond the newest `computed_up_to` ("pending").
    Read from one snapshot of the store."""
    conditions = asked.conditions()
    connection.execute("BEGIN DEFERRED")
    factory = connection.text_factory
    try:
        version = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()[0]
        listed = isinstance(version, int) and version >= LISTED_SINCE
        present = _PRESENT if listed else {_name(row[1]) for row in connection.execute("PRAGMA table_info(traces)")}
        # Text is fetched as bytes: one row holding broken UTF-8 must not end the list.
        connection.text_factory = bytes
        if listed:
            unlisted = list_columns.count_unlisted(connection)
        else:
            unlisted = int(connection.execute("SELECT COUNT(*) FROM traces").fetchone()[0])
        computed: List[Row] = []
        pending = 0
        if unlisted:
            found = _unlisted(connection, present, computed_up_to)
            pending = unlisted - len(found)
            width = len(_BASE + _MORE)
            computed = [_computed(connection, tuple(v[:width]), v[width:]) for v in found]
            computed = [r for r in computed if all(test(r) for _, _, test in conditions)]
        rows: List[Row] = []
        total: Optional[int] = len(computed) if counted else None
        end = None if asked.limit is None else asked.offset + asked.limit
        if listed:
            # Only the rows with list columns, where some have none: a count of all the rows comes from an index.
            tests = (["what IS NOT NULL"] if unlisted else []) + [sql for sql, _, _ in conditions]
            where = " WHERE " + " AND ".join(tests) if tests else ""
            params = [p for _, values, _ in conditions for p in values]
            if total is not None:
                total += int(connection.execute("SELECT COUNT(*) FROM traces" + where, params).fetchone()[0])
            offset, count = (asked.offset, asked.limit) if not computed else (0, end)
            sql = "SELECT %s FROM traces%s ORDER BY %s LIMIT %s OFFSET ?" % (
                ", ".join(_COLUMNS),
                where,
                asked.order(),
                "-1" if count is None else "?",
            )
            page_params = params + ([] if count is None else [count]) + [offset]
            # Text is fetched as text, and again as bytes where a row holds broken UTF-8.
            connection.text_factory = str
            try:
                found = connection.execute(sql, page_params).fetchall()
            except sqlite3.OperationalError as error:
                if "decode" not in str(error):
                    raise
                connection.text_factory = bytes
                found = connection.execute(sql, page_params).fetchall()
            rows = [_row(values) for values in found]
        if computed:
            rows = asked.sorted(rows + computed)[asked.offset : end]
    finally:
        connection.text_factory = factory
        _rollback(connection)
    return {"rows": rows, "total": total, "unlisted": unlisted, "pending": pending}


def _computed(connection: Any, base: Tuple[Any, ...], source: Sequence[Any]) -> Row:
    """The listed row of a row stored without list columns, computed from its document once for this
    process (a list that may not write them computes the same rows at each request)."""
    key = (base[0], base[_BASE.index("byte_size")], base[len(_BASE)])  # its id, size and time of saving
    with _computed_lock:
        found = _computed_rows.get(key)
    if found is None:
        found = list_columns.of_row(connection, source)
        with _computed_lock:
            _computed_rows[key] = found
            while len(_computed_rows) > _COMPUTED_KEPT:
                _computed_rows.popitem(last=False)
    return _row(base + found)


def _unlisted(connection: Any, present: Set[str], limit: int) -> List[Tuple[Any, ...]]:
    """The newest `limit` rows stored without list columns: _BASE and _MORE's columns, then SOURCE's (see
    list_columns.of_row); NULL for a column an older store lacks."""
    wanted = _BASE + _MORE + list_columns.SOURCE
    return connection.execute(
        "SELECT %s FROM traces%s ORDER BY %s LIMIT ?"
        % (
            ", ".join(c if c == "rowid" or c in present else "NULL" for c in wanted),
            " WHERE what IS NULL" if "what" in present else "",
            _NEWEST_FIRST,
        ),
        (limit,),
    ).fetchall()


def _name(value: Any) -> str:
    return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)


def _row(values: Tuple[Any, ...]) -> Row:
    """A listed row from _BASE, _MORE and the list columns' values, text fetched as text or bytes."""
    trace_id, created_at, command_line, record_count, byte_size, parent = values[: len(_BASE)]
    if (
        type(trace_id) is str
        and type(created_at) is float
        and type(command_line) is str
        and type(record_count) is int
        and type(byte_size) is int
        and (parent is None or type(parent) is str)
    ):  # a sound row, as nearly all are
        row: Row = dict(zip(_COLUMNS, values))
        row["problem"] = None
        return row
    row = summary_of_row(values[: len(_BASE)])._asdict()
    for name, value in zip(_MORE + list_columns.NAMES, values[len(_BASE) :]):
        row[name] = value.decode("utf-8", "replace") if isinstance(value, bytes) else value
    return row
