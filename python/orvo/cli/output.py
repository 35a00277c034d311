"""Text the commands print: recorded data made safe for a terminal, and JSON that carries no raw
control characters."""

from __future__ import annotations

import json
import sys
from typing import Any, Iterator

from orvo.controls import escape_raw_controls, printable, printable_lines
from orvo.json_encoders import compact_encoder

__all__ = ["json_chunks", "json_text", "printable", "printable_lines", "warn"]


def warn(message: str) -> None:
    """One line on stderr, prefixed with orvo's name."""
    sys.stderr.write("orvo: %s\n" % printable(message))
    sys.stderr.flush()


_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
# For json_text, whose values are records read from JSON and what is built of them: no cycles to look for.
_ACYCLIC = compact_encoder()


def json_chunks(value: Any) -> Iterator[str]:
    """`value` as compact JSON, in pieces, with DEL and C1 controls written as \\u escapes."""
    for chunk in _ENCODER.iterencode(value):
        yield escape_raw_controls(chunk)


def json_text(value: Any) -> str:
    """`value` as compact JSON in one piece, escaped as json_chunks does: quicker for small values."""
    text = _ACYCLIC(value)
    # Text in ASCII holds no C1 control: only DEL can need its escape.
    return text if text.isascii() and "\x7f" not in text else escape_raw_controls(text)
