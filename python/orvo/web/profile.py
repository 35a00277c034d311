"""A trace's profile for the page, taken one node at a time as the trace is read: per function its calls,
total time (its outermost calls', as cProfile's cumulative time), own time and the SQL queries it sent;
and the call tree merged by stack, for the icicle (flame graph)."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence, Tuple

from orvo.calltree import Node
from orvo.node_fields import frame_name
from orvo.render.labels import duration

# The functions the page lists, most total time first; the icicle's boxes, widest first, and the
# narrowest it draws (a share of the whole width).
FUNCTIONS_SHOWN = 500
BOXES_SHOWN = 3000
NARROWEST = 0.001

Key = Tuple[str, str]


def _key(node: Node) -> Key:
    return frame_name(node), str(node.record.get("path") or "")


def _box(node: Node) -> Optional[str]:
    """What a node is in the icicle: a frame's name, a library call's kind; None for an event."""
    if node.kind == "frame":
        return frame_name(node)
    if node.kind == "span":
        return str(node.key)
    return None


class ProfileTally(object):
    """The profile of the nodes added so far."""

    def __init__(self) -> None:
        # Per function: calls, total seconds, own seconds, SQL queries.
        self.functions: Dict[Key, List[float]] = {}
        # The merged call tree: (parent box, name) -> box; per box its name, parent, calls and seconds.
        self._boxes: Dict[Tuple[int, str], int] = {}
        self._names: List[str] = ["(all)"]
        self._parents: List[int] = [-1]
        self._calls: List[int] = [0]
        self._seconds: List[float] = [0.0]

    def add(self, node: Node, took: Optional[float], inner: float, above: Sequence[Node]) -> None:
        """A node whose end is known: it took `took` seconds, `inner` of them in the calls below it."""
        if node.kind == "frame":
            key = _key(node)
            entry = self.functions.get(key)
            if entry is None:
                entry = self.functions[key] = [0, 0.0, 0.0, 0]
            entry[0] += 1
            if took is not None:
                if not any(a.kind == "frame" and _key(a) == key for a in above):  # a recursive call's is counted once
                    entry[1] += took
                entry[2] += max(took - inner, 0.0)
        elif node.kind == "span" and node.key == "sql":
            for a in reversed(above):
                if a.kind == "frame":
                    entry = self.functions.get(_key(a))
                    if entry is None:
                        entry = self.functions[_key(a)] = [0, 0.0, 0.0, 0]
                    entry[3] += 1
                    break
        name = _box(node)
        if name is None:
            return
        box = 0
        for a in above:
            label = _box(a)
            if label is not None:
                box = self._child(box, label)
        box = self._child(box, name)
        self._calls[box] += 1
        if took is not None:
            self._seconds[box] += took
            if box == self._boxes.get((0, name)):
                self._seconds[0] += took

    def _child(self, parent: int, name: str) -> int:
        box = self._boxes.get((parent, name))
        if box is None:
            box = self._boxes[(parent, name)] = len(self._names)
            self._names.append(name)
            self._parents.append(parent)
            self._calls.append(0)
            self._seconds.append(0.0)
        return box

    def profile(self) -> Dict[str, Any]:
        ranked = sorted(self.functions.items(), key=lambda item: -item[1][1])
        return {
            "count": len(ranked),
            "functions": [
                {
                    "name": name,
                    "path": path,
                    "calls": int(calls),
                    "total": total,
                    "self": own,
                    "sql": int(sql),
                    "total_took": duration(total),
                    "self_took": duration(own),
                }
                for (name, path), (calls, total, own, sql) in ranked[:FUNCTIONS_SHOWN]
            ],
        }

    def flame(self) -> Dict[str, Any]:
        """The icicle's boxes: each with its name, depth, left edge and width (shares of the whole)."""
        children: Dict[int, List[int]] = {}
        for box in range(1, len(self._names)):
            children.setdefault(self._parents[box], []).append(box)
        whole = self._seconds[0]
        boxes: List[Dict[str, Any]] = []
        left_out = 0
        # Each level's boxes side by side, in the order their calls were first made.
        pending = []
        at = 0.0
        for box in children.get(0, []):
            pending.append((box, 0, at))
            at += self._seconds[box] / whole if whole else 0.0
        pending.reverse()
        while pending:
            box, depth, left = pending.pop()
            width = self._seconds[box] / whole if whole else 0.0
            if width < NARROWEST or len(boxes) >= BOXES_SHOWN:
                left_out += 1
                continue
            boxes.append(
                {
                    "name": self._names[box],
                    "depth": depth,
                    "left": left,
                    "width": width,
                    "calls": self._calls[box],
                    "took": duration(self._seconds[box]),
                }
            )
            inner = []
            at = left
            for child in children.get(box, []):
                inner.append((child, depth + 1, at))
                at += self._seconds[child] / whole if whole else 0.0
            pending.extend(reversed(inner))
        return {"boxes": boxes, "took": duration(whole), "left_out": left_out}
