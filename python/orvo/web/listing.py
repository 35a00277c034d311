"""The page's list of stored traces: one row per trace saying what it is (the request and its status,
or the test and its outcome, or the thread), when it started and how long it took, its SQL, whether a
query repeats, its commit; filtered and sorted by any of them."""

from __future__ import annotations

import collections
import sqlite3
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

from orvo import db, query, summary as summaries
from orvo.render.labels import duration, local_time

LIST_LIMIT = 100
# Contents of this many traces are kept: a stored trace does not change. A list waits this long for those
# it needs, and says how many it could not wait for.
CONTENTS_KEPT = 10000
CONTENTS_WAIT = 0.5

# The columns the list sorts by, each with the key of a row it sorts on; rows without a value come last.
SORTS: Dict[str, Callable[[Dict[str, Any]], Any]] = {
    "what": lambda r: r["what"].casefold(),
    "status": lambda r: r["status"] if r["status"] is not None else r["outcome"],
    "started": lambda r: r["created_at"],
    "duration": lambda r: r["duration"],
    "sql": lambda r: r["sql_count"],
    "sql_time": lambda r: r["sql_seconds"],
    "flag": lambda r: (r["n_plus_one"] or 0) + (r["sql_duplicates"] or 0),
    "commit": lambda r: r["commit"],
    "records": lambda r: r["records"],
}
# Sorts and filters that need a trace's contents (summary.content), read from all of its records.
_FROM_CONTENT = ("sql", "sql_time", "flag", "commit")


class BadFilter(ValueError):
    """A filter or sort the list does not know, or a value it cannot read."""


class Contents(object):
    """summary.content of the traces listed, each read once (one top-level node at a time) and kept; read
    by a thread of their own, so that a list with a long trace in it is not held up by it."""

    def __init__(self, db_path: str, size: int = CONTENTS_KEPT) -> None:
        self.db_path = db_path
        self.size = size
        self._kept: "collections.OrderedDict[str, Dict[str, Any]]" = collections.OrderedDict()
        self._queue: "collections.deque[str]" = collections.deque()
        self._changed = threading.Condition()
        self._reader: Optional[threading.Thread] = None

    def get(self, trace_id: str) -> Dict[str, Any]:
        """The contents of one trace, read now if they are not known."""
        with self._changed:
            found = self._kept.get(trace_id)
        return found if found is not None else self._read(trace_id)

    def known(self, trace_ids: List[str], wait: float = CONTENTS_WAIT) -> Dict[str, Dict[str, Any]]:
        """The contents of these traces that are known within `wait` seconds; the others are read on."""
        deadline = time.monotonic() + wait
        with self._changed:
            missing = [t for t in trace_ids if t not in self._kept]
            waiting = set(self._queue)
            self._queue.extend(t for t in missing if t not in waiting)
            if missing and (self._reader is None or not self._reader.is_alive()):
                self._reader = threading.Thread(target=self._read_queued, name="orvo-contents", daemon=True)
                self._reader.start()
            while any(t not in self._kept for t in missing) and time.monotonic() < deadline:
                self._changed.wait(max(deadline - time.monotonic(), 0.0))
            return {t: self._kept[t] for t in trace_ids if t in self._kept}

    def _read_queued(self) -> None:
        while True:
            with self._changed:
                if not self._queue:
                    self._reader = None
                    return
                trace_id = self._queue.popleft()
            self._read(trace_id)

    def _read(self, trace_id: str) -> Dict[str, Any]:
        rest: Dict[str, Any] = {}
        try:
            found = summaries.content(db.iter_records(self.db_path, trace_id, rest), rest)
        except (ValueError, LookupError, sqlite3.Error):  # a damaged trace: its row says so, its contents are unknown
            found = dict.fromkeys(summaries.CONTENT_FIELDS)
        with self._changed:
            self._kept[trace_id] = found
            while len(self._kept) > self.size:
                self._kept.popitem(last=False)
            self._changed.notify_all()
        return found


class ListFilters(object):
    """What the page's list is asked for: each left out when empty."""

    def __init__(
        self,
        text: str = "",
        since: Optional[float] = None,
        failed: bool = False,
        slower_ms: Optional[float] = None,
        n_plus_one: bool = False,
        commit: str = "",
        sort: str = "started",
        descending: bool = True,
        limit: int = LIST_LIMIT,
        offset: int = 0,
    ) -> None:
        if sort not in SORTS:
            raise BadFilter("sort: one of %s" % ", ".join(SORTS))
        self.text, self.since, self.failed, self.slower_ms = text.casefold(), since, failed, slower_ms
        self.n_plus_one, self.commit, self.sort, self.descending, self.limit = (
            n_plus_one,
            commit,
            sort,
            descending,
            limit,
        )
        self.offset = max(offset, 0)

    def needs_content(self) -> bool:
        return self.n_plus_one or bool(self.commit) or self.sort in _FROM_CONTENT


def trace_list(
    db_path: str, filters: ListFilters, contents: Contents, shown_path: Optional[str] = None
) -> Dict[str, Any]:
    """The stored traces that pass `filters`, sorted, `limit` of them from `offset`. `shown_path`: the
    database as the page names it, when `db_path` is a copy of it."""
    named = shown_path or db_path
    if not db.exists(db_path):
        return {"traces": [], "total": 0, "shown": 0, "db": named}
    rows = [_row(r) for r in query.rows(db_path, query.Filters(since=filters.since, failed=filters.failed))]
    rows.reverse()  # newest first, the order of ties
    chosen = [r for r in rows if _keep_cheap(r, filters)]
    # What is known of the rows' contents: the rows shown, or all those a sort or filter of contents reads.
    found = contents.known(
        [r["trace_id"] for r in chosen]
        if filters.needs_content()
        else [
            r["trace_id"]
            for r in _sorted(chosen, SORTS[filters.sort], filters.descending)[
                filters.offset : filters.offset + max(filters.limit, 0)
            ]
        ]
    )
    pending = 0
    for row in chosen:
        if row["trace_id"] in found:
            row.update(found[row["trace_id"]])
    if filters.needs_content():
        pending = sum(1 for r in chosen if r["trace_id"] not in found)
        chosen = [r for r in chosen if r["trace_id"] in found and _keep_by_content(r, filters)]
    chosen = _sorted(chosen, SORTS[filters.sort], filters.descending)
    shown = chosen[filters.offset : filters.offset + max(filters.limit, 0)]
    if not filters.needs_content():
        pending = sum(1 for r in shown if r["trace_id"] not in found)
    for row in shown:
        _describe(row)
    # `pending`: traces whose contents are still being read; the list is asked again for them.
    return {"traces": shown, "total": len(chosen), "shown": len(shown), "db": named, "pending": pending}


def _subject(row: Dict[str, Any]) -> Tuple[Any, ...]:
    """What runs of the same thing share: a test's id, a request's method and path, a program's command
    line (a thread's, with its thread's name)."""
    if row["kind"] == "test":
        return ("test", row["test_id"])
    if row["kind"] == "request":
        return ("request", row["method"], row["path"])
    return ("program", row["command"], row["parent"] is not None, row["thread_name"] if row["parent"] else None)


def history(db_path: str, trace_id: str, contents: Contents) -> Dict[str, Any]:
    """The stored runs of what `trace_id` ran (the same test, endpoint or program), oldest first, each
    with its outcome, duration, SQL and commit."""
    rows = [_row(r) for r in query.rows(db_path)]
    chosen = next((r for r in rows if r["trace_id"] == trace_id), None)
    if chosen is None:
        raise db.TraceNotFound("no trace %r in %s" % (trace_id, db_path))
    # The thread's name is in the contents: the rest of what a run is, in its row.
    alike = [r for r in rows if _subject(dict(r, thread_name=None)) == _subject(dict(chosen, thread_name=None))]
    for row in alike:
        row.update(contents.get(row["trace_id"]))
        _describe(row)
    runs = [r for r in alike if _subject(r) == _subject(chosen)]
    return {"what": chosen["what"], "trace_id": trace_id, "runs": runs}


def _row(r: query.Row) -> Dict[str, Any]:
    found = r.summary
    took = r.duration
    row = {
        "trace_id": r.trace_id,
        "created_at": r.created_at,
        "started": local_time(r.created_at),
        "command": r.command_line if isinstance(r.command_line, str) else "",
        "records": r.record_count,
        "bytes": r.byte_size,
        "problem": r.problem,
        "parent": r.parent_trace_id if isinstance(r.parent_trace_id, str) else None,
        "kind": found.get("kind"),
        "test_id": found.get("test_id"),
        "outcome": found.get("outcome"),
        "method": found.get("method"),
        "path": found.get("path"),
        "status": found.get("status"),
        "duration": took,
        "took": duration(took),
        "failed": summaries.failed(found),
        "what": _what(r),
    }
    row.update(dict.fromkeys(summaries.CONTENT_FIELDS))
    return row


def _what(r: query.Row) -> str:
    """What a row is, its status or outcome in a column of its own: a request's method and path, a test's
    id, else the description its summary gives (the command line)."""
    found = r.summary
    if found.get("kind") == "request":
        return "%s %s" % (found.get("method") or "?", found.get("path") or "?")
    if found.get("kind") == "test":
        return str(found.get("test_id"))
    return r.description


def _describe(row: Dict[str, Any]) -> None:
    """A thread's row named by its thread, not by the command line it shares."""
    if row["kind"] is None and row["parent"]:
        row["what"] = "thread %s" % (row["thread_name"] or "?")
    row["sql_took"] = duration(row["sql_seconds"])


def _keep_cheap(row: Dict[str, Any], filters: ListFilters) -> bool:
    if filters.slower_ms is not None and (row["duration"] is None or row["duration"] * 1000 < filters.slower_ms):
        return False
    if filters.text:
        texts = (row["trace_id"], row["command"], row["what"], row["test_id"] or "", row["path"] or "")
        if not any(filters.text in str(t).casefold() for t in texts):
            return False
    return True


def _keep_by_content(row: Dict[str, Any], filters: ListFilters) -> bool:
    if filters.n_plus_one and not row["n_plus_one"]:
        return False
    if filters.commit and not (row["commit"] or "").startswith(filters.commit):
        return False
    return True


def _sorted(rows: List[Dict[str, Any]], key: Callable[[Dict[str, Any]], Any], descending: bool) -> List[Dict[str, Any]]:
    """`rows` by `key`, those without a value last either way; the order they came in among equals."""
    known: List[Tuple[Any, Dict[str, Any]]] = []
    unknown = []
    for row in rows:
        value = key(row)
        if value is None:
            unknown.append(row)
        else:
            known.append((value, row))
    try:
        known.sort(key=lambda pair: pair[0], reverse=descending)
    except TypeError:  # a damaged row's value of another type: compared as text
        known.sort(key=lambda pair: str(pair[0]), reverse=descending)
    return [row for _, row in known] + unknown
