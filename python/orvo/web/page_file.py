"""The trace page as one self-contained HTML file: the page's script and style inlined, the trace embedded."""

from __future__ import annotations

import json
from typing import Any, Dict, Iterator, Optional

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
    """embedded_json() as the page reads it."""
    return json.loads("".join(embedded_json(view, max_nodes, max_bytes)))


def embedded_json(view: TraceView, max_nodes: int = MAX_NODES, max_bytes: int = MAX_BYTES) -> Iterator[str]:
    """The tree with every node's recorded values, as far as the bounds allow, in depth-first order (the
    nodes numbered below a bound, so that each one's parent is in too), as page_json's text in pieces: a
    node at a time, what depends on how many there are after them."""
    yield '{"nodes":['
    kept = size = 0
    for index in range(min(len(view), max_nodes)):
        text = page_json(view.detail(index))
        size += len(text)
        if size > max_bytes and kept:
            break
        yield "," + text if kept else text
        kept += 1
    summary = view.summary()
    summary["embedded"] = kept
    summary["left_out"] = len(view) - kept
    # Each node's children in the file, by its number.
    kids = [[child for child in view.child_ids(index) if child < kept] for index in range(kept)]
    yield '],"summary":%s,"roots":%s,"kids":%s,"panels":%s,"profile":%s,"flame":%s}' % (
        page_json(summary),
        page_json([child for child in view.child_ids(-1) if child < kept]),
        page_json(kids),
        page_json(view.panels()),
        page_json(view.profile()),
        page_json(view.flame()),
    )


def html_page(document: Dict[str, Any], root: Optional[Node] = None) -> str:
    """The trace's page as one HTML text, without the traces linked to it."""
    return "".join(view_page(TraceView(document, root)))


def stored_page(db_path: str, trace_id: str) -> Iterator[str]:
    """The page of a stored trace with the traces linked to it (its threads), in pieces: the trace is read
    a record at a time, the page written a node at a time."""
    return view_page(stored_view(db_path, trace_id))


def view_page(view: TraceView) -> Iterator[str]:
    script = assets.text("app.js")
    if "</script" in script.lower():
        raise ValueError("the page script holds '</script' and cannot be inlined")
    page = assets.text("index.html")
    page = page.replace(_STYLESHEET, "<style>\n%s</style>" % assets.text("app.css"))
    head, tail = page.split(_SCRIPT)
    yield head + '<script type="application/json" id="orvo-data">'
    yield from embedded_json(view)
    yield "</script>\n<script>\n%s</script>%s" % (script, tail)
