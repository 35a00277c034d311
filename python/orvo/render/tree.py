"""The call tree as indented text lines, for the terminal."""

from __future__ import annotations

from typing import Callable, Dict, Iterable, Iterator, List, Optional, Set, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.node_fields import arguments_of, locals_at_return
from orvo.render.labels import ARGUMENTS_WIDTH, Style, ending, label, opening

# What `tree_lines` shows of each frame's values: nothing, its arguments, or also its locals at return.
NO_VALUES, ARGUMENTS, LOCALS = "none", "args", "all"


def tree_lines(
    root: Node,
    style: Style,
    max_depth: Optional[int] = None,
    values: str = ARGUMENTS,
    matches: Optional[Callable[[str], object]] = None,
    ids: bool = False,
) -> Iterator[str]:
    """One line per node below `root`; below `max_depth` levels, a count of what is left out. With
    `matches`, only the nodes whose line it accepts and the calls that lead to them; with `ids`, each
    frame's line ends with its frame id (what `show --frame` takes)."""
    return forest_lines(root.children, style, max_depth, values, matches, ids)


def forest_lines(
    tops: Iterable[Node],
    style: Style,
    max_depth: Optional[int] = None,
    values: str = ARGUMENTS,
    matches: Optional[Callable[[str], object]] = None,
    ids: bool = False,
) -> Iterator[str]:
    """tree_lines of a root whose children are `tops`, each top-level node drawn as it comes: the
    lines of calltree.top_level(records) as they are read."""
    for lines in forest_blocks(tops, style, max_depth, values, matches, ids):
        yield from lines


def forest_blocks(
    tops: Iterable[Node],
    style: Style,
    max_depth: Optional[int] = None,
    values: str = ARGUMENTS,
    matches: Optional[Callable[[str], object]] = None,
    ids: bool = False,
) -> Iterator[List[str]]:
    """forest_lines, the lines of each top-level node together (none for one that `matches` leaves out)."""
    for top in tops:
        lines = _top_lines(top, style, max_depth, values, matches, ids)
        if lines:
            yield lines


def stream_blocks(
    events: Iterable[Tuple[str, Node, int]],
    style: Style,
    max_depth: Optional[int] = None,
    values: str = ARGUMENTS,
    matches: Optional[Callable[[str], object]] = None,
    ids: bool = False,
) -> Iterator[List[str]]:
    """The lines of calltree.stream()'s events, those of each together: a whole node's as forest_blocks
    draws a top-level one, under the nodes opened above it; an opened node's first line (opening()), and
    its last (ending()) at its end, under which its children are drawn, none of them as the last. With
    `matches`, an opened node is drawn once its own line or one below it matches."""
    arguments = values != NO_VALUES
    pipe = style.pipe
    drawn: List[bool] = []  # for each node opened: whether its first line was drawn
    waiting: List[str] = []  # with `matches`: the first lines not drawn yet, of the innermost opened nodes

    def after_waiting(lines: List[str]) -> List[str]:
        """`lines`, after the first lines still waiting: every node opened is drawn now."""
        drawn[:] = [True] * len(drawn)
        if not waiting:
            return lines
        lines = waiting + lines
        del waiting[:]
        return lines

    for what, node, depth in events:
        if what == calltree.WHOLE:
            lines = _top_lines(node, style, max_depth, values, matches, ids, depth)
            if lines:
                yield after_waiting(lines)
            continue
        if what == calltree.OPEN:
            text = opening(node, style, arguments)
            shown = with_id(node, text) if ids else text
            line = pipe * (depth - 1) + style.tee + shown if depth else shown
            drawn.append(False)
            if matches is None or matches(text):
                yield after_waiting([line])
            else:
                waiting.append(line)
            continue
        if not drawn.pop():
            waiting.pop()
            continue
        text = ending(node, style)
        lines = [pipe * depth + style.elbow + (with_id(node, text) if ids else text)]
        changed = _locals_text(node, style) if values == LOCALS else None
        if changed:
            lines.append(pipe * depth + style.blank + changed)
        yield lines


def _top_lines(
    top: Node,
    style: Style,
    max_depth: Optional[int],
    values: str,
    matches: Optional[Callable[[str], object]],
    ids: bool = False,
    depth: int = 0,
) -> List[str]:
    """The lines of `top` and all below it; at `depth` > 0, as a child drawn under opened nodes, not
    the last."""
    arguments = values != NO_VALUES
    texts: Dict[int, str] = {}  # with `matches`, the labels it was given, each used once more
    wanted: Optional[Set[int]] = None
    if matches is not None:

        def matched(node: Node) -> object:
            text = texts[id(node)] = label(node, style, arguments)
            return matches(text)

        wanted = _leading_to(top, matched)
        if id(top) not in wanted:
            return []
    lines: List[str] = []
    add = lines.append
    elbow, tee, blank, pipe = style.elbow, style.tee, style.blank, style.pipe
    pending: List[Tuple[Node, int, str, bool]] = [(top, depth, pipe * (depth - 1) if depth else "", False)]
    while pending:
        node, depth, prefix, last = pending.pop()
        text = texts.pop(id(node)) if wanted is not None else label(node, style, arguments)
        if ids:
            text = with_id(node, text)
        if depth == 0:
            line, inner = text, ""
        else:
            line = prefix + (elbow if last else tee) + text
            inner = prefix + (blank if last else pipe)
        children = node.children if wanted is None else _shown(node, wanted)
        if children and max_depth is not None and depth >= max_depth:
            line += "  (+%d below)" % calltree.count(node)
            children = []
        elif wanted is not None and len(children) < len(node.children):
            line += "  (+%d other)" % (calltree.count(node) - sum(1 + calltree.count(c) for c in children))
        add(line)
        changed = _locals_text(node, style) if values == LOCALS else None
        if changed:
            add(inner + (pipe if children else blank) + changed)
        if children:
            depth += 1
            at = len(children) - 1
            pending.append((children[at], depth, inner, True))
            while at:
                at -= 1
                pending.append((children[at], depth, inner, False))
    return lines


def with_id(node: Node, text: str) -> str:
    """A node's line with its frame id after it, for a frame that has one."""
    frame_id = node.record.get("frame_id") if node.kind == "frame" else None
    return "%s  [%s]" % (text, frame_id) if isinstance(frame_id, str) else text


def _shown(node: Node, wanted: Optional[Set[int]]) -> List[Node]:
    return node.children if wanted is None else [c for c in node.children if id(c) in wanted]


def _leading_to(top: Node, matches: Callable[[Node], object]) -> Set[int]:
    """The ids of the nodes from `top` down that match and of those that lead to one."""
    order = [top] + [node for node, _ in calltree.walk(top)]
    wanted: Set[int] = set()
    for node in reversed(order):  # children before their parents
        if matches(node) or any(id(child) in wanted for child in node.children):
            wanted.add(id(node))
    return wanted


def _locals_text(node: Node, style: Style) -> Optional[str]:
    """The line of a frame's locals at its return (`locals a=1, ...`) that --locals adds, or None."""
    changed = _changed_locals(node) if node.kind == "frame" else None
    return "locals " + style.names(changed, 2 * ARGUMENTS_WIDTH) if changed else None


def _changed_locals(node: Node) -> Dict[str, object]:
    """The frame's locals at its return, but for arguments that still hold what they were called with."""
    called = arguments_of(node)
    return {k: v for k, v in locals_at_return(node).items() if k not in called or called[k] != v}
