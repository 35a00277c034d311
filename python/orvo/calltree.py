"""A stored trace's records as a call tree: frames, library spans (SQL, HTTP, ...) and events."""

from __future__ import annotations

import numbers
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Tuple

from orvo.vocabulary import FRAME_EXIT, FRAME_RESUME


class Node(object):
    """A frame, a span between a library call and its return, or a single event."""

    __slots__ = (
        "kind",
        "key",
        "record",
        "end_record",
        "start",
        "end",
        "children",
        "folded",
        "exit",
        "resumptions",
        "overhead",
    )

    def __init__(self, kind: str, key: Optional[str], record: Any, start: Optional[float]) -> None:
        self.kind = kind  # "root", "frame", "span" or "event"
        self.key = key  # span kind: "sql", "http_request", "test", ...
        self.record = record
        self.end_record: Any = None
        self.start = start
        self.end: Optional[float] = None
        self.children: List[Node] = []
        self.folded: List[Any] = []  # records of the same call one layer down (urllib3 under requests)
        self.exit: Any = None  # a frame's "frame_exit" record: it left by an exception or a suspension
        self.resumptions = 0  # times a generator's or coroutine's frame was resumed within this node
        self.overhead = 0.0  # orvo's own seconds taken off the duration (orvo.calibration), 0 as measured

    @property
    def duration(self) -> Optional[float]:
        """Seconds, from the library's own measure where it gave one, else the timestamps; less orvo's own
        time where durations are corrected for it."""
        measured = self.measured_duration
        if measured is None or not self.overhead:
            return measured
        return measured - self.overhead if measured > self.overhead else 0.0

    @property
    def measured_duration(self) -> Optional[float]:
        """Seconds, from the library's own measure where it gave one, else the timestamps."""
        end = self.end_record
        measured = end.get("duration") if end else None
        if measured is not None:
            if type(measured) is float:  # what libraries give: no conversion to make
                return measured
            if is_number(measured):
                return float(measured)
        start, stop = self.start, self.end
        if stop is not None and start is not None:
            return stop - start if stop > start else 0.0
        return None

    @property
    def closed(self) -> bool:
        return self.end_record is not None

    @property
    def how(self) -> Optional[str]:
        """How a frame left, when not by a plain return: "exception", "yield" or "await"."""
        how = self.exit.get("how") if isinstance(self.exit, dict) else None
        return how if isinstance(how, str) else None


def is_number(value: Any) -> bool:
    return type(value) is float or isinstance(value, numbers.Real) and not isinstance(value, bool)


# Records of library calls whose call and return are both recorded under one type.
_PAIRED_BY_EVENT = ("template", "task_enqueue", "task_run")


def records_of(document: Dict[str, Any]) -> List[Any]:
    """The records of a trace document, in capture order."""
    records = document.get("frames_of_interest")
    return records if isinstance(records, list) else []


def phase_of(record: Dict[str, Any]) -> Tuple[Optional[str], Optional[str]]:
    """(span kind, "start" | "end") of a processor record; (type, None) for a single event."""
    kind = record.get("type")
    if not isinstance(kind, str):
        return None, None
    if kind == "start_test":
        return "test", "start"
    if kind == "end_test":
        return "test", "end"
    if kind in _PAIRED_BY_EVENT:
        return kind, "start" if record.get("event") == "call" else "end"
    if kind.endswith("_start"):
        return kind[: -len("_start")], "start"
    if kind.endswith("_end"):
        return kind[: -len("_end")], "end"
    return kind, None


def build(records: List[Any], progress: Optional[Callable[[int], None]] = None) -> Node:
    """The root node of the call tree of `records`, in record order."""
    builder = TreeBuilder()
    for index, record in enumerate(records):
        if progress is not None:
            progress(index)
        builder.add(record)
    return builder.root


def joined_caller(record: Dict[str, Any], by_frame_id: Dict[Any, Any], stack: List[Any]) -> Any:
    """The frame a call record names as its caller (its user_code_call_site) when that frame is no longer
    open, its return having come first: the call is kept under it, as recorded. None when the caller is
    open, unknown or not named. `by_frame_id` and `stack` hold the readers' own nodes for the frames."""
    site = record.get("user_code_call_site")
    if site is None or not isinstance(site, dict):
        return None
    caller = by_frame_id.get(site.get("call_frame_id"))
    if caller is None or caller is stack[-1] or any(n is caller for n in stack):
        return None
    return caller


class TreeBuilder(object):
    """The call tree, grown one record at a time: `root` is the tree of the records added so far."""

    __slots__ = ("root", "stack", "by_frame_id", "parents", "resumed_as", "last")

    def __init__(self) -> None:
        self.root = Node("root", None, None, None)
        self.stack = [self.root]
        self.by_frame_id: Dict[str, Node] = {}
        self.parents: Dict[int, Node] = {}
        # The frame ids of a generator's or coroutine's resumptions that joined its node, by the node's id.
        self.resumed_as: Dict[int, List[str]] = {}
        self.last: Optional[float] = None

    def add(self, record: Any) -> None:
        if not isinstance(record, dict):
            return
        stack = self.stack
        stamp = record.get("timestamp")
        if type(stamp) is not float:
            stamp = float(stamp) if is_number(stamp) else self.last  # type: ignore[arg-type]
        if stamp is not None:
            self.last = stamp
        kind = record.get("type")
        if kind == "frame":
            event = record.get("event")
            by_frame_id: Dict[Any, Node] = self.by_frame_id
            if event == "call":
                parent = joined_caller(record, by_frame_id, stack)
                if parent is None:
                    parent = stack[-1]
                called = Node("frame", None, record, stamp)
                parent.children.append(called)
                self.parents[id(called)] = parent
                stack.append(called)
                frame_id = record.get("frame_id")
                if isinstance(frame_id, str):
                    by_frame_id[frame_id] = called
            elif event == "return":
                returned = by_frame_id.get(record.get("frame_id"))
                if returned is None:
                    return
                if stack[-1] is returned and len(stack) > 1:  # the innermost open node: the common case
                    _end_innermost(stack, record, stamp)
                else:
                    _close(stack, lambda n: n is returned, record, stamp)
            return
        if kind == FRAME_EXIT and _exit(record, self.by_frame_id):
            return
        if kind == FRAME_RESUME and _resume(record, stack, self.by_frame_id, self.parents):
            self.resumed_as.setdefault(id(stack[-1]), []).append(record["frame_id"])
            return
        key, phase = phase_of(record)
        if phase is not None and record.get("within") is not None and _fold(stack[-1], key, record):
            return
        if phase == "start":
            node = Node("span", key, record, stamp)
            stack[-1].children.append(node)
            stack.append(node)
            return
        if phase == "end":
            node = stack[-1]
            if node.kind == "span" and node.key == key and len(stack) > 1:  # _close()'s common case
                _end_innermost(stack, record, stamp)
                return
        if phase != "end" or not _close(stack, lambda n: n.kind == "span" and n.key == key, record, stamp):
            # A single event, or an end whose start is not in this trace.
            stack[-1].children.append(Node("event", key, record, stamp))

    def forget(self, node: Node) -> bool:
        """Lets go of a top-level node and what is below it, so that no later record can reach them;
        False, letting go of nothing, when a frame below it is still running (one called from a frame
        whose return came first)."""
        below = subtree(node)
        stack = self.stack
        if len(stack) > 1 and not {id(n) for n in stack}.isdisjoint(map(id, below)):
            return False  # (the root alone is open when the node is let go before the next one begins)
        by_frame_id, parents, resumed_as = self.by_frame_id, self.parents, self.resumed_as
        for n in below:
            if n.kind == "frame":  # only frames have their parent kept, and their id known
                parents.pop(id(n), None)
                frame_id = n.record.get("frame_id")
                if isinstance(frame_id, str) and by_frame_id.get(frame_id) is n:
                    del by_frame_id[frame_id]
            if resumed_as:
                for known in resumed_as.pop(id(n), ()):
                    if isinstance(known, str) and by_frame_id.get(known) is n:
                        del by_frame_id[known]
        return True


# A top-level generator or coroutine left suspended is held back this many top-level nodes, waiting
# for a resumption that would join it, before it is let go as it is.
HOLD_SUSPENDED = 1000

# A node still running that holds more nodes than this below it is given out as it runs: opened, then
# its children one by one as each is whole, then ended. Checked each time this many records came.
HOLD_NODES = 10000

# What stream() gives: a node whole, with all below it; a node opened, whose children follow; its end.
WHOLE, OPEN, END = "whole", "open", "end"


def top_level(records: Iterable[Any]) -> Iterator[Node]:
    """The top-level nodes of the call tree of `records`, each once it is whole, the same as build()'s
    root.children: a node is whole when the next one begins, as its exit record comes before that; one
    left suspended waits for its resumption, for up to HOLD_SUSPENDED top-level nodes. Memory holds the
    top-level nodes not yet given out, not the whole tree."""
    for _, node, _ in stream(records, None):
        yield node


def stream(
    records: Iterable[Any], hold: Optional[int] = HOLD_NODES, deepest: Optional[int] = None
) -> Iterator[Tuple[str, Node, int]]:
    """The call tree of `records` as (what, node, depth), in the order of the tree, as they are read.
    Each top-level node comes WHOLE once it is, as top_level() gives it; but one still running with
    more than `hold` nodes below it (no more than `deepest` deep), and in turn the nodes running inside
    it that hold as many, come as OPEN, then each of their children as it is whole (WHOLE, or OPEN in
    turn), then END once it ends or the records do. Memory holds the nodes not yet given out and those
    open: about `hold` nodes, and the largest whole child, however long the trace."""
    builder = TreeBuilder()
    add, forget, stack = builder.add, builder.forget, builder.stack
    # The nodes whose children are given out as each is whole, with how many of those were seen: the
    # root, then the nodes opened, each stack[i] for its place i in this list.
    opened: List[List[Any]] = [[builder.root, 0]]
    count = 0
    late = False  # the innermost opened node is a frame that returned at the record before
    for record in records:
        add(record)
        if late:
            late = False
            yield from _end(opened, forget)  # its exit record, if it has one, joined it by now
        while len(opened) > 1 and not _running(opened, stack):
            if opened[-1][0].kind == "frame" and opened[-1][0].exit is None:
                # A frame's exit record (it left by an exception, a yield or an await) comes right
                # after its return: ended before it, the frame would lose its mark to a stray event.
                late = True
                break
            yield from _end(opened, forget)
        entry = opened[-1]
        children = entry[0].children
        if len(children) != entry[1]:  # a node began there: those before it may be whole
            yield from _whole(entry, len(opened) - 1, forget, False)
        if hold is not None:
            count += 1
            if count >= hold:
                count = 0
                yield from _open_big(opened, stack, hold, deepest, forget)
    while len(opened) > 1:  # the records ended inside these: each ends here, as it is
        yield from _end(opened, forget)
    yield from _whole(opened[0], 0, forget, True)


def _whole(
    entry: List[Any], depth: int, forget: Callable[[Node], bool], ended: bool
) -> Iterator[Tuple[str, Node, int]]:
    """The children of the opened node of `entry` that are whole, each let go: all of them once it has
    `ended`, else those before the last, but for one left suspended, held back for a while."""
    children = entry[0].children
    seen = len(children)
    ready = seen if ended else seen - 1
    if not ended and seen <= HOLD_SUSPENDED:
        for i in range(ready):
            if children[i].exit is not None and children[i].how in ("yield", "await"):
                ready = i
                break
    given = 0
    for node in children[:ready]:
        if not forget(node) and not ended:
            break
        given += 1
        yield WHOLE, node, depth
    del children[:given]
    entry[1] = seen - given


def _running(opened: List[List[Any]], stack: List[Node]) -> bool:
    """Whether the innermost opened node is still running: still in its place on the stack."""
    at = len(opened) - 1
    return len(stack) > at and stack[at] is opened[at][0]


def _end(opened: List[List[Any]], forget: Callable[[Node], bool]) -> Iterator[Tuple[str, Node, int]]:
    """The innermost opened node ends: its children that are left, then END; it is let go."""
    at = len(opened) - 1
    node = opened[at][0]
    yield from _whole(opened[at], at, forget, True)
    opened.pop()
    forget(node)
    parent = opened[-1]
    siblings = parent[0].children
    for i in range(len(siblings) - 1, -1, -1):
        if siblings[i] is node:
            del siblings[i]
            parent[1] -= 1
            break
    yield END, node, at - 1


def _open_big(
    opened: List[List[Any]], stack: List[Node], hold: int, deepest: Optional[int], forget: Callable[[Node], bool]
) -> Iterator[Tuple[str, Node, int]]:
    """OPEN for each running node, outermost first, that holds more than `hold` nodes below it, each
    followed by its children that are whole."""
    for at in range(len(opened), len(stack)):
        node = stack[at]
        if deepest is not None and at - 1 >= deepest or len(subtree(node)) <= hold:
            return  # the nodes inside it hold fewer
        siblings = opened[-1][0].children
        if not siblings or siblings[-1] is not node:
            return  # called from a frame whose return came first: shown whole, under that frame
        opened.append([node, 0])
        yield OPEN, node, at - 1
        yield from _whole(opened[-1], at, forget, False)


def _fold(open_node, key, record):
    """Whether `record` belongs to the call `open_node` stands for (it names that library in "within"):
    then it joins the node's folded records instead of being a node of its own."""
    within = record.get("within")
    if within is None or open_node.kind != "span" or open_node.key != key:
        return False
    if not isinstance(open_node.record, dict) or open_node.record.get("library") != within:
        return False
    open_node.folded.append(record)
    return True


def _raw_sql(span):
    """Statements that a span's end record carries (run outside the ORM, seen by the SQL capture) as
    SQL spans, each under the innermost node that was running at its time."""
    statements = span.end_record.get("raw_sql") if isinstance(span.end_record, dict) else None
    if not isinstance(statements, list):
        return
    for statement in statements:
        if not isinstance(statement, dict):
            continue
        stamp = statement.get("timestamp")
        stamp = float(stamp) if is_number(stamp) else None  # type: ignore[arg-type]
        node = Node("span", "sql", statement, stamp)
        node.end_record = {"duration": statement.get("duration")}
        parent = span
        while stamp is not None:
            inner = [c for c in parent.children if c.kind != "event" and _during(c, stamp)]
            if not inner:
                break
            parent = inner[-1]
        _insert_by_time(parent.children, node)


def _during(node, stamp):
    return node.start is not None and node.end is not None and node.start <= stamp <= node.end


def _insert_by_time(children, node):
    at = len(children)
    if node.start is not None:
        while at > 0 and children[at - 1].start is not None and children[at - 1].start > node.start:
            at -= 1
    children.insert(at, node)


def _exit(record, by_frame_id):
    """Marks the frame the exit record names (it follows the frame's return record)."""
    node = by_frame_id.get(record.get("frame_id"))
    if node is None or not node.closed:
        return False
    node.exit = record
    return True


def _resume(record, stack, by_frame_id, parents):
    """A generator's or coroutine's resumption joins the node of the frame it resumes (the core names
    it) when that node is suspended and has the same parent: one node for the frame's whole run, its
    calls and awaits below it. A resumption from another caller stays a node of its own."""
    resumed = by_frame_id.get(record.get("resumes"))
    fresh = by_frame_id.get(record.get("frame_id"))
    if resumed is None or fresh is None or stack[-1] is not fresh or resumed.how not in ("yield", "await"):
        return False
    parent = parents.get(id(fresh))
    if parent is None or parents.get(id(resumed)) is not parent or parent.children[-1:] != [fresh]:
        return False
    parent.children.pop()
    del parents[id(fresh)]  # out of the tree now: its id may be another node's next
    stack[-1] = resumed
    by_frame_id[record["frame_id"]] = resumed
    resumed.end_record = None
    resumed.end = None
    resumed.exit = None
    resumed.resumptions += 1
    return True


def _close(stack, matches, record, stamp):
    """Ends the innermost open node that matches, and whatever is still open inside it."""
    for depth in range(len(stack) - 1, 0, -1):
        if matches(stack[depth]):
            while len(stack) > depth + 1:
                node = stack.pop()
                if node.end is None:
                    node.end = stamp
            _end_innermost(stack, record, stamp)
            return True
    return False


def _end_innermost(stack, record, stamp):
    """Ends the innermost open node with `record`."""
    node = stack.pop()
    if node.end is None:
        node.end = stamp
    node.end_record = record
    if node.kind == "span":
        _raw_sql(node)


def walk(node: Node, depth: int = 0) -> Iterator[Tuple[Node, int]]:
    """(node, depth) for every node below `node`, depth first, in order."""
    pending = [(child, depth) for child in reversed(node.children)]
    while pending:
        current, level = pending.pop()
        yield current, level
        pending.extend((child, level + 1) for child in reversed(current.children))


def subtree(node: Node) -> List[Node]:
    """`node` and every node under it, in no particular order: quicker than walk() where order and
    depth do not matter."""
    found = [node]
    for below in found:  # the list grows as it is read
        found.extend(below.children)
    return found


def count(node: Node) -> int:
    """The nodes under `node`."""
    return len(subtree(node)) - 1


# What visits() gives: a node entered (before what is below it) and left (after).
ENTER, LEAVE = "enter", "leave"


def visits(events: Iterable[Tuple[str, Node, int]]) -> Iterator[Tuple[str, Node]]:
    """stream()'s events as (ENTER, node) and (LEAVE, node) for every node, in the order of the tree: a
    node given WHOLE is walked, one OPENed is entered then and left at its END. A profile is summed
    from these in the memory that stream() holds."""
    for what, node, _ in events:
        if what == OPEN:
            yield ENTER, node
        elif what == END:
            yield LEAVE, node
        else:
            pending: List[Tuple[Node, bool]] = [(node, False)]
            while pending:
                current, done = pending.pop()
                if done:
                    yield LEAVE, current
                    continue
                yield ENTER, current
                pending.append((current, True))
                pending.extend((child, False) for child in reversed(current.children))
