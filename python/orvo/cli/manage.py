"""`orvo rm` and `orvo prune`: removing stored traces, by id or by age and number."""

from __future__ import annotations

import argparse
import sys

from orvo import query
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.cli.store import db_path
from orvo.cli.traces import moment


def cmd_rm(args: argparse.Namespace) -> int:
    path = db_path(args)
    removed = query.remove(path, query.resolve(path, args.traces))
    _report("removed %d trace%s" % (removed, "" if removed == 1 else "s"))
    return 0


def cmd_prune(args: argparse.Namespace) -> int:
    if args.keep is None and args.older_than is None:
        raise CliError("prune needs --keep N, --older-than SPAN, or both")
    if args.keep is not None and args.keep < 0:
        raise CliError("--keep must be 0 or more")
    older_than = moment("--older-than", args.older_than)
    path = db_path(args)
    count = query.prune(path, keep=args.keep, older_than=older_than, dry_run=args.dry_run)
    plural = "" if count == 1 else "s"
    _report(("would remove %d trace%s" if args.dry_run else "removed %d trace%s") % (count, plural))
    if args.vacuum and not args.dry_run:
        query.vacuum(path)
    return 0


def _report(text: str) -> None:
    sys.stdout.write(printable(text) + "\n")
