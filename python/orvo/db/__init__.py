"""Trace storage in a SQLite file or a PostgreSQL database: the core's storage call, and reads for the
command line.

The core calls `orvo.db.save_invocation_in_sqlite` by this module's name; the command line, the web
page and the rest of the package use the names below."""

from orvo.db.errors import SchemaTooNew, TraceNotFound, TraceReadError
from orvo.db.location import shown
from orvo.db.opening import connect, exists, reading
from orvo.db.read import TraceSummary, document_text, linked_traces, list_traces, load_trace, summary_of_row
from orvo.db.row import saving, summary_of_edges
from orvo.db.save import save_invocation_in_sqlite
from orvo.db.schema import SCHEMA_VERSION
from orvo.db.stored import document_edges
from orvo.db.stream import iter_records

__all__ = [
    "SCHEMA_VERSION",
    "SchemaTooNew",
    "TraceNotFound",
    "TraceReadError",
    "TraceSummary",
    "connect",
    "document_edges",
    "document_text",
    "exists",
    "iter_records",
    "linked_traces",
    "list_traces",
    "load_trace",
    "reading",
    "save_invocation_in_sqlite",
    "saving",
    "shown",
    "summary_of_edges",
    "summary_of_row",
]
