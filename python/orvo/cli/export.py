"""`orvo export`: a stored trace written for a trace viewer."""

from __future__ import annotations

import argparse
import json
import sys

from orvo.cli.store import build, load
from orvo.render.chrome import chrome_trace


def cmd_export(args: argparse.Namespace) -> int:
    document = load(args)
    trace = chrome_trace(document, build(document))
    if args.output and args.output != "-":
        with open(args.output, "w", encoding="utf-8") as f:
            json.dump(trace, f, ensure_ascii=False, separators=(",", ":"))
        sys.stderr.write("orvo: wrote %s\n" % args.output)
    else:
        json.dump(trace, sys.stdout, ensure_ascii=False, separators=(",", ":"))
        sys.stdout.write("\n")
    return 0
