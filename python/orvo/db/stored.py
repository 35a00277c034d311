"""The stored form of a document: compressed with Zstandard (or text), written into its row, and read
back a piece at a time."""

from __future__ import annotations

import contextlib
import io
import os
import sqlite3
import threading
from typing import Any, Generator, Iterator, List, Optional, Tuple

try:
    import zstandard
except ImportError:  # installed without its dependency: documents are saved as text, compressed ones not read
    zstandard = None  # type: ignore[assignment]

from orvo.db.row import EDGE, Spans
from orvo.db.schema import _has_column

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


# --- the stored form of a document -------------------------------------------------------------------

# A compressed document at least this large is written into its row piece by piece where SQLite's blob
# I/O is at hand (Python 3.11+), rather than bound whole, which SQLite would copy.
_BLOB_WRITE_FROM = 1 << 20
# Compression contexts are reused, one per thread: making one costs more than compressing a small trace.
_contexts = threading.local()


def _compressor() -> Any:
    compressor = getattr(_contexts, "compressor", None)
    if compressor is None:
        compressor = _contexts.compressor = zstandard.ZstdCompressor(level=ZSTD_LEVEL, write_checksum=True)
    return compressor


def _decompressor() -> Any:
    decompressor = getattr(_contexts, "decompressor", None)
    if decompressor is None:
        decompressor = _contexts.decompressor = zstandard.ZstdDecompressor()
    return decompressor


# A document's text is stored and read this much at a time (characters encoded, bytes decompressed).
# Kept under a megabyte: pieces of a megabyte, made and freed in turn, come as fresh pages from the
# system each time, which cost the save of 30 MB 13,000 page faults and the compression a third more
# time, and the reading of 1M records 55,000 faults and 0.1 s.
_PIECE = 1 << 18


def _utf8_pieces(spans: Spans, errors: str = "strict") -> Iterator[bytes]:
    """The text that the spans make, in UTF-8, a piece at a time: never one copy of all of it. A lone
    surrogate raises UnicodeEncodeError (the core writes none)."""
    for text, start, stop in spans:
        for i in range(start, stop, _PIECE):
            yield text[i : min(i + _PIECE, stop)].encode("utf-8", errors)


def _byte_size(spans: Spans) -> int:
    """The size in UTF-8 of the text that the spans make, without a copy of it: encoded a piece at a time
    unless ASCII."""
    return sum(
        stop - start if text.isascii() else sum(map(len, _utf8_pieces(((text, start, stop),), "replace")))
        for text, start, stop in spans
    )


class _Stored(object):
    """A document as the save stores it: its text, or the pieces of its compressed UTF-8. The text is
    given as spans, (text, start, stop) each, that make it one after the other: a name put into a
    document's tail does not copy the document."""

    __slots__ = ("spans", "encoding", "byte_size", "compressed", "by_blob")

    def __init__(self, spans: Spans, blob_io: bool = True) -> None:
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
            self.by_blob = (
                blob_io
                and hasattr(sqlite3.Connection, "blobopen")
                and sum(map(len, self.compressed)) >= _BLOB_WRITE_FROM
            )

    def pieces(self) -> Iterator[bytes]:
        """The text in UTF-8, a piece at a time."""
        return _utf8_pieces(self.spans)

    def value(self, as_bytes: bool = False) -> Any:
        """What the document column is bound to: the text (with `as_bytes` its UTF-8), the compressed
        bytes, or with `by_blob` the size of the zero blob that write_blob fills."""
        if self.compressed is None:
            if as_bytes:
                return b"".join(self.pieces())
            if len(self.spans) == 1 and self.spans[0][1:] == (0, len(self.spans[0][0])):
                return self.spans[0][0]
            return "".join(text[start:stop] for text, start, stop in self.spans)
        if self.by_blob:
            return sum(map(len, self.compressed))
        return b"".join(self.compressed)

    def write_blob(self, connection: Any, rowid: int) -> None:
        blob = connection.blobopen("traces", "document", rowid)
        try:
            for piece in self.compressed or ():
                blob.write(piece)
        finally:
            blob.close()


def _same_text(stored: Iterator[bytes], ours: Iterator[bytes]) -> bool:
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
        held = held[len(piece) :]
    return not held and next(ours, None) is None


def _holds_text(connection: Any, rowid: int, stored: _Stored) -> bool:
    """Whether the row holds this very document; a row that cannot be read does not."""
    try:
        with contextlib.closing(_text_pieces(connection, rowid)) as pieces:
            return _same_text(pieces, stored.pieces())
    except (_Damaged, sqlite3.Error):
        return False


class _Damaged(ValueError):
    """A stored document that cannot be decompressed; its message says why."""


def _encoding_column(connection: Any) -> str:
    return "encoding" if _has_column(connection, "encoding") else "NULL"


def _stored_form(connection: Any, rowid: int) -> Tuple[Any, Any, Any]:
    """(the row's encoding when its document is stored compressed, else None; SQLite's type of the
    document's value; the size the row says its text has in UTF-8)."""
    row = connection.execute(
        "SELECT %s, typeof(document), byte_size FROM traces WHERE rowid = ?" % _encoding_column(connection),
        (rowid,),
    ).fetchone()
    encoding, kind, stated = row if row else (None, None, None)
    kind = kind.decode("ascii", "replace") if isinstance(kind, bytes) else kind
    if kind != "blob" or encoding is None:
        return None, kind, stated
    encoding = encoding.decode("utf-8", "replace") if isinstance(encoding, bytes) else str(encoding)
    if encoding != ZSTD:
        raise _Damaged("the document is stored in an encoding this orvo does not know (%r)" % encoding[:40])
    if zstandard is None:
        raise _Damaged("the document is compressed with Zstandard, and the zstandard package is not installed")
    return encoding, kind, stated


def _stored_bytes(connection: Any, rowid: int, kind: Any) -> Any:
    """The document column's bytes as a file, read piece by piece where SQLite's blob I/O is at hand
    (Python 3.11+) and the value is text or a blob, else read whole."""
    if kind in ("text", "blob") and hasattr(connection, "blobopen"):
        return connection.blobopen("traces", "document", rowid, readonly=True)
    data = connection.execute("SELECT CAST(document AS BLOB) FROM traces WHERE rowid = ?", (rowid,)).fetchone()
    return io.BytesIO(data[0] if data and data[0] is not None else b"")


def _text_pieces(connection: Any, rowid: int) -> Generator[bytes, None, None]:
    """The stored document's text in UTF-8, a piece at a time, decompressed as it is read: memory holds
    a piece, not the document. A compressed document inflates to the size its row states and no
    further: one whose frame says another size, or that holds more than it says, is refused before it
    is inflated past that size, as one damaged or cut short is, with _Damaged."""
    compressed, kind, stated = _stored_form(connection, rowid)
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
            if size != stated:
                raise _Damaged(
                    "the compressed document says it holds %d bytes, its row %s"
                    % (size, stated if type(stated) is int else "no number")
                )
            source.seek(0)
            reader = _decompressor().stream_reader(source, read_size=1 << 16)
            held = 0
            while True:
                # One byte past the size is asked for, to tell a frame that holds more than it says.
                data = reader.read(min(_PIECE, size + 1 - held))
                if not data:
                    break
                held += len(data)
                if held > size:
                    raise _Damaged("the compressed document holds more than the %d bytes it says" % size)
                yield data
        except zstandard.ZstdError as error:
            raise _Damaged("the compressed document is damaged (%s)" % error) from None
        if held != size:
            raise _Damaged("the compressed document is cut short: %d of its %d bytes" % (held, size))
    finally:
        source.close()


def document_edges(connection: sqlite3.Connection, rowid: int, edge: int = EDGE) -> List[str]:
    """The first and the last `edge` bytes of the text of the document stored in the row, decoded; the
    whole text when it is not longer than both. Of a document stored as text only the two ends are read
    (where SQLite's blob I/O is at hand). A compressed one is not inflated, whatever its size: [] (every
    row stored compressed holds its summary in a column of its own). A damaged one raises ValueError."""
    compressed, kind, _ = _stored_form(connection, rowid)
    if compressed is not None:
        return []
    if kind == "text" and hasattr(connection, "blobopen"):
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
            head = (head + piece)[: 2 * edge]
        tail = (tail + piece)[-edge:]
    if total <= 2 * edge:
        return [head.decode("utf-8", "replace")]  # the whole text
    return [head[:edge].decode("utf-8", "replace"), tail.decode("utf-8", "replace")]
