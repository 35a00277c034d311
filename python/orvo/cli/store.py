"""The stored trace a command works on: which database, the trace read from it, its call tree."""

from __future__ import annotations

import argparse
from typing import Any, Dict, List

from orvo import calltree, db, query, settings
from orvo.calltree import Node
from orvo.cli.errors import CliError
from orvo.cli.progress import Note, Progress


def db_path(args: argparse.Namespace) -> str:
    return args.db or settings.db_path_from_env()


def load(args: argparse.Namespace) -> Dict[str, Any]:
    """The document of the trace `args.trace` names."""
    path = db_path(args)
    with Note("loading trace"):
        document = db.load_trace(path, args.trace)
    if not isinstance(document, dict):
        raise CliError("trace %s is not a trace document" % args.trace)
    return document


def build(document: Dict[str, Any]) -> Node:
    """The document's call tree, with progress for a long trace."""
    records = calltree.records_of(document)
    progress = Progress("building call tree", len(records))
    try:
        return calltree.build(records, progress.step if progress.active else None)
    finally:
        progress.done()


def with_linked(path: str, wanted: str) -> List[db.TraceSummary]:
    """The trace `wanted` names (its id or a unique beginning of one), then the traces linked to it as
    its children (its threads), theirs after them, and so on."""
    [trace_id] = query.resolve(path, [wanted])
    return db.linked_traces(path, trace_id)
