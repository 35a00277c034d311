"""`orvo diff`: two stored traces of the same test, request or program compared, as text for the
terminal (orvo.render.diff_text) or as JSON for CI. Which traces: two ids, one id (against the trace
of the same test or request stored before it), or --last TEXT (the newest trace whose test or request
path contains TEXT, against the one before it)."""

from __future__ import annotations

import argparse
import sys
from typing import Any, List, Tuple

from orvo import db, diff, query
from orvo.cli.errors import CliError
from orvo.cli.output import json_chunks, printable
from orvo.cli.store import build, db_path, with_linked
from orvo.render.diff_text import report
from orvo.render.labels import Style

# Entries listed per section unless --limit says otherwise.
DEFAULT_LIMIT = 30


def cmd_diff(args: argparse.Namespace) -> int:
    if args.limit is not None and args.limit < 0:
        raise CliError("--limit must be 0 or more")
    path = db_path(args)
    id_a, id_b = _chosen(args, path)
    main_a, threads_a = _traces(path, id_a, args.corrected)
    main_b, threads_b = _traces(path, id_b, args.corrected)
    found = diff.compare(main_a, main_b, threads_a, threads_b)
    out = sys.stdout
    if args.format == "json":
        for chunk in json_chunks(found):
            out.write(chunk)
        out.write("\n")
    else:
        limit = DEFAULT_LIMIT if args.limit is None else args.limit or None
        for line in report(found, Style(out), limit):
            out.write(printable(line) + "\n")
    return 1 if args.exit_code and found["differs"] else 0


# -- which traces ---------------------------------------------------------------------------------------


def _chosen(args: argparse.Namespace, path: str) -> Tuple[str, str]:
    """The ids of the two traces to compare, the older side first."""
    if args.last is not None:
        if args.a is not None:
            raise CliError("--last chooses both traces: give no trace id with it")
        rows = query.rows(path)
        matching = [row for row in rows if row.problem is None and _names(row, args.last)]
        if not matching:
            raise CliError("no test or request whose name contains %r in %s" % (args.last, path))
        newest = matching[-1]
        return _previous(rows, newest).trace_id, newest.trace_id
    if args.a is None:
        raise CliError("give two trace ids, one (to compare it with the trace before it), or --last TEXT")
    [id_a] = query.resolve(path, [args.a])
    if args.b is not None:
        [id_b] = query.resolve(path, [args.b])
        return id_a, id_b
    rows = query.rows(path)
    [given] = [row for row in rows if row.trace_id == id_a]
    return _previous(rows, given).trace_id, id_a


def _names(row: query.Row, text: str) -> bool:
    """Whether the row's test id or request path contains `text`."""
    return any(text in (row.summary.get(field) or "") for field in ("test_id", "path"))


def _subject_of(row: query.Row) -> Tuple[Any, ...]:
    """What a stored trace is a run of (diff.subject)."""
    return diff.subject(dict(row.summary, command_line=row.command_line), bool(row.parent_trace_id))


def _previous(rows: List[query.Row], given: query.Row) -> query.Row:
    """The newest trace of `given`'s subject stored before it (rows are oldest first)."""
    subject = _subject_of(given)
    at = rows.index(given)
    for row in reversed(rows[:at]):
        if row.problem is None and _subject_of(row) == subject:
            return row
    raise CliError("no earlier trace of %s to compare trace %s with" % (given.description, given.trace_id))


def _traces(path: str, trace_id: str, corrected: bool) -> Tuple[diff.Trace, List[diff.Trace]]:
    """The trace and those of the threads it started, each with its call tree (its durations corrected
    for orvo's own cost, if asked)."""
    found = []
    for row in with_linked(path, trace_id):
        document = db.load_trace(path, row.trace_id)
        if not isinstance(document, dict):
            raise CliError("trace %s is not a trace document" % row.trace_id)
        found.append(diff.Trace(document, build(document), corrected))
    return found[0], found[1:]
