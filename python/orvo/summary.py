"""What a trace is, in one line: the test it ran and its outcome, or the request it served and its
status. Read from the boundary records a trace begins and ends with."""

from __future__ import annotations

import numbers
from typing import Any, Dict, Iterable, List, Optional

# Record types that mark what a trace is; the others say what happened inside it.
BOUNDARY_TYPES = ("start_test", "end_test", "request_start", "request_end")

# Outcomes of a test that make its run fail.
FAILED_OUTCOMES = frozenset(("failed", "error", "unexpected_success"))


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) and value else None


def _seconds(value: Any) -> Optional[float]:
    return float(value) if isinstance(value, numbers.Real) and not isinstance(value, bool) else None


def summarize(records: Iterable[Any]) -> Dict[str, Any]:
    """The summary of a trace from its records (only the boundary records matter, in capture order):
    "kind" ("test", "request" or None), "test_id", "outcome", "method", "path", "status" and
    "duration" (seconds, as the test runner or the request measured it); None where unknown."""
    summary: Dict[str, Any] = dict.fromkeys(("kind", "test_id", "outcome", "method", "path", "status", "duration"))
    request_duration = None
    for record in records:
        if not isinstance(record, dict):
            continue
        kind = record.get("type")
        if kind == "start_test" and summary["test_id"] is None:
            summary["test_id"] = _text(record.get("nodeid")) or _text(record.get("test_id"))
        elif kind == "end_test":
            # The end's name wins: a setup trace begins as a test's and ends named for its fixture's scope.
            summary["test_id"] = _text(record.get("nodeid")) or _text(record.get("test_id")) or summary["test_id"]
            summary["outcome"] = _text(record.get("outcome")) or summary["outcome"]
            summary["duration"] = _seconds(record.get("duration"))
        elif kind == "request_start" and summary["path"] is None:
            summary["method"] = _text(record.get("method"))
            summary["path"] = _path(record)
        elif kind == "request_end" and summary["status"] is None:
            summary["method"] = summary["method"] or _text(record.get("method"))
            summary["path"] = summary["path"] or _path(record)
            status = record.get("status")
            summary["status"] = status if isinstance(status, int) and not isinstance(status, bool) else None
            request_duration = _seconds(record.get("duration"))
    if summary["test_id"] is not None:
        summary["kind"] = "test"
    elif summary["path"] is not None or summary["method"] is not None:
        summary["kind"] = "request"
        summary["duration"] = request_duration
    return summary


def _path(record: Dict[str, Any]) -> Optional[str]:
    path = _text(record.get("path"))
    query = _text(record.get("query_string"))
    return "%s?%s" % (path or "", query) if query else path


def describe(summary: Dict[str, Any], command_line: str) -> str:
    """The trace in a few words: "test ID  OUTCOME", "GET /path  -> STATUS", else its command line."""
    if summary.get("kind") == "test":
        return "test %s  %s" % (summary.get("test_id"), summary.get("outcome") or "?")
    if summary.get("kind") == "request":
        status = summary.get("status")
        return "%s %s  -> %s" % (
            summary.get("method") or "?",
            summary.get("path") or "?",
            "?" if status is None else status,
        )
    return command_line or "?"


def failed(summary: Dict[str, Any]) -> bool:
    """A failed test, or a request answered with a server error."""
    status = summary.get("status")
    return summary.get("outcome") in FAILED_OUTCOMES or (
        summary.get("kind") == "request" and isinstance(status, int) and status >= 500
    )


# What a row says of a trace's SQL, from all of its records, not its edges alone: how many queries, their
# seconds, how many repeat an earlier one's text and parameters, how many shapes one function sent more
# than once (N+1).
SQL_FIELDS = ("sql_count", "sql_seconds", "sql_duplicates", "n_plus_one")

# The records that give a trace's call tree its SQL spans (calltree: "sql_start" and "sql_end", and the
# statements a span's end carries in "raw_sql"): a document without them has no SQL, and is not read for it.
_SQL_MARKS = ('"sql_start"', '"sql_end"', '"raw_sql"')


def may_hold_sql(text: str) -> bool:
    """Whether a document's text may hold SQL (False: it holds none, sql_of would count nothing)."""
    return any(mark in text for mark in _SQL_MARKS)  # a substring search: a tenth of a pattern's time


def sql_of(records: Iterable[Any]) -> Dict[str, Any]:
    """SQL_FIELDS of a trace from its records, as `show`'s tally counts them: from a list, its queries read
    off the stack of open nodes (analysis.sql_spans) or, where that cannot place them, off its call tree
    built whole; else the tree read one top-level node at a time."""
    from orvo import calltree
    from orvo.analysis import Tally, sql_spans

    tally = Tally()
    spans = sql_spans(records) if isinstance(records, list) else None
    if spans is not None:  # placed by the stack of open nodes alone: no tree to build
        tally.add_spans(spans)
    elif isinstance(records, list):  # in memory already: the tree whole is the quicker
        for child in calltree.build(records).children:
            tally.add_tree(child)
    else:
        # As `show` counts a long trace: a node that holds too many to keep is counted as it runs.
        callers: List[Any] = [None]  # for each node opened, and the root: the frame nearest above its children
        for what, node, _ in calltree.stream(records):
            tally.add_streamed(what, node, callers)
    return {
        "sql_count": tally.queries,
        "sql_seconds": tally.sql_seconds,
        "sql_duplicates": tally.duplicates(),
        "n_plus_one": len(tally.n_plus_one()),
    }


NO_SQL = {"sql_count": 0, "sql_seconds": None, "sql_duplicates": 0, "n_plus_one": 0}
