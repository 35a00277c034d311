"""`orvo grep PATTERN`: the frames of every stored trace whose name, SQL or recorded values (as stored:
masked) match a regular expression, each line naming the trace and the frame."""

from __future__ import annotations

import argparse
import re
import sys

from orvo import db, search
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.cli.store import db_path
from orvo.render.labels import Style

# Characters of a matched value shown around the match.
AROUND = 60


def cmd_grep(args: argparse.Namespace) -> int:
    """Exits 0 when something matched, 1 when nothing did, as grep does; 2 on an error."""
    try:
        pattern = re.compile(args.pattern, re.IGNORECASE if args.ignore_case else 0)
    except re.error as error:
        raise CliError("%r is not a regular expression: %s" % (args.pattern, error))
    if args.max_count is not None and args.max_count < 0:
        raise CliError("--max-count must be 0 or more")
    limit = 10 if args.max_count is None else args.max_count
    path = db_path(args)
    out = sys.stdout
    style = Style(out)
    traces = 0
    for trace_id, found in search.search(path, pattern, lambda t: db.iter_records(path, t)):
        shown = left = 0
        for match in found:
            if limit and shown >= limit:
                left += 1
                continue
            shown += 1
            out.write(
                printable(
                    "%s  %s  %s  %s  %s: %s"
                    % (
                        trace_id,
                        match.frame_id or "-",
                        match.place or "-",
                        match.function or "-",
                        match.what,
                        _around(match, style),
                    )
                )
                + "\n"
            )
        if left:
            out.write("%s  (%d more matches: --max-count 0 shows all)\n" % (trace_id, left))
        traces += 1 if shown else 0
    return 0 if traces else 1


def _around(match: search.Match, style: Style) -> str:
    """The matched value on one line, cut to about AROUND characters on each side of the match."""
    start, end = match.span
    text = match.text
    before = text[max(0, start - AROUND) : start]
    after = text[end : end + AROUND]
    head = style.more if start > AROUND else ""
    tail = style.more if end + AROUND < len(text) else ""
    return " ".join((head + before + text[start:end] + after + tail).split())
