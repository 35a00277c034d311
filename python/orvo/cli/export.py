"""`orvo export`: a stored trace written for a trace viewer, or as a page to open in a browser."""

from __future__ import annotations

import argparse
import json
import sys

from orvo.cli.store import build, load
from orvo.render.chrome import chrome_trace
from orvo.render.html import html_page


def cmd_export(args: argparse.Namespace) -> int:
    document = load(args)
    root = build(document)
    if args.format == "html":
        text = html_page(document, root)
    else:
        text = json.dumps(chrome_trace(document, root), ensure_ascii=False, separators=(",", ":")) + "\n"
    if args.output and args.output != "-":
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
        sys.stderr.write("orvo: wrote %s\n" % args.output)
    else:
        sys.stdout.write(text)
    return 0
