"""`orvo push`: the traces of a SQLite store (the spool, by default) sent into a PostgreSQL one."""

from __future__ import annotations

import argparse
import os
import sys

from orvo import db, query, settings
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.db.push import push
from orvo.paths import display_path


def cmd_push(args: argparse.Namespace) -> int:
    if not db.location.is_postgres(args.to):
        raise CliError("--to must be a postgresql:// URL")
    source = args.source or settings.SPOOL_PATH
    if db.location.is_postgres(source):
        raise CliError("--from must be a SQLite file")
    if not os.path.isfile(source):
        if args.source is None:
            _report("nothing to push: no spool at %s" % display_path(source))
            return 0
        raise CliError("no trace database at %s" % display_path(source))
    pushed = push(source, args.to)
    if args.source is None and pushed.held:
        # The spool's traces are removed once the target holds them; any other file is left as it is.
        query.remove(source, pushed.held)
    text = "pushed %d trace%s to %s" % (pushed.sent, "" if pushed.sent == 1 else "s", db.shown(args.to))
    if pushed.already:
        text += " (%d there already)" % pushed.already
    _report(text)
    if pushed.damaged:
        raise CliError("%d damaged row%s of %s not sent" % (pushed.damaged, "" if pushed.damaged == 1 else "s",
                                                            display_path(source)))
    return 0


def _report(text: str) -> None:
    sys.stdout.write(printable(text) + "\n")
