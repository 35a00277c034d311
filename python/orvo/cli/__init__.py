"""The orvo command line: parses the command and hands it to its module (run, traces, show, diff,
export, push, serve, rm, prune, history, grep)."""

from __future__ import annotations

import argparse
import os
import sqlite3
import sys
from typing import List, Optional, Sequence

from orvo import db, settings
from orvo.cli.diff import cmd_diff
from orvo.cli.errors import CliError
from orvo.cli.export import cmd_export
from orvo.cli.export_formats import FORMATS, formats_help
from orvo.cli.grep import cmd_grep
from orvo.cli.history import cmd_history
from orvo.cli.manage import cmd_prune, cmd_rm
from orvo.cli.output import warn
from orvo.db.location import displayed
from orvo.cli import progress
from orvo.cli.push import add_arguments as push_arguments, cmd_push
from orvo.cli.run import cmd_run, split_run as _split_run
from orvo.cli.serve import cmd_serve
from orvo.cli.show import cmd_show
from orvo.cli.store import db_path
from orvo.cli.traces import LIST_SORTS, cmd_traces
from orvo.profile import SORT_KEYS
from orvo.version import __version__

__all__ = ["CliError", "main"]

# The exit status of a command stopped by Ctrl-C: 128 + SIGINT, as a shell reports it.
INTERRUPTED = 130


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="orvo", description="Trace Python programs and read their traces.")
    parser.add_argument("--version", action="version", version="orvo %s" % __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    def database(sub: argparse.ArgumentParser) -> None:
        sub.add_argument(
            "--db",
            metavar="PATH|URL",
            help="trace database: a SQLite file or a postgresql:// URL"
            " (default: $ORVO_DB_URL, $ORVO_DB_PATH or %s)" % settings.DEFAULT_DB_PATH,
        )

    run = commands.add_parser(
        "run",
        help="run a script or module traced",
        usage="orvo run [--db PATH] [--include PATTERN] [--per-test] (SCRIPT | -m MODULE) [ARGS ...]",
    )
    database(run)
    run.add_argument(
        "--include", action="append", metavar="PATTERN", help="also record files whose name contains PATTERN"
    )
    run.add_argument("--per-test", action="store_true", help="store each unittest or pytest test as its own trace")
    run.add_argument("-m", dest="module", metavar="MODULE", help="run a library module as a script")
    run.add_argument("script", nargs="?", help="the script to run")
    run.set_defaults(handler=cmd_run, rest=[])

    traces = commands.add_parser(
        "traces",
        help="list stored traces: what each is (a test and its outcome, a request and its status)",
        description="List stored traces, oldest first: each row says what the trace is, a test and its "
        "outcome or a request and its status. To find the traces of failing tests: "
        "orvo traces --failed",
    )
    database(traces)
    traces.add_argument("--failed", action="store_true", help="only failed or erroring tests and requests answered 5xx")
    traces.add_argument(
        "--grep",
        metavar="TEXT",
        help="only traces whose row, test id or path contains TEXT (orvo grep searches what the traces recorded)",
    )
    traces.add_argument("--test", metavar="TEXT", help="only tests whose id contains TEXT")
    traces.add_argument("--path", metavar="TEXT", help="only requests whose path contains TEXT")
    traces.add_argument(
        "--since", metavar="WHEN", help="only traces started since WHEN: 10m, 2h, 1d, or a date (2024-05-01)"
    )
    traces.add_argument(
        "--min-duration", type=float, metavar="MS", help="only traces that took at least MS milliseconds"
    )
    traces.add_argument(
        "--sort",
        choices=list(LIST_SORTS),
        help="in this column's order, biggest (or newest) first; with --limit, the first N of it",
    )
    traces.add_argument("--limit", type=int, metavar="N", help="only the newest N traces that match")
    traces.set_defaults(handler=cmd_traces)

    show = commands.add_parser("show", help="show a trace as a call tree, with arguments and return values")
    database(show)
    show.add_argument("trace", help="trace id, or a unique beginning of one")
    show.add_argument("--depth", type=int, metavar="N", help="show N levels of calls at most")
    show.add_argument(
        "--locals",
        dest="locals",
        action="store_const",
        const="all",
        default="args",
        help="also show each frame's locals at its return",
    )
    show.add_argument(
        "--no-locals", dest="locals", action="store_const", const="none", help="show frames without their arguments"
    )
    show.add_argument(
        "--grep", metavar="PATTERN", help="only the calls that lead to lines matching PATTERN (a regular expression)"
    )
    show.add_argument(
        "--frame",
        metavar="ID",
        help="only the frame ID (or a unique beginning of it) and what it called, "
        "with its arguments and locals in full",
    )
    show.add_argument("--ids", action="store_true", help="end each frame's line with its frame id, for --frame")
    show.add_argument(
        "--profile",
        action="store_true",
        help="a line per recorded function: its calls, total and self time, and SQL queries",
    )
    show.add_argument(
        "--sort", choices=list(SORT_KEYS), help="with --profile: sort by this, biggest first (default: self)"
    )
    show.add_argument("--limit", type=int, metavar="N", help="with --profile: only the first N functions")
    show.add_argument(
        "--corrected",
        action="store_true",
        help="durations less orvo's own cost per record, as measured when the trace was saved",
    )
    show.set_defaults(handler=cmd_show)

    compare = commands.add_parser(
        "diff",
        help="compare two traces of the same test, request or program",
        usage="orvo diff [--db PATH] [--format text|json] [--exit-code] [--limit N] [--corrected] (A [B] | --last TEXT)",
        description="Compare trace A with trace B: calls added or removed, results that changed, SQL, HTTP and "
        "error logs. With one id, compare the trace of the same test or request stored before it with "
        "it. Exits 0 whether or not they differ (1 with --exit-code when they do), 2 on an error.",
    )
    database(compare)
    compare.add_argument("a", nargs="?", metavar="A", help="trace id, or a unique beginning of one")
    compare.add_argument("b", nargs="?", metavar="B", help="trace id, or a unique beginning of one")
    compare.add_argument(
        "--last",
        metavar="TEXT",
        help="the newest trace whose test id or request path contains TEXT, "
        "against the one of the same test or request before it",
    )
    compare.add_argument("--format", choices=("text", "json"), default="text", help="text (default) or JSON for tools")
    compare.add_argument("--exit-code", action="store_true", help="exit 1 when the traces differ")
    compare.add_argument(
        "--limit", type=int, metavar="N", help="list at most N entries per section (default 30; 0: all)"
    )
    compare.add_argument(
        "--corrected",
        action="store_true",
        help="durations less orvo's own cost per record, as measured when each trace was saved",
    )
    compare.set_defaults(handler=cmd_diff, error_status=2)

    history = commands.add_parser(
        "history",
        help="the stored runs of one test, request or program: outcome, duration, SQL, commit",
        description="The stored runs of one test (its id), request (its path) or program (its command line), "
        "oldest first: each run's commit, outcome, duration and SQL queries, and the orvo diff "
        "command that compares it with the run before.",
    )
    database(history)
    history.add_argument(
        "subject", metavar="TEST", help="a test id, a request path or a command line, or a part of one"
    )
    history.add_argument("--limit", type=int, metavar="N", help="only the newest N runs")
    history.set_defaults(handler=cmd_history)

    grep = commands.add_parser(
        "grep",
        help="search every stored trace: function names, SQL and recorded values",
        description="Search the function names, SQL and recorded values (as stored: masked) of every stored "
        "trace for a regular expression; each line names the trace, the frame (its id, for "
        "orvo show --frame, and path:line), the function and the value. Exits 0 when something "
        "matched, 1 when nothing did, 2 on an error.",
    )
    database(grep)
    grep.add_argument("pattern", metavar="PATTERN", help="a regular expression (Python's re)")
    grep.add_argument("-i", "--ignore-case", action="store_true", help="match letters of either case")
    grep.add_argument(
        "-m", "--max-count", type=int, metavar="N", help="show at most N matches per trace (default 10; 0: all)"
    )
    grep.set_defaults(handler=cmd_grep, error_status=2)

    rm = commands.add_parser("rm", help="remove stored traces")
    database(rm)
    rm.add_argument("traces", nargs="+", metavar="TRACE", help="trace id, or a unique beginning of one")
    rm.set_defaults(handler=cmd_rm)

    prune = commands.add_parser("prune", help="remove old traces: all but the newest N, or those older than a span")
    database(prune)
    prune.add_argument("--keep", type=int, metavar="N", help="keep the newest N traces")
    prune.add_argument("--older-than", metavar="WHEN", help="remove traces started before WHEN: 10m, 2h, 7d, or a date")
    prune.add_argument("--dry-run", action="store_true", help="only say how many traces would go")
    prune.add_argument("--vacuum", action="store_true", help="then give the freed space back to the file system")
    prune.set_defaults(handler=cmd_prune)

    export = commands.add_parser("export", help="export a trace for a trace viewer")
    database(export)
    export.add_argument("trace", help="trace id, or a unique beginning of one")
    export.add_argument("--format", choices=list(FORMATS), required=True, help=formats_help())
    export.add_argument("-o", "--output", metavar="FILE", help="write to FILE (default: standard output)")
    export.set_defaults(handler=cmd_export)

    push = commands.add_parser(
        "push",
        help="send stored traces elsewhere: the spool (or a SQLite file) into "
        "PostgreSQL (--to), or to an OpenTelemetry receiver (--otlp)",
    )
    database(push)
    push_arguments(push)
    push.set_defaults(handler=cmd_push)

    serve = commands.add_parser("serve", help="browse the stored traces in a web browser (on 127.0.0.1)")
    database(serve)
    serve.add_argument(
        "--port", type=int, default=8000, metavar="N", help="port to listen on (default 8000; 0: any free one)"
    )
    serve.add_argument("--host", default="127.0.0.1", help="127.0.0.1 (the default) or localhost: no other is accepted")
    serve.add_argument(
        "--no-token",
        action="store_true",
        help="answer without the token in the printed address: any local user can then read the traces",
    )
    serve.set_defaults(handler=cmd_serve)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs one orvo command; the exit status."""
    tokens: List[str] = list(sys.argv[1:] if argv is None else argv)
    parser = _parser()
    if tokens and tokens[0] == "run":
        head, rest = _split_run(tokens[1:])
        args = parser.parse_args(["run"] + head)
        args.rest = rest
    else:
        args = parser.parse_args(tokens)
    if not getattr(args, "handler", None):
        parser.print_help(sys.stderr)
        return 2
    if args.handler is not cmd_run:
        # Recorded text may hold anything; a terminal that cannot show it gets escapes.
        try:
            sys.stdout.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
        except (AttributeError, ValueError):
            pass
    try:
        status: int = args.handler(args)
        return status
    except CliError as error:
        return _fail(error, args)
    except _DAMAGED as error:
        if args.handler is not cmd_run:
            return _fail(_damaged(args, error), args)
        if not isinstance(error, ValueError):
            raise
        return _fail(error, args)
    except (db.TraceNotFound, db.SchemaTooNew, FileNotFoundError, sqlite3.Error) as error:
        return _fail(error, args)
    except KeyboardInterrupt:
        if args.handler is cmd_run:
            raise  # the program's own: it ends as the program would have ended untraced
        # Ctrl-C while reading or writing a trace: one line, and the status a shell gives SIGINT.
        if progress.stderr_is_tty():
            sys.stderr.write("\n")
        warn("interrupted")
        return INTERRUPTED
    except BrokenPipeError:
        # The reader went away (orvo show | head): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except OSError as error:
        return _fail(error, args)


# What reading and rendering a damaged or hostile trace raises: text that is not JSON, JSON nested
# too deep to read, records of the wrong types.
_TRACE_READ_ERROR = getattr(db, "TraceReadError", None)
_DAMAGED = (ValueError, RecursionError, TypeError, KeyError) + ((_TRACE_READ_ERROR,) if _TRACE_READ_ERROR else ())


def _damaged(args: argparse.Namespace, error: BaseException) -> BaseException:
    if _TRACE_READ_ERROR is not None and isinstance(error, _TRACE_READ_ERROR):
        return error  # its message names the database and the trace
    what = "trace %r" % args.trace if getattr(args, "trace", None) else "a trace"
    return CliError(
        "%s in %s is damaged and cannot be shown (%s: %s)"
        % (what, displayed(db_path(args)), type(error).__name__, error)
    )


def _fail(error: BaseException, args: argparse.Namespace) -> int:
    """Reports the error; the command's exit status for one (1, or 2 where 1 has a meaning of its own)."""
    message = error.args[0] if isinstance(error, LookupError) and error.args else str(error)
    warn(message)
    status: int = getattr(args, "error_status", 1)
    return status
