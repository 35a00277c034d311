"""The formats `orvo export` writes, one registry: each format's help and its renderer (those of
orvo.render, and the page as one file from orvo.web). The command line takes its choices and its help
from here."""

from __future__ import annotations

import collections
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

from orvo import settings
from orvo.calltree import Node
from orvo.render.chrome import Source, chrome_json
from orvo.render.collapsed import collapsed_lines
from orvo.render.otlp import Trace, export_request, request_json
from orvo.render.speedscope import speedscope_json
from orvo.web.page_file import html_page, stored_page


class Exported(object):
    """What a renderer is given of the trace to export and the traces linked to it (its threads):
    `sources()`, their records read one at a time; `whole()`, the trace's document and call tree held
    whole; `origin`, the time that becomes 0; `name`, the trace's header line; `encode`, a value as
    JSON; `progress`, a callback with the count of records read, or None; `stored`, the database and
    the trace's id when it is a stored trace (read by a renderer that streams from the store)."""

    def __init__(
        self,
        sources: Callable[[], List[Source]],
        whole: Callable[[], Tuple[Dict[str, Any], Node]],
        origin: float,
        name: str,
        encode: Callable[[Any], str],
        progress: Optional[Callable[[int], None]],
        stored: Optional[Tuple[str, str]] = None,
    ) -> None:
        self.stored = stored
        self.sources = sources
        self.whole = whole
        self.origin = origin
        self.name = name
        self.encode = encode
        self.progress = progress


Format = collections.namedtuple("Format", "help render")


def _chrome(exported: Exported) -> Iterable[str]:
    return chrome_json(exported.sources(), exported.origin, exported.encode, exported.progress)


def _html(exported: Exported) -> Iterable[str]:
    if exported.stored is not None:
        # Read a record at a time, with its threads, and written a node at a time.
        return stored_page(*exported.stored)
    document, tree = exported.whole()
    return iter([html_page(document, tree)])


def _collapsed(exported: Exported) -> Iterable[str]:
    return collapsed_lines(exported.sources())


def _speedscope(exported: Exported) -> Iterable[str]:
    return speedscope_json(exported.sources(), exported.origin, exported.name, exported.encode)


def _otlp(exported: Exported) -> Iterable[str]:
    # Made at once, not as the chunks are read: a missing package is told before anything is written.
    traces = [Trace(s.trace_id, s.records, s.rest) for s in exported.sources()]
    request = export_request(traces, settings.otlp_max_spans(), settings.otlp_service_name())
    return [exported.encode(request_json(request))]


FORMATS: Dict[str, Format] = collections.OrderedDict(
    [
        ("chrome", Format("Chrome trace event JSON (Perfetto, chrome://tracing)", _chrome)),
        ("html", Format("the trace page as one file", _html)),
        ("collapsed", Format("collapsed stacks, self time in microseconds (flamegraph.pl, speedscope)", _collapsed)),
        ("speedscope", Format("speedscope's evented profile JSON", _speedscope)),
        ("otlp", Format("OpenTelemetry's OTLP/JSON export request (needs orvo[otlp])", _otlp)),
    ]
)


def formats_help() -> str:
    return "; ".join("%s: %s" % (name, f.help) for name, f in FORMATS.items())
