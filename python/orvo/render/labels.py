"""The one-line text of a call-tree node, and the trace's header lines: what every renderer shows."""

from __future__ import annotations

import time
from typing import Any, Callable, Dict, List, Optional, Sequence

from orvo import _orvo_host, calltree, processors
from orvo.calltree import Node, is_number
from orvo.json_encoders import compact_encoder
from orvo.node_fields import fields, frame_name, is_class_body, read_fields, rest
from orvo.vocabulary import FRAME_RESUME


# Values as one line of JSON, as json.dumps(value, ensure_ascii=False, separators=(",", ":")) writes them.
_COMPACT = compact_encoder()


class Style(object):
    """The characters a renderer draws with: box drawing where the output can show it, else ASCII."""

    def __init__(self, out: Any) -> None:
        encoding = getattr(out, "encoding", None) or "ascii"
        try:
            "\u251c\u2500\u2502\u2514\u2192\u2026\u2717\u23f8".encode(encoding)
            unicode = True
        except (UnicodeEncodeError, LookupError):
            unicode = False
        if unicode:
            self.tee, self.elbow, self.pipe, self.blank = "\u251c\u2500 ", "\u2514\u2500 ", "\u2502  ", "   "
            self.arrow, self.more, self.raised, self.paused = "\u2192", "\u2026", "\u2717", "\u23f8"
        else:
            self.tee, self.elbow, self.pipe, self.blank = "|- ", "`- ", "|  ", "   "
            self.arrow, self.more, self.raised, self.paused = "->", "...", "x", "||"

    def short(self, value: Any, limit: int = 60) -> str:
        """A value on one line of at most `limit` characters."""
        kind = type(value)
        if kind is int:
            text = int.__repr__(value)  # as JSON writes it, without the encoder
        else:
            text = _one_line(value if kind is str or isinstance(value, str) else _COMPACT(value))
        return text if len(text) <= limit else self.cut(text, limit)

    def value(self, value: Any, limit: int = 40) -> str:
        """A recorded value on one line (strings in quotes, the rest as JSON), of at most `limit` characters."""
        return self.short('"%s"' % value if isinstance(value, str) else value, limit)

    def cut(self, text: str, limit: int) -> str:
        return text if len(text) <= limit else text[: max(limit - len(self.more), 0)] + self.more

    def names(self, values: Dict[str, Any], limit: int, each: int = 40) -> str:
        """`a=1, b="x"` for these named values, at most `limit` characters."""
        parts = []
        for k, v in values.items():
            # value(v, each), its commonest cases inline: a string, an int.
            kind = type(v)
            if kind is str:
                text = _one_line('"%s"' % v)
                if len(text) > each:
                    text = self.cut(text, each)
            elif kind is int:
                text = int.__repr__(v)
                if len(text) > each:
                    text = self.cut(text, each)
            else:
                text = self.value(v, each)
            parts.append("%s=%s" % (k, text))
        text = ", ".join(parts)
        return text if len(text) <= limit else self.cut(text, limit)


def _one_line(text: str) -> str:
    """`text` with each run of whitespace made one space, none at either end. Most text has nothing
    to fold: a printable string holds no whitespace but single spaces."""
    if text.isprintable() and "  " not in text and text[:1] != " " and text[-1:] != " ":
        return text
    return " ".join(text.split())


def local_time(stamp: Any) -> str:
    """The local date and time of a timestamp; "?" for none (time.localtime would give the present)."""
    if not is_number(stamp):
        return "?"
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(stamp))
    except (TypeError, ValueError, OverflowError, OSError):
        return "?"


def duration(seconds: Optional[float]) -> Optional[str]:
    if seconds is None:
        return None
    if seconds < 0.001:
        return "%.3f ms" % (seconds * 1000)
    if seconds < 1:
        return "%.1f ms" % (seconds * 1000)
    return "%.2f s" % seconds


def corrected_note(record_cost: Optional[float]) -> str:
    """What the durations are, where they were asked for corrected (orvo.calibration)."""
    if record_cost is None:
        return "durations as measured: the trace holds no measure of orvo's own cost per record"
    return "durations corrected: less orvo's own %.2f us per record, as measured at the save" % (record_cost * 1e6)


def join(parts: Sequence[Optional[str]]) -> str:
    return "  ".join([p for p in parts if p])


def header(document: Dict[str, Any], record_count: int) -> List[str]:
    """The header lines: the trace id and command; when it started, its size, commit and orvo version;
    then the trace it was started from, the records it had to drop and whether the program took the
    profile function from orvo, when there are."""
    argv = document.get("command_line_args")
    command = " ".join(str(a) for a in argv) if isinstance(argv, list) else ""
    started = document.get("timestamp")
    parts = ["started %s" % local_time(started)] if is_number(started) else []
    parts.append("%d records" % record_count)
    commit = document.get("current_commit_sha")
    if isinstance(commit, str):
        parts.append("commit %s" % commit[:12])
    meta = document.get("meta")
    meta = meta if isinstance(meta, dict) else {}
    if isinstance(meta.get("version"), str):
        parts.append("orvo %s" % meta["version"])
    lines = ["trace %s  %s" % (document.get("trace_id"), command), "  " + "  |  ".join(parts)]
    parent = document.get("parent_trace_id")
    if isinstance(parent, str) and parent:
        lines.append("  started from trace %s" % parent)
    dropped = meta.get("dropped_records")
    if isinstance(dropped, int) and not isinstance(dropped, bool) and dropped > 0:
        lines.append("  %d records dropped: the trace reached its size cap" % dropped)
    if document.get("profile_function_replaced") is True:
        lines.append("  " + PROFILE_FUNCTION_REPLACED)
    return lines


PROFILE_FUNCTION_REPLACED = (
    "recording stopped early: the program put a profile function of its own in orvo's "
    "place (sys.setprofile, or a profiler such as cProfile before CPython 3.12)"
)


Describe = Callable[[Dict[str, Any], Any], Sequence[Optional[str]]]


def _resumption(fields: Dict[str, Any], style: Any) -> Sequence[Optional[str]]:
    # A resumption that did not join the node of the frame it resumes: that one left suspended before
    # this trace began (a session fixture's teardown, say), or was called from elsewhere.
    return ("resumes frame %s" % fields.get("resumes"),)


def _describers() -> Dict[Optional[str], Describe]:
    # Each processor labels the records it writes; a span's key comes from its record types. The
    # core's own records other than a frame's: a resumption.
    table: Dict[Optional[str], Describe] = {FRAME_RESUME: _resumption}
    for cls in processors.PROCESSOR_CLASSES:
        for record_type in cls.types:
            key, _ = calltree.phase_of({"type": record_type, "event": "call"})
            table.setdefault(key, cls.describe)
    return table


_DESCRIBE = _describers()


def name(node: Node, style: Style) -> str:
    """What the node is, without its timing: a frame's name, a library call's description."""
    if node.kind == "frame":
        return frame_name(node)
    return described(node.key, fields(node), style)


def described(key: Optional[str], merged: Dict[str, Any], style: Style) -> str:
    """name() of a library call or event of kind `key` whose fields() are `merged`."""
    describe = _DESCRIBE.get(key)
    return join(describe(merged, style)) if describe else str(key)


# Characters of a frame's line given to its arguments, and to its return value.
ARGUMENTS_WIDTH = 100
RESULT_WIDTH = 60


def outcome(node: Node, style: Style, limit: int = RESULT_WIDTH) -> Optional[str]:
    """How a frame ended: `-> value`, `x Type: message` or `x raised` when an exception ended it,
    `|| yielded value` or `|| awaiting` when it is suspended there, or None."""
    return _outcome(node, style, limit, node.closed and is_class_body(node.end_record))


def _outcome(node: Node, style: Style, limit: int, class_body: bool) -> Optional[str]:
    end = node.end_record
    if end is None:
        return "(no return)"
    raised = end.get("exception")
    if raised is not None:
        return "raised %s" % style.short(raised, limit)
    how = node.how
    if how == "exception":
        return "%s %s" % (style.raised, _exception_text(node.exit, style, limit))
    if how == "yield":
        return "%s yielded %s" % (style.paused, style.value(end.get("arg"), limit))
    if how == "await":
        return "%s awaiting" % style.paused
    if class_body:
        return None  # what a class body returns is the interpreter's: the class's __class__ cell, or None
    returned = end.get("arg")
    return "%s %s" % (style.arrow, style.value(returned, limit)) if returned is not None else None


def _exception_text(exit_record: Dict[str, Any], style: Style, limit: int) -> str:
    """`Type: message` of an exception exit where the core saw the exception, else `raised`."""
    kind = exit_record.get("exception_type")
    if not isinstance(kind, str):
        return "raised"
    message = exit_record.get("message")
    return style.short("%s: %s" % (kind, message) if isinstance(message, str) and message else kind, limit)


def label(node: Node, style: Style, arguments: bool = True) -> str:
    """The node's line in a call tree: what it is, its duration, and a frame's arguments (unless
    `arguments` is false) and its return value."""
    if node.kind != "frame":
        return _call_label(node, style)
    # The native line reads the duration from the records: a corrected one (node.overhead) is not there.
    line = _native_frame_line(node, style.more, style.arrow, arguments) if not node.overhead else None
    if line is not None:
        return line
    return _frame_label(node, style, arguments)


# label() of a frame whose records hold only plain values, written natively by the same rules; None for
# any other frame.
_native_frame_line: Callable[[Node, str, str, bool], Optional[str]] = _orvo_host.frame_line


def _frame_label(node: Node, style: Style, arguments: bool) -> str:
    """label() of a frame."""
    # The general rules' commonest cases inline, each giving what the general rule
    # gives: frame_name(), arguments_of(), _outcome() of a plain return, style.value() of an int, a
    # list or a dict, join() of the parts that are there.
    record = node.record
    end = node.end_record
    class_body = False
    if end is not None:
        names = end.get("locals")
        if names:
            class_body = isinstance(names, dict) and len(names) > 1 and is_class_body(end)
    called = _called(record, style, arguments, class_body)
    path = record.get("path")
    parts = [called, path] if path else [called]
    if end is not None:
        took = duration(node.duration)
        if took:
            parts.append(took)
    if node.resumptions:
        parts.append("(resumed %d time%s)" % (node.resumptions, "" if node.resumptions == 1 else "s"))
    if end is None or node.exit is not None or class_body or end.get("exception") is not None:
        ended = _outcome(node, style, RESULT_WIDTH, class_body)
        if ended:
            parts.append(ended)
        return "  ".join(parts)
    returned = end.get("arg")
    if returned is None:
        return "  ".join(parts)
    kind = type(returned)
    if kind is int:
        text = int.__repr__(returned)
        if len(text) > RESULT_WIDTH:
            text = style.cut(text, RESULT_WIDTH)
    elif kind is list or kind is dict:
        text = _one_line(_COMPACT(returned))
        if len(text) > RESULT_WIDTH:
            text = style.cut(text, RESULT_WIDTH)
    else:
        text = style.value(returned, RESULT_WIDTH)
    parts.append("%s %s" % (style.arrow, text))
    return "  ".join(parts)


def _called(record: Dict[str, Any], style: Style, arguments: bool, class_body: bool) -> str:
    """What a frame's line begins with: its name, and its arguments unless `arguments` is false."""
    called = record.get("qualname") or record.get("co_name") or "?"
    if record.get("co_name") == "<module>":
        return "import %s" % called  # a module's body, run when it is first imported
    if class_body:
        return "class %s" % called
    if arguments:
        values = record.get("locals")
        called += "(%s)" % style.names(values if isinstance(values, dict) else {}, ARGUMENTS_WIDTH)
    return called


def opening(node: Node, style: Style, arguments: bool = True) -> str:
    """The first line of a node drawn while it runs (calltree.stream's OPEN): label() with `…` in place
    of what its end tells, which its last line gives (ending())."""
    if node.kind != "frame":
        return _call_label(node, style, running=True)
    return join((_called(node.record, style, arguments, False), node.record.get("path"), style.more))


def ending(node: Node, style: Style) -> str:
    """The last line of a node drawn while it ran: its label, without the arguments its first line gave."""
    return "end of " + label(node, style, False)


def _call_label(node: Node, style: Style, running: bool = False) -> str:
    """label() of a library call or an event; `running`: opening() of one."""
    merged = read_fields(node)
    describe = _DESCRIBE.get(node.key)
    parts: Sequence[Optional[str]] = describe(merged, style) if describe else (str(node.key), style.short(rest(merged)))
    if node.folded:
        parts = list(parts) + ["(via %s)" % ", ".join(sorted({str(r.get("library")) for r in node.folded}))]
    text = "  ".join([p for p in parts if p])  # join(parts)
    if merged.get("error"):
        text += "  [processor error: %s]" % merged["error"]
    if node.kind != "span":
        return text
    took = style.more if running else "(no end)" if node.end_record is None else duration(node.duration)
    return text + "  " + took if text and took else text or took or ""  # join((text, took))
