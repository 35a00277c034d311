"""Traces as Chrome trace event JSON, for Perfetto, chrome://tracing and speedscope, written as the
records are read: a frame or a library call (SQL, HTTP, a template, a request, a test) becomes a
complete event ("X") when it ends, a single record (a log line, an exception) an instant ("i"), and
each thread a track of its own."""

from __future__ import annotations

import json
import math
import numbers
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.node_fields import fields, rest
from orvo.render.labels import Style, described, header
from orvo.version import __version__
from orvo.vocabulary import FRAME_EXIT, FRAME_RESUME

# An arg's JSON text is cut to this many characters, and says so.
ARG_LIMIT = 2000

_STYLE = Style(None)


class Source(object):
    """One trace to export: its records, and the name of the track they go on unless a record names
    its thread. `rest` holds the document's other keys once the records are read (its thread name)."""

    def __init__(
        self, trace_id: str, track_name: str, records: Iterable[Any], rest: Optional[Dict[str, Any]] = None
    ) -> None:
        self.trace_id = trace_id
        self.track_name = track_name
        self.records = records
        self.rest = rest if rest is not None else {}


class _Track(object):
    """One thread's timeline: the slices open on it, innermost last, and its clock, which never goes
    back, so that every slice lies inside the one that encloses it."""

    __slots__ = ("tid", "name", "open", "clock", "suspended", "last_frame_start")

    def __init__(self, tid: int, name: str, clock: float) -> None:
        self.tid = tid
        self.name = name
        # (key, a library call's Node or a frame's (record, start)); a frame's key is its frame id.
        self.open: List[Tuple[Any, Any]] = []
        self.clock = clock
        # Frames left suspended (a yield or an await): frame id -> the start of their last slice.
        self.suspended: Dict[Any, float] = {}
        self.last_frame_start = clock

    def push(self, key: Any, node: Node) -> None:
        self.open.append((key, node))

    def pop(self) -> Tuple[Any, Any]:
        return self.open.pop()

    def has(self, key: Any) -> bool:
        """Whether a slice under `key` is open: most often the innermost one."""
        return any(opened == key for opened, _ in reversed(self.open))


def chrome_json(
    sources: List[Source], origin: float, encode: Callable[[Any], str], progress: Optional[Callable[[int], None]] = None
) -> Iterator[str]:
    """The trace event JSON of `sources`, in pieces, the events written in batches as they are known.
    `origin` is the time (seconds since the epoch) that becomes 0; `encode` writes one value as JSON."""
    yield '{"traceEvents":['
    first = True
    for batch in trace_event_batches(sources, origin, progress):
        # One call encodes a whole batch: the brackets of its list are left out.
        text = encode(batch)[1:-1]
        yield text if first else "," + text
        first = False
    yield '],"displayTimeUnit":"ms","otherData":%s}' % encode(_other_data(sources, origin))


def chrome_trace(document: Dict[str, Any], track_name: Optional[str] = None) -> Dict[str, Any]:
    """One trace document, held in memory, as a Chrome trace event object."""
    records = calltree.records_of(document)
    trace_id = document.get("trace_id")
    stamps: Iterator[Any] = (r.get("timestamp") for r in records if isinstance(r, dict))
    origin = next((float(s) for s in stamps if _is_stamp(s)), 0.0)
    source = Source(str(trace_id), track_name or header(document, len(records))[0], records, document)
    sources = [source]
    events = [event for batch in trace_event_batches(sources, origin) for event in batch]
    return {"traceEvents": events, "displayTimeUnit": "ms", "otherData": _other_data(sources, origin)}


def _other_data(sources: List[Source], origin: float) -> Dict[str, Any]:
    return {
        "trace_id": sources[0].trace_id if sources else None,
        "start_time": origin,
        "linked_traces": [s.trace_id for s in sources[1:]],
        "orvo_version": __version__,
    }


_BATCH = 1000


def trace_event_batches(
    sources: List[Source], origin: float, progress: Optional[Callable[[int], None]] = None
) -> Iterator[List[Dict[str, Any]]]:
    """The events of every source in turn, in lists of about _BATCH; the metadata naming a track
    comes when its source ends."""
    tracks: Dict[Any, _Track] = {}
    count = 0
    process = "orvo trace %s" % sources[0].trace_id if sources else "orvo"
    out: List[Dict[str, Any]] = [{"name": "process_name", "ph": "M", "pid": 1, "tid": 0, "args": {"name": process}}]
    emit = out.append
    for index, source in enumerate(sources):
        mine: List[_Track] = []
        default: Optional[_Track] = None

        for record in source.records:
            if progress is not None:
                progress(count)
            count += 1
            if type(record) is not dict:
                continue
            thread = record.get("thread_id")
            if thread is None and default is not None:
                track = default
            else:
                if isinstance(thread, bool) or not isinstance(thread, (int, str)):
                    thread = None
                track = _track_of(tracks, (index, thread), record, source.track_name, origin, mine)
                if thread is None:
                    default = track
            stamp: Any = record.get("timestamp")
            if (type(stamp) is float and stamp - stamp == 0.0 or _is_stamp(stamp)) and stamp > track.clock:
                track.clock = float(stamp)
            if record.get("type") == "frame":
                # The most common record, on the shortest way: a call opens a slice, a return most
                # often closes the innermost one.
                event = record.get("event")
                key = record.get("frame_id")
                opened = track.open
                if event == "call":
                    opened.append((key, (record, track.clock)))
                elif event == "return":
                    if opened and opened[-1][0] == key:
                        call, start = opened.pop()[1]
                        emit(_frame_slice(track, call, record, start, origin))
                        track.last_frame_start = start
                    elif track.has(key):
                        _close(track, key, record, origin, emit)
            else:
                _on_record(track, record, origin, emit)
            if len(out) >= _BATCH:
                yield out
                out = []
                emit = out.append
        thread_name = source.rest.get("thread_name")
        for track in mine:
            while track.open:
                emit(_slice(track, track.pop()[1], origin))
            if track is mine[0] and isinstance(thread_name, str) and thread_name:
                track.name = thread_name
            emit({"name": "thread_name", "ph": "M", "pid": 1, "tid": track.tid, "args": {"name": track.name}})
            emit(
                {"name": "thread_sort_index", "ph": "M", "pid": 1, "tid": track.tid, "args": {"sort_index": track.tid}}
            )
    yield out


def _track_of(
    tracks: Dict[Any, _Track], key: Any, record: Dict[str, Any], default_name: str, origin: float, made: List[_Track]
) -> _Track:
    track = tracks.get(key)
    if track is None:
        label = record.get("thread_name")
        track = tracks[key] = _Track(len(tracks) + 1, label if isinstance(label, str) else default_name, origin)
        made.append(track)
    return track


def _on_record(track: _Track, record: Dict[str, Any], origin: float, emit: Callable[[Dict[str, Any]], None]) -> None:
    """A record other than a frame's call or return."""
    kind = record.get("type")
    if kind == FRAME_EXIT and record.get("how") != "exception":
        track.suspended[record.get("frame_id")] = track.last_frame_start
        return
    if kind == FRAME_RESUME:
        _resumed(track, record, origin, emit)
        return
    stamp = track.clock
    kind, phase = calltree.phase_of(record)
    key = ("span", kind)
    if phase == "start":
        track.push(key, Node("span", kind, record, stamp))
    elif phase == "end" and track.has(key):
        _close(track, key, record, origin, emit)
    else:
        # A single record, or an end whose start is not in this trace.
        emit(
            {
                "name": described(kind, record, _STYLE),
                "cat": str(kind),
                "ph": "i",
                "s": "t",
                "pid": 1,
                "tid": track.tid,
                "ts": _micros(stamp, origin),
                "args": _capped(rest(record)),
            }
        )


def _close(
    track: _Track, key: Any, end_record: Dict[str, Any], origin: float, emit: Callable[[Dict[str, Any]], None]
) -> None:
    """Ends the innermost open slice under `key`, and those still open inside it."""
    while True:
        popped, node = track.pop()
        if popped == key:
            if type(node) is tuple:
                emit(_frame_slice(track, node[0], end_record, node[1], origin))
                track.last_frame_start = node[1]
            else:
                node.end_record = end_record
                emit(_slice(track, node, origin))
            return
        emit(_slice(track, node, origin))


def _resumed(track: _Track, record: Dict[str, Any], origin: float, emit: Callable[[Dict[str, Any]], None]) -> None:
    """A generator or coroutine goes on: a flow arrow from the slice it left suspended to the one it
    resumes in, so that a viewer shows its resumptions as one piece of work."""
    left = track.suspended.pop(record.get("resumes"), None)
    if left is None:
        return
    flow = {
        "name": "resume",
        "cat": "resume",
        "pid": 1,
        "tid": track.tid,
        "id": "%s>%s" % (record.get("resumes"), record.get("frame_id")),
    }
    emit(dict(flow, ph="s", ts=_micros(left, origin)))
    emit(dict(flow, ph="f", bp="e", ts=_micros(track.clock, origin)))


def _micros(stamp: float, origin: float) -> float:
    return round((stamp - origin) * 1e6, 3)


def _slice(track: _Track, node: Any, origin: float) -> Dict[str, Any]:
    """The complete event of an open entry of `track` that ends now: a frame's (record, start), or a
    library call's Node."""
    if type(node) is tuple:
        return _frame_slice(track, node[0], None, node[1], origin)
    start = node.start if node.start is not None else track.clock
    merged = fields(node)
    args = rest(merged)
    measured = node.end_record.get("duration") if node.end_record is not None else None
    if type(measured) is float or isinstance(measured, numbers.Real) and not isinstance(measured, bool):
        args["duration_ms"] = measured * 1000
    if node.end_record is None:
        args["end"] = "no end recorded: ended with its caller or the trace"
    ts = _micros(start, origin)
    return {
        "name": described(node.key, merged, _STYLE),
        "cat": str(node.key),
        "ph": "X",
        "pid": 1,
        "tid": track.tid,
        "ts": ts,
        "dur": round(_micros(track.clock, origin) - ts, 3),
        "args": _capped(args),
    }


def _frame_slice(
    track: _Track, record: Dict[str, Any], end_record: Optional[Dict[str, Any]], start: float, origin: float
) -> Dict[str, Any]:
    path, frame_id, values = record.get("path"), record.get("frame_id"), record.get("locals")
    args: Dict[str, Any] = {"path": path, "frame_id": frame_id, "locals": values}
    if end_record is not None:
        returned = args["return"] = end_record.get("arg")
    else:
        returned = args["end"] = "no return recorded: ended with its caller or the trace"
    # Most frames' values are short: only those that might not be are looked at closely.
    if not (
        type(path) is str
        and len(path) < _SURELY_SHORT
        and type(frame_id) is str
        and len(frame_id) < _SURELY_SHORT
        and (not values or len(repr(values)) <= _SURELY_SHORT)
        and (returned is None or type(returned) is not str and len(repr(returned)) <= _SURELY_SHORT)
    ):
        _capped(args)
    ts = round((start - origin) * 1e6, 3)
    return {
        "name": record.get("qualname") or record.get("co_name") or "?",
        "cat": "frame",
        "ph": "X",
        "pid": 1,
        "tid": track.tid,
        "ts": ts,
        "dur": round(round((track.clock - origin) * 1e6, 3) - ts, 3),
        "args": args,
    }


def _capped(args: Dict[str, Any]) -> Dict[str, Any]:
    """The args with each value whose JSON text is longer than ARG_LIMIT cut to that, saying so."""
    for key, value in args.items():
        kind = type(value)
        if kind is str:
            text = value
        elif value is None or kind is bool or kind is int or kind is float or not value:
            continue  # a number, or an empty list or object
        elif len(repr(value)) <= _SURELY_SHORT:
            continue
        else:
            text = _json(value)
        if len(text) > ARG_LIMIT:
            args[key] = "%s... [cut: %d characters in all]" % (text[:ARG_LIMIT], len(text))
    return args


# A parsed JSON value's JSON text is at most twice as long as its repr (a '"' is escaped in JSON, not in
# the repr of a text without "'"), so a value whose repr is this short needs no closer look.
_SURELY_SHORT = ARG_LIMIT // 2


def _json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _is_stamp(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and math.isfinite(value)
