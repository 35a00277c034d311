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
from typing import Any, Dict, Iterable, List, Optional, Tuple

from orvo import db
from orvo.cli.errors import CliError
from orvo.cli.export_formats import FORMATS, Exported
from orvo.cli.output import json_text, warn
from orvo.cli.progress import Progress
from orvo.cli.store import build, db_path, load, with_linked
from orvo.calltree import Node
from orvo.render.chrome import Source
from orvo.render.labels import header
from orvo.render.otlp import OtlpUnavailable


def cmd_export(args: argparse.Namespace) -> int:
    path = db_path(args)
    traces = with_linked(path, args.trace)
    progress = Progress("exporting", sum(row.record_count for row in traces))
    exported = Exported(
        lambda: _sources(path, traces),
        lambda: _whole(args),
        min(row.created_at for row in traces),
        _name(traces[0]),
        json_text,
        progress.step if progress.active else None,
        (path, traces[0].trace_id),
    )
    try:
        chunks = FORMATS[args.format].render(exported)
    except OtlpUnavailable as error:
        raise CliError(str(error)) from None
    try:
        if args.output and args.output != "-":
            write_atomically(args.output, chunks)
            warn("wrote %s" % args.output)
        else:
            last = ""
            for chunk in chunks:
                sys.stdout.write(chunk)
                last = chunk or last
            if not last.endswith("\n"):
                sys.stdout.write("\n")
    finally:
        progress.done()
    return 0


def _name(row: db.TraceSummary) -> str:
    return header({"trace_id": row.trace_id, "command_line_args": [row.command_line]}, 0)[0]


def _sources(path: str, traces: List[db.TraceSummary]) -> List[Source]:
    sources = []
    for row in traces:
        rest: Dict[str, Any] = {}  # the document's other keys: its thread's name
        sources.append(Source(row.trace_id, _name(row), db.iter_records(path, row.trace_id, rest), rest))
    return sources


def _whole(args: argparse.Namespace) -> Tuple[Dict[str, Any], Node]:
    document = load(args)
    return document, build(document)


def write_atomically(path: str, chunks: Iterable[str]) -> None:
    """Writes `chunks` to `path` through a temporary file beside it: a failed export leaves the file
    that was there before as it was. A new file is readable by its owner only, as the database is (it
    holds the trace's values); a file replaced keeps its permissions. Where the system has them
    (Linux), the temporary file has no name until it is whole, so that an export killed meanwhile
    leaves nothing behind either."""
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = _temporary_file(folder, ".%s." % os.path.basename(path))
    except OSError as error:
        # Its message would name the temporary file, which the user never asked for.
        raise CliError("cannot write %s: %s" % (path, error.strerror or error)) from None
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
