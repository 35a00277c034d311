"""Control characters in recorded text: a terminal acts on them (retitles, clears, moves the cursor),
and a terminal or a browser lays text out by some (bidirectional marks reorder what follows, line
separators break a line), so whatever orvo prints or writes, and the page shows, has them escaped."""

from __future__ import annotations

import re
from typing import Iterable

# The marks that reorder the text around them (the Arabic letter mark; left-to-right and right-to-left
# marks; embeddings, overrides and their end; isolates and their end), and the line and paragraph
# separators: shown raw, a value would read as another one ("Trojan Source", CVE-2021-42574).
LAYOUT = "\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069"
# C0 controls, DEL and C1 controls, and the layout marks; and all of them but the line feed, that ends
# lines.
_BUT_LINE_FEED = "\x00-\x09\x0b-\x1f\x7f-\x9f" + LAYOUT
_CONTROL = re.compile("[\n%s]" % _BUT_LINE_FEED)
_CONTROL_BUT_LINE_FEED = re.compile("[%s]" % _BUT_LINE_FEED)
# What json.dumps(ensure_ascii=False) leaves raw: it escapes C0 itself.
_JSON_RAW_CONTROL = re.compile("[\x7f-\x9f%s]" % LAYOUT)
_PAGE = "\x00-\x08\x0b-\x1f\x7f-\x9f" + LAYOUT


def _escape(match: "re.Match[str]") -> str:
    code = ord(match.group())
    return "\\x%02x" % code if code <= 0xFF else "\\u%04x" % code


def printable(text: str) -> str:
    """`text` on one line with every control character and layout mark shown as its escape, e.g.
    \\x1b, \\u202e."""
    return _CONTROL.sub(_escape, text)


def printable_lines(lines: Iterable[str]) -> str:
    """The lines as one text, each printable() and ended by a line feed."""
    listed = lines if isinstance(lines, list) else list(lines)
    text = "\n".join(listed)
    # Most text holds no control character: one search over all of it, and no line holds a line feed.
    if _CONTROL_BUT_LINE_FEED.search(text) is None and text.count("\n") == len(listed) - 1:
        return text + "\n"
    return "".join([printable(line) + "\n" for line in listed])


def escape_raw_controls(json_text: str) -> str:
    """JSON text with DEL, the C1 controls and the layout marks written as \\u escapes. They occur only
    inside JSON strings, where the escapes mean the same."""
    return _JSON_RAW_CONTROL.sub(lambda m: "\\u%04x" % ord(m.group()), json_text)


def page_class() -> str:
    """What the page shows escaped, as the inside of a JavaScript regular expression's class in \\u
    escapes: the C0 controls but tab and line feed (the page lays those out), DEL, C1 and the layout
    marks."""
    return "".join(c if c == "-" else "\\u%04x" % ord(c) for c in _PAGE)
