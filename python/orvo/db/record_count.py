"""How a save finds a document's record count, the first timestamp its records carry and its other keys
without parsing it whole: the head and the tail are parsed, the records between them scanned natively
(_read_summary). The listing's `record_count` and `created_at` columns come from here; the save falls
back to parsing the document whole only when the text is not laid out as the core writes documents."""

from __future__ import annotations

import json
from typing import Any, Dict, Optional, Tuple

from orvo import _orvo_host

_DECODER = json.JSONDecoder()
# The keys of a document as the core lays them out, in their order.
_HEAD = '{"command_line_args":'
_COMMIT_KEY = ',"current_commit_sha":'
_RECORDS_KEY = ',"frames_of_interest":['


def _stamp(value: Any) -> Optional[float]:
    """The value as a timestamp, or None when it is not a number."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        try:
            return float(value)
        except OverflowError:
            return None
    return None


def _records_start(text: str) -> Optional[Tuple[Any, int]]:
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


def _read_summary(text: str) -> Optional[Tuple[Dict[str, Any], int, Optional[float]]]:
    """The document's other keys, its records' count and the first timestamp one of them carries. The
    records are scanned natively, in place, not parsed: a whole trace parsed at once costs several times
    its text in memory. None when the text is not laid out as the core writes documents."""
    try:
        head = _records_start(text)
        if head is None:
            return None
        commit, start = head
        scan = _orvo_host.record_summary(text, start)
        if scan is None:
            return None
        count, end, stamp = scan
        rest = json.loads("{" + text[end + 1 :]) if text.startswith(",", end) else {}
        first_stamp = None if stamp is None else _stamp(json.loads(stamp))
    except (ValueError, RecursionError):
        return None
    if not isinstance(rest, dict):
        return None
    rest["current_commit_sha"] = commit
    return rest, count, first_stamp
