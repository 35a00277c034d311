"""Traces as OpenTelemetry spans: the OTLP export request of stored traces, as protobuf messages, and
its OTLP/JSON form for `orvo export --format otlp`.

Each orvo trace is an OpenTelemetry trace. Its test or request is the root span (a program's trace has
one named by its command line); recorded frames and library calls (SQL, outgoing HTTP, templates,
tasks) are the spans below it, nested as `show` nests them; log records and exceptions are events of
the span they happened in. Attribute names follow OpenTelemetry's semantic conventions where one
fits, and are orvo's own ("orvo.*") elsewhere. A trace's threads, stored as traces linked to it, are
traces linked to it here too. Ids are derived from orvo's: the trace id is the 16 bytes of the trace's
ULID, a frame's span id 8 bytes hashed from its frame id, so that a trace exported twice has the same
ids. The values are those stored: masked.
"""

from __future__ import annotations

import collections
import hashlib
import json
import math
from typing import Any, Dict, Iterable, List, Optional, Sequence, Set, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.node_fields import fields, rest
from orvo.render.labels import Style, described
from orvo.version import __version__

# A string attribute is cut to this many characters, and says so.
VALUE_LIMIT = 2000
# Events one span carries at most; the span counts those it dropped (dropped_events_count).
EVENTS_PER_SPAN = 1000

_STYLE = Style(None)

# What to install, told when the optional extra orvo[otlp] is not there.
INSTALL_HINT = "OpenTelemetry export needs the opentelemetry-proto package: pip install 'orvo[otlp]'"


class OtlpUnavailable(Exception):
    """The OpenTelemetry packages are not installed."""


def _service() -> Any:
    """The module of OTLP's trace service messages."""
    try:
        from opentelemetry.proto.collector.trace.v1 import trace_service_pb2
    except ImportError:
        raise OtlpUnavailable(INSTALL_HINT) from None
    return trace_service_pb2


class Trace(object):
    """One stored trace to export: its id, its records, and the document's other keys (its parent
    trace, command line, commit, thread name), which may be filled only once the records are read."""

    def __init__(self, trace_id: str, records: Iterable[Any], rest: Dict[str, Any]) -> None:
        self.trace_id = trace_id
        self.records = records
        self.rest = rest


def from_document(document: Dict[str, Any]) -> Trace:
    others = {k: v for k, v in document.items() if k != "frames_of_interest"}
    return Trace(str(document.get("trace_id")), calltree.records_of(document), others)


def export_request(
    traces: Sequence[Trace], max_spans: int, service_name: str, children: Optional[Dict[str, List[str]]] = None
) -> Any:
    """The ExportTraceServiceRequest of `traces`: one resource (the service), orvo's scope, and the
    spans of each trace, at most `max_spans` of each (a level of the tree at a time: a span kept has
    its parent kept; the root span counts those dropped in "orvo.spans.dropped"). A trace's root span
    links to the root span of the trace it was started from, and to those of the traces started from
    it: those in `children` (trace id -> the ids linked to it), by default those among `traces`."""
    request = _service().ExportTraceServiceRequest()
    resource_spans = request.resource_spans.add()
    _attribute(resource_spans.resource.attributes, "service.name", service_name)
    _attribute(resource_spans.resource.attributes, "telemetry.sdk.name", "orvo")
    _attribute(resource_spans.resource.attributes, "telemetry.sdk.language", "python")
    _attribute(resource_spans.resource.attributes, "telemetry.sdk.version", __version__)
    scope_spans = resource_spans.scope_spans.add()
    scope_spans.scope.name = "orvo"
    scope_spans.scope.version = __version__
    roots = [_TraceSpans(scope_spans.spans, trace, max(int(max_spans), 1)).add() for trace in traces]
    if children is None:  # a trace's parent is known once its records are read
        children = {}
        for trace in traces:
            parent = trace.rest.get("parent_trace_id")
            if isinstance(parent, str) and parent:
                children.setdefault(parent, []).append(trace.trace_id)
    for trace, root in zip(traces, roots):
        for child in children.get(trace.trace_id, ()):
            _link(root, child, "child")
    return request


def request_json(request: Any) -> Dict[str, Any]:
    """The request in the OTLP/JSON encoding: protobuf's JSON mapping with lowerCamelCase keys and
    enums as numbers, and trace and span ids as hex, not base64."""
    from google.protobuf.json_format import MessageToDict

    document: Dict[str, Any] = MessageToDict(request, use_integers_for_enums=True)
    for resource in document.get("resourceSpans", ()):
        for scope in resource.get("scopeSpans", ()):
            for span in scope.get("spans", ()):
                _hex_ids(span, ("traceId", "spanId", "parentSpanId"))
                for link in span.get("links", ()):
                    _hex_ids(link, ("traceId", "spanId"))
    return document


def _hex_ids(message: Dict[str, Any], keys: Tuple[str, ...]) -> None:
    import base64

    for key in keys:
        if key in message:
            message[key] = base64.b64decode(message[key]).hex()


# --- ids ---------------------------------------------------------------------------------------

_CROCKFORD = {c: i for i, c in enumerate("0123456789ABCDEFGHJKMNPQRSTVWXYZ")}


def trace_id_bytes(trace_id: str) -> bytes:
    """The 16 bytes of the ULID in an orvo trace id ("trc_" and 26 characters); a hash of the id for
    one that holds no ULID."""
    body = trace_id[4:] if trace_id[3:4] == "_" else trace_id
    value = 0
    if len(body) == 26:
        for c in body:
            digit = _CROCKFORD.get(c)
            if digit is None:
                break
            value = value * 32 + digit
        else:
            if 0 < value < 1 << 128:
                return value.to_bytes(16, "big")
    return _hashed(16, trace_id)


def span_id_bytes(*parts: str) -> bytes:
    """8 bytes hashed from an orvo id (a frame's id; a trace's, for its root span) and what else tells
    a span apart: never all zero, which OTLP reads as no id."""
    return _hashed(8, *parts)


def _hashed(size: int, *parts: str) -> bytes:
    digest = hashlib.blake2b("\0".join(parts).encode("utf-8", "surrogatepass"), digest_size=size).digest()
    return digest if any(digest) else b"\0" * (size - 1) + b"\1"


# --- spans -------------------------------------------------------------------------------------

_KIND_INTERNAL, _KIND_SERVER, _KIND_CLIENT, _KIND_PRODUCER, _KIND_CONSUMER = 1, 2, 3, 4, 5
_STATUS_ERROR = 2

# Span kinds of library calls other than the internal ones.
_KINDS = {
    "request": _KIND_SERVER,
    "sql": _KIND_CLIENT,
    "http_request": _KIND_CLIENT,
    "task_enqueue": _KIND_PRODUCER,
    "task_run": _KIND_CONSUMER,
}

# A test's outcome as test.case.result.status; a skipped test has none.
_TEST_RESULT = {"passed": "pass", "xfailed": "pass", "failed": "fail", "error": "fail", "xpassed": "fail"}

# What a span is, before it is a message: (name, kind, attributes, error message or None).
Described = Tuple[str, int, List[Tuple[str, Any]], Optional[str]]


class _TraceSpans(object):
    """The spans of one trace, added to `out` (a repeated field of Span messages)."""

    def __init__(self, out: Any, trace: Trace, max_spans: int) -> None:
        self.out = out
        self.trace = trace
        self.max_spans = max_spans
        self.trace_id = trace_id_bytes(trace.trace_id)
        self.used: Set[bytes] = set()
        self.ordinal = 0

    def add(self) -> Any:
        """Adds the trace's spans; its root span."""
        builder = calltree.TreeBuilder()
        for record in self.trace.records:
            builder.add(record)
        top, last = builder.root, builder.last
        info = self.trace.rest  # read once the records are
        spans = [n for n in top.children if n.kind != "event"]
        if len(spans) == 1 and spans[0].kind == "span" and spans[0].key in ("test", "request"):
            described = _described(spans[0])
            below = [n for n in top.children if n is not spans[0]] + spans[0].children
            start, end = _times(spans[0], None, last)
        else:
            thread = info.get("thread_name")
            name = "thread %s" % thread if isinstance(thread, str) and thread else _command_line(info)
            described = (name or "trace %s" % self.trace.trace_id, _KIND_INTERNAL, [], None)
            below = top.children
            stamps = [n.start for n in top.children if n.start is not None]
            started = info.get("timestamp")  # the trace's start, for one that recorded nothing
            start = (
                min(stamps)
                if stamps
                else last
                if last is not None
                else started
                if calltree.is_number(started)
                else None
            )
            end = last if last is not None else start
        root_id = span_id_bytes(self.trace.trace_id)
        self.used.add(root_id)
        root = self._span(described, root_id, b"", start, end)
        kept = self._below(root, root_id, below, start, last)
        attributes = root.attributes
        _attribute(attributes, "orvo.trace_id", self.trace.trace_id)
        args = info.get("command_line_args")
        if isinstance(args, list) and args:
            _attribute(attributes, "process.command_args", [str(a) for a in args])
        for key, name in (("current_commit_sha", "vcs.ref.head.revision"), ("thread_name", "thread.name")):
            if isinstance(info.get(key), str) and info[key]:
                _attribute(attributes, name, info[key])
        meta = info.get("meta")
        lost = meta.get("dropped_records") if isinstance(meta, dict) else None
        if isinstance(lost, int) and not isinstance(lost, bool) and lost > 0:
            _attribute(attributes, "orvo.records.dropped", lost)
        dropped = self._count_spans(below) - kept
        if dropped > 0:
            _attribute(attributes, "orvo.spans.dropped", dropped)
        parent = info.get("parent_trace_id")
        if isinstance(parent, str) and parent:
            _link(root, parent, "parent")
        return root

    def _below(
        self, parent: Any, parent_id: bytes, nodes: List[Node], start: Optional[float], last: Optional[float]
    ) -> int:
        """Adds the spans and events of `nodes` and what is below them under `parent`, a level of the
        tree at a time, so that what the bound drops is the deepest calls; the spans added."""
        added = 1
        pending = collections.deque([(parent, parent_id, start, nodes)])
        while pending:
            span, span_id, at, nodes = pending.popleft()
            for node in nodes:
                if node.kind == "event":
                    self._event(span, node, at)
                    continue
                if added >= self.max_spans:
                    continue
                added += 1
                begin, end = _times(node, at, last)
                child_id = self._span_id(node)
                child = self._span(_described(node), child_id, span_id, begin, end)
                if node.kind == "frame":
                    self._frame_events(child, node, end)
                pending.append((child, child_id, begin, node.children))
        return added - 1

    @staticmethod
    def _count_spans(nodes: List[Node]) -> int:
        return sum(1 for node in nodes for n in calltree.subtree(node) if n.kind != "event")

    def _span_id(self, node: Node) -> bytes:
        frame_id = node.record.get("frame_id") if node.kind == "frame" else None
        if isinstance(frame_id, str):
            found = span_id_bytes(frame_id)
        else:
            self.ordinal += 1
            found = span_id_bytes(self.trace.trace_id, str(self.ordinal))
        while found in self.used:  # the same frame id twice in a damaged trace
            self.ordinal += 1
            found = span_id_bytes(self.trace.trace_id, str(self.ordinal))
        self.used.add(found)
        return found

    def _span(
        self, described: Described, span_id: bytes, parent_id: bytes, start: Optional[float], end: Optional[float]
    ) -> Any:
        name, kind, attributes, error = described
        span = self.out.add()
        span.trace_id = self.trace_id
        span.span_id = span_id
        if parent_id:
            span.parent_span_id = parent_id
        span.name = _text(name)
        span.kind = kind
        span.start_time_unix_nano = _nanos(start)
        span.end_time_unix_nano = max(_nanos(end), span.start_time_unix_nano)
        for key, value in attributes:
            _attribute(span.attributes, key, value)
        if error is not None:
            span.status.code = _STATUS_ERROR
            span.status.message = _text(_cut(error))
        return span

    def _event(self, span: Any, node: Node, at: Optional[float]) -> None:
        if len(span.events) >= EVENTS_PER_SPAN:
            span.dropped_events_count += 1
            return
        record = node.record
        event = span.events.add()
        event.time_unix_nano = _nanos(node.start if node.start is not None else at)
        if node.key == "exception":
            event.name = "exception"
            pairs = [
                ("exception.type", record.get("exception_type")),
                ("exception.message", record.get("message")),
                ("exception.stacktrace", record.get("traceback")),
            ]
            used: Tuple[str, ...] = ("exception_type", "message", "traceback")
        elif node.key == "log":
            event.name = "log"
            pairs = [
                ("log.severity", record.get("level")),
                ("log.logger", record.get("logger")),
                ("log.message", record.get("message")),
            ] + _location(record.get("location"))
            used = ("level", "logger", "message", "location", "levelno")
        else:
            event.name = _text(str(node.key))
            pairs, used = [], ()
        pairs.extend(_others(record, used))
        for key, value in pairs:
            _attribute(event.attributes, key, value)

    def _frame_events(self, span: Any, node: Node, end: Optional[float]) -> None:
        """The exception a frame left by: an exception event, and the span's status an error."""
        exit_record = node.exit if node.how == "exception" else None
        raised = node.end_record.get("exception") if node.end_record else None
        if exit_record is None and raised is None:
            return
        event = span.events.add()
        event.name = "exception"
        event.time_unix_nano = max(_nanos(end), span.start_time_unix_nano)
        if exit_record is not None:
            kind, message = exit_record.get("exception_type"), exit_record.get("message")
            if kind is None and message is None:
                message = "left by an exception"  # one the core did not see
            _attribute(event.attributes, "exception.type", kind)
            _attribute(event.attributes, "exception.message", message)
            text = "%s: %s" % (kind, message) if kind and message else str(kind or message)
        else:
            _attribute(event.attributes, "exception.message", raised)
            text = raised if isinstance(raised, str) else json.dumps(raised)
        span.status.code = _STATUS_ERROR
        span.status.message = _text(_cut(text))


def _link(span: Any, other_trace: str, relation: str) -> None:
    """A link from `span` to the root span of another trace: its "parent" or a "child"."""
    link = span.links.add()
    link.trace_id = trace_id_bytes(other_trace)
    link.span_id = span_id_bytes(other_trace)
    _attribute(link.attributes, "orvo.trace_id", other_trace)
    _attribute(link.attributes, "orvo.link", relation)


def _described(node: Node) -> Described:
    """What a frame or a library call's span is called, its kind, attributes and error."""
    if node.kind == "frame":
        return _frame(node)
    merged = fields(node)
    key = str(node.key)
    get = merged.get
    error = get("error") if isinstance(get("error"), str) else None
    attributes: List[Tuple[str, Any]]
    if key == "request":
        method, status = get("method"), get("status")
        attributes = [
            ("http.request.method", method),
            ("url.path", get("path")),
            ("url.query", get("query_string") or None),
            ("http.route", get("route")),
            ("http.response.status_code", status),
        ]
        used: Tuple[str, ...] = ("method", "path", "query_string", "route", "status")
        name = str(method or "HTTP")
        if type(status) is int and status >= 500:
            error = error or "HTTP %d" % status
    elif key == "test":
        test_id, outcome = get("test_id") or get("nodeid"), get("outcome")
        location = get("location")
        location = location if isinstance(location, dict) else {}
        line = location.get("line")
        attributes = [
            ("test.case.name", test_id),
            ("code.function", location.get("name") or test_id),
            ("code.filepath", location.get("file")),
            ("code.lineno", line + 1 if type(line) is int else None),
            ("test.case.result.status", _TEST_RESULT.get(outcome) if isinstance(outcome, str) else None),
            ("orvo.test.outcome", outcome),
            ("orvo.test.details", get("details")),
        ]
        used = ("test_id", "nodeid", "outcome", "location", "details")
        name = str(test_id or "test")
        if outcome in ("failed", "error"):
            error = error or "%s: %s" % (outcome, get("details") or test_id)
    elif key == "sql":
        sql = get("sql")
        operation = sql.split(None, 1)[0].upper() if isinstance(sql, str) and sql.strip() else None
        operation = operation if operation and operation.isalpha() else None
        attributes = [
            ("db.system", "other_sql"),
            ("db.statement", sql),
            ("db.query.text", sql),
            ("db.operation.name", operation),
            ("db.operation", operation),
            ("orvo.db.alias", get("database")),
        ]
        used = ("sql", "database")
        name = operation or "other_sql"
    elif key == "http_request":
        method, status = get("method"), get("status")
        attributes = [("http.request.method", method), ("url.full", get("url")), ("http.response.status_code", status)]
        used = ("method", "url", "status")
        name = str(method or "HTTP")
        if type(status) is int and status >= 400:
            error = error or "HTTP %d" % status
    else:  # no convention: named as `show` names it ("template NAME", "task run NAME")
        name = described(key, merged, _STYLE)
        attributes, used = [], ()
    if node.folded:
        attributes.append(("orvo.via", sorted({str(r.get("library")) for r in node.folded})))
    attributes.extend(_others(merged, used))
    measured = node.end_record.get("duration") if node.end_record else None
    if isinstance(measured, (int, float)) and not isinstance(measured, bool):
        attributes.append(("orvo.duration_ms", measured * 1000.0))
    if node.end_record is None:
        attributes.append(("orvo.end", "no end recorded: ended with its caller or the trace"))
    return name, _KINDS.get(key, _KIND_INTERNAL), attributes, error


def _frame(node: Node) -> Described:
    record = node.record
    qualname = record.get("qualname") or record.get("co_name") or "?"
    attributes: List[Tuple[str, Any]] = [("code.function", qualname)]
    attributes.extend(_location(record.get("path")))
    attributes.append(("orvo.frame_id", record.get("frame_id")))
    if record.get("thread_id") is not None:
        attributes.append(("thread.id", record.get("thread_id")))
    values = record.get("locals")
    if isinstance(values, dict):
        attributes.extend(("orvo.args.%s" % name, value) for name, value in values.items())
    end = node.end_record
    if end is None:
        attributes.append(("orvo.end", "no return recorded: ended with its caller or the trace"))
    elif node.how in ("yield", "await"):
        attributes.append(("orvo.suspended", node.how))
        if node.how == "yield":
            attributes.append(("orvo.yield", end.get("arg")))
    elif node.how is None and end.get("exception") is None:
        attributes.append(("orvo.return", end.get("arg")))
    if node.resumptions:
        attributes.append(("orvo.resumptions", node.resumptions))
    return str(qualname), _KIND_INTERNAL, attributes, None


def _location(where: Any) -> List[Tuple[str, Any]]:
    """code.filepath and code.lineno of a recorded "path:line"."""
    if not isinstance(where, str):
        return []
    path, colon, line = where.rpartition(":")
    if colon and line.isdigit():
        return [("code.filepath", path), ("code.lineno", int(line))]
    return [("code.filepath", where)]


def _others(record: Dict[str, Any], used: Tuple[str, ...]) -> List[Tuple[str, Any]]:
    """The record's fields that no attribute above holds, as orvo's own."""
    return [("orvo.%s" % k, v) for k, v in rest(record).items() if k not in used and k != "within"]


def _command_line(info: Dict[str, Any]) -> str:
    argv = info.get("command_line_args")
    return " ".join(str(a) for a in argv) if isinstance(argv, list) else ""


def _times(node: Node, at: Optional[float], last: Optional[float]) -> Tuple[Optional[float], Optional[float]]:
    """A node's start and end: a library's measured duration where it gave one, else its end, else
    (it never ended) the last time in the trace."""
    start = node.start if node.start is not None else at
    took = node.duration if node.closed else None
    if start is not None and took is not None:
        return start, start + took
    return start, node.end if node.end is not None else last


def _nanos(stamp: Optional[float]) -> int:
    if stamp is None or not math.isfinite(stamp) or stamp <= 0:
        return 0
    return min(int(round(stamp * 1e9)), (1 << 64) - 1)


def _cut(text: str) -> str:
    return text if len(text) <= VALUE_LIMIT else "%s... [cut: %d characters in all]" % (text[:VALUE_LIMIT], len(text))


def _text(text: str) -> str:
    """Text protobuf takes: lone surrogates (which JSON can carry) written as escapes."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")


def _attribute(attributes: Any, key: str, value: Any) -> None:
    """Adds key=value to a repeated KeyValue field: a string, bool, int or float as itself, a list of
    strings as an array, anything else as its JSON text; None adds nothing."""
    if value is None:
        return
    pair = attributes.add()
    pair.key = _text(key)
    _any_value(pair.value, value)


def _any_value(target: Any, value: Any) -> None:
    kind = type(value)
    if kind is str:
        target.string_value = _text(_cut(value))
    elif kind is bool:
        target.bool_value = value
    elif kind is int and -(1 << 63) <= value < 1 << 63:
        target.int_value = value
    elif kind is float and math.isfinite(value):
        target.double_value = value
    elif kind is list and value and all(type(v) is str for v in value):
        for item in value:
            target.array_value.values.add().string_value = _text(_cut(item))
    else:
        target.string_value = _text(_cut(json.dumps(value, ensure_ascii=False, separators=(",", ":"))))
