"""One trace as the browser page sees it: numbered call-tree nodes, served in slices, and search."""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

from orvo import calibration, calltree
from orvo.calltree import Node
from orvo.render.labels import Style, corrected_note, duration, fields, frame_name, header, local_time, name, rest
from orvo.web.panels import panels

# A page of children; a node with more has them fetched page by page.
PAGE = 200
SEARCH_LIMIT = 200
_STYLE = Style(None)


class TraceView(object):
    """The call tree of one trace document, built once; nodes are numbered depth first from 0."""

    def __init__(self, document: Dict[str, Any], root: Optional[Node] = None, corrected: bool = False) -> None:
        """`corrected`: durations less orvo's own cost per record, where the trace's save measured it."""
        self.document = document
        self.corrected = corrected
        self.record_count = len(calltree.records_of(document))
        self.root = root if root is not None else calltree.build(calltree.records_of(document))
        if corrected:
            calibration.correct([self.root], calibration.record_cost(document))
        self.nodes: List[Node] = []
        self.parents: List[int] = []
        self.number: Dict[int, int] = {}
        for node, _ in calltree.walk(self.root):
            self.number[id(node)] = len(self.nodes)
            self.nodes.append(node)
        self.parents = [-1] * len(self.nodes)
        for index, node in enumerate(self.nodes):
            for child in node.children:
                self.parents[self.number[id(child)]] = index
        self.origin, self.span = _extent(self.root.children)
        self._panels: Optional[Dict[str, Any]] = None

    def node(self, index: int) -> Node:
        if index == -1:
            return self.root
        if not 0 <= index < len(self.nodes):
            raise LookupError("no node %d in this trace" % index)
        return self.nodes[index]

    def summary(self) -> Dict[str, Any]:
        document = self.document
        argv = document.get("command_line_args")
        return {
            "trace_id": document.get("trace_id"),
            "header": header(document, self.record_count) + (
                ["  " + corrected_note(calibration.record_cost(document))] if self.corrected else []),
            "command": " ".join(str(a) for a in argv) if isinstance(argv, list) else "",
            "started": local_time(self.origin) if self.origin is not None else None,
            "took": duration(self.span),
            "records": self.record_count,
            "nodes": len(self.nodes),
            "roots": len(self.root.children),
        }

    def brief(self, index: int) -> Dict[str, Any]:
        """A node's line in the tree: what it is, its timing, and how many children it has."""
        node = self.nodes[index]
        parent = self.node(self.parents[index])
        took = node.duration
        whole = parent.duration if parent is not self.root else self.span
        origin = parent.start if parent is not self.root else self.origin
        start = node.start
        item: Dict[str, Any] = {
            "id": index,
            "kind": node.kind,
            "key": node.key,
            "name": name(node, _STYLE),
            "duration": took,
            "took": duration(took) if node.kind != "event" else None,
            "of_parent": _share(took, whole),
            "of_trace": _share(took, self.span),
            "offset": _share(start - origin, whole) if start is not None and origin is not None else None,
            "children": len(node.children),
            "closed": node.closed,
        }
        if node.kind == "frame":
            item["path"] = node.record.get("path")
            if node.end_record is not None and node.end_record.get("arg") is not None:
                item["returned"] = _STYLE.short(node.end_record.get("arg"), 80)
        elif node.record and node.record.get("error"):
            item["error"] = node.record.get("error")
        return item

    def children(self, index: int, offset: int = 0, limit: int = PAGE) -> Dict[str, Any]:
        """One page of a node's children (-1: the roots of the tree)."""
        children = self.node(index).children
        offset = max(offset, 0)
        page = children[offset : offset + max(limit, 0)]
        return {
            "node": index,
            "offset": offset,
            "total": len(children),
            "nodes": [self.brief(self.number[id(child)]) for child in page],
        }

    def detail(self, index: int) -> Dict[str, Any]:
        """All that is recorded of one node: a frame's locals and return value, a library call's fields."""
        node = self.node(index)
        item = self.brief(index)
        item["ancestors"] = self.ancestors(index)
        if node.kind == "frame":
            end = node.end_record
            item["locals_at_call"] = node.record.get("locals")
            item["locals_at_return"] = end.get("locals") if end is not None else None
            item["return_value"] = end.get("arg") if end is not None else None
            item["has_return"] = end is not None
        else:
            item["fields"] = rest(fields(node))
        return item

    def ancestors(self, index: int) -> List[int]:
        """The numbers of the nodes above `index`, outermost first."""
        path: List[int] = []
        index = self.parents[index]
        while index != -1:
            path.append(index)
            index = self.parents[index]
        path.reverse()
        return path

    def search_text(self, index: int) -> str:
        """What a search matches in a node: a frame's name and path, a library call's description
        (and a query's whole SQL, which the description shortens)."""
        node = self.nodes[index]
        if node.kind == "frame":
            return "%s %s" % (frame_name(node), node.record.get("path") or "")
        sql = node.record.get("sql") if node.key == "sql" and node.record else None
        return "%s %s" % (name(node, _STYLE), sql) if isinstance(sql, str) else name(node, _STYLE)

    def search(self, query: str, limit: int = SEARCH_LIMIT) -> Dict[str, Any]:
        """The nodes whose text holds `query` (any case), with the path that leads to each."""
        needle = query.casefold()
        found: List[Dict[str, Any]] = []
        total = 0
        if needle:
            for index in range(len(self.nodes)):
                if needle in self.search_text(index).casefold():
                    total += 1
                    if len(found) < limit:
                        found.append({"id": index, "name": self.brief(index)["name"], "ancestors": self.ancestors(index)})
        return {"query": query, "total": total, "matches": found}

    def panels(self) -> Dict[str, Any]:
        if self._panels is None:
            self._panels = panels(self)
        return self._panels


def _extent(nodes: List[Node]) -> Tuple[Optional[float], Optional[float]]:
    """When the first of `nodes` starts, and how long until the last ends."""
    starts = [n.start for n in nodes if n.start is not None]
    ends = [n.end if n.end is not None else n.start for n in nodes]
    if not starts:
        return None, None
    return min(starts), max(0.0, max(e for e in ends if e is not None) - min(starts))


def _share(part: Optional[float], whole: Optional[float]) -> Optional[float]:
    if part is None or not whole:
        return None
    return min(max(part / whole, 0.0), 1.0)
