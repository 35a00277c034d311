"""A trace's profile: for each recorded function, its calls, its total and self time and the SQL
queries it sent, summed over the call tree as cProfile and pyinstrument sum theirs."""

from __future__ import annotations

from typing import Dict, Iterable, List, Optional, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.node_fields import field, frame_name

# A function: its qualified name and where it is defined (path:line).
Function = Tuple[str, str]


class Stats(object):
    """One function's sums. `total` counts the outermost of its calls only, as cProfile's cumulative
    time does, so that a recursive function is not counted once per level; `self` is the time of its
    calls less that of the recorded functions they called. `sql` counts the queries sent from its own
    body, as the N+1 check does."""

    __slots__ = ("function", "calls", "total", "self", "sql", "sql_seconds")

    def __init__(self, function: Function) -> None:
        self.function = function
        self.calls = 0
        self.total = 0.0
        self.self = 0.0
        self.sql = 0
        self.sql_seconds = 0.0

    @property
    def name(self) -> str:
        return self.function[0]

    @property
    def place(self) -> str:
        return self.function[1]


def function_of(node: Node) -> Function:
    """The function a frame ran: its name, and the place its call record gives (path:line of the def)."""
    path = node.record.get("path")
    return frame_name(node), path if isinstance(path, str) else "?"


# What a profile can be sorted by, each biggest first but for the name.
SORT_KEYS = {
    "self": lambda s: (-s.self, s.name),
    "total": lambda s: (-s.total, s.name),
    "calls": lambda s: (-s.calls, s.name),
    "sql": lambda s: (-s.sql, -s.sql_seconds, s.name),
    "name": lambda s: (s.name, s.place),
}


class Profile(object):
    """The sums of one or more traces, taken from calltree.visits() one node at a time: memory holds
    a Stats per function and the frames running, not the tree."""

    def __init__(self) -> None:
        self.functions: Dict[Function, Stats] = {}
        self.seconds = 0.0  # the time of the top-level frames

    def add(self, visits: Iterable[Tuple[str, Node]]) -> None:
        functions = self.functions
        running: List[Tuple[Stats, List[float]]] = []  # each frame entered: its function, and its callees' time
        depth: Dict[Function, int] = {}  # calls of each function running
        for what, node in visits:
            if node.kind != "frame":
                if what == calltree.ENTER and node.kind == "span" and node.key == "sql" and running:
                    stats = running[-1][0]
                    stats.sql += 1
                    stats.sql_seconds += node.duration or 0.0
                continue
            if what == calltree.ENTER:
                function = function_of(node)
                known = functions.get(function)
                if known is None:
                    known = functions[function] = Stats(function)
                known.calls += 1
                depth[function] = depth.get(function, 0) + 1
                running.append((known, [0.0]))
                continue
            stats, callees = running.pop()
            seconds = node.duration or 0.0
            stats.self += max(seconds - callees[0], 0.0)
            outermost = depth[stats.function] == 1
            depth[stats.function] -= 1
            if outermost:
                stats.total += seconds
            if running:
                running[-1][1][0] += seconds
            else:
                self.seconds += seconds

    def sorted(self, key: str = "self") -> List[Stats]:
        return sorted(self.functions.values(), key=SORT_KEYS[key])


def stack_name(node: Node) -> Optional[str]:
    """A node's name in a stack of a flame graph: a frame's name and place, "SQL" and its statement
    for a query, a library call's kind for another; None for a single event, which takes no time."""
    if node.kind == "frame":
        name, place = function_of(node)
        return "%s (%s)" % (name, place)
    if node.kind != "span":
        return None
    if node.key == "sql":
        sql = field(node, "sql")
        return "SQL %s" % " ".join(sql.split()) if isinstance(sql, str) else "SQL"
    return str(node.key)


def self_times(visits: Iterable[Tuple[str, Node]]) -> Iterable[Tuple[List[str], float]]:
    """(the stack of names from the top down, the seconds spent in its innermost node less those of
    the nodes below it) for each frame and library call as it is left: the weights of a flame graph."""
    names: List[Optional[str]] = []
    inner: List[float] = []  # for each node entered: the time of the nodes below it that are drawn
    for what, node in visits:
        if what == calltree.ENTER:
            names.append(stack_name(node))
            inner.append(0.0)
            continue
        name = names[-1]
        below = inner.pop()
        if name is None:
            names.pop()
            continue
        seconds = node.duration or 0.0
        yield [n for n in names if n is not None], max(seconds - below, 0.0)
        names.pop()
        for at in range(len(inner) - 1, -1, -1):
            if names[at] is not None:
                inner[at] += seconds
                break
