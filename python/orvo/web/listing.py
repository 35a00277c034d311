"""The page's list of stored traces: one row per trace saying what it is (the request and its status,
or the test and its outcome, or the thread), when it started and how long it took, its SQL, whether a
query repeats, its commit; filtered and sorted by any of them, by the store (orvo.db.list_query)."""

from __future__ import annotations

import threading
from typing import Any, Dict, List, Optional, Tuple

from orvo import db
from orvo.db import list_query
from orvo.render.labels import duration, local_time

LIST_LIMIT = 100
SORTS = tuple(list_query.SORTS)
BadFilter = list_query.BadQuery


def trace_list(connection: Optional[Any], asked: list_query.ListQuery, shown_path: str) -> Dict[str, Any]:
    """The stored traces that pass `asked`, sorted, `limit` of them from `offset`; `connection` is None
    while there is no database. `pending`: traces an older orvo stored that are not listed yet (they are
    being filled in: the page asks again)."""
    if connection is None:
        return {"traces": [], "total": 0, "shown": 0, "db": shown_path, "pending": 0}
    found = _page(connection, asked)
    shown = [_shown(row) for row in found["rows"]]
    return {
        "traces": shown,
        "total": found["total"],
        "shown": len(shown),
        "db": shown_path,
        "pending": found["pending"],
    }


# One SQLite read of the list at a time, of all the server's threads: sqlite3 gives the interpreter's lock
# up and takes it again for each row, and threads reading at once hand it to each other at every row (a
# page of 100 read by 8 threads at once took 170 ms, 0.6 ms alone). PostgreSQL's rows come at once.
_one_read = threading.Lock()


def _page(connection: Any, asked: list_query.ListQuery) -> Dict[str, Any]:
    if getattr(connection, "dialect", None) == "postgresql":
        return list_query.page(connection, asked)
    with _one_read:
        return list_query.page(connection, asked)


def _shown(row: list_query.Row) -> Dict[str, Any]:
    """A listed row as the page reads it."""
    parent = row["parent_trace_id"]
    return {
        "trace_id": row["trace_id"],
        "created_at": row["created_at"],
        "started": local_time(row["created_at"]),
        "command": row["command_line"],
        "records": row["record_count"],
        "bytes": row["byte_size"],
        "problem": row["problem"],
        "parent": parent if isinstance(parent, str) and parent else None,
        "kind": row["kind"],
        "test_id": row["test_id"],
        "outcome": row["outcome"],
        "method": row["method"],
        "path": row["path"],
        "status": row["status"],
        "duration": row["duration"],
        "took": duration(row["duration"]),
        "failed": bool(row["failed"]),
        "what": row["what"],
        "sql_count": row["sql_count"],
        "sql_seconds": row["sql_seconds"],
        "sql_took": duration(row["sql_seconds"]),
        "sql_duplicates": row["sql_duplicates"],
        "n_plus_one": row["n_plus_one"],
        "commit": row["commit_sha"] or None,
        "thread_name": row["thread_name"],
    }


def _subject(row: Dict[str, Any]) -> Tuple[Any, ...]:
    """What runs of the same thing share: a test's id, a request's method and path, a program's command
    line (a thread's, with its thread's name)."""
    if row["kind"] == "test":
        return ("test", row["test_id"])
    if row["kind"] == "request":
        return ("request", row["method"], row["path"])
    return ("program", row["command"], row["parent"] is not None, row["thread_name"] if row["parent"] else None)


def history(connection: Any, trace_id: str, shown_path: str) -> Dict[str, Any]:
    """The stored runs of what `trace_id` ran (the same test, endpoint or program), oldest first, each
    with its outcome, duration, SQL and commit."""
    found = _page(connection, list_query.ListQuery(trace_id=trace_id))["rows"]
    if not found:
        raise db.TraceNotFound("no trace %r in %s" % (trace_id, shown_path))
    chosen = _shown(found[0])
    # The runs are among those whose test id, path or command line holds the chosen one's.
    if chosen["kind"] == "test":
        among = list_query.ListQuery(test=chosen["test_id"] or "")
    elif chosen["kind"] == "request":
        among = list_query.ListQuery(path=chosen["path"] or "")
    else:
        among = list_query.ListQuery(grep=chosen["command"])
    runs: List[Dict[str, Any]] = [_shown(r) for r in _page(connection, among)["rows"]]
    runs = [r for r in runs if _subject(r) == _subject(chosen)]
    runs.sort(key=lambda r: (r["created_at"], r["trace_id"]))
    return {"what": chosen["what"], "trace_id": trace_id, "runs": runs}
