"""orvo's own cost per record, measured at run time, and durations corrected for it.

A recorded frame's duration runs from its call's timestamp to its return's: it holds the rest of the
work orvo did for the call (after the timestamp), all it did for each record below it, and the start of
what it did for the return. `measure` times a small function untraced and recorded, once per process,
as cProfile's calibration does; the save stores the per-record cost it found in the document, as
"timing". A corrected duration is the measured one less that cost for each record below the node,
and for the node's own records inside it when it is a frame (a library call's duration is measured by its
processor outside orvo's own work on its records already; an ORM query timed at the database driver
holds none of orvo's records).
"""

from __future__ import annotations

import sys
import time
from typing import Any, Dict, Iterable, Iterator, Optional, Tuple

from orvo.calltree import OPEN, WHOLE, Node, subtree

# Calls of the measured function per round, and rounds; the fastest round counts. 1,800 records in all,
# 5 to 20 ms once per process (a quiet machine, a busy one).
_CALLS = 300
_ROUNDS = 3

_measured: Optional[Dict[str, float]] = None
_tried = False


def measured() -> Optional[Dict[str, float]]:
    """The document's "timing", measured on the first call in this process: {"record_cost":
    seconds}. None where it could not be measured, or while this thread has a profile function (the
    program's own, or one of orvo's recording): measuring would take it away, and is tried again at the
    next call."""
    global _measured, _tried
    if _tried:
        return _measured
    if sys.getprofile() is not None:
        return None  # the program's own, or orvo's recording: tried again at the next save
    try:
        cost = _record_cost()
    except Exception:
        return None  # tried again at the next save
    _tried = True
    _measured = {"record_cost": cost} if cost > 0 else None
    return _measured


def _measured_function(a: int, b: int) -> int:
    # What a recorded frame typically is: small arguments and locals.
    total = a + b
    pair = (a, b)
    return total + len(pair)


def _calls(n: int) -> float:
    function = _measured_function
    started = time.perf_counter()
    for i in range(n):
        function(i, 1)
    return time.perf_counter() - started


class _Host(object):
    """What the core needs of a host to record: this file's frames only, never saved."""

    def __init__(self) -> None:
        from orvo import processors

        self.config = {
            "filters": {"include_frames": [_measured_function.__code__.co_filename], "ignore_frames": []},
            "wal_mode": True,
            "max_trace_bytes": 1 << 26,
            "lenient_frame_paths": True,
        }
        self.db_path = "/dev/null"
        self.one_trace_per_test = False
        self.trace_id = "trc_calibration"
        self.parent_trace_id = None
        self.native_profiler: Any = None
        self._default_include_frames = processors.default_processors()

    def __call__(self, *args: Any) -> None:  # the core calls its host profiler at events it does not record
        return None


def _record_cost() -> float:
    from orvo import _orvo

    plain = min(_calls(_CALLS) for _ in range(_ROUNDS))
    recorded = []
    for _ in range(_ROUNDS):
        host = _Host()
        _orvo.register_profiler(host)
        try:
            seconds = _calls(_CALLS)
        finally:  # the thread had no profile function: it has none again
            _orvo.register_noop_profiler()
            sys.setprofile(None)
        host.native_profiler = None  # its records go now, not at the next collection
        recorded.append(seconds)
    return (min(recorded) - plain) / (2 * _CALLS)


def record_cost(document: Dict[str, Any]) -> Optional[float]:
    """The per-record cost the document's "timing" holds, or None."""
    found = document.get("timing")
    cost = found.get("record_cost") if isinstance(found, dict) else None
    if isinstance(cost, bool) or not isinstance(cost, (int, float)) or not cost > 0:
        return None
    return float(cost)


def own_records(node: Node) -> int:
    """The records a node stands for: a call and a return, and for a generator's or coroutine's frame
    four more each time it was resumed (the return and the exit at the suspension, the call and the
    resumption), and its exit where it left by an exception or a suspension; one for an event."""
    if node.kind == "frame":
        return 2 + 4 * node.resumptions + (1 if node.exit is not None else 0)
    return 2 if node.kind == "span" else 1 if node.kind == "event" else 0


def correct(nodes: Iterable[Node], cost: Optional[float]) -> None:
    """Makes the duration of each of `nodes` and of every node below them the corrected one."""
    if cost is None:
        return
    for top in nodes:
        _correct_tree(top, cost)


def _correct_tree(top: Node, cost: float) -> int:
    """Corrects `top` and its subtree; the records below `top`."""
    below: Dict[int, int] = {}
    # Children come after their parent in subtree(): read backwards, each node's count is summed from its
    # children's.
    for node in reversed(subtree(top)):
        count = sum(below[id(child)] + own_records(child) for child in node.children)
        below[id(node)] = count
        correct_one(node, cost, count)
    return below[id(top)]


def corrected_events(events: Iterable[Tuple[str, Node, int]], cost: Optional[float]) -> Iterator[Tuple[str, Node, int]]:
    """calltree.stream()'s events, each node's duration corrected before it is given: a node given WHOLE
    with its subtree, one given OPEN at its END, from the records of what was given below it."""
    if cost is None:
        yield from events
        return
    below = [0]  # the records below each node open, the root first
    for event in events:
        what, node, _ = event
        if what == WHOLE:
            below[-1] += _correct_tree(node, cost) + own_records(node)
        elif what == OPEN:
            below.append(0)
        else:
            count = below.pop() if len(below) > 1 else 0
            correct_one(node, cost, count)
            below[-1] += count + own_records(node)
        yield event


def correct_one(node: Node, cost: float, records_below: int) -> None:
    """Takes orvo's own time off `node`'s duration: `cost` for each of its records below, and for its own
    records inside it when it is a frame. A query timed at the database driver holds none of them."""
    end = node.end_record
    if isinstance(end, dict) and end.get("duration_of") == "statements":
        return
    # A frame's own records inside its span: the rest of its call's and the start of its return's (one
    # record's cost together), and those of each suspension and resumption.
    own = 1 + 4 * node.resumptions if node.kind == "frame" else 0
    node.overhead = cost * (records_below + own)
