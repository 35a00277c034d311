"""Reading a trace's records one at a time: memory holds a piece of the document and a record."""

from __future__ import annotations

import codecs
import json
import json.scanner
import os
import re
import sys
from typing import Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

from orvo.db.location import shown
from orvo.db.errors import PathLike, TraceNotFound, TraceReadError
from orvo.db.opening import reading
from orvo.db.records import _all_plainly_sound, _json_type, _record_problem
from orvo.db.stored import _PIECE, _Damaged, _text_pieces

_DECODER = json.JSONDecoder()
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
            raise TraceNotFound("no trace %r in %s" % (trace_id, shown(os.fspath(db_path))))
        pieces = _text_pieces(connection, row[0])
        try:
            yield from _checked_records(_document_reader(pieces), db_path, trace_id, rest)
        finally:
            pieces.close()  # while its connection is open, however far the records were read


def records_of_text(text: str, rest: Optional[Dict[str, Any]] = None) -> Iterator[Any]:
    """The records of the document in `text`, read as iter_records reads a stored one: a piece of the
    text and a record at a time, never a parse of all of it; raises as iter_records does."""
    pieces = (text[i : i + _PIECE] for i in range(0, len(text), _PIECE))
    yield from _checked_records(lambda: next(pieces, ""), "the document being saved", "", rest)


def _checked_records(
    next_piece: Callable[[], str], db_path: PathLike, trace_id: str, rest: Optional[Dict[str, Any]]
) -> Iterator[Any]:
    text = _Text(next_piece)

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


def _document_reader(pieces: Iterator[bytes]) -> Callable[[], str]:
    """A function that returns the next piece of the document's text from its UTF-8 `pieces`, "" at its end."""
    decoder = codecs.getincrementaldecoder("utf-8")("strict")

    def next_piece() -> str:
        while True:
            data = next(pieces, b"")
            text = decoder.decode(data, final=not data)
            if text or not data:
                return text

    return next_piece


class _Text(object):
    """A document's text read piece by piece, with a position in what is held of it."""

    def __init__(self, next_piece: Callable[[], str]) -> None:
        self.next_piece = next_piece
        self.text = ""
        self.at = 0
        self.ended = False
        self.dropped = 0  # characters of the document read and let go before `text`
        self.quick_loads = _quick_loads()
        self.plain_from = 0  # where batch() may try again after a stretch that did not parse as one
        self.failures = 0

    def more(self, wanted: int = 1) -> bool:
        """Takes in at least `wanted` more characters of the text, fewer at its end; False at its end."""
        if self.ended:
            return False
        pieces = []
        while wanted > 0:
            piece = self.next_piece()
            if not piece:
                self.ended = True
                break
            pieces.append(piece)
            wanted -= len(piece)
        if not pieces:
            return False
        self.text = self.text[self.at :] + "".join(pieces)
        self.plain_from -= self.at
        self.dropped += self.at
        self.at = 0
        return True

    def grow(self) -> bool:
        """Takes in as much more of the text as is held from the position on, for a value that goes on
        past it: a value of any size is copied and scanned again a few times over, not once for every
        piece it spans (a string of 2 GB spans 8,000 pieces)."""
        return self.more(len(self.text) - self.at)

    def peek(self) -> str:
        """The next character after whitespace, "" at the end of the text."""
        while True:
            self.at = _WHITESPACE.match(self.text, self.at).end()  # type: ignore[union-attr]
            if self.at < len(self.text):
                return self.text[self.at]
            if not self.more():
                return ""

    def value(self) -> Any:
        if self.at >= len(self.text) or self.text[self.at] in " \t\n\r":
            self.peek()
        while True:
            try:
                value, end = _SCAN(self.text, self.at)
            except StopIteration as stop:
                if self._may_go_on(stop.value, False) and self.grow():
                    continue  # the value goes on in the next piece
                self._refuse()
            except json.JSONDecodeError as error:
                if self._may_go_on(error.pos, error.msg.startswith("Unterminated string")) and self.grow():
                    continue
                self._refuse()
            if not isinstance(value, (dict, list, str)) and _NUMBER_TAIL.fullmatch(self.text, end) and self.grow():
                continue  # a number (or true, false, null) may go on in the next piece
            self.at = end
            return value

    def _refuse(self) -> NoReturn:
        """Raises the ValueError that says what is wrong with the value here, and where in the document."""
        try:
            _DECODER.raw_decode(self.text, self.at)
        except json.JSONDecodeError as error:
            raise ValueError("%s at character %d of the document" % (error.msg, self.dropped + error.pos)) from None
        raise ValueError("no JSON value where one was expected")

    def _may_go_on(self, where: int, in_string: bool) -> bool:
        """Whether the text held may be only cut short where the scanner stopped at `where`: in a string
        it reached the end of, or within what the scanner looks ahead (a literal, a number, an escape
        and the one paired with it) of the end. An error further from the end comes of text held, and
        reading on would only take in the rest of the document before telling it."""
        return in_string or where >= len(self.text) - _LOOKAHEAD

    def batch(self) -> Optional[List[Any]]:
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
        batch = "[" + text[at : cut + 1] + "]"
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

    def expect(self, token: str) -> None:
        if self.peek() != token:
            raise ValueError("expected %r" % token)
        self.at += 1


def _quick_loads() -> Optional[Callable[[bytes], Any]]:
    """orjson's loads, or None where it is not installed. Loaded by the readers, and by a save that reads
    a document's SQL records. Not on Python 3.7, whose orjson releases read values of any depth: those from 3.8 on refuse more than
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


def _parsed_run(batch: str, quick_loads: Optional[Callable[[bytes], Any]]) -> Tuple[Any, int]:
    """(the list that the text `batch` holds, where it ends), or (None, -1) where it is not one whole list.
    orjson (`quick_loads`) parses in less than half the scanner's time and reads every value it takes as
    the scanner does; the scanner answers for what it refuses (NaN and Infinity, numbers out of range,
    lone surrogates, deep nesting) and for long integers, so that what is read is the scanner's reading."""
    value = _quickly(batch, quick_loads)
    if value is not _REFUSED:
        return value, len(batch)
    try:
        return _SCAN(batch, 0)
    except (StopIteration, ValueError, RecursionError):
        return None, -1


def loads(text: str) -> Any:
    """json.loads(text), read by orjson where it reads it the same (see _parsed_run): in less than half
    the time."""
    value = _quickly(text, _quick_loads())
    return json.loads(text) if value is _REFUSED else value


_REFUSED = object()


def _quickly(text: str, quick_loads: Optional[Callable[[bytes], Any]]) -> Any:
    """The value `text` holds as orjson (`quick_loads`) reads it, _REFUSED where the scanner must answer."""
    if quick_loads is not None:
        data = text.encode("utf-8", "surrogatepass")
        if _LONG_DIGITS not in data.translate(_DIGIT_MARKS):
            try:
                return quick_loads(data)
            except (ValueError, RecursionError):
                pass
    return _REFUSED


def _records_of_text(
    text: _Text, fail: Callable[[str], TraceReadError], rest: Dict[str, Any]
) -> Iterator[Sequence[Any]]:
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
