"""The SQL, HTTP and log panels of a trace: its library calls listed, repeated queries flagged; taken one
node at a time as the trace is read, the first LIMIT of each kept and the rest counted."""

from __future__ import annotations

import collections
from typing import Any, Callable, Dict, List, Optional, Sequence

from orvo.analysis import http_of, log_of, query_of
from orvo.calltree import Node
from orvo.render.labels import duration

# Each panel lists this many entries at most; its counts are of them all, and it says how many it left out.
LIMIT = 1000

# What an entry of analysis carries for its own use, not for the page.
_INTERNAL = ("key", "exact", "shape")


class PanelTally(object):
    """The library calls of a trace as its nodes come (each with its number and the nodes above it): the
    counts of all of them, the first LIMIT of each kind with what the page shows of them."""

    def __init__(self) -> None:
        self.sql: List[Dict[str, Any]] = []
        self.http: List[Dict[str, Any]] = []
        self.logs: List[Dict[str, Any]] = []
        self.counts = {"sql": 0, "http": 0, "log": 0}
        self.sql_seconds: Optional[float] = None
        self.same: "collections.Counter[Any]" = collections.Counter()
        self.alike: "collections.Counter[Any]" = collections.Counter()

    def add(self, index: int, node: Node, above: Sequence[Node]) -> None:
        if node.kind != "span" and node.key != "log":
            return
        query = query_of(node, above)
        if query is not None:
            self.counts["sql"] += 1
            if query["duration"] is not None:
                self.sql_seconds = (self.sql_seconds or 0.0) + query["duration"]
            # The text and parameters by their hash: every query's differ where its parameters do.
            self.same[hash(query["exact"])] += 1
            self.alike[query["shape"]] += 1
            self._keep(self.sql, query, index)
            return
        request = http_of(node)
        if request is not None:
            self.counts["http"] += 1
            self._keep(self.http, request, index)
            return
        log = log_of(node)
        if log is not None:
            self.counts["log"] += 1
            self._keep(self.logs, log, index)

    @staticmethod
    def _keep(into: List[Dict[str, Any]], entry: Dict[str, Any], index: int) -> None:
        if len(into) < LIMIT:
            entry["key"] = index
            into.append(entry)

    def panels(self, ancestors: Callable[[int], List[int]]) -> Dict[str, Any]:
        """The panels as the page reads them; `ancestors` gives the numbers of the nodes above a node."""

        def entries(found: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
            shown = []
            for entry in found:
                item = {k: v for k, v in entry.items() if k not in _INTERNAL}
                item["id"] = entry["key"]
                if "exact" in entry:
                    item["duplicates"] = self.same[hash(entry["exact"])]
                    item["similar"] = self.alike[entry["shape"]]
                if "duration" in entry:
                    item["took"] = duration(entry["duration"])
                item["ancestors"] = ancestors(entry["key"])
                shown.append(item)
            return shown

        return {
            "sql": {
                "count": self.counts["sql"],
                "took": duration(self.sql_seconds) if self.sql_seconds is not None else None,
                "duplicates": sum(count for count in self.same.values() if count > 1),
                "similar": sum(count for count in self.alike.values() if count > 1),
                "queries": entries(self.sql),
            },
            "http": {"count": self.counts["http"], "requests": entries(self.http)},
            "log": {"count": self.counts["log"], "records": entries(self.logs)},
        }
