"""The row a save stores for a document: the columns read from its text (the masked command line,
the commit, the record count, the start time), the keys the host adds, and its summary."""

from __future__ import annotations

import collections
import json
import re
import sqlite3
import threading
import time
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple

from orvo import masking, summary as summaries
from orvo.db.record_count import _DECODER, _HEAD, _read_summary, _stamp

# Set by the host around the save of a trace, on the thread that saves: the name of the thread
# recorded, stored in the document as "thread_name", and whether the program replaced the profile
# function while it recorded, stored as "profile_function_replaced": true, and orvo's own cost per
# record (orvo.calibration), stored as "timing" (which sorts between the core's last two keys).
saving = threading.local()

_TRACE_ID_KEY = ',"trace_id":'
# A document's text as spans: (text, start, stop) each, the document their pieces in order (see _Stored).
Spans = Sequence[Tuple[str, int, int]]

# `summary` is the summary as stored (JSON), `about` the same parsed; `sql` the trace's SQL (summary.sql_of),
# `thread_name` the name of the thread it recorded: what its list columns are made of (list_columns.values).
_Row = collections.namedtuple(
    "_Row",
    "created_at saved_at command_line commit_sha record_count document parent_trace_id summary about sql thread_name",
)


def _compact(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _whole(text: str) -> Spans:
    """The text as spans (see _Stored): one span, all of it."""
    return ((text, 0, len(text)),)


def _with_tail(text: str, start: int, tail: str) -> str:
    """text[:start] + tail, made with one copy of the text, not two."""
    old = text[start:]
    if text.find(old) == start:
        return text.replace(old, tail, 1)
    return text[:start] + tail


def _mask_argv(argv: List[Any]) -> List[str]:
    return list(masking.mask_argv([a if type(a) is str else str(a) for a in argv]))


def _masked_head(text: str) -> Tuple[Spans, Optional[List[str]]]:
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


def _row_of(trace_id: str, text: str) -> _Row:
    """The row of the document in `text`; its `document` is the text to store, as spans (see _Stored)."""
    saved_at = time.time()
    spans, argv = _masked_head(text)
    # The rest of the row is read from the text as given: its command line, masked, is `argv`.
    read = _read_summary(text)
    document: Any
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
            about = _summary_of_text(text)
            return _Row(
                saved_at, saved_at, command, None, 0, spans, None, _stored(about), about, sql_of_text(text), _thread()
            )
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
    thread = _thread()
    if thread is None:
        named = document.get("thread_name")
        thread = named if isinstance(named, str) and named else None
    about = _summary_of_text(text)
    return _Row(
        _started_at(document, first_stamp, saved_at),
        saved_at,
        command,
        commit if isinstance(commit, str) else None,
        count,
        spans,
        parent if isinstance(parent, str) else None,
        _stored(about),
        about,
        sql_of_text(text),
        thread,
    )


def _thread() -> Optional[str]:
    """The name of the thread recorded, as the host gives it for the save (see `saving`)."""
    name = getattr(saving, "thread_name", None)
    return name if isinstance(name, str) and name else None


def _started_at(document: Dict[str, Any], first_stamp: Optional[float], saved_at: float) -> float:
    # A per-test trace starts at its first record, long after the profiler's registration.
    if first_stamp is not None:
        return first_stamp
    stamp = _stamp(document.get("timestamp"))
    return saved_at if stamp is None else stamp


def _host_keys() -> List[Tuple[str, Any]]:
    """The keys the host adds to the document being saved (see `saving`), in their order."""
    keys: List[Tuple[str, Any]] = []
    if getattr(saving, "profile_function_replaced", False) is True:
        keys.append(("profile_function_replaced", True))
    thread_name = getattr(saving, "thread_name", None)
    if isinstance(thread_name, str):
        keys.append(("thread_name", thread_name))
    calibration = getattr(saving, "calibration", None)
    if isinstance(calibration, dict):
        keys.append(("timing", calibration))
    return keys


def _with_host_keys(spans: Spans, keys: List[Tuple[str, Any]]) -> Spans:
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
    return tuple(spans[:-1]) + ((text, start, at), (added, 0, len(added)), (text, at, stop))


def _with_trace_id(text: str, old: str, new: str) -> str:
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


def _boundary_records(texts: Sequence[str]) -> Iterator[Any]:
    for text in texts:
        for match in _BOUNDARY.finditer(text):
            try:
                yield _DECODER.raw_decode(text, match.start())[0]
            except ValueError:  # cut off by the edge
                continue


def _summary_of_text(text: str) -> Dict[str, Any]:
    """The summary of a document from its text's ends: the list's filters read it, not the document."""
    edges = [text] if len(text) <= 2 * EDGE else [text[:EDGE], text[-EDGE:]]
    if not any(_BOUNDARY.search(edge) for edge in edges):
        return dict(_NOTHING)  # neither a test's nor a request's trace: the most common save, made cheaper
    return summary_of_edges(edges)


# A document with SQL records up to this size is parsed whole for its SQL, a larger one a piece at a time:
# the parse and the tree of a small one cost half of their reading a piece and a node at a time.
_PARSED_WHOLE_UP_TO = 4 << 20


def sql_of_text(text: str) -> Dict[str, Any]:
    """The SQL of the document being saved (summary.sql_of); a document without SQL records is not read
    for it."""
    if not summaries.may_hold_sql(text):
        return dict(summaries.NO_SQL)
    from orvo.db.stream import loads, records_of_text

    if len(text) <= _PARSED_WHOLE_UP_TO:
        try:
            document = loads(text)
        except (ValueError, RecursionError):
            return dict.fromkeys(summaries.SQL_FIELDS)
        records = document.get("frames_of_interest") if isinstance(document, dict) else None
        return sql_of_records(records if isinstance(records, list) else [])
    return sql_of_records(records_of_text(text))


def sql_of_records(records: Iterable[Any]) -> Dict[str, Any]:
    """summary.sql_of of these records; unknown (None) where they cannot be read as a trace's."""
    try:
        return summaries.sql_of(records)
    except (ValueError, LookupError, TypeError, AttributeError, RecursionError, sqlite3.Error):
        return dict.fromkeys(summaries.SQL_FIELDS)


def _stored(about: Dict[str, Any]) -> str:
    """The summary as stored with a document, as JSON."""
    return _NO_SUMMARY if about == _NOTHING else _compact(about)


_NOTHING = summaries.summarize(())
_NO_SUMMARY = _compact(_NOTHING)
