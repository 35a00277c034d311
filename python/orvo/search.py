"""Search across stored traces: which traces hold a pattern in a function's name, an SQL statement or
a recorded value (as stored: masked), and where in each, the frame named.

Each document's text is read a piece at a time, decompressed as it is read, and searched as text
first; only a trace whose text matches is read record by record to find the frames. The text test
may find more than the records hold (a key, a record's bookkeeping), never less: a match inside a
JSON string is searched with the string's escapes undone."""

from __future__ import annotations

import codecs
import re
import sqlite3
from typing import Any, Callable, Dict, Generator, Iterator, List, Optional, Pattern, Tuple

from orvo import db
from orvo.db.stored import _Damaged, _text_pieces

# What of the piece before (the storage reads a document a piece at a time) is searched again with the
# next, so that a match across two pieces is found (one longer than that across two pieces is not).
OVERLAP = 1 << 12

# The escapes of JSON strings, undone before the text is searched.
_ESCAPE = re.compile(r'\\(["\\/bfnrt]|u[0-9a-fA-F]{4})')
_SIMPLE = {'"': '"', "\\": "\\", "/": "/", "b": "\b", "f": "\f", "n": "\n", "r": "\r", "t": "\t"}


def _unescaped(text: str) -> str:
    if "\\" not in text:
        return text
    return _ESCAPE.sub(lambda m: _SIMPLE.get(m.group(1)) or chr(int(m.group(1)[1:], 16)), text)


def text_test(pattern: Pattern[str]) -> Optional[Callable[[Iterator[str]], bool]]:
    """The text test of `pattern`: whether a document whose text comes in pieces may hold a match. The
    text, and the text with its escapes undone, are searched piece by piece, each with the end of the
    one before, for the pattern without its assertions (^, $, \\b, lookarounds: in the text a value
    is between quotes, not at a line's start). None where the pattern cannot be loosened so: every
    document is then read record by record."""
    loose = _loosened(pattern.pattern)
    try:
        search = re.compile(loose, pattern.flags).search if loose is not None else None
    except re.error:
        search = None
    if search is None:
        return None

    def test(pieces: Iterator[str]) -> bool:
        tail = ""
        for piece in pieces:
            text = tail + piece
            if search(text):
                return True
            plain = _unescaped(text)
            if plain is not text and search(plain):
                return True
            tail = text[-OVERLAP:]
        return False

    return test


_ASSERTIONS = ("(?=", "(?!", "(?<=", "(?<!")


def _loosened(source: str) -> Optional[str]:
    """The regular expression `source` without its assertions, each taken as true: it matches wherever
    `source` does, and more. None for a pattern it cannot read (a group not closed)."""
    out: List[str] = []
    at, end = 0, len(source)
    while at < end:
        char = source[at]
        if char == "\\":
            escape = source[at : at + 2]
            if escape not in ("\\A", "\\Z", "\\b", "\\B"):
                out.append(escape)
            at += 2
        elif char == "[":
            stop = _class_end(source, at)
            out.append(source[at:stop])
            at = stop
        elif char in "^$":
            at += 1
        elif source.startswith(_ASSERTIONS, at):
            closed = _group_end(source, at)
            if closed is None:
                return None
            at = closed
        else:
            out.append(char)
            at += 1
    return "".join(out)


def _class_end(source: str, at: int) -> int:
    """Where the character class that begins at `at` ends (after its "]")."""
    at += 1
    if source[at : at + 1] == "^":
        at += 1
    if source[at : at + 1] == "]":
        at += 1  # a "]" first is one of the class
    while at < len(source) and source[at] != "]":
        at += 2 if source[at] == "\\" else 1
    return at + 1


def _group_end(source: str, at: int) -> Optional[int]:
    """Where the group that begins at `at` ends (after its ")"); None when it is not closed."""
    depth = 0
    while at < len(source):
        char = source[at]
        if char == "\\":
            at += 2
            continue
        if char == "[":
            at = _class_end(source, at)
            continue
        if char == "(":
            depth += 1
        elif char == ")":
            depth -= 1
            if depth == 0:
                return at + 1
        at += 1
    return None


# --- reading the documents a piece at a time ---------------------------------------------------------
# db reads a document whole (load_trace, document_text) or record by record (iter_records); the text
# test needs its text in pieces, one document after another over one connection.


Pieces = Generator[str, None, None]


def documents(db_path: str) -> Iterator[Tuple[str, Pieces]]:
    """(trace id, the pieces of its document's text) of every stored trace, oldest first. A document
    that cannot be read raises db.TraceReadError when its pieces come to the fault."""
    with db.reading(db_path) as connection:
        connection.text_factory = bytes
        rows = connection.execute(
            "SELECT trace_id, rowid FROM traces ORDER BY created_at, saved_at, trace_id"
        ).fetchall()
        for trace_id, rowid in rows:
            found = trace_id.decode("utf-8", "replace") if isinstance(trace_id, bytes) else str(trace_id)
            yield found, _pieces(db_path, connection, found, rowid)


def _pieces(db_path: str, connection: sqlite3.Connection, trace_id: str, rowid: int) -> Pieces:
    """The document's text a piece at a time, as the storage reads it: bounded by the size its row states."""
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    try:
        for data in _text_pieces(connection, rowid):
            text = decoder.decode(data)
            if text:
                yield text
    except _Damaged as error:
        raise db.TraceReadError(db_path, "trace %s: %s" % (trace_id, error)) from None
    rest = decoder.decode(b"", final=True)
    if rest:
        yield rest


# --- the records that match ------------------------------------------------------------------------


class Match(object):
    """One value of a record that matches: the frame it belongs to (the frame's own record, or the
    frame running when a library call was made), what the value is, and its text."""

    __slots__ = ("frame_id", "place", "function", "what", "text", "span")

    def __init__(self, frame: Optional["_Frame"], what: str, text: str, span: Tuple[int, int]) -> None:
        self.frame_id = frame.frame_id if frame else None
        self.place = frame.place if frame else None
        self.function = frame.function if frame else None
        self.what = what
        self.text = text
        self.span = span  # where in `text` the pattern matched


class _Frame(object):
    __slots__ = ("frame_id", "place", "function")

    def __init__(self, record: Dict[str, Any]) -> None:
        self.frame_id = _str(record.get("frame_id"))
        self.place = _str(record.get("path"))
        self.function = _str(record.get("qualname")) or _str(record.get("co_name"))


def _str(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


# A record's fields that say nothing recorded: its bookkeeping.
_BOOKKEEPING = frozenset(
    ("type", "event", "timestamp", "frame_id", "user_code_call_site", "path", "within", "thread_id", "resumes")
)


def matches(records: Iterator[Any], pattern: Pattern[str]) -> Iterator[Match]:
    """The matches in a trace's records: a frame's name, its arguments (at its call), its locals and
    its return value (at its return); and every value of a library call's or an event's record (SQL
    and its parameters, a URL, a log message), under the frame that was running."""
    running: List[_Frame] = []
    returned: Optional[_Frame] = None  # the frame whose return came last: its exit record follows it
    for record in records:
        if not isinstance(record, dict):
            continue
        if record.get("type") == "frame":
            event = record.get("event")
            if event == "call":
                frame = _Frame(record)
                running.append(frame)
                if frame.function is not None:
                    found = pattern.search(frame.function)
                    if found:
                        yield Match(frame, "function", frame.function, found.span())
                yield from _values(frame, "argument", record.get("locals"), pattern, "")
            elif event == "return":
                frame_id = record.get("frame_id")
                at = next((i for i in range(len(running) - 1, -1, -1) if running[i].frame_id == frame_id), None)
                frame = running[at] if at is not None else _Frame(record)
                if at is not None:
                    del running[at:]
                returned = frame
                yield from _values(frame, "local", record.get("locals"), pattern, "")
                yield from _values(frame, "return value", record.get("arg"), pattern, None)
            continue
        kind = record.get("type")
        if returned is not None and record.get("frame_id") == returned.frame_id:
            inside: Optional[_Frame] = returned  # how that frame left (an exception, a yield)
        else:
            inside = running[-1] if running else None
        for key, value in record.items():
            if key not in _BOOKKEEPING:
                yield from _values(inside, "%s %s" % (kind, key), value, pattern, None)


def _values(
    frame: Optional[_Frame], what: str, value: Any, pattern: Pattern[str], named: Optional[str]
) -> Iterator[Match]:
    """The matches in a recorded value and those inside it. `named` "" takes a dict's keys as names
    (a frame's locals: `argument x`), None describes the value as `what` whole."""
    pending: List[Tuple[str, Any]] = []
    if named == "" and isinstance(value, dict):
        pending = [("%s %s" % (what, key), inner) for key, inner in value.items()]
    else:
        pending = [(what, value)]
    while pending:
        where, current = pending.pop()
        if isinstance(current, str):
            found = pattern.search(current)
            if found:
                yield Match(frame, where, current, found.span())
        elif isinstance(current, dict):
            pending.extend((where, inner) for inner in reversed(list(current.values())))
        elif isinstance(current, list):
            pending.extend((where, inner) for inner in reversed(current))
        elif current is not None and not isinstance(current, bool):
            text = repr(current) if isinstance(current, (int, float)) else None
            found = pattern.search(text) if text is not None else None
            if found and text is not None:
                yield Match(frame, where, text, found.span())


def search(
    db_path: str, pattern: Pattern[str], read_records: Callable[[str], Iterator[Any]]
) -> Iterator[Tuple[str, Iterator[Match]]]:
    """(trace id, its matches) for each stored trace whose text matches, oldest first; `read_records`
    gives a trace's records by its id (db.iter_records)."""
    test = text_test(pattern)
    for trace_id, pieces in documents(db_path):
        try:
            found = test is None or test(pieces)
        finally:
            pieces.close()  # read no further, and let go of its blob
        if found:
            yield trace_id, matches(read_records(trace_id), pattern)
