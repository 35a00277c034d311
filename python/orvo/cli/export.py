"""`orvo export`: a stored trace written for a trace viewer, or as a page to open in a browser."""

from __future__ import annotations

import argparse
import itertools
import os
import sys
import tempfile
from typing import Iterable

from orvo.cli.output import json_chunks, warn
from orvo.cli.store import build, load
from orvo.render.chrome import chrome_trace
from orvo.render.html import html_page


def cmd_export(args: argparse.Namespace) -> int:
    document = load(args)
    root = build(document)
    if args.format == "html":
        chunks: Iterable[str] = [html_page(document, root)]
    else:
        chunks = itertools.chain(json_chunks(chrome_trace(document, root)), ["\n"])
    if args.output and args.output != "-":
        _write_atomically(args.output, chunks)
        warn("wrote %s" % args.output)
    else:
        for chunk in chunks:
            sys.stdout.write(chunk)
    return 0


def _write_atomically(path: str, chunks: Iterable[str]) -> None:
    """Writes the chunks to `path` through a temporary file beside it: a failed export leaves
    the file that was there before as it was."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".%s." % os.path.basename(path), suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            for chunk in chunks:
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
