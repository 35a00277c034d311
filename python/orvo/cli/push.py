"""`orvo push`: stored traces sent elsewhere: with --to, the traces of a SQLite store (the spool, by
default) into a PostgreSQL one; with --otlp, to an OpenTelemetry receiver over OTLP/HTTP."""

from __future__ import annotations

import argparse
import os
import sys
from typing import Any, Dict, List

from orvo import db, masking, otlp_send, query, settings
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.cli.store import db_path, with_linked
from orvo.db.push import push
from orvo.db.location import displayed
from orvo.render.otlp import OtlpUnavailable, Trace


def add_arguments(sent: argparse.ArgumentParser) -> None:
    sent.add_argument("--to", metavar="URL", help="the postgresql:// URL of the store to send the traces to")
    sent.add_argument(
        "--from",
        dest="source",
        metavar="PATH",
        help="with --to: a SQLite trace file to send, left as it is (default: the spool, %s, emptied "
        "of what is sent)" % settings.SPOOL_PATH,
    )
    sent.add_argument(
        "--otlp",
        metavar="URL",
        help="an OpenTelemetry receiver of OTLP over HTTP (a collector, Jaeger, "
        "Tempo: http://localhost:4318); headers from $%s" % settings.OTLP_HEADERS_ENV,
    )
    sent.add_argument(
        "traces",
        nargs="*",
        metavar="TRACE",
        help="with --otlp: trace ids, or unique beginnings of them, each with its threads' traces "
        "(default: every stored trace)",
    )


def cmd_push(args: argparse.Namespace) -> int:
    if args.otlp:
        return _push_otlp(args)
    if args.to:
        return _push_store(args)
    raise CliError("say where to push: --to postgresql://URL or --otlp URL")


def _push_store(args: argparse.Namespace) -> int:
    if not db.location.is_postgres(args.to):
        raise CliError("--to must be a postgresql:// URL")
    source = args.source or settings.SPOOL_PATH
    if db.location.is_postgres(source):
        raise CliError("--from must be a SQLite file")
    if not os.path.isfile(source):
        if args.source is None:
            _report("nothing to push: no spool at %s" % displayed(source))
            return 0
        raise CliError("no trace database at %s" % displayed(source))
    pushed = push(source, args.to)
    if args.source is None and pushed.held:
        # The spool's traces are removed once the target holds them; any other file is left as it is.
        query.remove(source, pushed.held)
    text = "pushed %d trace%s to %s" % (pushed.sent, "" if pushed.sent == 1 else "s", db.shown(args.to))
    if pushed.already:
        text += " (%d there already)" % pushed.already
    _report(text)
    if pushed.damaged:
        raise CliError(
            "%d damaged row%s of %s not sent" % (pushed.damaged, "" if pushed.damaged == 1 else "s", displayed(source))
        )
    return 0


def _push_otlp(args: argparse.Namespace) -> int:
    path = db_path(args)
    try:
        url = otlp_send.traces_url(args.otlp)
    except otlp_send.SendError as error:
        raise CliError(str(error)) from None
    rows = db.list_traces(path)
    if args.traces:
        ids = list(dict.fromkeys(row.trace_id for wanted in args.traces for row in with_linked(path, wanted)))
    else:
        ids = [row.trace_id for row in rows]
    children: Dict[str, List[str]] = {}  # each trace's root span links to those of its threads
    for row in rows:
        if row.parent_trace_id:
            children.setdefault(row.parent_trace_id, []).append(row.trace_id)
    headers, timeout = otlp_send.headers_from_env(), settings.otlp_timeout()
    sent = rejected = 0
    for trace_id in ids:
        rest: Dict[str, Any] = {}
        traces: List[Trace] = [Trace(trace_id, db.iter_records(path, trace_id, rest), rest)]
        try:
            rejected += otlp_send.send(url, otlp_send.request_of(traces, children), headers, timeout)
        except (otlp_send.SendError, OtlpUnavailable) as error:
            raise CliError("%s (%d of %d traces sent)" % (error, sent, len(ids))) from None
        sent += 1
    print("sent %d trace%s to %s" % (sent, "" if sent == 1 else "s", masking.mask_url(url)))
    if rejected:
        raise CliError("the receiver rejected %d spans" % rejected)
    return 0


def _report(text: str) -> None:
    sys.stdout.write(printable(text) + "\n")
