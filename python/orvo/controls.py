"""Control characters in recorded text: a terminal acts on them (retitles, clears, moves the cursor),
so whatever orvo prints or writes shows them escaped instead."""

from __future__ import annotations

import re

# C0 controls, DEL and C1 controls.
_CONTROL = re.compile("[\x00-\x1f\x7f-\x9f]")
# What json.dumps(ensure_ascii=False) leaves raw: it escapes C0 itself.
_JSON_RAW_CONTROL = re.compile("[\x7f-\x9f]")


def printable(text: str) -> str:
    """`text` on one line with every control character shown as its escape, e.g. \\x1b."""
    return _CONTROL.sub(lambda m: "\\x%02x" % ord(m.group()), text)


def escape_raw_controls(json_text: str) -> str:
    """JSON text with DEL and the C1 controls written as \\u escapes. They occur only inside JSON
    strings, where the escapes mean the same."""
    return _JSON_RAW_CONTROL.sub(lambda m: "\\u%04x" % ord(m.group()), json_text)
