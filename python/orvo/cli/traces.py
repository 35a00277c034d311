"""`orvo traces`: the stored traces, one line each."""

from __future__ import annotations

import argparse
import shutil
import sys
from typing import Optional

from orvo import db
from orvo.cli.store import db_path
from orvo.paths import display_path
from orvo.render.labels import local_time


def cmd_traces(args: argparse.Namespace) -> int:
    path = db_path(args)
    rows = db.list_traces(path)
    out = sys.stdout
    if not rows:
        out.write("no traces in %s\n" % display_path(path))
        return 0
    header = ("TRACE ID", "STARTED", "RECORDS", "SIZE", "COMMAND")
    lines = [(r.trace_id, local_time(r.created_at), str(r.record_count), _size(r.byte_size), r.command_line) for r in rows]
    widths = [max(len(header[i]), max(len(line[i]) for line in lines)) for i in range(4)]
    limit = shutil.get_terminal_size((200, 24)).columns if out.isatty() else None
    for line in [header] + lines:
        text = "%-*s  %-*s  %*s  %*s  %s" % (widths[0], line[0], widths[1], line[1], widths[2], line[2], widths[3], line[3], line[4])
        out.write(_fit(text, limit) + "\n")
    return 0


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
