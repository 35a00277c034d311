"""JSON text for the page: valid for JSON.parse, and with no character an HTML parser could take as markup."""

from __future__ import annotations

import json
from typing import Any

from orvo.controls import escape_raw_controls

# U+2028 and U+2029, which older JavaScript did not take in a string, go with the layout marks.
_ESCAPES = (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"))


def page_json(value: Any) -> str:
    """`value` as JSON without '<', '>' or '&' (so no '</script>' either); NaN and the infinities as text."""
    try:
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), default=str, allow_nan=False)
    except ValueError:
        text = json.dumps(_finite(value), ensure_ascii=False, separators=(",", ":"), default=str)
    for raw, escaped in _ESCAPES:
        text = text.replace(raw, escaped)
    return escape_raw_controls(
        text
    )  # a terminal may act on them when a page is printed, a browser lays text out by some


def _finite(value: Any) -> Any:
    # JSON has no word for NaN or the infinities, and JSON.parse refuses Python's.
    if isinstance(value, float) and (value != value or value in (float("inf"), float("-inf"))):
        return repr(value)
    if isinstance(value, dict):
        return {k: _finite(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(v) for v in value]
    return value
