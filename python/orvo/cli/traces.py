"""`orvo traces`: the stored traces, one line each."""

from __future__ import annotations

import argparse
import shutil
import sys
from typing import Any, Optional, Tuple

from orvo import db
from orvo.cli.output import printable
from orvo.cli.store import db_path
from orvo.paths import display_path
from orvo.render.labels import local_time

Line = Tuple[str, str, str, str, str]


def cmd_traces(args: argparse.Namespace) -> int:
    path = db_path(args)
    rows = db.list_traces(path)
    out = sys.stdout
    if not rows:
        out.write(printable("no traces in %s" % display_path(path)) + "\n")
        return 0
    header = ("TRACE ID", "STARTED", "RECORDS", "SIZE", "COMMAND")
    lines = [_line(r) for r in rows]
    widths = [max(len(header[i]), max(len(line[i]) for line in lines)) for i in range(4)]
    limit = shutil.get_terminal_size((200, 24)).columns if out.isatty() else None
    for line in [header] + lines:
        text = "%-*s  %-*s  %*s  %*s  %s" % (widths[0], line[0], widths[1], line[1], widths[2], line[2], widths[3], line[3], line[4])
        out.write(_fit(text, limit) + "\n")
    return 0


def _line(row: Any) -> Line:
    """A row's fields as printable text; a row whose fields have the wrong types is shown as damaged."""
    try:
        command = row.command_line if isinstance(row.command_line, str) else None
        damaged = getattr(row, "problem", None) is not None
        if damaged or command is None or isinstance(row.record_count, bool) or not isinstance(row.trace_id, str):
            raise TypeError(row)
        parent = getattr(row, "parent_trace_id", None)
        if isinstance(parent, str) and parent:
            command += "  (from %s)" % parent
        fields = (row.trace_id, local_time(row.created_at), "%d" % row.record_count, _size(row.byte_size), command)
    except (TypeError, ValueError, AttributeError, OverflowError):
        fields = (str(getattr(row, "trace_id", "?")), "?", "?", "?", "(damaged row)")
    return tuple(printable(field) for field in fields)  # type: ignore[return-value]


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
