"""How a save finds a document's record count, the first timestamp its records carry and its other keys
without parsing it whole: from the "meta" the core writes after the records (_read_summary), else one
record at a time (_read_streaming). The listing's `record_count` and `created_at` columns come from
here; the save falls back to parsing the document whole only when neither can read it."""

from __future__ import annotations

import json

_DECODER = json.JSONDecoder()
# The keys of a document as the core lays them out, in their order.
_HEAD = '{"command_line_args":'
_COMMIT_KEY = ',"current_commit_sha":'
_RECORDS_KEY = ',"frames_of_interest":['
_META_KEY = '],"meta":{'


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
