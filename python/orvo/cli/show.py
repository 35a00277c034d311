"""`orvo show`: a stored trace as a call tree on the terminal, with each frame's arguments and result, then
the tree of each thread it started."""

from __future__ import annotations

import argparse
import json
import re
import sys
from typing import Any, Callable, Dict, Iterator, List, Optional, TextIO, Tuple

from orvo import calltree, db
from orvo.calltree import Node
from orvo.cli.errors import CliError
from orvo.cli.output import printable
from orvo.cli.store import build, db_path, load, with_linked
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
    # The trace's tree, then that of each thread started while it recorded, under its heading.
    trees: List[Tuple[Optional[str], Node]] = [(None, build(document))]
    for thread_heading, thread_document in _threads_of(args, document):
        trees.append((thread_heading, build(thread_document)))
    if args.frame is not None:
        heading, frame = _frame(trees, args.frame)
        out.write("\n")
        if heading is not None:
            out.write(printable(heading) + "\n")
        for line in _frame_details(frame, style):
            out.write(printable(line) + "\n")
        root = Node("root", None, None, None)
        root.children.append(frame)
        trees = [(heading, root)]
    for title, root in trees:
        out.write("\n")
        if title is not None and args.frame is None:
            out.write(printable(title) + "\n")
        _show_tree(out, root, style, args, matches)
    return 0


def _threads_of(args: argparse.Namespace, document: Dict[str, Any]) -> Iterator[Tuple[str, Dict[str, Any]]]:
    """The heading and document of each trace linked to `document`'s: its threads, theirs, and so on."""
    path = db_path(args)
    trace_id = document.get("trace_id")
    if not isinstance(trace_id, str):
        return
    for row in with_linked(path, trace_id)[1:]:
        linked = db.load_trace(path, row.trace_id)
        if not isinstance(linked, dict):
            raise CliError("trace %s is not a trace document" % row.trace_id)
        name = linked.get("thread_name")
        yield "thread %s (%s)" % (name if isinstance(name, str) else "?", row.trace_id), linked


def _show_tree(out: TextIO, root: Node, style: Style, args: argparse.Namespace,
               matches: Optional[Callable[[str], object]]) -> None:
    if not root.children:
        out.write("(no records)\n")
        return
    shown = False
    for line in tree_lines(root, style, args.depth, args.locals, matches):
        out.write(printable(line) + "\n")
        shown = True
    if not shown:
        out.write(printable("(no line matches %r)" % args.grep) + "\n")


def _frame(trees: List[Tuple[Optional[str], Node]], given: str) -> Tuple[Optional[str], Node]:
    """The frame node whose id is `given`, or begins with it and no other's does, with the heading of
    the tree it is in."""
    found: List[Tuple[Optional[str], Node]] = []
    for heading, root in trees:
        for node, _ in calltree.walk(root):
            frame_id = node.record.get("frame_id") if node.kind == "frame" else None
            if not isinstance(frame_id, str) or not frame_id.startswith(given):
                continue
            if frame_id == given:
                return heading, node
            found.append((heading, node))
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
