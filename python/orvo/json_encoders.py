"""JSON encoders made once, for values that hold no cycles (records read back from JSON and what is
built of them, values the serializer prepared): each call goes to the C encoder directly, without the
encoder object made again at every call by json.JSONEncoder.encode."""

from __future__ import annotations

import json
from typing import Any, Callable, Optional


def compact_encoder(
    default: Optional[Callable[[Any], Any]] = None,
    allow_nan: bool = True,
    sort_keys: bool = False,
    ensure_ascii: bool = False,
) -> Callable[[Any], str]:
    """A function giving `value` as one line of JSON with "," and ":" between items, the text
    json.JSONEncoder(separators=(",", ":"), ...).encode(value) gives, with no check for cycles."""
    encoder = json.JSONEncoder(
        ensure_ascii=ensure_ascii,
        allow_nan=allow_nan,
        sort_keys=sort_keys,
        check_circular=False,
        separators=(",", ":"),
        default=default,
    )
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:
        return encoder.encode
    strings = json.encoder.encode_basestring_ascii if ensure_ascii else json.encoder.encode_basestring
    iterencode = make(None, encoder.default, strings, None, ":", ",", sort_keys, False, allow_nan)
    return lambda value: "".join(iterencode(value, 0))
