"""The page's own files under static/: read from the installed package, each with its content type."""

from __future__ import annotations

import os
from typing import Optional, Tuple

from orvo.controls import page_class

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
TYPES = {
    "index.html": "text/html; charset=utf-8",
    "app.js": "text/javascript; charset=utf-8",
    "app.css": "text/css; charset=utf-8",
}


# Where app.js takes the characters it shows escaped, written in from orvo.controls.
CONTROLS_MARK = b"@ORVO_CONTROLS@"


def read(name: str) -> Optional[Tuple[bytes, str]]:
    """(content, content type) of one of the page's files; None for any other name."""
    kind = TYPES.get(name)
    if kind is None:
        return None
    with open(os.path.join(STATIC, name), "rb") as f:
        body = f.read()
    if name == "app.js":
        body = body.replace(CONTROLS_MARK, page_class().encode("ascii"))
    return body, kind


def text(name: str) -> str:
    found = read(name)
    if found is None:
        raise LookupError("no page file %s" % name)
    return found[0].decode("utf-8")
