"""One trace as the browser page sees it: its call tree indexed as its records are read, served in
slices, and search. Memory holds each node's place in a few arrays and its records compressed in
blocks, not the tree: a trace of a million records is browsed in bounded memory, and its first nodes
are served while the rest is read."""

from __future__ import annotations

import array
import collections
import math
import pickle
import sys
import threading
import types
import zlib
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from orvo import calltree, db, query
from orvo.calltree import Node
from orvo.node_fields import arguments_of, fields, frame_name, is_class_body, rest
from orvo.render.labels import ARGUMENTS_WIDTH, Style, duration, header, local_time, name, outcome
from orvo.web.panels import PanelTally
from orvo.web.profile import ProfileTally

# A page of children; a node with more has them fetched page by page.
PAGE = 200
SEARCH_LIMIT = 200
# Nodes whose records are compressed together, and how many such blocks are kept read.
BLOCK = 512
BLOCKS_KEPT = 16
# A trace read in the background is waited for this long, so that a small one is served whole at once.
WHOLE_WAIT = 0.5
# The page draws what `show` draws on a terminal that can: the arrow, the cross, the pause sign.
_STYLE = Style(types.SimpleNamespace(encoding="utf-8"))
_NONE = float("nan")

Events = Iterable[Tuple[str, Node, int]]


class Linked(object):
    """A trace linked to the one shown (a thread or a task it started): its document and call tree."""

    def __init__(self, document: Dict[str, Any], root: Optional[Node] = None) -> None:
        self.document = document
        self.root = root if root is not None else calltree.build(calltree.records_of(document))


def thread_heading(document: Dict[str, Any]) -> str:
    """How a linked trace is named: by its thread, as `show` heads its tree."""
    thread = document.get("thread_name")
    return "thread %s (%s)" % (thread if isinstance(thread, str) and thread else "?", document.get("trace_id"))


def stored_view(db_path: str, trace_id: str, background: bool = False) -> "TraceView":
    """The view of a stored trace (by its id or a unique beginning of one) with the traces linked to it,
    its records read one at a time; with `background`, read by a thread of its own while the view
    already serves what it has."""
    [full] = query.resolve(db_path, [trace_id])
    row, *linked_rows = db.linked_traces(db_path, full)
    rows = {r.trace_id: r for r in [row] + linked_rows}
    linked = [r.trace_id for r in linked_rows]
    view = TraceView(None)
    view.document = {"trace_id": full, "command_line_args": [row.command_line]}
    view.record_count = row.record_count if isinstance(row.record_count, int) else 0
    view.expected = sum(rows[t].record_count for t in [full] + linked if isinstance(rows[t].record_count, int))

    begun = threading.Event()

    def build() -> None:
        try:
            kept: Dict[str, Any] = {}
            events = calltree.stream(view.counted(db.iter_records(db_path, full, kept)))
            view.add_trace(_then(events, begun.set))
            view.document = dict(kept, trace_id=full)
            for child in linked:
                theirs: Dict[str, Any] = {}
                view.add_trace(
                    calltree.stream(view.counted(db.iter_records(db_path, child, theirs))), {"trace_id": child}, theirs
                )
        except BaseException as error:
            view.failed = "%s" % error
            view.failure = error
            if not isinstance(error, Exception):
                raise
        finally:
            view.finish()
            begun.set()

    if background:
        threading.Thread(target=build, name="orvo-index %s" % full, daemon=True).start()
        begun.wait()  # a document damaged from its start is an error of this call
        view.finished.wait(WHOLE_WAIT)
    else:
        build()
    if view.failure is not None and (not background or len(view) == 0):
        raise view.failure
    return view


def _then(events: Events, first: Callable[[], None]) -> Events:
    """`events`, calling `first` once the first of them has been taken in."""
    for event in events:
        yield event
        first()
        break
    yield from events


def _whole_events(root: Node) -> Events:
    for child in root.children:
        yield calltree.WHOLE, child, 0


class TraceView(object):
    """The call tree of one trace, with the traces linked to it (its threads), each a node after the
    trace's own top-level nodes; nodes are numbered depth first from 0, as they are read.

    Given a parsed `document` (and its call tree, `root`), the view is whole at once; stored_view()
    reads a stored one record at a time."""

    def __init__(
        self, document: Optional[Dict[str, Any]], root: Optional[Node] = None, linked: Sequence[Linked] = ()
    ) -> None:
        self.document: Dict[str, Any] = document if document is not None else {}
        self.expected: Optional[int] = None  # records to read, when known
        self.read = 0
        self.record_count = 0  # the trace's own, not its linked traces'
        self.done = False
        self.finished = threading.Event()
        self.failed: Optional[str] = None
        # What made the reading fail, raised again to whoever asks for the view.
        self.failure: Optional[BaseException] = None
        self._lock = threading.RLock()
        # Index 0 is the root; node n of the page is index n + 1.
        self._parent = array.array("i", [-1])
        self._first = array.array("i", [-1])
        self._next = array.array("i", [-1])
        self._last = array.array("i", [-1])
        self._count = array.array("i", [0])
        self._start = array.array("d", [_NONE])
        self._end = array.array("d", [_NONE])
        self._took = array.array("d", [_NONE])
        self._blocks: List[bytes] = []  # each BLOCK nodes' records, compressed
        self._texts: List[str] = []  # each block's search texts, one a line, in lower case
        self._pending: List[Tuple[Any, ...]] = []
        self._pending_texts: List[str] = []
        self._read_blocks: "collections.OrderedDict[int, List[Tuple[Any, ...]]]" = collections.OrderedDict()
        self._ends: Dict[int, List[Any]] = {}  # the records of nodes opened before their end came
        self._traces: Dict[int, str] = {}  # the search text of each linked trace's node
        self.linked: List[str] = []
        self._tally = PanelTally()
        self._profile = ProfileTally()
        self._panels: Optional[Dict[str, Any]] = None
        self.origin: Optional[float] = None
        self._stop: Optional[float] = None
        if document is None:
            return
        self.record_count = len(calltree.records_of(document))
        self.add_trace(_whole_events(root) if root is not None else calltree.stream(calltree.records_of(document)))
        for linked_trace in linked:
            self.add_trace(_whole_events(linked_trace.root), linked_trace.document, linked_trace.document)
        self.finish()

    # --- indexing ---------------------------------------------------------------------------------

    def counted(self, records: Iterable[Any]) -> Iterator[Any]:
        for record in records:
            self.read += 1
            yield record

    def add_trace(
        self, events: Events, linked: Optional[Dict[str, Any]] = None, rest: Optional[Dict[str, Any]] = None
    ) -> None:
        """Indexes the nodes of calltree.stream()'s `events`; those of a `linked` trace (its document, or
        its trace id) below a node of its own, named once its other keys (`rest`) are read."""
        base = 0
        if linked is not None:
            with self._lock:
                base = self._add(
                    Node("trace", None, {"trace_id": linked.get("trace_id"), "name": thread_heading(linked)}, None),
                    0,
                    (),
                )
                self.linked.append(str(linked.get("trace_id")))
                self._traces[base] = thread_heading(linked).casefold()
        opened = [base]
        above: List[Node] = []
        for what, node, depth in events:
            with self._lock:
                if what == calltree.WHOLE:
                    self._whole(node, opened[depth], above[:depth])
                elif what == calltree.OPEN:
                    index = self._add(node, opened[depth], above[:depth], whole=False)
                    opened.append(index)
                    above[depth:] = [node]
                else:
                    self._ended(opened.pop(), node, above[: len(opened) - 1])
                    del above[len(opened) - 1 :]
        if linked is not None:
            with self._lock:
                heading = thread_heading(dict(rest or {}, **linked))
                record = {"trace_id": linked.get("trace_id"), "name": heading}
                self._traces[base] = heading.casefold()
                start, took = self._extent(base)
                ended = start + took if start is not None and took is not None else None
                self._ends[base] = [record, {}, None, 0, [], start, ended]
                self._set_time(base, start, ended, took)

    def finish(self) -> None:
        with self._lock:
            if self._pending:
                self._seal()
            self.done = True
        self.finished.set()

    def _whole(self, top: Node, parent: int, above: List[Node]) -> None:
        """Indexes `top` and all below it, depth first."""
        path = list(above)
        base = len(path)
        pending = [(top, parent, base)]
        while pending:
            node, at, depth = pending.pop()
            del path[depth:]
            index = self._add(node, at, path)
            path.append(node)
            children = node.children
            for i in range(len(children) - 1, -1, -1):
                pending.append((children[i], index, depth + 1))

    def _add(self, node: Node, parent: int, above: Sequence[Node], whole: bool = True) -> int:
        """Indexes `node` as the last child of `parent`; `whole`: with all below it (else its end is to come)."""
        index = len(self._parent)
        self._parent.append(parent)
        self._first.append(-1)
        self._next.append(-1)
        self._last.append(-1)
        self._count.append(0)
        took = node.duration if node.closed else None
        self._start.append(_NONE if node.start is None else node.start)
        self._end.append(_NONE if node.end is None else node.end)
        self._took.append(_NONE if took is None else took)
        if self._first[parent] == -1:
            self._first[parent] = index
        else:
            self._next[self._last[parent]] = index
        self._last[parent] = index
        self._count[parent] += 1
        if parent == 0:
            self._extend(node.start, node.end if node.end is not None else node.start)
        self._pending.append(
            (
                node.kind,
                node.key,
                node.record,
                node.end_record,
                node.exit,
                node.resumptions,
                node.folded,
                node.start,
                node.end,
            )
        )
        self._pending_texts.append(_search_text(node).casefold().replace("\n", " "))
        self._tally.add(index - 1, node, above)
        if whole:
            inner = [c.duration for c in node.children if c.kind != "event" and c.closed]
            self._profile.add(node, took, sum(t for t in inner if t is not None), above)
        if len(self._pending) == BLOCK:
            self._seal()
        return index

    def _seal(self) -> None:
        # Pickled: the view's own values, read back by the view alone, exactly (JSON would turn NaN to text).
        self._blocks.append(zlib.compress(pickle.dumps(self._pending, pickle.HIGHEST_PROTOCOL), 1))
        self._texts.append("\n".join(self._pending_texts))
        self._pending = []
        self._pending_texts = []

    def _ended(self, index: int, node: Node, above: Sequence[Node]) -> None:
        """A node indexed as it opened has ended: what its end tells."""
        self._ends[index] = [
            node.record,
            node.end_record,
            node.exit,
            node.resumptions,
            node.folded,
            node.start,
            node.end,
        ]
        took = node.duration if node.closed else None
        self._set_time(index, node.start, node.end, took)
        inner, child = 0.0, self._first[index]
        while child != -1:
            if not math.isnan(self._took[child]):
                inner += self._took[child]
            child = self._next[child]
        self._profile.add(node, took, inner, above)
        if self._parent[index] == 0:
            self._extend(node.start, node.end)

    def _set_time(self, index: int, start: Optional[float], end: Optional[float], took: Optional[float]) -> None:
        self._start[index] = _NONE if start is None else start
        self._end[index] = _NONE if end is None else end
        self._took[index] = _NONE if took is None else took

    def _extend(self, start: Optional[float], end: Optional[float]) -> None:
        """The trace's extent, from when its first top-level node starts to when its last ends."""
        if start is not None and (self.origin is None or start < self.origin):
            self.origin = start
        if end is not None and (self._stop is None or end > self._stop):
            self._stop = end

    def _extent(self, index: int) -> Tuple[Optional[float], Optional[float]]:
        starts, ends = [], []
        child = self._first[index]
        while child != -1:
            if not math.isnan(self._start[child]):
                starts.append(self._start[child])
                ends.append(self._end[child] if not math.isnan(self._end[child]) else self._start[child])
            child = self._next[child]
        if not starts:
            return None, None
        return min(starts), max(0.0, max(ends) - min(starts))

    # --- reading ----------------------------------------------------------------------------------

    @property
    def span(self) -> Optional[float]:
        if self.origin is None or self._stop is None:
            return None
        return max(0.0, self._stop - self.origin)

    def __len__(self) -> int:
        return len(self._parent) - 1

    def _inner(self, node: int) -> int:
        if node == -1:
            return 0
        if not 0 <= node < len(self._parent) - 1:
            raise LookupError("no node %d in this trace" % node)
        return node + 1

    def node(self, index: int) -> Node:
        """Node `index` as read back from its records, without its children (child_ids() gives them)."""
        if index < 0:
            raise LookupError("no node %d in this trace" % index)  # the root has no records
        with self._lock:
            inner = self._inner(index)
            block, line = divmod(index, BLOCK)
            if block < len(self._blocks):
                kept = self._read_blocks.get(block)
                if kept is None:
                    kept = pickle.loads(zlib.decompress(self._blocks[block]))
                    self._read_blocks[block] = kept
                    while len(self._read_blocks) > BLOCKS_KEPT:
                        self._read_blocks.popitem(last=False)
                else:
                    self._read_blocks.move_to_end(block)
                fields_of = kept[line]
            else:
                fields_of = self._pending[line]
            ended = self._ends.get(inner)
        kind, key, record, end_record, exit_record, resumptions, folded, start, end = fields_of
        if ended is not None:
            record, end_record, exit_record, resumptions, folded, start, end = ended
        node = Node(kind, key, record, start)
        node.end_record, node.exit, node.resumptions, node.folded, node.end = (
            end_record,
            exit_record,
            resumptions,
            folded,
            end,
        )
        return node

    def child_ids(self, index: int, offset: int = 0, limit: Optional[int] = None) -> List[int]:
        """The numbers of node `index`'s children (-1: the top-level nodes), from `offset`."""
        found: List[int] = []
        with self._lock:
            child = self._first[self._inner(index)]
            for _ in range(max(offset, 0)):
                if child == -1:
                    break
                child = self._next[child]
            while child != -1 and (limit is None or len(found) < limit):
                found.append(child - 1)
                child = self._next[child]
        return found

    def summary(self) -> Dict[str, Any]:
        with self._lock:
            document = dict(self.document)
            done = self.done
            record_count = self.record_count if done else self.read
            nodes = len(self)
            roots = self._count[0]
            origin, span = self.origin, self.span
        argv = document.get("command_line_args")
        meta = document.get("meta")
        dropped = meta.get("dropped_records") if isinstance(meta, dict) else None
        summary = {
            "trace_id": document.get("trace_id"),
            "header": header(document, record_count)[: None if done else 1],
            "dropped": dropped if isinstance(dropped, int) and not isinstance(dropped, bool) and dropped > 0 else 0,
            "linked": list(self.linked),
            "command": " ".join(str(a) for a in argv) if isinstance(argv, list) else "",
            "started": local_time(origin) if origin is not None else None,
            "took": duration(span),
            "records": record_count,
            "nodes": nodes,
            "roots": roots,
            "loading": not done,
        }
        if not done:
            summary["read"] = self.read
            summary["expected"] = self.expected
        if self.failed is not None:
            summary["failed"] = self.failed
        return summary

    def _time(self, values: "array.array[float]", inner: int) -> Optional[float]:
        value = values[inner]
        return None if math.isnan(value) else value

    def brief(self, index: int, node: Optional[Node] = None) -> Dict[str, Any]:
        """A node's line in the tree: what it is, its timing, and how many children it has."""
        node = node if node is not None else self.node(index)
        with self._lock:
            inner = self._inner(index)
            parent = self._parent[inner]
            count = self._count[inner]
            took = self._time(self._took, inner)
            whole = self._time(self._took, parent) if parent else self.span
            origin = self._time(self._start, parent) if parent else self.origin
            span = self.span
        start = node.start
        item: Dict[str, Any] = {
            "id": index,
            "kind": node.kind,
            "key": node.key,
            "name": name(node, _STYLE) if node.kind != "trace" else node.record["name"],
            "duration": took,
            "took": duration(took) if node.kind != "event" else None,
            "of_parent": _share(took, whole),
            "of_trace": _share(took, span),
            "offset": _share(start - origin, whole) if start is not None and origin is not None else None,
            "children": count,
            "closed": node.closed,
        }
        if node.kind == "frame":
            record = node.record
            item["path"] = record.get("path")
            item["frame_id"] = record.get("frame_id")
            class_body = node.closed and is_class_body(node.end_record)
            if record.get("co_name") == "<module>":
                item["name"] = "import %s" % item["name"]  # a module's body, run when it is first imported
            elif class_body:
                item["name"] = "class %s" % item["name"]
            else:
                item["args"] = _STYLE.names(arguments_of(node), ARGUMENTS_WIDTH)
            item["outcome"] = outcome(node, _STYLE) if node.closed else None
            item["how"] = node.how
            item["resumptions"] = node.resumptions
        elif node.kind == "trace":
            item["trace"] = node.record["trace_id"]
        elif node.record and node.record.get("error"):
            item["error"] = node.record.get("error")
        return item

    def children(self, index: int, offset: int = 0, limit: int = PAGE) -> Dict[str, Any]:
        """One page of a node's children (-1: the roots of the tree)."""
        offset = max(offset, 0)
        with self._lock:
            total = self._count[self._inner(index)]
            page = self.child_ids(index, offset, max(limit, 0))
        return {
            "node": index,
            "offset": offset,
            "total": total,
            "nodes": [self.brief(child) for child in page],
            "loading": not self.done,
        }

    def detail(self, index: int) -> Dict[str, Any]:
        """All that is recorded of one node: a frame's locals and return value, a library call's fields."""
        node = self.node(index)
        item = self.brief(index, node)
        item["ancestors"] = self.ancestors(index)
        if node.kind == "frame":
            end = node.end_record
            item["locals_at_call"] = node.record.get("locals")
            item["locals_at_return"] = end.get("locals") if end is not None else None
            item["return_value"] = end.get("arg") if end is not None else None
            item["has_return"] = end is not None
            # How it ended, at full length: `→ value`, `✗ Type: message`, `⏸ yielded value`.
            item["outcome"] = outcome(node, _STYLE, sys.maxsize) if end is not None else None
        elif node.kind == "trace":
            item["fields"] = {"trace_id": node.record["trace_id"]}
        else:
            item["fields"] = rest(fields(node))
        return item

    def ancestors(self, index: int) -> List[int]:
        """The numbers of the nodes above `index`, outermost first."""
        path: List[int] = []
        with self._lock:
            inner = self._parent[self._inner(index)]
            while inner > 0:
                path.append(inner - 1)
                inner = self._parent[inner]
        path.reverse()
        return path

    def search(self, query: str, limit: int = SEARCH_LIMIT) -> Dict[str, Any]:
        """The nodes whose text holds `query` (any case), with the path that leads to each: a frame's name
        and path, a library call's description (and a query's whole SQL, which the description shortens)."""
        needle = query.casefold()
        found: List[int] = []
        total = 0
        if needle and "\n" not in needle:
            with self._lock:
                texts = self._texts + ["\n".join(self._pending_texts)]
                traces = dict(self._traces)
            for block, text in enumerate(texts):
                line, last, at = 0, 0, text.find(needle)
                while at != -1:
                    line += text.count("\n", last, at)
                    index = block * BLOCK + line
                    if index + 1 not in traces:
                        total += 1
                        if len(found) < limit:
                            found.append(index)
                    last = text.find("\n", at)
                    if last == -1:
                        break
                    at = text.find(needle, last)
            for inner, text in traces.items():
                if needle in text:
                    total += 1
                    found.append(inner - 1)
            found = sorted(found)[:limit]
        matches = [
            {"id": index, "name": self.brief(index)["name"], "ancestors": self.ancestors(index)} for index in found
        ]
        return {"query": query, "total": total, "matches": matches}

    def profile(self) -> Dict[str, Any]:
        with self._lock:
            return self._profile.profile()

    def flame(self) -> Dict[str, Any]:
        with self._lock:
            return self._profile.flame()

    def panels(self) -> Dict[str, Any]:
        if not self.done:
            return self._tally.panels(self.ancestors)
        if self._panels is None:
            self._panels = self._tally.panels(self.ancestors)
        return self._panels


def _search_text(node: Node) -> str:
    if node.kind == "frame":
        return "%s %s" % (frame_name(node), node.record.get("path") or "")
    if node.kind == "trace":
        return node.record["name"]
    sql = node.record.get("sql") if node.key == "sql" and node.record else None
    return "%s %s" % (name(node, _STYLE), sql) if isinstance(sql, str) else name(node, _STYLE)


def _share(part: Optional[float], whole: Optional[float]) -> Optional[float]:
    if part is None or not whole:
        return None
    return min(max(part / whole, 0.0), 1.0)
