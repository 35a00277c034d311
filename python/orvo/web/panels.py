"""The SQL, HTTP and log panels of a trace: its library calls listed, repeated queries flagged."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, List

from orvo.analysis import library_calls
from orvo.render.labels import duration

if TYPE_CHECKING:
    from orvo.web.view import TraceView

# Each panel lists this many entries at most; its counts are of them all, and it says how many it left out.
LIMIT = 1000

# What an entry of analysis carries for its own use, not for the page.
_INTERNAL = ("key", "exact", "shape")


def panels(view: "TraceView") -> Dict[str, Any]:
    nodes = view.nodes
    calls = library_calls(
        (index, node, [nodes[above] for above in view.ancestors(index)])
        for index, node in enumerate(nodes)
        if node.kind == "span" or node.key == "log"
    )

    def entries(found: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
        shown = []
        for entry in found[:LIMIT]:
            item = {k: v for k, v in entry.items() if k not in _INTERNAL}
            item["id"] = entry["key"]
            if "duration" in entry:
                item["took"] = duration(entry["duration"])
            item["ancestors"] = view.ancestors(entry["key"])
            shown.append(item)
        return shown

    seconds = calls.sql_seconds()
    return {
        "sql": {
            "count": len(calls.sql),
            "took": duration(seconds) if seconds is not None else None,
            "duplicates": sum(1 for q in calls.sql if q["duplicates"] > 1),
            "similar": sum(1 for q in calls.sql if q["similar"] > 1),
            "queries": entries(calls.sql),
        },
        "http": {"count": len(calls.http), "requests": entries(calls.http)},
        "log": {"count": len(calls.logs), "records": entries(calls.logs)},
    }
