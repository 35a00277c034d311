"""`orvo show`: a stored trace as a call tree on the terminal."""

from __future__ import annotations

import argparse
import sys

from orvo import calltree
from orvo.cli.output import printable
from orvo.cli.store import build, load
from orvo.render.labels import Style, header
from orvo.render.tree import tree_lines


def cmd_show(args: argparse.Namespace) -> int:
    document = load(args)
    out = sys.stdout
    style = Style(out)
    for line in header(document, len(calltree.records_of(document))):
        out.write(printable(line) + "\n")
    out.write("\n")
    root = build(document)
    if not root.children:
        out.write("(no records)\n")
        return 0
    for line in tree_lines(root, style, args.depth):
        out.write(printable(line) + "\n")
    return 0
