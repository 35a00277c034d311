"""Trace storage in SQLite: the core's storage call, and reads for the command line."""

from __future__ import annotations

import atexit
import codecs
import collections
import contextlib
import io
import json
import json.scanner
import numbers
import os
import random
import re
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
import urllib.parse
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, TypeVar, Union

try:
    import zstandard
except ImportError:  # installed without its dependency: documents are saved as text, compressed ones not read
    zstandard = None  # type: ignore[assignment]

from orvo import _orvo, masking, settings, summary as summaries

_T = TypeVar("_T")
PathLike = Union[str, "os.PathLike[str]"]

# 3: documents stored compressed (the encoding column), and each trace's summary in a column of its own.
# An orvo older than that finds the schema newer than its own and reads nothing (SchemaTooNew).
SCHEMA_VERSION = 3

# The primary key is the index for lookups by trace id (and by its prefix).
_SCHEMA = (
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS traces ("
    " trace_id TEXT PRIMARY KEY NOT NULL,"
    " created_at REAL NOT NULL,"
    " saved_at REAL NOT NULL,"
    " command_line TEXT NOT NULL,"
    " commit_sha TEXT,"
    " record_count INTEGER NOT NULL,"
    " byte_size INTEGER NOT NULL,"
    " document TEXT NOT NULL,"
    " parent_trace_id TEXT,"
    " writer TEXT,"
    " encoding TEXT,"
    " summary TEXT)",
    "CREATE INDEX IF NOT EXISTS traces_by_time ON traces (created_at)",
)
# Columns added since schema 1, with their declarations: added to older databases on their first save,
# the rows already there left as they are.
_ADDED_COLUMNS = (("parent_trace_id", "TEXT"), ("writer", "TEXT"), ("encoding", "TEXT"), ("summary", "TEXT"))

# How a document is stored. `document` holds either its text (a TEXT value: every row an orvo before
# schema 3 wrote, and every row while ENCODING is None), or, as a BLOB value, its UTF-8 compressed in
# the format that `encoding` names: "zstd", one Zstandard frame that says its content size and carries
# a checksum. `byte_size` is always the size of the text in UTF-8.
ZSTD = "zstd"
# The encoding of the documents saved from now on; None stores the text itself (bench/db_save.py
# compares the two). Zstandard at level 1 compresses traces at about 1 GB/s to a tenth to a twentieth
# of their size; zlib at its fastest level takes three times as long for a larger result.
ENCODING: Optional[str] = ZSTD if zstandard is not None else None
ZSTD_LEVEL = 1

# SQLite waits this long for a lock itself; on top, a locked database is retried
# with growing pauses, so that writers from many processes all get through.
BUSY_TIMEOUT = 30.0
RETRY_FOR = 120.0

# A row of the listing. `problem` is None for a sound row, else why the row could not be read whole
# (its other fields then hold what could be read).
TraceSummary = collections.namedtuple(
    "TraceSummary",
    "trace_id created_at command_line record_count byte_size parent_trace_id problem",
    defaults=(None, None),
)


class TraceNotFound(LookupError):
    """No stored trace has this id (or, for a prefix, exactly one)."""


class SchemaTooNew(RuntimeError):
    """The database was written by a newer orvo."""


class TraceReadError(ValueError):
    """A trace database, or a trace in it, that cannot be read: damaged, hostile or not ours."""

    def __init__(self, db_path: PathLike, message: str) -> None:
        self.db_path = os.fspath(db_path)
        self.message = " ".join(str(message).split())
        super().__init__("cannot read trace database %s: %s" % (self.db_path, self.message))


# --- who writes -------------------------------------------------------------------------------------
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


# --- saving -----------------------------------------------------------------------------------------


# Set by the host around the save of a trace, on the thread that saves: the name of the thread
# recorded, stored in the document as "thread_name", and whether the program replaced the profile
# function while it recorded, stored as "profile_function_replaced": true.
saving = threading.local()


def save_invocation_in_sqlite(db_path: PathLike, trace_id: str, text: str, wal_mode: bool) -> None:
    """Store one trace document. Saved again by the same process, a trace is replaced; a trace id
    another process stored already keeps its document, and this one is stored under a new id that
    names the other as its parent."""
    db_path = os.fspath(db_path)
    text = masking.mask_document(text)  # masking: by value and by shape, over the whole document
    row = _row_of(trace_id, text)
    spans = _with_host_keys(row.document, _host_keys())
    # Made before the write lock is taken; made again only for a document stored under a new id.
    stored = _Stored(spans)

    def insert(connection: sqlite3.Connection, verb: str, stored_id: str, parent: Optional[str]) -> bool:
        cursor = connection.execute(
            "INSERT OR %s INTO traces (trace_id, created_at, saved_at, command_line, commit_sha, record_count,"
            " byte_size, document, encoding, summary, parent_trace_id, writer)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, %s, ?, ?, ?, ?)" % (verb, "zeroblob(?)" if stored.by_blob else "?"),
            (stored_id, row.created_at, row.saved_at, row.command_line, row.commit_sha, row.record_count,
             stored.byte_size, stored.value(), stored.encoding, row.summary, parent, _writer),
        )
        if cursor.rowcount != 1:
            return False
        if stored.by_blob:
            stored.write_blob(connection, cursor.lastrowid)
        return True

    def write(connection: sqlite3.Connection) -> None:
        nonlocal stored
        key = (os.path.abspath(db_path), trace_id)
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
            stored_id = _renamed[key] = _new_trace_id()
        parent = row.parent_trace_id
        if stored_id != trace_id:
            renamed = _with_trace_id("".join(text[start:stop] for text, start, stop in spans), trace_id, stored_id)
            stored, parent = _Stored(_whole(renamed)), trace_id
        insert(connection, "REPLACE", stored_id, parent)

    _with_retry(lambda: _write(db_path, bool(wal_mode), write))


def connect(db_path: PathLike, wal_mode: bool = False) -> sqlite3.Connection:
    """An open connection to the database, created with its schema if missing."""
    db_path = os.fspath(db_path)
    return _with_retry(lambda: _open(db_path, create=True, wal_mode=wal_mode))


def _new_trace_id() -> str:
    # Trace ids have one maker; it sits with the profiler, which is loaded whenever a trace is saved.
    from orvo.profiler import new_trace_id

    return new_trace_id()


# --- reading ----------------------------------------------------------------------------------------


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


def load_trace(db_path: PathLike, trace_id: str) -> Any:
    """The parsed document of one trace, by its id or a unique prefix of it. A document that cannot be
    read, or whose records the readers could not walk, raises TraceReadError."""
    found, data = _stored_text(db_path, trace_id)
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


def _stored_text(db_path, trace_id):
    """(the full trace id, the UTF-8 of its document) of the trace by its id or a unique prefix of it."""
    with reading(db_path) as connection:
        # Text is fetched as bytes: SQLite's own decoding error would quote the document.
        connection.text_factory = bytes
        row = connection.execute("SELECT trace_id, rowid FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
        if row is None and trace_id:
            rows = connection.execute(
                "SELECT trace_id, rowid FROM traces WHERE trace_id >= ? AND trace_id < ? LIMIT 2",
                (trace_id, _after_prefix(trace_id)),
            ).fetchall()
            if len(rows) > 1:
                raise TraceNotFound("trace id %r is ambiguous: several traces begin with it" % trace_id)
            row = rows[0] if rows else None
        if row is None:
            raise TraceNotFound("no trace %r in %s" % (trace_id, os.fspath(db_path)))
        found = row[0].decode("utf-8", "replace") if isinstance(row[0], bytes) else str(row[0])
        try:
            return found, b"".join(_text_pieces(connection, row[1]))
        except _Damaged as error:
            raise TraceReadError(db_path, "trace %s: %s" % (found, error)) from None


def _after_prefix(prefix):
    # The smallest text greater than every text that begins with prefix.
    return prefix[:-1] + chr(ord(prefix[-1]) + 1) if ord(prefix[-1]) < 0x10FFFF else prefix + "\U0010ffff"


def summary_of_row(row: Sequence[Any]) -> TraceSummary:
    """A listing row from (trace_id, created_at, command_line, record_count, byte_size, parent_trace_id)
    as fetched with bytes for text: what could be read of it, and its `problem` if any."""
    problems = []

    def text(value, what):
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

    def number(value, what, kind):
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


# The keys of a record whose types the readers rely on, and the types each may have. Records from frame
# processors carry others, of any type.
_RECORD_TYPES: Dict[str, Tuple[type, ...]] = {
    "type": (str, type(None)),
    "event": (str, type(None)),
    "path": (str, type(None)),
    "co_name": (str, type(None)),
    "qualname": (str, type(None)),
    "frame_id": (str, type(None)),
    "timestamp": (numbers.Real, type(None)),
    "user_code_call_site": (dict, type(None)),
}
_CALL_SITE_TYPES: Dict[str, Tuple[type, ...]] = {
    "call_frame_id": (str, type(None)),
    "line_number": (numbers.Integral, type(None)),
}
_JSON_TYPE_NAMES = {dict: "an object", list: "an array", str: "a string", bool: "a boolean", type(None): "null"}


def _json_type(value):
    return _JSON_TYPE_NAMES.get(type(value), "a number")


def _document_problem(document):
    """Why a parsed document cannot be shown, or None."""
    if not isinstance(document, dict):
        return "the document is %s, not an object" % _json_type(document)
    records = document.get("frames_of_interest", [])
    if not isinstance(records, list):
        return '"frames_of_interest" is %s, not an array' % _json_type(records)
    for index, record in enumerate(records):
        problem = _record_problem(record)
        if problem is not None:
            return "record %d: %s" % (index, problem)
    return None


def _record_problem(record):
    """Why one record cannot be shown, or None. Readers pass over records that are not objects."""
    if type(record) is not dict or _all_plainly_sound((record,)):
        return None
    problem = _ill_typed(record, _RECORD_TYPES)
    site = record.get("user_code_call_site")
    return problem or (_ill_typed(site, _CALL_SITE_TYPES) if site is not None else None)


# The types JSON reads a number of each kind as.
_READ_AS = {numbers.Real: (float, int), numbers.Integral: (int,)}


def _plain_rules(types_of, inner=None):
    """The rules of _orvo.all_exactly_typed for keys that hold these types, each as JSON reads it: the
    usual record, told sound at a glance."""
    rules = []
    for key, types in types_of.items():
        exact = tuple(t for kind in types for t in _READ_AS.get(kind, (kind,)))
        rules.append((key, exact, inner[key]) if inner and key in inner else (key, exact))
    return tuple(rules)


_PLAIN_RECORD = _plain_rules(_RECORD_TYPES, {"user_code_call_site": _plain_rules(_CALL_SITE_TYPES)})


def _all_plainly_sound(records):
    """Whether every record among `records` (a list or a tuple) is told sound at a glance (then none has a problem to
    look for): one native loop for a run of records, as this is a cost paid for each record read."""
    return _orvo.all_exactly_typed(records, _PLAIN_RECORD)


def _ill_typed(mapping, types_of):
    for key, types in types_of.items():
        value = mapping.get(key)
        if not isinstance(value, types) or (isinstance(value, bool) and bool not in types):
            return '"%s" is %s' % (key, _json_type(value))
    return None


# --- the row of a document ----------------------------------------------------------------------------

_DECODER = json.JSONDecoder()
_HEAD = '{"command_line_args":'
_TRACE_ID_KEY = ',"trace_id":'
_COMMIT_KEY = ',"current_commit_sha":'
_RECORDS_KEY = ',"frames_of_interest":['
_META_KEY = '],"meta":{'

_Row = collections.namedtuple(
    "_Row", "created_at saved_at command_line commit_sha record_count document parent_trace_id summary"
)


def _compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _whole(text):
    """The text as spans (see _Stored): one span, all of it."""
    return ((text, 0, len(text)),)


def _byte_size(spans):
    """The size in UTF-8 of the text that the spans make, without a copy of it: encoded a piece at a time
    unless ASCII."""
    return sum(stop - start if text.isascii() else sum(map(len, _utf8_pieces(((text, start, stop),), "replace")))
               for text, start, stop in spans)


def _with_tail(text, start, tail):
    """text[:start] + tail, made with one copy of the text, not two."""
    old = text[start:]
    if text.find(old) == start:
        return text.replace(old, tail, 1)
    return text[:start] + tail


def _mask_argv(argv):
    return list(masking.mask_argv([a if type(a) is str else str(a) for a in argv]))


def _masked_head(text):
    """The text with its command line masked, as spans (see _Stored), and that command line (None when
    the text does not begin with one). Only the command line is read and written again, wherever the
    rest is damaged; the rest is not copied."""
    if not text.startswith(_HEAD):
        return _whole(text), None
    try:
        argv, end = _DECODER.raw_decode(text, len(_HEAD))
    except (ValueError, RecursionError):
        return _whole(text), None
    if not isinstance(argv, list):
        return _whole(text), None
    masked = _mask_argv(argv)
    if masked != argv:
        head = _HEAD + _compact(masked)
        return ((head, 0, len(head)), (text, end, len(text))), masked
    return _whole(text), masked


def _stamp(value):
    """The value as a timestamp, or None when it is not a number."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        try:
            return float(value)
        except OverflowError:
            return None
    return None


def _records_start(text):
    """The document's commit and where its records begin, read from the head; None when the head is
    not laid out as the core writes documents. Raises ValueError for a head that is not JSON."""
    if not text.startswith(_HEAD):
        return None
    _, i = _DECODER.raw_decode(text, len(_HEAD))
    if not text.startswith(_COMMIT_KEY, i):
        return None
    commit, i = _DECODER.raw_decode(text, i + len(_COMMIT_KEY))
    if not text.startswith(_RECORDS_KEY, i):
        return None
    return commit, i + len(_RECORDS_KEY)


def _read_summary(text):
    """The document's other keys, its records' count and their first timestamp, as the core writes them
    in "meta": read from the head and the tail only. None when the text is not laid out as the core
    writes documents, or its meta does not say."""
    try:
        head = _records_start(text)
        # The top-level meta comes after the last record; inside a record no unescaped quote is in a string.
        tail = text.rfind(_META_KEY)
        if head is None or tail < head[1]:
            return None
        rest = json.loads("{" + text[tail + 2:])
    except (ValueError, RecursionError):
        return None
    meta = rest.get("meta") if isinstance(rest, dict) else None
    if not isinstance(meta, dict):
        return None
    count = meta.get("record_count")
    if type(count) is not int or count < 0:
        return None
    first_stamp = meta.get("first_timestamp")
    if first_stamp is not None and _stamp(first_stamp) is None:
        return None
    rest["current_commit_sha"] = head[0]
    return rest, count, _stamp(first_stamp)


def _read_streaming(text):
    """The document's other keys, its records' count and the first timestamp one of them carries,
    read one record at a time: a whole trace parsed at once costs several times its text in memory.
    None when the text is not laid out as the core writes documents."""
    try:
        head = _records_start(text)
        if head is None:
            return None
        commit, i = head
        count = 0
        first_stamp = None
        if text.startswith("]", i):
            i += 1
        else:
            while True:
                record, i = _DECODER.raw_decode(text, i)
                count += 1
                if first_stamp is None and isinstance(record, dict):
                    first_stamp = _stamp(record.get("timestamp"))
                if text.startswith(",", i):
                    i += 1
                elif text.startswith("]", i):
                    i += 1
                    break
                else:
                    return None
        rest = json.loads("{" + text[i + 1:]) if text.startswith(",", i) else {}
    except (ValueError, RecursionError):
        return None
    if not isinstance(rest, dict):
        return None
    rest["current_commit_sha"] = commit
    return rest, count, first_stamp


def _row_of(trace_id, text):
    """The row of the document in `text`; its `document` is the text to store, as spans (see _Stored)."""
    saved_at = time.time()
    spans, argv = _masked_head(text)
    # The rest of the row is read from the text as given: its command line, masked, is `argv`.
    read = _read_summary(text) or _read_streaming(text)
    if read is not None:
        document, count, first_stamp = read
    else:
        try:
            document = json.loads(text)
        except (ValueError, RecursionError):
            document = None
        if not isinstance(document, dict):
            # Keep what was handed over even when it cannot be read.
            command = " ".join(str(a) for a in argv) if argv is not None else ""
            return _Row(saved_at, saved_at, command, None, 0, spans, None, _summary_text(text))
        argv = document.get("command_line_args")
        if isinstance(argv, list):
            masked = _mask_argv(argv)
            if masked != argv:
                document["command_line_args"] = argv = masked
                spans = _whole(_compact(document))
        records = document.get("frames_of_interest")
        records = records if isinstance(records, list) else []
        count = len(records)
        stamps = (_stamp(r.get("timestamp")) for r in records if isinstance(r, dict))
        first_stamp = next((stamp for stamp in stamps if stamp is not None), None)
    command = " ".join(str(a) for a in argv) if isinstance(argv, list) else ""
    commit = document.get("current_commit_sha")
    parent = document.get("parent_trace_id")
    return _Row(
        _started_at(document, first_stamp, saved_at),
        saved_at,
        command,
        commit if isinstance(commit, str) else None,
        count,
        spans,
        parent if isinstance(parent, str) else None,
        _summary_text(text),
    )


def _started_at(document, first_stamp, saved_at):
    # A per-test trace starts at its first record, long after the profiler's registration.
    if first_stamp is not None:
        return first_stamp
    stamp = _stamp(document.get("timestamp"))
    return saved_at if stamp is None else stamp


def _host_keys():
    """The keys the host adds to the document being saved (see `saving`), in their order."""
    keys: List[Tuple[str, Any]] = []
    if getattr(saving, "profile_function_replaced", False) is True:
        keys.append(("profile_function_replaced", True))
    thread_name = getattr(saving, "thread_name", None)
    if isinstance(thread_name, str):
        keys.append(("thread_name", thread_name))
    return keys


def _with_host_keys(spans, keys):
    """The document's spans (see _Stored) with these (key, value) pairs put in: the text is not
    copied. The core writes the trace id last: they go just before it, written in ASCII (a lone
    surrogate in a thread's name has no UTF-8)."""
    if not keys:
        return spans
    text, start, stop = spans[-1]
    at = text.rfind(_TRACE_ID_KEY, start, stop)
    if at < 0:
        return spans
    added = "".join(",%s:%s" % (json.dumps(key), json.dumps(value)) for key, value in keys)
    return spans[:-1] + ((text, start, at), (added, 0, len(added)), (text, at, stop))


def _with_trace_id(text, old, new):
    """The document text with its trace id `old` made `new`. The core writes the id last: only that
    tail is read and written again."""
    start = text.rfind(_TRACE_ID_KEY)
    if start >= 0 and text.endswith("}"):
        try:
            value, end = _DECODER.raw_decode(text, start + len(_TRACE_ID_KEY))
        except ValueError:
            value, end = None, -1
        if value == old and end == len(text) - 1:
            return _with_tail(text, start, _TRACE_ID_KEY + _compact(new) + "}")
    try:
        document = json.loads(text)
    except (ValueError, RecursionError):
        return text  # unreadable: kept as it came, under the new id
    if not isinstance(document, dict):
        return text
    document["trace_id"] = new
    return _compact(document)


# --- what a trace is: its summary --------------------------------------------------------------------

# Text read from each end of a document to find its boundary records: a test's or a request's start is
# its first record, its end the last one, and the records in between can be of any size.
EDGE = 64 * 1024
_BOUNDARY = re.compile(r'\{"type":\s*"(?:%s)"' % "|".join(summaries.BOUNDARY_TYPES))


def summary_of_edges(texts: Sequence[str]) -> Dict[str, Any]:
    """The trace's summary (orvo.summary.summarize) from the boundary records found in these texts:
    the document's first and last EDGE characters, in order."""
    return summaries.summarize(_boundary_records(texts))


def _boundary_records(texts):
    for text in texts:
        for match in _BOUNDARY.finditer(text):
            try:
                yield _DECODER.raw_decode(text, match.start())[0]
            except ValueError:  # cut off by the edge
                continue


def _summary_text(text):
    """The summary stored with a document, as JSON: the listing's filters read it, not the document."""
    edges = [text] if len(text) <= 2 * EDGE else [text[:EDGE], text[-EDGE:]]
    if not any(_BOUNDARY.search(edge) for edge in edges):
        return _NO_SUMMARY  # neither a test's nor a request's trace: the most common save, made cheaper
    return _compact(summary_of_edges(edges))


_NO_SUMMARY = _compact(summaries.summarize(()))


# --- the stored form of a document -------------------------------------------------------------------

# A compressed document at least this large is written into its row piece by piece where SQLite's blob
# I/O is at hand (Python 3.11+), rather than bound whole, which SQLite would copy.
_BLOB_WRITE_FROM = 1 << 20
# Compression contexts are reused, one per thread: making one costs more than compressing a small trace.
_contexts = threading.local()


def _compressor():
    compressor = getattr(_contexts, "compressor", None)
    if compressor is None:
        compressor = _contexts.compressor = zstandard.ZstdCompressor(level=ZSTD_LEVEL, write_checksum=True)
    return compressor


def _decompressor():
    decompressor = getattr(_contexts, "decompressor", None)
    if decompressor is None:
        decompressor = _contexts.decompressor = zstandard.ZstdDecompressor()
    return decompressor


# A document's text is stored and read this much at a time (characters encoded, bytes decompressed).
# Kept under a megabyte: pieces of a megabyte, made and freed in turn, come as fresh pages from the
# system each time, which cost the save of 30 MB 13,000 page faults and the compression a third more
# time, and the reading of 1M records 55,000 faults and 0.1 s.
_PIECE = 1 << 18


def _utf8_pieces(spans, errors="strict"):
    """The text that the spans make, in UTF-8, a piece at a time: never one copy of all of it. A lone
    surrogate raises UnicodeEncodeError (the core writes none)."""
    for text, start, stop in spans:
        for i in range(start, stop, _PIECE):
            yield text[i:min(i + _PIECE, stop)].encode("utf-8", errors)


class _Stored(object):
    """A document as the save stores it: its text, or the pieces of its compressed UTF-8. The text is
    given as spans, (text, start, stop) each, that make it one after the other: a name put into a
    document's tail does not copy the document."""

    __slots__ = ("spans", "encoding", "byte_size", "compressed", "by_blob")

    def __init__(self, spans):
        self.spans = spans
        self.encoding = ENCODING
        self.byte_size = _byte_size(spans)
        self.compressed: Optional[List[bytes]] = None
        self.by_blob = False
        if self.encoding is not None:
            compressor = _compressor().compressobj(size=self.byte_size)
            pieces = [compressor.compress(piece) for piece in _utf8_pieces(spans)]
            pieces.append(compressor.flush())
            self.compressed = [piece for piece in pieces if piece]
            self.by_blob = (hasattr(sqlite3.Connection, "blobopen")
                            and sum(map(len, self.compressed)) >= _BLOB_WRITE_FROM)

    def pieces(self):
        """The text in UTF-8, a piece at a time."""
        return _utf8_pieces(self.spans)

    def value(self):
        """What the document column is bound to: the text, the compressed bytes, or with `by_blob` the
        size of the zero blob that write_blob fills."""
        if self.compressed is None:
            if len(self.spans) == 1 and self.spans[0][1:] == (0, len(self.spans[0][0])):
                return self.spans[0][0]
            return "".join(text[start:stop] for text, start, stop in self.spans)
        if self.by_blob:
            return sum(map(len, self.compressed))
        return b"".join(self.compressed)

    def write_blob(self, connection, rowid):
        blob = connection.blobopen("traces", "document", rowid)
        try:
            for piece in self.compressed or ():
                blob.write(piece)
        finally:
            blob.close()


def _same_text(stored, ours):
    """Whether two streams of byte pieces hold the same bytes."""
    held = b""
    for piece in stored:
        while len(held) < len(piece):
            more = next(ours, None)
            if more is None:
                return False
            held += more
        if not held.startswith(piece):
            return False
        held = held[len(piece):]
    return not held and next(ours, None) is None


def _holds_text(connection, rowid, stored):
    """Whether the row holds this very document; a row that cannot be read does not."""
    try:
        with contextlib.closing(_text_pieces(connection, rowid)) as pieces:
            return _same_text(pieces, stored.pieces())
    except (_Damaged, sqlite3.Error):
        return False


class _Damaged(ValueError):
    """A stored document that cannot be decompressed; its message says why."""


def _encoding_column(connection):
    return "encoding" if _has_column(connection, "encoding") else "NULL"


def _stored_form(connection, rowid):
    """(the row's encoding when its document is stored compressed, else None; SQLite's type of the
    document's value)."""
    row = connection.execute(
        "SELECT %s, typeof(document) FROM traces WHERE rowid = ?" % _encoding_column(connection), (rowid,)
    ).fetchone()
    encoding, kind = (row[0], row[1]) if row else (None, None)
    kind = kind.decode("ascii", "replace") if isinstance(kind, bytes) else kind
    if kind != "blob" or encoding is None:
        return None, kind
    encoding = encoding.decode("utf-8", "replace") if isinstance(encoding, bytes) else str(encoding)
    if encoding != ZSTD:
        raise _Damaged("the document is stored in an encoding this orvo does not know (%r)" % encoding[:40])
    if zstandard is None:
        raise _Damaged("the document is compressed with Zstandard, and the zstandard package is not installed")
    return encoding, kind


def _stored_bytes(connection, rowid, kind):
    """The document column's bytes as a file, read piece by piece where SQLite's blob I/O is at hand
    (Python 3.11+) and the value is text or a blob, else read whole."""
    if kind in ("text", "blob") and hasattr(connection, "blobopen"):
        return connection.blobopen("traces", "document", rowid, readonly=True)
    data = connection.execute("SELECT CAST(document AS BLOB) FROM traces WHERE rowid = ?", (rowid,)).fetchone()
    return io.BytesIO(data[0] if data and data[0] is not None else b"")


def _text_pieces(connection, rowid):
    """The stored document's text in UTF-8, a piece at a time, decompressed as it is read: memory holds
    a piece, not the document. A compressed document that is damaged or cut short raises _Damaged."""
    compressed, kind = _stored_form(connection, rowid)
    source = _stored_bytes(connection, rowid, kind)
    try:
        if compressed is None:
            while True:
                data = source.read(_PIECE)
                if not data:
                    return
                yield data
        try:
            size = zstandard.get_frame_parameters(source.read(18)).content_size
            if size == zstandard.CONTENTSIZE_UNKNOWN:
                raise _Damaged("the compressed document does not say its size")
            source.seek(0)
            reader = _decompressor().stream_reader(source, read_size=1 << 16)
            held = 0
            while True:
                data = reader.read(_PIECE)
                if not data:
                    break
                held += len(data)
                yield data
        except zstandard.ZstdError as error:
            raise _Damaged("the compressed document is damaged (%s)" % error) from None
        if held != size:
            raise _Damaged("the compressed document is cut short: %d of its %d bytes" % (held, size))
    finally:
        source.close()


def document_edges(connection: sqlite3.Connection, rowid: int, edge: int = EDGE) -> List[str]:
    """The first and the last `edge` bytes of the text of the document stored in the row, decoded; the
    whole text when it is not longer than both. Of a document stored as text only the two ends are read;
    a compressed one is decompressed a piece at a time. A damaged one raises ValueError."""
    compressed, kind = _stored_form(connection, rowid)
    if compressed is None and kind == "text" and hasattr(connection, "blobopen"):
        with connection.blobopen("traces", "document", rowid, readonly=True) as blob:
            if len(blob) > 2 * edge:
                head = blob.read(edge)
                blob.seek(-edge, os.SEEK_END)
                return [head.decode("utf-8", "replace"), blob.read(edge).decode("utf-8", "replace")]
    head = tail = b""
    total = 0
    for piece in _text_pieces(connection, rowid):
        total += len(piece)
        if len(head) < 2 * edge:
            head = (head + piece)[:2 * edge]
        tail = (tail + piece)[-edge:]
    if total <= 2 * edge:
        return [head.decode("utf-8", "replace")]  # the whole text
    return [head[:edge].decode("utf-8", "replace"), tail.decode("utf-8", "replace")]


# --- opening ----------------------------------------------------------------------------------------


def _make_private_dirs(path):
    # os.makedirs gives its mode to the last folder only.
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        head = os.path.dirname(path)
        if head == path:
            break
        path = head
    for folder in reversed(missing):
        try:
            os.mkdir(folder, 0o700)
        except FileExistsError:
            pass


def _create_private(db_path):
    """Creates the database file, empty and readable by its owner only, unless it exists. SQLite gives
    its journal, -wal and -shm files the mode of the database file."""
    _make_private_dirs(os.path.dirname(os.path.abspath(db_path)))
    try:
        fd = os.open(db_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), 0o600)
    except FileExistsError:
        return
    os.close(fd)


def _open(db_path, create, wal_mode=False):
    if create:
        _create_private(db_path)
    # Saves come from any thread; a store's lock keeps them one at a time.
    connection = sqlite3.connect(db_path, timeout=BUSY_TIMEOUT, isolation_level=None, check_same_thread=False)
    try:
        connection.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT * 1000))
        if wal_mode:
            _set_wal(connection)
        if create:
            _ensure_schema(connection)
        else:
            _check_schema(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _set_wal(connection):
    connection.execute("PRAGMA journal_mode = WAL")


def _uri(db_path, query):
    return "file:%s?%s" % (urllib.parse.quote(os.path.abspath(db_path)), query)


def _open_read_only(db_path, query):
    connection = sqlite3.connect(_uri(db_path, query), uri=True, timeout=BUSY_TIMEOUT, isolation_level=None)
    try:
        connection.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT * 1000))
        _check_schema(connection)
    except BaseException:
        connection.close()
        raise
    return connection


def _wal_has_content(db_path):
    try:
        return os.path.getsize(db_path + "-wal") > 0
    except OSError:
        return False


@contextlib.contextmanager
def reading(db_path: PathLike) -> Iterator[sqlite3.Connection]:
    """A read-only connection to an existing database; any SQLite error while it is read becomes a
    TraceReadError. A database in a folder this process cannot write to is read too: as it is when its
    -wal file holds nothing, else from a private copy with its -wal (SQLite cannot use a -wal without
    the -shm index it would have to create, and opened as unchanging it would skip the -wal unseen)."""
    db_path = os.fspath(db_path)
    if not os.path.isfile(db_path):
        raise FileNotFoundError("no trace database at %s" % db_path)
    copies: List[str] = []
    try:
        connection = _open_readable(db_path, copies)
        try:
            yield connection
        finally:
            connection.close()
    except sqlite3.DatabaseError as error:
        raise TraceReadError(db_path, str(error)) from None
    finally:
        for folder in copies:
            shutil.rmtree(folder, ignore_errors=True)


def _open_readable(db_path, copies):
    try:
        return _with_retry(lambda: _open_read_only(db_path, "mode=ro"))
    except sqlite3.OperationalError as error:
        if _is_contention(error) or os.access(os.path.dirname(os.path.abspath(db_path)), os.W_OK):
            raise
    if not _wal_has_content(db_path):
        return _open_read_only(db_path, "immutable=1")
    folder = tempfile.mkdtemp(prefix="orvo-read-")
    copies.append(folder)
    copy = os.path.join(folder, "db.sqlite3")
    for suffix in ("", "-wal"):
        with open(db_path + suffix, "rb") as source:
            fd = os.open(copy + suffix, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "wb") as target:
                shutil.copyfileobj(source, target)
    return _open_read_only(copy, "mode=ro")


def _has_column(connection, name):
    # Names come as bytes on a connection that fetches text as bytes.
    return any(row[1] in (name, name.encode()) for row in connection.execute("PRAGMA table_info(traces)"))


def _ensure_schema(connection):
    connection.execute("BEGIN IMMEDIATE")
    try:
        for statement in _SCHEMA:
            connection.execute(statement)
        row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
        if row[0] is None:
            connection.execute("INSERT INTO schema_version (version) VALUES (?)", (SCHEMA_VERSION,))
        elif row[0] > SCHEMA_VERSION:
            raise SchemaTooNew("trace database schema %d is newer than this orvo's (%d)" % (row[0], SCHEMA_VERSION))
        elif row[0] < SCHEMA_VERSION:
            for name, declaration in _ADDED_COLUMNS:
                if not _has_column(connection, name):
                    connection.execute("ALTER TABLE traces ADD COLUMN %s %s" % (name, declaration))
            connection.execute("UPDATE schema_version SET version = ?", (SCHEMA_VERSION,))
        connection.execute("COMMIT")
    except BaseException:
        _rollback(connection)
        raise


def _rollback(connection):
    # SQLite may have rolled back already (a full disk, say): keep the first error.
    if connection.in_transaction:
        try:
            connection.execute("ROLLBACK")
        except sqlite3.Error:
            pass


def _check_schema(connection):
    try:
        row = connection.execute("SELECT MAX(version) FROM schema_version").fetchone()
    except sqlite3.OperationalError as error:
        if "no such table" in str(error):
            raise sqlite3.DatabaseError("not a trace database (no schema_version table)")
        raise
    if row[0] is not None and row[0] > SCHEMA_VERSION:
        raise SchemaTooNew("trace database schema %d is newer than this orvo's (%d)" % (row[0], SCHEMA_VERSION))


class _Store:
    """This process's connection to one database, kept from save to save. Used and closed under its lock."""

    __slots__ = ("connection", "identity", "wal", "synchronous", "lock", "closed")

    def __init__(self, connection, identity, wal):
        self.connection = connection
        self.identity = identity
        self.wal = wal
        self.synchronous = None
        self.lock = threading.Lock()
        self.closed = False

    def close(self):
        with self.lock:
            self.close_held()

    def close_held(self):
        if not self.closed:
            self.closed = True
            try:
                self.connection.close()
            except sqlite3.Error:
                pass


# Database path -> its _Store, least recently used first. Bounded: a process that writes to many databases
# (a test suite with a folder per test) does not keep a file open for each.
_stores: "collections.OrderedDict[str, _Store]" = collections.OrderedDict()
_stores_lock = threading.Lock()
_MAX_STORES = 8


def _close_stores_before_fork():
    # SQLite forbids using a connection in a child that inherited it: the child opens its own.
    _close_stores()


# Connections a forked child inherited all the same (another thread opened one while the fork was under
# way): never used, and kept from being closed while the child runs.
_inherited: List[sqlite3.Connection] = []


def _forget_stores_in_child():
    global _stores_lock
    _inherited.extend(store.connection for store in _stores.values())
    _stores.clear()
    _stores_lock = threading.Lock()


def _close_stores():
    # The last connection to close folds the -wal into the database and removes it.
    with _stores_lock:
        stores = list(_stores.values())
        _stores.clear()
    for store in stores:
        store.close()


def _after_fork_in_child() -> None:
    _new_writer()
    _forget_stores_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(before=_close_stores_before_fork, after_in_child=_after_fork_in_child)
atexit.register(_close_stores)


def _identity(db_path):
    try:
        info = os.stat(db_path)
    except OSError:
        return None
    return (info.st_dev, info.st_ino)


def _store(db_path, wal_mode):
    """The open store of the database, opened (and its schema made or checked) at the first save, and
    again when the file at the path is no longer the one it has open: a removed or replaced database."""
    key = os.path.abspath(db_path)
    retired = []
    with _stores_lock:
        store = _stores.get(key)
        if store is not None and store.identity == _identity(db_path):
            _stores.move_to_end(key)
            return store
        if store is not None:
            retired.append(_stores.pop(key))
        connection = _open(db_path, create=True, wal_mode=wal_mode)
        store = _stores[key] = _Store(connection, _identity(db_path), wal_mode)
        while len(_stores) > _MAX_STORES:
            retired.append(_stores.popitem(last=False)[1])
    # Closed outside the table's lock: a save still running on one of them finishes first.
    for old in retired:
        old.close()
    return store


def _drop_store(db_path, store):
    with _stores_lock:
        key = os.path.abspath(db_path)
        if _stores.get(key) is store:
            del _stores[key]
    store.close_held()


def _write(db_path, wal_mode, write):
    store = _store(db_path, wal_mode)
    with store.lock:
        if store.closed:
            # Retired by another thread between the lookup and now.
            raise sqlite3.OperationalError("database is busy: its connection was just retired")
        connection = store.connection
        try:
            if wal_mode and not store.wal:
                _set_wal(connection)
                store.wal = True
            synchronous = settings.db_synchronous(store.wal)
            if synchronous != store.synchronous:
                connection.execute("PRAGMA synchronous = %s" % synchronous)
                store.synchronous = synchronous
            # Take the write lock at once: a deferred transaction that upgrades late
            # can fail with "database is locked" without waiting for the lock.
            connection.execute("BEGIN IMMEDIATE")
            try:
                write(connection)
                connection.execute("COMMIT")
            except BaseException:
                _rollback(connection)
                raise
        except sqlite3.Error as error:
            if not _is_contention(error):
                # A connection that failed otherwise is not trusted with the next save.
                _drop_store(db_path, store)
            raise


def _is_contention(error):
    text = str(error).lower()
    return "locked" in text or "busy" in text


def _with_retry(operation: Callable[[], _T]) -> _T:
    deadline = time.monotonic() + RETRY_FOR
    pause = 0.01
    while True:
        try:
            return operation()
        except sqlite3.OperationalError as error:
            if not _is_contention(error) or time.monotonic() > deadline:
                raise
        time.sleep(pause * (0.5 + random.random()))
        pause = min(pause * 2, 1.0)


# --- reading one record at a time -------------------------------------------------------------------

_WHITESPACE = re.compile(r"[ \t\n\r]*")
_NUMBER_TAIL = re.compile(r"[0-9+\-.eE]*")
_SCAN = json.scanner.make_scanner(_DECODER)  # type: ignore[arg-type]  # raw_decode without its wrapping
# Text parsed in one call of the scanner where records come as the core writes them: a call per record
# costs a quarter more, and much larger batches lose to the processor's caches.
_BATCH = 1 << 15
_CUT = "},{"
_LOOKAHEAD = 16


def iter_records(db_path: PathLike, trace_id: str, rest: Optional[Dict[str, Any]] = None) -> Iterator[Any]:
    """The records of the trace stored under exactly `trace_id`, in capture order, read one at a time:
    memory holds one piece of the document's text and one record, however long the trace. When `rest`
    is given it receives the document's other keys once the records are read. A document or record that
    cannot be read raises TraceReadError, as load_trace does, when the reading comes to it."""
    with reading(db_path) as connection:
        row = connection.execute("SELECT rowid FROM traces WHERE trace_id = ?", (trace_id,)).fetchone()
        if row is None:
            raise TraceNotFound("no trace %r in %s" % (trace_id, os.fspath(db_path)))
        pieces = _text_pieces(connection, row[0])
        text = _Text(_document_reader(pieces))

        def fail(problem: str) -> TraceReadError:
            return TraceReadError(db_path, "trace %s: %s" % (trace_id, problem))

        try:
            index = 0
            for records in _records_of_text(text, fail, {} if rest is None else rest):
                if _all_plainly_sound(records):
                    yield from records
                    index += len(records)
                    continue
                for record in records:
                    problem = _record_problem(record)
                    if problem is not None:
                        raise fail("record %d: %s" % (index, problem))
                    yield record
                    index += 1
        except RecursionError:
            raise fail("the document is nested too deeply to read") from None
        except _Damaged as error:
            raise fail(str(error)) from None
        except UnicodeDecodeError:
            raise fail("the document is not UTF-8") from None
        except ValueError as error:
            if isinstance(error, TraceReadError):
                raise
            raise fail("the document is not valid JSON (%s)" % error) from None
        finally:
            pieces.close()  # while its connection is open, however far the records were read


def _document_reader(pieces):
    """A function that returns the next piece of the document's text from its UTF-8 `pieces`, "" at its end."""
    decoder = codecs.getincrementaldecoder("utf-8")("strict")

    def next_piece():
        while True:
            data = next(pieces, b"")
            text = decoder.decode(data, final=not data)
            if text or not data:
                return text

    return next_piece


class _Text(object):
    """A document's text read piece by piece, with a position in what is held of it."""

    def __init__(self, next_piece):
        self.next_piece = next_piece
        self.text = ""
        self.at = 0
        self.ended = False
        self.dropped = 0  # characters of the document read and let go before `text`
        self.quick_loads = _quick_loads()
        self.plain_from = 0  # where batch() may try again after a stretch that did not parse as one
        self.failures = 0

    def more(self):
        if self.ended:
            return False
        piece = self.next_piece()
        if not piece:
            self.ended = True
            return False
        self.text = self.text[self.at:] + piece
        self.plain_from -= self.at
        self.dropped += self.at
        self.at = 0
        return True

    def peek(self):
        """The next character after whitespace, "" at the end of the text."""
        while True:
            self.at = _WHITESPACE.match(self.text, self.at).end()  # type: ignore[union-attr]
            if self.at < len(self.text):
                return self.text[self.at]
            if not self.more():
                return ""

    def value(self):
        if self.at >= len(self.text) or self.text[self.at] in " \t\n\r":
            self.peek()
        while True:
            try:
                value, end = _SCAN(self.text, self.at)
            except StopIteration as stop:
                if self._may_go_on(stop.value, False) and self.more():
                    continue  # the value goes on in the next piece
                self._refuse()
            except json.JSONDecodeError as error:
                if self._may_go_on(error.pos, error.msg.startswith("Unterminated string")) and self.more():
                    continue
                self._refuse()
            if not isinstance(value, (dict, list, str)) and _NUMBER_TAIL.fullmatch(self.text, end) and self.more():
                continue  # a number (or true, false, null) may go on in the next piece
            self.at = end
            return value

    def _refuse(self):
        """Raises the ValueError that says what is wrong with the value here, and where in the document."""
        try:
            _DECODER.raw_decode(self.text, self.at)
        except json.JSONDecodeError as error:
            raise ValueError("%s at character %d of the document" % (error.msg, self.dropped + error.pos)) from None
        raise ValueError("no JSON value where one was expected")

    def _may_go_on(self, where, in_string):
        """Whether the text held may be only cut short where the scanner stopped at `where`: in a string
        it reached the end of, or within what the scanner looks ahead (a literal, a number, an escape
        and the one paired with it) of the end. An error further from the end comes of text held, and
        reading on would only take in the rest of the document before telling it."""
        return in_string or where >= len(self.text) - _LOOKAHEAD

    def batch(self):
        """The records from here up to the last "},{" held within _BATCH characters, parsed in one call of
        the scanner, and the position moved to the record after them; None where there is no such cut or
        the text up to it is not a run of whole records, to be read one value at a time instead.

        Why a batch holds exactly the records that reading one value at a time gives: the stretch
        S = text[at:cut + 1] starts with "{", ends with "}" and is followed by ",{". The scanner decides
        everything inside S from characters of S (only a number looks past its last character, and every
        number in S is followed by one of S, which ends with "}"), so at every point of S it is in the
        same state reading "[" + S + "]" as reading the array of records: in the same string, in the same
        objects and arrays. Where the "}" of the cut lies:
        - inside a string: the "]" and the end of the text come inside that string, never closed;
        - inside a record, outside its strings: the record's object is still open at the end of S, and
          the one "]" after it either closes an array inside it or comes where the object wants "," or
          "}": the text ends with the object open, or the "]" is an error;
        - past the end of the array of records: the scanner's "[" closes at that array's "]", before
          the end of the text;
        - at the end of a record at the top of the array: "[" + S + "]" is the records of S, whole.
        So when "[" + S + "]" parses whole, its items are the values that the one-at-a-time reading
        finds in S, "," between them. None of them needs more text than is held, so that reading would
        not take another piece of the text on the way: the position, the pieces held and so the errors
        after a batch are what they would have been. When the parse fails (a cut inside a value, a
        damaged record, nesting one level too deep with the outer "["), the records up to the cut and
        past it are read one at a time, which raises the errors that reading raises, and the next batch
        is tried after them."""
        text, at = self.text, self.at
        if at < self.plain_from or not text.startswith("{", at):
            return None
        cut = text.rfind(_CUT, at, at + _BATCH)
        if cut < 0:
            return None
        batch = "[" + text[at:cut + 1] + "]"
        records, end = _parsed_run(batch, self.quick_loads)
        if end != len(batch):
            # Read the stretch one record at a time, and a longer one after each batch in a row that
            # failed: text where few cuts fall between records costs little more than before.
            self.failures = min(self.failures + 1, 10)
            self.plain_from = at + (_BATCH << self.failures)
            return None
        self.failures = 0
        self.at = cut + 2
        return records

    def expect(self, token):
        if self.peek() != token:
            raise ValueError("expected %r" % token)
        self.at += 1


def _quick_loads():
    """orjson's loads, or None where it is not installed. Loaded by the readers alone: a save never needs it.
    Not on Python 3.7, whose orjson releases read values of any depth: those from 3.8 on refuse more than
    1,024 levels, which the json module answers for, as for every other value orjson refuses."""
    if sys.version_info < (3, 8):
        return None
    try:
        import orjson
    except ImportError:  # pragma: no cover - installed with orvo
        return None
    return orjson.loads


# Where a run holds an integer of 19 digits or more, orjson may read it as a float (past 64 bits) where
# the scanner reads an int: such runs go to the scanner. Digits in strings count too, to no harm. Found
# as 19 zeros in a row in the run's bytes with every digit made a zero: a tenth of a regular
# expression's time.
_DIGIT_MARKS = bytes.maketrans(b"123456789", b"000000000")
_LONG_DIGITS = b"0" * 19


def _parsed_run(batch, quick_loads):
    """(the list that the text `batch` holds, where it ends), or (None, -1) where it is not one whole list.
    orjson (`quick_loads`) parses in less than half the scanner's time and reads every value it takes as
    the scanner does; the scanner answers for what it refuses (NaN and Infinity, numbers out of range,
    lone surrogates, deep nesting) and for long integers, so that what is read is the scanner's reading."""
    if quick_loads is not None:
        data = batch.encode("utf-8", "surrogatepass")
        if _LONG_DIGITS not in data.translate(_DIGIT_MARKS):
            try:
                return quick_loads(data), len(batch)
            except (ValueError, RecursionError):
                pass
    try:
        return _SCAN(batch, 0)
    except (StopIteration, ValueError, RecursionError):
        return None, -1


def _records_of_text(text, fail, rest):
    """The records of the document in `text`, in runs (a list or a tuple of records at a time); its other
    keys go into `rest`."""
    if text.peek() != "{":
        raise fail("the document is %s, not an object" % _json_type(text.value()))
    text.expect("{")
    while text.peek() != "}":
        key = text.value()
        if not isinstance(key, str):
            raise ValueError("a key that is not a string")
        text.expect(":")
        if key == "frames_of_interest" and text.peek() == "[":
            text.expect("[")
            if text.peek() != "]":
                while True:
                    records = text.batch()
                    if records is not None:
                        yield records
                        continue
                    yield (text.value(),)
                    if text.text.startswith(",", text.at):  # as the core writes it
                        text.at += 1
                    elif text.peek() == ",":
                        text.at += 1
                    else:
                        break
            text.expect("]")
            rest[key] = None
        else:
            rest[key] = text.value()
            if key == "frames_of_interest":
                raise fail('"frames_of_interest" is %s, not an array' % _json_type(rest[key]))
        if text.peek() != ",":
            break
        text.expect(",")
    text.expect("}")
    rest.pop("frames_of_interest", None)
    if text.peek():
        raise ValueError("text after the document")
