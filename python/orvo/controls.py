"""Control characters in recorded text: a terminal acts on them (retitles, clears, moves the cursor),
so whatever orvo prints or writes shows them escaped instead."""

from __future__ import annotations

import re
from typing import Iterable

# C0 controls, DEL and C1 controls; and all of them but the line feed, that ends lines.
_BUT_LINE_FEED = "\x00-\x09\x0b-\x1f\x7f-\x9f"
_CONTROL = re.compile("[\n%s]" % _BUT_LINE_FEED)
_CONTROL_BUT_LINE_FEED = re.compile("[%s]" % _BUT_LINE_FEED)
# What json.dumps(ensure_ascii=False) leaves raw: it escapes C0 itself.
_JSON_RAW_CONTROL = re.compile("[\x7f-\x9f]")


def printable(text: str) -> str:
    """`text` on one line with every control character shown as its escape, e.g. \\x1b."""
    return _CONTROL.sub(lambda m: "\\x%02x" % ord(m.group()), text)


def printable_lines(lines: Iterable[str]) -> str:
    """The lines as one text, each printable() and ended by a line feed."""
    listed = lines if isinstance(lines, list) else list(lines)
    text = "\n".join(listed)
    # Most text holds no control character: one search over all of it, and no line holds a line feed.
    if _CONTROL_BUT_LINE_FEED.search(text) is None and text.count("\n") == len(listed) - 1:
        return text + "\n"
    return "".join([printable(line) + "\n" for line in listed])


def escape_raw_controls(json_text: str) -> str:
    """JSON text with DEL and the C1 controls written as \\u escapes. They occur only inside JSON
    strings, where the escapes mean the same."""
    return _JSON_RAW_CONTROL.sub(lambda m: "\\u%04x" % ord(m.group()), json_text)
