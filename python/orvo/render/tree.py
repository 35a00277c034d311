"""The call tree as indented text lines, for the terminal."""

from __future__ import annotations

from typing import Iterator, List, Optional, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.render.labels import Style, label


def tree_lines(root: Node, style: Style, max_depth: Optional[int] = None) -> Iterator[str]:
    """One line per node below `root`; below `max_depth` levels, a count of what is left out."""
    pending: List[Tuple[Node, int, str, bool]] = [(child, 0, "", False) for child in reversed(root.children)]
    while pending:
        node, depth, prefix, last = pending.pop()
        text = label(node, style)
        if depth == 0:
            line, inner = text, ""
        else:
            line = prefix + (style.elbow if last else style.tee) + text
            inner = prefix + (style.blank if last else style.pipe)
        children = node.children
        if max_depth is not None and depth >= max_depth and children:
            line += "  (+%d below)" % calltree.count(node)
            children = []
        yield line
        for i in range(len(children) - 1, -1, -1):
            pending.append((children[i], depth + 1, inner, i == len(children) - 1))
