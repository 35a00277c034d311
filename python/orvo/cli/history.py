"""`orvo history TEST`: the stored runs of one test, endpoint or program, oldest first, each with its
commit, outcome, duration and SQL queries, and the `orvo diff` that compares it with the run before."""

from __future__ import annotations

import argparse
import shlex
import sys
from typing import Any, Dict, List, Optional, Tuple

from orvo import calltree, db, diff, query
from orvo.analysis import Tally
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.cli.store import db_path
from orvo.db.location import displayed
from orvo.render.labels import duration, local_time

_HEADER = ("TRACE ID", "STARTED", "COMMIT", "OUTCOME", "TOOK", "SQL", "COMPARED WITH THE RUN BEFORE")
_RIGHT = (False, False, False, False, True, True)


def cmd_history(args: argparse.Namespace) -> int:
    if args.limit is not None and args.limit < 1:
        raise CliError("--limit must be 1 or more")
    path = db_path(args)
    runs = _runs_of(query.rows(path), args.subject, path)
    if args.limit is not None:
        runs = runs[-args.limit :]
    out = sys.stdout
    out.write(
        printable(
            "%s: %d run%s, oldest first"
            % (runs[0].description.split("  ")[0], len(runs), "" if len(runs) == 1 else "s")
        )
        + "\n"
    )
    database = ["--db", args.db] if args.db else []
    lines = []
    before: Optional[query.Row] = None
    for row in runs:
        commit, queries = _read(path, row)
        command = (
            "orvo " + " ".join(shlex.quote(a) for a in ["diff"] + database + [before.trace_id, row.trace_id])
            if before
            else ""
        )
        lines.append(
            tuple(
                printable(cell)
                for cell in (
                    row.trace_id,
                    local_time(row.created_at),
                    commit[:12] if commit else "-",
                    _outcome(row.summary),
                    duration(row.duration) or "?",
                    "%d" % queries,
                    command,
                )
            )
        )
        before = row
    widths = [max(len(_HEADER[i]), max(len(line[i]) for line in lines)) for i in range(len(_RIGHT))]
    for line in [_HEADER] + lines:
        cells = [line[i].rjust(widths[i]) if _RIGHT[i] else line[i].ljust(widths[i]) for i in range(len(_RIGHT))]
        out.write("  ".join(cells + [line[-1]]).rstrip() + "\n")
    return 0


def _runs_of(rows: List[query.Row], given: str, path: str) -> List[query.Row]:
    """The runs of the one subject `given` names, oldest first: a test id, a request's path (or its
    method and path, as `traces` shows it) or a command line, whole or a part of one. A part that more
    than one subject holds is refused, with some of them named, unless one of them is `given` whole."""
    subjects: Dict[Tuple[Any, ...], List[query.Row]] = {}
    whole: List[Tuple[Any, ...]] = []
    for row in rows:
        if row.problem is not None or row.parent_trace_id:
            continue  # a thread's trace is shown with its own trace's run
        names = _names(row)
        if not any(given in name for name in names):
            continue
        found = diff.subject(dict(row.summary, command_line=row.command_line))
        subjects.setdefault(found, []).append(row)
        if given in names and found not in whole:
            whole.append(found)
    if not subjects:
        raise CliError("no test, request or program named %r in %s" % (given, displayed(path)))
    if len(subjects) > 1 and len(whole) != 1:
        named = sorted({runs[0].description.split("  ")[0] for runs in subjects.values()})
        raise CliError(
            "%r names %d tests, requests or programs (%s%s): give more of one"
            % (given, len(named), ", ".join(named[:3]), ", ..." if len(named) > 3 else "")
        )
    return subjects[whole[0] if len(subjects) > 1 else next(iter(subjects))]


def _names(row: query.Row) -> List[str]:
    """What a run is called: its test id, its path and its method with it, or its command line."""
    found = row.summary
    if found.get("kind") == "test":
        return [found.get("test_id") or ""]
    if found.get("kind") == "request":
        return [found.get("path") or "", "%s %s" % (found.get("method") or "?", found.get("path") or "")]
    return [row.command_line if isinstance(row.command_line, str) else ""]


def _outcome(found: Dict[str, Any]) -> str:
    if found.get("kind") == "test":
        return found.get("outcome") or "?"
    if found.get("kind") == "request":
        status = found.get("status")
        return "-> %s" % ("?" if status is None else status)
    return "-"


def _read(path: str, row: query.Row) -> Tuple[Optional[str], int]:
    """The run's commit and the SQL queries it sent, as `show` counts them: its records are read one
    at a time."""
    rest: Dict[str, Any] = {}
    tally = Tally()
    for _, node, _ in calltree.stream(db.iter_records(path, row.trace_id, rest), None):
        tally.add_tree(node)
    commit = rest.get("current_commit_sha")
    return commit if isinstance(commit, str) else None, tally.queries
