"""Traces in speedscope's file format (https://www.speedscope.app/file-format-schema.json): an
evented profile per trace, its frames and library calls opened and closed in microseconds, written
as the records are read."""

from __future__ import annotations

from typing import Any, Callable, Dict, Iterator, List, Optional

from orvo import calltree, profile
from orvo.calltree import Node
from orvo.render.chrome import Source
from orvo.version import __version__

SCHEMA = "https://www.speedscope.app/file-format-schema.json"

# Events written in one piece.
_BATCH = 1000


def speedscope_json(sources: List[Source], origin: float, name: str, encode: Callable[[Any], str]) -> Iterator[str]:
    """The speedscope file of `sources`, in pieces; `origin` (seconds since the epoch) becomes 0 and
    `encode` writes one value as JSON. The frames, known once every record is read, come last."""
    frames: Dict[Any, int] = {}
    shared: List[Dict[str, Any]] = []
    yield '{"$schema":%s,"exporter":%s,"name":%s,"activeProfileIndex":0,"profiles":[' % (
        encode(SCHEMA),
        encode("orvo %s" % __version__),
        encode(name),
    )
    for index, source in enumerate(sources):
        clock = _Clock(origin)
        yield ("" if index == 0 else ",") + '{"type":"evented","unit":"microseconds","events":['
        batch: List[Dict[str, Any]] = []
        first = True
        for what, node in calltree.visits(calltree.stream(source.records)):
            frame = _frame(node, frames, shared)
            if frame is None:
                continue
            opening = what == calltree.ENTER
            batch.append(
                {"type": "O" if opening else "C", "frame": frame, "at": clock.at(node.start if opening else node.end)}
            )
            if len(batch) >= _BATCH:
                yield ("" if first else ",") + encode(batch)[1:-1]
                batch, first = [], False
        if batch:
            yield ("" if first else ",") + encode(batch)[1:-1]
        title = source.track_name if index == 0 else "thread %s" % source.rest.get("thread_name", source.trace_id)
        yield '],"name":%s,"startValue":%s,"endValue":%s}' % (
            encode(title),
            encode(clock.start or 0.0),
            encode(clock.last),
        )
    yield '],"shared":{"frames":%s}}' % encode(shared)


class _Clock(object):
    """Microseconds since the origin, never going back: a node that says no time, or an earlier one
    than the event before, is put at the time of that event, so that every node lies inside its caller."""

    def __init__(self, origin: float) -> None:
        self.origin = origin
        self.last = 0.0
        self.start: Optional[float] = None

    def at(self, stamp: Optional[float]) -> float:
        if stamp is not None:
            micros = round((stamp - self.origin) * 1e6, 3)
            if self.start is None:
                self.start = self.last = micros
            elif micros > self.last:
                self.last = micros
        elif self.start is None:
            self.start = 0.0
        return self.last


def _frame(node: Node, frames: Dict[Any, int], shared: List[Dict[str, Any]]) -> Optional[int]:
    """The index of the node's frame in the shared list, added at its first use; None for an event."""
    name = profile.stack_name(node)
    if name is None:
        return None
    known = frames.get(name)
    if known is not None:
        return known
    frame: Dict[str, Any] = {"name": name}
    if node.kind == "frame":
        place = profile.function_of(node)[1]
        path, _, line = place.rpartition(":")
        if path and line.isdigit():
            frame["file"], frame["line"] = path, int(line)
        elif place != "?":
            frame["file"] = place
    frames[name] = len(shared)
    shared.append(frame)
    return frames[name]
