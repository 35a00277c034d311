"""The library calls of one trace, read off its call tree: SQL queries with their repeats (duplicates
and the N+1 pattern), HTTP requests and log records. The page's panels, `show`'s summary and `diff`
all take them from here."""

from __future__ import annotations

import collections
import functools
import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.json_encoders import compact_encoder
from orvo.node_fields import field, frame_name
from orvo.vocabulary import FRAME_RESUME

# Literals in SQL text: quoted strings, numbers, and the lists of them that IN (...) takes.
_STRING = re.compile(r"'(?:[^']|'')*'")
_NUMBER = re.compile(r"(?<![\w.])-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?(?![\w.])")
_LIST = re.compile(r"\(\s*\?(?:\s*,\s*\?)*\s*\)")
_PLACEHOLDER = re.compile(r"%s|\?|:\w+|\$\d+")
_SPACE = re.compile(r"\s+")

# Parameters as JSON with their keys sorted (what is no JSON value as its str()): tells equal ones apart.
_SORTED = compact_encoder(default=str, sort_keys=True, ensure_ascii=True)

# Levels a log record counts as an error at.
ERROR_LEVELS = frozenset(("ERROR", "CRITICAL", "FATAL"))


@functools.lru_cache(maxsize=1024)  # a trace sends the same few statements again and again
def sql_shape(sql: str) -> str:
    """The SQL with its literals and parameters put as ?, lists of them as (...), spaces folded."""
    text = _STRING.sub("?", sql)
    text = _PLACEHOLDER.sub("?", text)
    text = _NUMBER.sub("?", text)
    text = _LIST.sub("(...)", text)
    return _SPACE.sub(" ", text).strip()


class LibraryCalls(object):
    """A trace's queries, HTTP requests and log records, in the order they were made. Each entry is a
    dict; its "key" is what the caller named the node by."""

    def __init__(self) -> None:
        self.sql: List[Dict[str, Any]] = []
        self.http: List[Dict[str, Any]] = []
        self.logs: List[Dict[str, Any]] = []

    def sql_seconds(self) -> Optional[float]:
        durations = [q["duration"] for q in self.sql if q["duration"] is not None]
        return sum(durations) if durations else None

    def duplicates(self) -> int:
        """Queries sent again with the very same text and parameters (each one past its first)."""
        return _repeats(collections.Counter(query["exact"] for query in self.sql))

    def similar(self) -> int:
        """Queries of one shape sent again from the same function (each one past its first)."""
        return _repeats(collections.Counter(query["shape"] for query in self.sql))

    def n_plus_one(self) -> List[Dict[str, Any]]:
        """The shapes sent more than once from one function, most repeated first: the N+1 pattern. Each
        has its shape, the function's "site" and "caller" (its name alone), and the "count"."""
        callers: Dict[Tuple[str, Optional[str]], Optional[str]] = {}
        for query in self.sql:
            callers.setdefault(query["shape"], query["caller"])
        return _n_plus_one(collections.Counter(query["shape"] for query in self.sql), callers)

    def error_logs(self) -> List[Dict[str, Any]]:
        return [record for record in self.logs if is_error(record)]


def is_error(log: Dict[str, Any]) -> bool:
    """Whether a log record is at an error level."""
    return _is_error_level(log.get("level"))


def _is_error_level(level: Any) -> bool:
    return str(level or "").upper() in ERROR_LEVELS


def _repeats(seen: "collections.Counter[Any]") -> int:
    return sum(count - 1 for count in seen.values())


def _n_plus_one(
    shapes: "collections.Counter[Tuple[str, Optional[str]]]", callers: Dict[Tuple[str, Optional[str]], Optional[str]]
) -> List[Dict[str, Any]]:
    # Counter keeps the order shapes were first sent in, and the sort is stable.
    found = [(count, shape, site) for (shape, site), count in shapes.items() if count > 1]
    found.sort(key=lambda group: -group[0])
    return [
        {"shape": shape, "site": site, "caller": callers.get((shape, site)), "count": count}
        for count, shape, site in found
    ]


def query_of(node: Node, above: Sequence[Node]) -> Optional[Dict[str, Any]]:
    """The SQL query a node stands for, None when it is none; `above` are the nodes over it, outermost
    first. Its "caller" is the name of the recorded function it was sent from and its "site" that name
    and where the function is; its "exact" tells queries with the same text and parameters, its
    "shape" the same shape sent from the same function."""
    if node.kind != "span" or node.key != "sql":
        return None
    caller = _caller(above)
    sql, params, exact = _statement(node)
    site = _site(caller)
    return {
        "sql": sql,
        "params": params,
        "database": field(node, "database"),
        "duration": node.duration,
        "site": site,
        "caller": frame_name(caller) if caller is not None else None,
        "exact": exact,
        "shape": (sql_shape(sql), site),
    }


def _statement(node: Node) -> Tuple[str, Any, Tuple[str, str]]:
    """A query's SQL text, its parameters, and its "exact"."""
    sql = field(node, "sql")
    text = sql if isinstance(sql, str) else ""
    params = field(node, "params")
    return text, params, (text, _SORTED(params))


def http_of(node: Node) -> Optional[Dict[str, Any]]:
    """The HTTP request a node stands for, None when it is none."""
    if node.kind != "span" or node.key != "http_request":
        return None
    return {
        "method": field(node, "method"),
        "url": field(node, "url"),
        "status": field(node, "status"),
        "duration": node.duration,
    }


def log_of(node: Node) -> Optional[Dict[str, Any]]:
    """The log record a node stands for, None when it is none."""
    if node.key != "log" or not node.record:
        return None
    record = node.record
    return {name: record.get(name) for name in _LOG_FIELDS}


_LOG_FIELDS = ("level", "logger", "message", "location", "exception")


class Tally(object):
    """Running totals of a trace's library calls, taken one node at a time as a long trace is read:
    what `show`'s summary says, in memory that grows with the distinct queries only. The HTTP
    requests and error logs are kept up to KEPT each, and the rest counted."""

    KEPT = 20

    def __init__(self) -> None:
        self.queries = 0
        self.sql_seconds: Optional[float] = None
        self.exact: "collections.Counter[Any]" = collections.Counter()
        self.shapes: "collections.Counter[Tuple[str, Optional[str]]]" = collections.Counter()
        self.callers: Dict[Tuple[str, Optional[str]], Optional[str]] = {}
        self.http_count = 0
        self.http: List[Dict[str, Any]] = []
        self.error_count = 0
        self.errors: List[Dict[str, Any]] = []

    def add(self, node: Node, above: Sequence[Node]) -> None:
        if node.kind != "frame":
            self._add(node, _caller(above), {})

    def _add(self, node: Node, caller: Optional[Node], sites: Dict[int, Tuple[Optional[str], Optional[str]]]) -> None:
        """Counts `node`, no frame, sent from the frame `caller`; `sites` keeps the site and name of
        each caller seen (by its id, its node alive meanwhile)."""
        key = node.key
        if key == "sql" and node.kind == "span":  # query_of(), what the tally takes of it
            self.queries += 1
            seconds = node.duration
            if seconds is not None:
                self.sql_seconds = (self.sql_seconds or 0.0) + seconds
            sql, _, exact = _statement(node)
            self.exact[exact] = self.exact.get(exact, 0) + 1  # no Counter.__missing__ call for a new one
            known = sites.get(id(caller))
            if known is None:
                known = sites[id(caller)] = (_site(caller), frame_name(caller) if caller is not None else None)
            shape = (sql_shape(sql), known[0])
            self.shapes[shape] = self.shapes.get(shape, 0) + 1
            self.callers.setdefault(shape, known[1])
            return
        if key == "http_request" and node.kind == "span":
            self.http_count += 1
            if len(self.http) < self.KEPT:
                self.http.append(http_of(node))  # type: ignore[arg-type]
            return
        if key == "log" and node.record and _is_error_level(node.record.get("level")):
            self.error_count += 1
            if len(self.errors) < self.KEPT:
                self.errors.append(log_of(node))  # type: ignore[arg-type]

    def add_streamed(self, what: str, node: Node, callers: List[Optional[Node]]) -> None:
        """Adds an event of calltree.stream as it comes: a whole node, or the end of one drawn as it ran
        (opened, it is counted at its end). `callers` holds, for each node opened and the root (None), the
        frame nearest above its children; the caller starts it as [None]."""
        if what == calltree.WHOLE:
            self.add_tree(node, callers[-1])
        elif what == calltree.OPEN:
            callers.append(node if node.kind == "frame" else callers[-1])
        else:
            callers.pop()
            self.add(node, [callers[-1]] if callers[-1] is not None else [])

    def add_tree(self, top: Node, caller: Optional[Node] = None) -> None:
        """Adds `top` and every node below it, in the order of the tree; `caller` is the frame nearest
        above `top`, None for a top-level node."""
        sites: Dict[int, Tuple[Optional[str], Optional[str]]] = {}
        if top.kind != "frame":
            self._add(top, caller, sites)
        # Each pending node with the frame nearest above it: all that a query's site is read from.
        caller = top if top.kind == "frame" else caller
        pending: List[Tuple[Node, Optional[Node]]] = [(child, caller) for child in reversed(top.children)]
        while pending:
            node, caller = pending.pop()
            if node.kind == "frame":
                if node.children:
                    pending.extend([(child, node) for child in reversed(node.children)])
                continue
            self._add(node, caller, sites)
            if node.children:
                pending.extend([(child, caller) for child in reversed(node.children)])

    def add_spans(self, spans: Iterable[Tuple[Node, Optional[Node]]]) -> None:
        """Adds nodes given each with the frame nearest above it (sql_spans), in the order of the tree."""
        sites: Dict[int, Tuple[Optional[str], Optional[str]]] = {}
        for node, caller in spans:
            self._add(node, caller, sites)

    def duplicates(self) -> int:
        return _repeats(self.exact)

    def n_plus_one(self) -> List[Dict[str, Any]]:
        return _n_plus_one(self.shapes, self.callers)


def library_calls(nodes: Iterable[Tuple[Any, Node, Sequence[Node]]]) -> LibraryCalls:
    """The library calls among `nodes`: each given as (key, node, the nodes above it, outermost first).

    Each query gets "duplicates" (how many queries have its text and parameters) and "similar" (how
    many have its shape and were sent from the same function)."""
    calls = LibraryCalls()
    for key, node, above in nodes:
        query = query_of(node, above)
        request = http_of(node) if query is None else None
        log = log_of(node) if query is None and request is None else None
        for found, into in ((query, calls.sql), (request, calls.http), (log, calls.logs)):
            if found is not None:
                found["key"] = key
                into.append(found)
    same = collections.Counter(query["exact"] for query in calls.sql)
    alike = collections.Counter(query["shape"] for query in calls.sql)
    for query in calls.sql:
        query["duplicates"] = same[query["exact"]]
        query["similar"] = alike[query["shape"]]
    return calls


def tree_calls(root: Node) -> LibraryCalls:
    """The library calls anywhere below `root`, each keyed by its node."""
    above: List[Node] = []

    def nodes() -> Iterable[Tuple[Any, Node, Sequence[Node]]]:
        for node, depth in calltree.walk(root):
            del above[depth:]
            if node.kind == "span" or node.key == "log":
                yield node, node, tuple(above)
            above.append(node)

    return library_calls(nodes())


def _caller(above: Sequence[Node]) -> Optional[Node]:
    """The recorded function a query was sent from: the innermost frame above it."""
    for node in reversed(above):
        if node.kind == "frame":
            return node
    return None


def _site(caller: Optional[Node]) -> Optional[str]:
    """The caller's name and where it is."""
    return "%s %s" % (frame_name(caller), caller.record.get("path") or "") if caller is not None else None


def sql_spans(records: Sequence[Any]) -> Optional[List[Tuple[Node, Optional[Node]]]]:
    """The SQL spans of calltree.build(records), each with the frame nearest above it, in the order of the
    tree, read without building the tree: the stack of open nodes alone is kept (a frame as its call
    record, a span as its node), and a frame becomes a node only when a query was sent from it. None where
    the records need the tree whole to be placed (a raw statement placed by its time, a frame joined to a
    caller that returned first, a resumption): then the tree is built."""
    phase_of = calltree.phase_of
    stack: List[Any] = [None]  # the root, then the open frames' records and spans' nodes
    by_frame_id: Dict[Any, Dict[str, Any]] = {}
    frames: Dict[int, Node] = {}  # the node of each frame a query was sent from, by its record's id
    found: List[Tuple[Node, Optional[Node]]] = []
    # A record without a time of its own takes the latest before it (calltree's): only a span's is read, the
    # latest looked for back to the record read last, whose time is `known`.
    known_at, known = -1, None
    for at, record in enumerate(records):
        if type(record) is not dict and not isinstance(record, dict):
            continue
        kind = record.get("type")
        if kind == "frame":
            event = record.get("event")
            if event == "call":
                if calltree.joined_caller(record, by_frame_id, stack) is not None:
                    return None  # under a caller that returned first: the tree places it
                stack.append(record)
                frame_id = record.get("frame_id")
                if isinstance(frame_id, str):
                    by_frame_id[frame_id] = record
            elif event == "return":
                returned = by_frame_id.get(record.get("frame_id"))
                if returned is None:
                    continue
                if returned is stack[-1] and len(stack) > 1:  # the innermost open node: the common case
                    stack.pop()
                else:
                    known_at, known = at, _time_at(records, at, known_at, known)
                    stamp = known
                    _close_open(stack, lambda n: n is returned, record, stamp)  # noqa: B023
            continue
        if kind == FRAME_RESUME:
            return None
        key, phase = phase_of(record)
        if phase is None:
            continue  # an event: no node of the stack
        known_at, known = at, _time_at(records, at, known_at, known)
        stamp = known
        top = stack[-1]
        if record.get("within") is not None and type(top) is Node and top.key == key:
            opened = top.record
            if isinstance(opened, dict) and opened.get("library") == record.get("within"):
                continue  # folded into the open span
        if phase == "start":
            node = Node("span", key, record, stamp)
            stack.append(node)
            if key == "sql":
                caller = next((n for n in reversed(stack) if type(n) is not Node), None)  # the root's is None
                if caller is None:
                    found.append((node, None))
                else:
                    frame = frames.get(id(caller))
                    if frame is None:
                        frame = frames[id(caller)] = Node("frame", None, caller, None)
                    found.append((node, frame))
            continue
        if type(top) is Node and top.key == key and len(stack) > 1:  # the innermost open node: the common case
            stack.pop()
            if top.end is None:
                top.end = stamp
            top.end_record = record
        else:
            _close_open(stack, lambda n: type(n) is Node and n.key == key, record, stamp)  # noqa: B023
        if isinstance(record.get("raw_sql"), list):
            return None
    return found


def _time_at(records: Sequence[Any], at: int, known_at: int, known: Optional[float]) -> Optional[float]:
    """The time of the record at `at` as calltree reads it: its own, else that of the latest record before it
    that has one; `known` (that of the record at `known_at`) where none after that one has."""
    for i in range(at, known_at, -1):
        record = records[i]
        if isinstance(record, dict):
            stamp = record.get("timestamp")
            if type(stamp) is float:
                return stamp
            if calltree.is_number(stamp):
                return float(stamp)  # type: ignore[arg-type]
    return known


def _close_open(stack: List[Any], matches: Any, record: Any, stamp: Optional[float]) -> None:
    """calltree's close of the innermost open node that matches, and of whatever is open inside it."""
    for depth in range(len(stack) - 1, 0, -1):
        if matches(stack[depth]):
            while len(stack) > depth:
                node = stack.pop()
                if type(node) is Node and node.end is None:
                    node.end = stamp
            if type(node) is Node:
                node.end_record = record
            return
