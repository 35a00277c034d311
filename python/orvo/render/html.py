"""The trace page as one self-contained HTML file: the page's script and style inlined, the trace embedded."""

from __future__ import annotations

import json
from typing import Any, Dict, List, Optional

from orvo.calltree import Node
from orvo.web import assets
from orvo.web.jsontext import page_json
from orvo.web.view import TraceView, stored_view

# What one file holds at most: a larger trace is embedded from its start, and the page says how much is left out.
MAX_NODES = 20000
MAX_BYTES = 32 * 1024 * 1024

_STYLESHEET = '<link rel="stylesheet" href="/static/app.css">'
_SCRIPT = '<script src="/static/app.js" defer></script>'


def embedded_data(view: TraceView, max_nodes: int = MAX_NODES, max_bytes: int = MAX_BYTES) -> Dict[str, Any]:
    """The whole tree with every node's recorded values, as far as the bounds allow, in depth-first order."""
    nodes: List[Dict[str, Any]] = []
    kept = set()
    size = 0
    for index in range(len(view.nodes)):
        if index >= max_nodes:
            break
        item = view.detail(index)
        size += len(json.dumps(item, default=str))
        if size > max_bytes and nodes:
            break
        nodes.append(item)
        kept.add(index)
    for item in nodes:
        node: Node = view.nodes[item["id"]]
        item["kids"] = [view.number[id(c)] for c in node.children if view.number[id(c)] in kept]
    summary = view.summary()
    summary["embedded"] = len(nodes)
    summary["left_out"] = len(view.nodes) - len(nodes)
    return {
        "summary": summary,
        "roots": [view.number[id(c)] for c in view.root.children if view.number[id(c)] in kept],
        "nodes": nodes,
        "panels": view.panels(),
    }


def html_page(document: Dict[str, Any], root: Optional[Node] = None) -> str:
    """The trace's page as one HTML text, without the traces linked to it."""
    return view_page(TraceView(document, root))


def stored_page(db_path: str, trace_id: str) -> str:
    """The page of a stored trace with the traces linked to it (its threads), as one HTML text."""
    return view_page(stored_view(db_path, trace_id))


def view_page(view: TraceView) -> str:
    data = page_json(embedded_data(view))
    script = assets.text("app.js")
    if "</script" in script.lower():
        raise ValueError("the page script holds '</script' and cannot be inlined")
    page = assets.text("index.html")
    page = page.replace(_STYLESHEET, "<style>\n%s</style>" % assets.text("app.css"))
    page = page.replace(
        _SCRIPT,
        '<script type="application/json" id="orvo-data">%s</script>\n<script>\n%s</script>' % (data, script),
    )
    return page
