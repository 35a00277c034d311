"""Text the commands print: recorded data made safe for a terminal, and JSON that carries no raw
control characters."""

from __future__ import annotations

import json
import re
import sys
from typing import Any, Iterator

# C0 controls, DEL and C1 controls: a terminal acts on them (retitles, clears, moves the cursor).
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")
# What json.dumps(ensure_ascii=False) leaves raw: it escapes C0 itself.
_JSON_RAW_CONTROL = re.compile("[\x7f-\x9f]")


def printable(text: str) -> str:
    """`text` on one line with every control character shown as its escape, e.g. \\x1b."""
    return _CONTROL.sub(lambda m: "\\x%02x" % ord(m.group()), text)


def warn(message: str) -> None:
    """One line on stderr, prefixed with orvo's name."""
    sys.stderr.write("orvo: %s\n" % printable(message))
    sys.stderr.flush()


_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))


def _escape_raw_controls(text: str) -> str:
    # These characters occur only inside JSON strings, where \u escapes mean the same.
    return _JSON_RAW_CONTROL.sub(lambda m: "\\u%04x" % ord(m.group()), text)


def json_chunks(value: Any) -> Iterator[str]:
    """`value` as compact JSON, in pieces, with DEL and C1 controls written as \\u escapes."""
    for chunk in _ENCODER.iterencode(value):
        yield _escape_raw_controls(chunk)


def json_text(value: Any) -> str:
    """`value` as compact JSON in one piece, escaped as json_chunks does: quicker for small values."""
    return _escape_raw_controls(_ENCODER.encode(value))
