"""What the readers check in a record before they use it: the types of the keys they rely on."""

from __future__ import annotations

import numbers
from typing import Any, Dict, Optional, Sequence, Tuple

from orvo import _orvo_host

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


def _json_type(value: Any) -> str:
    return _JSON_TYPE_NAMES.get(type(value), "a number")


def _document_problem(document: Any) -> Optional[str]:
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


def _record_problem(record: Any) -> Optional[str]:
    """Why one record cannot be shown, or None. Readers pass over records that are not objects."""
    if type(record) is not dict or _all_plainly_sound((record,)):
        return None
    problem = _ill_typed(record, _RECORD_TYPES)
    site = record.get("user_code_call_site")
    return problem or (_ill_typed(site, _CALL_SITE_TYPES) if site is not None else None)


# The types JSON reads a number of each kind as.
_READ_AS = {numbers.Real: (float, int), numbers.Integral: (int,)}


def _plain_rules(types_of: Dict[str, Any], inner: Optional[Dict[str, Any]] = None) -> Tuple[Any, ...]:
    """The rules of _orvo_host.all_exactly_typed for keys that hold these types, each as JSON reads it: the
    usual record, told sound at a glance."""
    rules = []
    for key, types in types_of.items():
        exact = tuple(t for kind in types for t in _READ_AS.get(kind, (kind,)))
        rules.append((key, exact, inner[key]) if inner and key in inner else (key, exact))
    return tuple(rules)


_PLAIN_RECORD = _plain_rules(_RECORD_TYPES, {"user_code_call_site": _plain_rules(_CALL_SITE_TYPES)})


def _all_plainly_sound(records: Sequence[Any]) -> bool:
    """Whether every record among `records` (a list or a tuple) is told sound at a glance (then none has a problem to
    look for): one native loop for a run of records, as this is a cost paid for each record read."""
    return _orvo_host.all_exactly_typed(records, _PLAIN_RECORD)


def _ill_typed(mapping: Dict[str, Any], types_of: Dict[str, Any]) -> Optional[str]:
    for key, types in types_of.items():
        value = mapping.get(key)
        if not isinstance(value, types) or (isinstance(value, bool) and bool not in types):
            return '"%s" is %s' % (key, _json_type(value))
    return None
