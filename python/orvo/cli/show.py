"""`orvo show`: a stored trace as a call tree on the terminal, with each frame's arguments and result."""

from __future__ import annotations

import argparse
import json
import re
import sys
from typing import Callable, Iterator, List, Optional

from orvo import calltree
from orvo.calltree import Node
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.cli.store import build, load
from orvo.render.labels import Style, arguments_of, frame_name, header, locals_at_return, outcome
from orvo.render.tree import tree_lines


def cmd_show(args: argparse.Namespace) -> int:
    matches: Optional[Callable[[str], object]] = None
    if args.grep is not None:
        try:
            matches = re.compile(args.grep).search
        except re.error as error:
            raise CliError("--grep: %r is not a regular expression: %s" % (args.grep, error))
    if args.depth is not None and args.depth < 0:
        raise CliError("--depth must be 0 or more")
    document = load(args)
    out = sys.stdout
    style = Style(out)
    for line in header(document, len(calltree.records_of(document))):
        out.write(printable(line) + "\n")
    out.write("\n")
    root = build(document)
    if args.frame is not None:
        frame = _frame(root, args.frame)
        for line in _frame_details(frame, style):
            out.write(printable(line) + "\n")
        out.write("\n")
        root = Node("root", None, None, None)
        root.children.append(frame)
    if not root.children:
        out.write("(no records)\n")
        return 0
    shown = False
    for line in tree_lines(root, style, args.depth, args.locals, matches):
        out.write(printable(line) + "\n")
        shown = True
    if not shown:
        out.write(printable("(no line matches %r)" % args.grep) + "\n")
    return 0


def _frame(root: Node, given: str) -> Node:
    """The frame node whose id is `given`, or begins with it and no other's does."""
    found: List[Node] = []
    for node, _ in calltree.walk(root):
        frame_id = node.record.get("frame_id") if node.kind == "frame" else None
        if not isinstance(frame_id, str) or not frame_id.startswith(given):
            continue
        if frame_id == given:
            return node
        found.append(node)
    if len(found) == 1:
        return found[0]
    if found:
        raise CliError("frame id %r is ambiguous: several frames begin with it" % given)
    raise CliError("no frame %r in this trace" % given)


def _frame_details(node: Node, style: Style) -> Iterator[str]:
    """The frame's name and place, then every argument and local at full length, one a line."""
    yield "frame %s  %s  %s" % (node.record.get("frame_id"), frame_name(node), node.record.get("path"))
    sections = (("arguments", arguments_of(node)), ("locals at return", locals_at_return(node)))
    for title, values in sections:
        yield "  %s:%s" % (title, "" if values else " none")
        for key, value in values.items():
            yield "    %s = %s" % (key, _full(value))
    ended: Optional[str] = outcome(node, style, limit=sys.maxsize)
    if ended:
        yield "  " + ended


def _full(value: object) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))
