"""`orvo traces`: the stored traces, one line each, saying what each one is."""

from __future__ import annotations

import argparse
import shutil
import sys
from typing import Optional, Tuple

from orvo import db, query
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.cli.store import db_path
from orvo.db import list_columns, list_query
from orvo.db.list_query import ListQuery
from orvo.db.location import displayed
from orvo.render.labels import duration, local_time

Line = Tuple[str, ...]
_HEADER: Line = ("TRACE ID", "STARTED", "TOOK", "RECORDS", "SIZE", "WHAT")
_RIGHT = (False, False, True, True, True)


def moment(option: str, text: Optional[str]) -> Optional[float]:
    """The timestamp an option's value names (see query.time_bound); None for no value."""
    if text is None:
        return None
    try:
        return query.time_bound(text)
    except ValueError as error:
        raise CliError("%s: %s" % (option, error))


# The columns `traces --sort` sorts by: the page's list's.
LIST_SORTS = tuple(list_query.SORTS)
# Rows an older orvo stored that `traces` computes itself when it cannot fill them in the database.
COMPUTED_UP_TO = 2000


def filters_of(args: argparse.Namespace) -> ListQuery:
    """The list `orvo traces` asks for: the newest that match, `--limit` of them."""
    since = moment("--since", args.since)
    if args.limit is not None and args.limit < 1:
        raise CliError("--limit must be 1 or more")
    return ListQuery(
        grep=args.grep,
        test=args.test,
        path=args.path,
        since=since,
        failed=args.failed,
        slower_ms=args.min_duration,
        sort=args.sort or "started",
        limit=args.limit,
    )


def cmd_traces(args: argparse.Namespace) -> int:
    path = db_path(args)
    asked = filters_of(args)
    with db.reading(path) as connection:
        found = list_query.page(connection, asked, COMPUTED_UP_TO, counted=False)
    if found["unlisted"]:  # rows an older orvo stored: their columns filled, once
        list_columns.fill_store(path)
        with db.reading(path) as connection:
            found = list_query.page(connection, asked, COMPUTED_UP_TO, counted=False)
    rows = found["rows"] if args.sort else found["rows"][::-1]  # oldest first, unless sorted
    out = sys.stdout
    if found["pending"]:
        sys.stderr.write(
            "orvo: %d older traces, stored by an older orvo in a database this process cannot write to, are not "
            "listed\n" % found["pending"]
        )
    if not rows:
        chosen = any(
            v not in (None, False)
            for v in (args.grep, args.test, args.path, args.since, args.failed, args.min_duration)
        )
        what = "no matching traces" if chosen else "no traces"
        out.write(printable("%s in %s" % (what, displayed(path))) + "\n")
        return 0
    lines = [_line(r) for r in rows]
    widths = [max(len(_HEADER[i]), max(len(line[i]) for line in lines)) for i in range(len(_RIGHT))]
    limit = shutil.get_terminal_size((200, 24)).columns if out.isatty() else None
    for line in [_HEADER] + lines:
        cells = [line[i].rjust(widths[i]) if _RIGHT[i] else line[i].ljust(widths[i]) for i in range(len(_RIGHT))]
        out.write(_fit("  ".join(cells + [line[-1]]), limit) + "\n")
    return 0


def _line(row: list_query.Row) -> Line:
    """A row's fields as printable text; a row whose fields have the wrong types is shown as damaged."""
    try:
        if (
            row["problem"] is not None
            or isinstance(row["record_count"], bool)
            or not isinstance(row["description"], str)
        ):
            raise TypeError(row)
        what = row["description"]
        parent = row["parent_trace_id"]
        if isinstance(parent, str) and parent:
            what += "  (from %s)" % parent
        fields = (
            row["trace_id"],
            local_time(row["created_at"]),
            duration(row["duration"]) or "?",
            "%d" % row["record_count"],
            _size(row["byte_size"]),
            what,
        )
    except (TypeError, ValueError, AttributeError, OverflowError):
        fields = (str(row.get("trace_id", "?")), "?", "?", "?", "?", "(damaged row)")
    return tuple(printable(field) for field in fields)


def _size(count: float) -> str:
    unit = "GB"
    for step in ("B", "KB", "MB"):
        if count < 1024:
            unit = step
            break
        count /= 1024.0
    return "%d %s" % (count, unit) if unit == "B" else "%.1f %s" % (count, unit)


def _fit(text: str, limit: Optional[int]) -> str:
    if limit is None or len(text) <= limit:
        return text
    return text[: max(limit - 3, 0)] + "..."
