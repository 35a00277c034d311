"""`orvo export`: a stored trace written for a trace viewer."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

from orvo.cli.output import json_chunks, warn
from orvo.cli.store import build, load
from orvo.render.chrome import chrome_trace


def cmd_export(args: argparse.Namespace) -> int:
    document = load(args)
    trace = chrome_trace(document, build(document))
    if args.output and args.output != "-":
        _write_atomically(args.output, trace)
        warn("wrote %s" % args.output)
    else:
        for chunk in json_chunks(trace):
            sys.stdout.write(chunk)
        sys.stdout.write("\n")
    return 0


def _write_atomically(path: str, value: object) -> None:
    """Writes `value` as JSON to `path` through a temporary file beside it: a failed export leaves
    the file that was there before as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".%s." % os.path.basename(path), suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            for chunk in json_chunks(value):
                f.write(chunk)
        os.chmod(temporary, _mode_for(path))
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def _mode_for(path: str) -> int:
    # The file's own permissions when it exists, else those a new file gets (mkstemp's are 0600).
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask
