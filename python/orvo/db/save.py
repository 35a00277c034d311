"""The core's storage call: one trace document saved as one row."""

from __future__ import annotations

import os
from typing import Any, Callable, Dict, Optional, Tuple

from orvo import _orvo_host, masking, settings
from orvo.db import list_columns, location, postgres, spool
from orvo.db.errors import PathLike
from orvo.db.opening import _with_retry
from orvo.db.row import Spans, _Row, _host_keys, _row_of, _whole, _with_host_keys, _with_trace_id
from orvo.db.stored import _Stored, _holds_text
from orvo.db.stores import _write

# A save replaces a stored trace only when this same process wrote it, as its token says. A forked child
# starts with its parent's memory, token included: the token is drawn anew in every child.
_writer = ""
# (database, trace id handed over) -> the id the trace was stored under instead, in this process.
_renamed: Dict[Tuple[str, str], str] = {}


def _new_writer() -> None:
    global _writer
    _writer = "%d:%s" % (os.getpid(), os.urandom(8).hex())
    _renamed.clear()


_new_writer()
if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_new_writer)


def save_invocation_in_sqlite(db_path: PathLike, trace_id: str, text: str, wal_mode: bool) -> None:
    """Store one trace document, into the SQLite file at `db_path` or the PostgreSQL database its
    postgresql:// URL names. Saved again by the same process, a trace is replaced; a trace id another
    process stored already keeps its document, and this one is stored under a new id that names the
    other as its parent. A save that cannot reach PostgreSQL keeps the trace in the spool instead."""
    db_path = os.fspath(db_path)
    text = masking.mask_document(text)  # by value and by shape, over the whole document
    row = _row_of(trace_id, text)
    spans = _with_host_keys(row.document, _host_keys())
    if location.is_postgres(db_path):
        try:
            postgres.save(db_path, _writing(db_path, trace_id, row, spans, in_sqlite=False))
            _export_live(db_path, trace_id, text)
            return
        except postgres.Unreachable as error:
            db_path, wal_mode = spool.kept(db_path, str(error)), True
    write = _writing(db_path, trace_id, row, spans, in_sqlite=True)
    _with_retry(lambda: _write(db_path, bool(wal_mode), write))
    _export_live(db_path, trace_id, text)


def _export_live(db_path: str, trace_id: str, text: str) -> None:
    """Live OpenTelemetry export, when $ORVO_OTLP_ENDPOINT names a receiver: once the trace is stored,
    under the id it was stored under; a failure is told on stderr and never fails the save."""
    if os.environ.get(settings.OTLP_ENDPOINT_ENV):
        from orvo.otlp_send import export_saved

        export_saved(text, _renamed.get((location.absolute(db_path), trace_id), trace_id))


_LISTED = ", ".join(list_columns.NAMES)


def _writing(db_path: str, trace_id: str, row: _Row, spans: Spans, in_sqlite: bool) -> Callable[[Any], None]:
    """The write of the save: given the store's connection in its transaction, stores the row."""
    # Made before the write lock is taken; made again only for a document stored under a new id.
    stored = _Stored(spans, blob_io=in_sqlite)

    def insert(connection: Any, verb: str, stored_id: str, parent: Optional[str]) -> bool:
        listed = list_columns.values(
            stored_id, row.created_at, row.saved_at, row.command_line, parent, row.about, row.sql, row.thread_name
        )
        cursor = connection.execute(
            "INSERT OR %s INTO traces (trace_id, created_at, saved_at, command_line, commit_sha, record_count,"
            " byte_size, document, encoding, summary, parent_trace_id, writer, %s)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, %s, ?, ?, ?, ?%s)"
            % (verb, _LISTED, "zeroblob(?)" if stored.by_blob else "?", ", ?" * len(listed)),
            (
                stored_id,
                row.created_at,
                row.saved_at,
                row.command_line,
                row.commit_sha,
                row.record_count,
                stored.byte_size,
                stored.value(as_bytes=not in_sqlite),
                stored.encoding,
                row.summary,
                parent,
                _writer,
            )
            + listed,
        )
        if cursor.rowcount != 1:
            return False
        if stored.by_blob:
            stored.write_blob(connection, cursor.lastrowid)
        return True

    def write(connection: Any) -> None:
        nonlocal stored
        key = (location.absolute(db_path), trace_id)
        stored_id = _renamed.get(key, trace_id)
        # Most saves store a trace id met for the first time: one statement. When the id is taken, the row
        # there decides below (whatever else made the insert do nothing, the replace below meets it too).
        if stored_id == trace_id and insert(connection, "IGNORE", trace_id, row.parent_trace_id):
            return
        found = connection.execute(
            "SELECT rowid, writer, byte_size FROM traces WHERE trace_id = ?", (stored_id,)
        ).fetchone()
        if found is not None and found[1] != _writer:
            if found[2] == stored.byte_size and _holds_text(connection, found[0], stored):
                return  # the very same document: nothing would change
            stored_id = _renamed[key] = _orvo_host.new_trace_id()  # the maker the profiler takes its ids from
        parent = row.parent_trace_id
        if stored_id != trace_id:
            renamed = _with_trace_id("".join(text[start:stop] for text, start, stop in spans), trace_id, stored_id)
            stored, parent = _Stored(_whole(renamed), blob_io=in_sqlite), trace_id
        insert(connection, "REPLACE", stored_id, parent)

    return write
