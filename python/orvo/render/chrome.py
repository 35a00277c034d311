"""The trace as Chrome trace event JSON, for chrome://tracing, Perfetto and speedscope."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.render.labels import Style, fields, header, name, rest
from orvo.version import __version__


def chrome_trace(document: Dict[str, Any], root: Optional[Node] = None) -> Dict[str, Any]:
    """The trace as Chrome trace events: nested complete events ("X") and instants ("i").

    `root` is the document's call tree when the caller built it already."""
    records = calltree.records_of(document)
    if root is None:
        root = calltree.build(records)
    order = [node for node, _ in calltree.walk(root)]
    latest: Dict[int, Optional[float]] = {}
    for node in reversed(order):
        stamps = [s for s in (node.start, node.end) if s is not None]
        stamps.extend(s for s in (latest.get(id(c)) for c in node.children) if s is not None)
        latest[id(node)] = max(stamps) if stamps else None
    starts = [n.start for n in order if n.start is not None]
    origin = min(starts) if starts else 0.0
    horizon = max(v for v in latest.values() if v is not None) if starts else 0.0
    style = Style(None)
    trace_name = document.get("trace_id") or "trace"
    events: List[Dict[str, Any]] = [
        {"name": "process_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "orvo %s" % trace_name}},
        {"name": "thread_name", "ph": "M", "pid": 1, "tid": 1,
         "args": {"name": header(document, len(records))[0]}},
    ]

    def micros(stamp: float) -> float:
        return round((stamp - origin) * 1e6, 3)

    pending: List[Tuple[Node, float, float]] = [(child, origin, horizon) for child in reversed(root.children)]
    while pending:
        node, low, high = pending.pop()
        start = min(max(node.start if node.start is not None else low, low), high)
        event = {"name": name(node, style), "cat": node.key or node.kind, "pid": 1, "tid": 1, "ts": micros(start)}
        event["args"] = _args(node)
        if node.kind == "event":
            event.update(ph="i", s="t")
            events.append(event)
            continue
        end = node.end if node.end is not None else latest.get(id(node))
        end = min(max(end if end is not None else start, start), high)
        event.update(ph="X", dur=round((end - start) * 1e6, 3))
        events.append(event)
        # Children are kept inside their parent, so that the viewer nests them.
        pending.extend((child, start, end) for child in reversed(node.children))
    return {
        "traceEvents": events,
        "displayTimeUnit": "ms",
        "otherData": {"trace_id": document.get("trace_id"), "start_time": origin, "orvo_version": __version__},
    }


def _args(node: Node) -> Dict[str, Any]:
    if node.kind == "frame":
        record = node.record
        args = {"path": record.get("path"), "frame_id": record.get("frame_id")}
        if node.end_record is not None:
            args["return"] = node.end_record.get("arg")
        return args
    return rest(fields(node))
