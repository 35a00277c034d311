"""Reads for the command line: the listing of the stored traces, and one trace's whole document."""

from __future__ import annotations

import collections
import json
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple

from orvo.db.location import shown
from orvo.db.errors import PathLike, TraceNotFound, TraceReadError
from orvo.db.opening import reading
from orvo.db.records import _document_problem
from orvo.db.schema import _has_column
from orvo.db.stored import _Damaged, _text_pieces
from orvo.db.stream import iter_records

# A row of the listing. `problem` is None for a sound row, else why the row could not be read whole
# (its other fields then hold what could be read).
TraceSummary = collections.namedtuple(
    "TraceSummary",
    "trace_id created_at command_line record_count byte_size parent_trace_id problem",
    defaults=(None, None),
)


def list_traces(db_path: PathLike) -> List[TraceSummary]:
    """Every stored trace, oldest first, as TraceSummary rows; a row that cannot be read is listed
    with what could be read of it and its `problem`."""
    with reading(db_path) as connection:
        parent = "parent_trace_id" if _has_column(connection, "parent_trace_id") else "NULL"
        # Text is fetched as bytes: one row holding broken UTF-8 must not end the listing.
        connection.text_factory = bytes
        cursor = connection.execute(
            "SELECT trace_id, created_at, command_line, record_count, byte_size, %s FROM traces"
            " ORDER BY created_at, saved_at, trace_id" % parent
        )
        return [summary_of_row(row) for row in cursor]


# Children looked for this many parents at a time.
_PARENTS_A_QUERY = 500


def linked_traces(db_path: PathLike, trace_id: str) -> List[TraceSummary]:
    """The trace `trace_id` (a whole id), then the traces linked to it as its children (its threads, by
    parent_trace_id), theirs after them, and so on: each parent's children together, oldest first, in
    the order of their parents; each trace once. Read by parent, not by listing every row."""
    with reading(db_path) as connection:
        has_parent = _has_column(connection, "parent_trace_id")
        parent = "parent_trace_id" if has_parent else "NULL"
        columns = "trace_id, created_at, command_line, record_count, byte_size, %s" % parent
        connection.text_factory = bytes
        found = [
            summary_of_row(row)
            for row in connection.execute("SELECT %s FROM traces WHERE trace_id = ?" % columns, (trace_id,))
        ]
        if not found:
            raise TraceNotFound("no trace %r in %s" % (trace_id, shown(os.fspath(db_path))))
        seen = {trace_id}
        level = [trace_id]
        while level and has_parent:
            parents_in_order, level = level, []
            children: Dict[str, List[TraceSummary]] = {}
            for at in range(0, len(parents_in_order), _PARENTS_A_QUERY):
                parents = parents_in_order[at : at + _PARENTS_A_QUERY]
                cursor = connection.execute(
                    "SELECT %s FROM traces WHERE parent_trace_id IN (%s) ORDER BY created_at, saved_at, trace_id"
                    % (columns, ", ".join("?" * len(parents))),
                    parents,
                )
                for row in map(summary_of_row, cursor):
                    children.setdefault(row.parent_trace_id, []).append(row)
            for parent_id in parents_in_order:
                for child in children.pop(parent_id, ()):
                    if child.trace_id not in seen:
                        seen.add(child.trace_id)
                        found.append(child)
                        level.append(child.trace_id)
        return found


# A document whose row states a larger size is parsed as iter_records reads it, a record at a time, not
# whole: the whole text, its decoded copy and its parse would hold three times its size at once, and a
# hostile row that inflates to spaces or zeros would be held whole before it is found not to be a trace.
_PARSED_WHOLE_UP_TO = 1 << 26


def load_trace(db_path: PathLike, trace_id: str) -> Any:
    """The parsed document of one trace, by its id or a unique prefix of it. A document that cannot be
    read, or whose records the readers could not walk, raises TraceReadError."""
    found, data = _stored_text(db_path, trace_id, _PARSED_WHOLE_UP_TO)
    if data is None:
        document: Dict[str, Any] = {}
        document["frames_of_interest"] = list(iter_records(db_path, found, document))
        return document
    try:
        document = json.loads(data)
    except RecursionError:
        raise TraceReadError(db_path, "trace %s: the document is nested too deeply to read" % found) from None
    except ValueError as error:
        # A UnicodeDecodeError would quote the bytes around the fault: name the fault only.
        reason = "not UTF-8" if isinstance(error, UnicodeDecodeError) else "not valid JSON (%s)" % error
        raise TraceReadError(db_path, "trace %s: the document is %s" % (found, reason)) from None
    problem = _document_problem(document)
    if problem is not None:
        raise TraceReadError(db_path, "trace %s: %s" % (found, problem))
    return document


def document_text(db_path: PathLike, trace_id: str) -> str:
    """The text of one trace's document as it was saved, by its id or a unique prefix of it. A document
    that cannot be read as text raises TraceReadError."""
    found, data = _stored_text(db_path, trace_id)
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        raise TraceReadError(db_path, "trace %s: the document is not UTF-8" % found) from None


def _stored_text(db_path: PathLike, trace_id: str, up_to: Optional[int] = None) -> Tuple[str, Any]:
    """(the full trace id, the UTF-8 of its document) of the trace by its id or a unique prefix of it;
    with `up_to`, None for the text of a document whose row states a larger size."""
    with reading(db_path) as connection:
        # Text is fetched as bytes: SQLite's own decoding error would quote the document.
        connection.text_factory = bytes
        row = connection.execute(
            "SELECT trace_id, rowid, byte_size FROM traces WHERE trace_id = ?", (trace_id,)
        ).fetchone()
        if row is None and trace_id:
            rows = connection.execute(
                "SELECT trace_id, rowid, byte_size FROM traces WHERE trace_id >= ? AND trace_id < ? LIMIT 2",
                (trace_id, _after_prefix(trace_id)),
            ).fetchall()
            if len(rows) > 1:
                raise TraceNotFound("trace id %r is ambiguous: several traces begin with it" % trace_id)
            row = rows[0] if rows else None
        if row is None:
            raise TraceNotFound("no trace %r in %s" % (trace_id, shown(os.fspath(db_path))))
        found = row[0].decode("utf-8", "replace") if isinstance(row[0], bytes) else str(row[0])
        if up_to is not None and not (type(row[2]) is int and row[2] <= up_to):
            return found, None
        try:
            return found, b"".join(_text_pieces(connection, row[1]))
        except _Damaged as error:
            raise TraceReadError(db_path, "trace %s: %s" % (found, error)) from None


def _after_prefix(prefix: str) -> str:
    # The smallest text greater than every text that begins with prefix.
    return prefix[:-1] + chr(ord(prefix[-1]) + 1) if ord(prefix[-1]) < 0x10FFFF else prefix + "\U0010ffff"


def summary_of_row(row: Sequence[Any]) -> TraceSummary:
    """A listing row from (trace_id, created_at, command_line, record_count, byte_size, parent_trace_id)
    as fetched with bytes (or text) for text: what could be read of it, and its `problem` if any."""
    problems = []

    def text(value: Any, what: str) -> Optional[str]:
        if type(value) is str:
            return value
        if isinstance(value, bytes):
            try:
                return value.decode("utf-8")
            except UnicodeDecodeError:
                problems.append("%s is not UTF-8" % what)
                return value.decode("utf-8", "replace")
        if value is None:
            return None
        problems.append("%s is not text" % what)
        return str(value)

    def number(value: Any, what: str, kind: Any) -> Any:
        if isinstance(value, (int, float)):
            return kind(value)
        problems.append("%s is not a number" % what)
        return kind(0)

    trace_id, created_at, command_line, record_count, byte_size, parent = row
    summary = TraceSummary(
        text(trace_id, "the trace id") or "",
        number(created_at, "the start time", float),
        text(command_line, "the command line") or "",
        number(record_count, "the record count", int),
        number(byte_size, "the size", int),
        text(parent, "the parent trace id"),
    )
    return summary._replace(problem="; ".join(problems)) if problems else summary
