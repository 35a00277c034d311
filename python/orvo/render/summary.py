"""`show`'s summary of a trace's library calls: SQL (count, time, duplicates, N+1 patterns), HTTP
requests and error logs, a few lines each, none for what the trace has none of."""

from __future__ import annotations

from typing import Any, Dict, List, Optional

from orvo.analysis import Tally
from orvo.render.labels import Style, duration, join

# The N+1 patterns named, worst first; HTTP requests listed one a line up to this many.
PATTERNS_SHOWN = 3
REQUESTS_SHOWN = 5
ERRORS_SHOWN = 5


def summary_lines(tally: Tally, style: Style) -> List[str]:
    lines: List[str] = []
    if tally.queries:
        duplicates = tally.duplicates()
        lines.append(
            join(
                (
                    "SQL: %s" % _count(tally.queries, "query", "queries"),
                    duration(tally.sql_seconds),
                    "%s of an earlier query" % _count(duplicates, "duplicate", "duplicates") if duplicates else None,
                )
            )
        )
        patterns = tally.n_plus_one()
        for pattern in patterns[:PATTERNS_SHOWN]:
            lines.append(
                "  N+1: %d\u00d7 %s  from %s"
                % (pattern["count"], style.cut(pattern["shape"], 100), pattern["site"] or "outside the recorded code")
            )
        if len(patterns) > PATTERNS_SHOWN:
            lines.append(
                "  and %s" % _count(len(patterns) - PATTERNS_SHOWN, "other repeated shape", "other repeated shapes")
            )
    if tally.http_count:
        lines.append("HTTP: %s" % _count(tally.http_count, "request", "requests"))
        if tally.http_count <= REQUESTS_SHOWN:
            lines.extend("  " + _request(request, style) for request in tally.http)
    if tally.error_count:
        lines.append("errors logged: %d" % tally.error_count)
        lines.extend("  " + _log(log, style) for log in tally.errors[:ERRORS_SHOWN])
        if tally.error_count > ERRORS_SHOWN:
            lines.append("  and %d more" % (tally.error_count - ERRORS_SHOWN))
    return lines


def _count(number: int, one: str, many: str) -> str:
    return "%d %s" % (number, one if number == 1 else many)


def _request(request: Dict[str, Any], style: Style) -> str:
    status: Optional[str] = None
    if request["status"] is not None:
        status = "%s %s" % (style.arrow, request["status"])
    what = "%s %s" % (request["method"] or "?", style.short(request["url"] or "?", 80))
    return join((what, status, duration(request["duration"])))


def _log(log: Dict[str, Any], style: Style) -> str:
    what = "%s %s: %s" % (log["level"], log["logger"] or "root", style.short(log["message"] or "", 100))
    return join((what, log["location"] if isinstance(log["location"], str) else None))
