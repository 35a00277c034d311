"""`orvo push`: stored traces sent elsewhere; with --otlp, to an OpenTelemetry receiver over OTLP/HTTP."""

from __future__ import annotations

import argparse
from typing import Any, Dict, List

from orvo import db, masking, otlp_send, settings
from orvo.cli.errors import CliError
from orvo.cli.store import db_path, with_linked
from orvo.render.otlp import OtlpUnavailable, Trace


def add_arguments(push: argparse.ArgumentParser) -> None:
    push.add_argument("--otlp", metavar="URL", help="an OpenTelemetry receiver of OTLP over HTTP (a collector, Jaeger, "
                      "Tempo: http://localhost:4318); headers from $%s" % settings.OTLP_HEADERS_ENV)
    push.add_argument("traces", nargs="*", metavar="TRACE",
                      help="with --otlp: trace ids, or unique beginnings of them, each with its threads' traces "
                           "(default: every stored trace)")


def cmd_push(args: argparse.Namespace) -> int:
    if not args.otlp:
        raise CliError("say where to push: --otlp URL")
    return _push_otlp(args)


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
