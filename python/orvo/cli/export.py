"""`orvo export`: a stored trace, with the traces linked to it (its threads), written for a trace viewer,
or as a page to open in a browser."""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
import secrets
import sys
import tempfile
from typing import Any, Callable, Dict, Iterable, Optional, Tuple

from orvo import db
from orvo.cli.output import json_text, warn
from orvo.cli.progress import Progress
from orvo.cli.store import build, db_path, load, with_linked
from orvo.render.chrome import Source, chrome_json
from orvo.render.html import html_page
from orvo.render.labels import header


def cmd_export(args: argparse.Namespace) -> int:
    chunks = _FORMATS[args.format](args)
    if args.output and args.output != "-":
        write_atomically(args.output, chunks)
        warn("wrote %s" % args.output)
    else:
        for chunk in chunks:
            sys.stdout.write(chunk)
        sys.stdout.write("\n")
    return 0


def _chrome(args: argparse.Namespace) -> Iterable[str]:
    path = db_path(args)
    traces = with_linked(path, args.trace)
    sources = []
    for row in traces:
        rest: Dict[str, Any] = {}  # the document's other keys: its thread's name
        track_name = header({"trace_id": row.trace_id, "command_line_args": [row.command_line]}, 0)[0]
        sources.append(Source(row.trace_id, track_name, db.iter_records(path, row.trace_id, rest), rest))
    progress = Progress("exporting", sum(row.record_count for row in traces))
    try:
        yield from chrome_json(sources, min(row.created_at for row in traces), json_text,
                               progress.step if progress.active else None)
    finally:
        progress.done()


def _html(args: argparse.Namespace) -> Iterable[str]:
    document = load(args)
    yield html_page(document, build(document))


# Each format: the text of the export, in pieces.
_FORMATS: Dict[str, Callable[[argparse.Namespace], Iterable[str]]] = {"chrome": _chrome, "html": _html}


def write_atomically(path: str, chunks: Iterable[str]) -> None:
    """Writes `chunks` to `path` through a temporary file beside it: a failed export leaves the file
    that was there before as it was. A new file is readable by its owner only, as the database is (it
    holds the trace's values); a file replaced keeps its permissions. Where the system has them
    (Linux), the temporary file has no name until it is whole, so that an export killed meanwhile
    leaves nothing behind either."""
    folder = os.path.dirname(os.path.abspath(path))
    fd, temporary = _temporary_file(folder, ".%s." % os.path.basename(path))
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            for chunk in chunks:
                f.write(chunk)
            f.flush()
            try:
                os.fchmod(f.fileno(), os.stat(path).st_mode & 0o7777)
            except FileNotFoundError:
                pass  # our own: 0600
            if temporary is None:
                # Named now, beside the target, then put in its place at once. With a folder's fd,
                # os.link is linkat(2), which follows /proc's link to the file itself.
                name = ".%s.%s.tmp" % (os.path.basename(path), secrets.token_hex(6))
                at = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.link("/proc/self/fd/%d" % f.fileno(), name, dst_dir_fd=at, follow_symlinks=True)
                finally:
                    os.close(at)
                temporary = os.path.join(folder, name)
        os.replace(temporary, path)
    except BaseException:
        if temporary is not None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
        raise


def _temporary_file(folder: str, prefix: str) -> Tuple[int, Optional[str]]:
    """An open file in `folder` to write, mode 0600, and its name: None for a file that has none yet."""
    if hasattr(os, "O_TMPFILE") and os.path.isdir("/proc/self/fd"):
        try:
            return os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600), None
        except OSError as error:
            if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                raise  # the folder is missing or not ours to write
    fd, name = tempfile.mkstemp(dir=folder, prefix=prefix, suffix=".tmp")
    return fd, name
