"""The lines `orvo show` draws take short cuts for the commonest values and records: each gives what
the general rule gives, checked against the rules written out plainly over a table of cases."""

import json
import sys

import pytest

from orvo import calltree
from orvo.controls import printable, printable_lines
from orvo.render import labels

WHITESPACE = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())

STRINGS = ["", "x", "a b", "a  b", " a", "a ", "  ", " ", "a\tb", "a\nb", "a\r\n b", "\x1b[2Jhi", "a\x7fb",
           "a\x85b", "a\xa0b", "a\u2028b", "a\u3000b", "a\x1cb", "caf\u00e9 \u2192 \u2603", "\U0001f600 x",
           "\u200bzero width", "x" * 39, "x" * 40, "x" * 41, "x" * 60, "x" * 61, "y " * 70, "\"quoted\"",
           "back\\slash", "<WSGIRequest: GET '/items/1'>"] + ["a%sb" % c for c in WHITESPACE] + list(WHITESPACE)
VALUES = STRINGS + [0, -1, 7, 10 ** 45, True, False, None, 1.5, float("nan"), float("inf"), [], {}, [1, "a  b"],
                    [2, "item-2"], {"status": 200, "items": 3}, {"k": "v\tw", "n": [1, {"deep": " x "}]},
                    ["x" * 70], {"a b": None}, [True, None, 0.1]]


def _compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


class PlainStyle(labels.Style):
    """Style's value rules as they are written: fold the whitespace, then cut."""

    def short(self, value, limit=60):
        text = repr(value) if type(value) is int else value if isinstance(value, str) else _compact(value)
        return self.cut(" ".join(text.split()), limit)

    def value(self, value, limit=40):
        return self.short('"%s"' % value if isinstance(value, str) else value, limit)

    def names(self, values, limit, each=40):
        return self.cut(", ".join("%s=%s" % (k, self.value(v, each)) for k, v in values.items()), limit)


STYLES = [(labels.Style(None), PlainStyle(None))]  # ASCII
unicode_out = type("Out", (), {"encoding": "utf-8"})()
STYLES.append((labels.Style(unicode_out), PlainStyle(unicode_out)))


@pytest.mark.parametrize("style, plain", STYLES)
def test_values_are_shortened_as_the_plain_rules_say(style, plain):
    for value in VALUES:
        for limit in (0, 1, 3, 40, 60, 120):
            assert style.short(value, limit) == plain.short(value, limit), (value, limit)
            assert style.value(value, limit) == plain.value(value, limit), (value, limit)
    named = {"v%d" % i: value for i, value in enumerate(VALUES)}
    for limit in (10, 100, 10 ** 6):
        assert style.names(named, limit) == plain.names(named, limit)
        assert style.names(named, limit, 5) == plain.names(named, limit, 5)


def _plain_frame_label(node, style, arguments):
    """label() of a frame, from the general rules."""
    end = node.end_record
    class_body = end is not None and labels.is_class_body(end)
    called = labels.frame_name(node)
    if node.record.get("co_name") == "<module>":
        called = "import %s" % called
    elif class_body:
        called = "class %s" % called
    elif arguments:
        called += "(%s)" % style.names(labels.arguments_of(node), labels.ARGUMENTS_WIDTH)
    took = labels.duration(node.duration) if end is not None else None
    resumed = "(resumed %d time%s)" % (node.resumptions, "" if node.resumptions == 1 else "s") if node.resumptions else None
    ended = labels._outcome(node, style, labels.RESULT_WIDTH, class_body)
    return labels.join((called, node.record.get("path"), took, resumed, ended))


def _plain_call_label(node, style):
    """label() of a library call or an event, from the general rules."""
    merged = labels.fields(node)
    describe = labels._DESCRIBE.get(node.key)
    parts = list(describe(merged, style)) if describe else [str(node.key), style.short(labels.rest(merged))]
    if node.folded:
        parts.append("(via %s)" % ", ".join(sorted({str(r.get("library")) for r in node.folded})))
    text = labels.join(parts)
    if merged.get("error"):
        text += "  [processor error: %s]" % merged["error"]
    took = (labels.duration(node.duration) if node.closed else "(no end)") if node.kind == "span" else None
    return labels.join((text, took))


def _frames():
    """Records of frames: every way a frame's line can differ, a call's and a return's fields varied."""
    calls = [{"qualname": "m.f", "co_name": "f", "path": "m.py:1", "locals": {"a": 1, "s": "x  y"}},
             {"co_name": "f", "path": "", "locals": {}}, {"co_name": "<module>", "qualname": "pkg.mod", "path": "p.py:1"},
             {"qualname": "C", "co_name": "C", "locals": [1]}, {"locals": {"v%d" % i: value for i, value in enumerate(VALUES[-12:])}}]
    returns = [{"arg": value} for value in VALUES[-20:]] + [
        {"arg": "x" * 80}, {"arg": 10 ** 70}, {}, {"duration": 0.5, "arg": 1}, {"duration": "soon"},
        {"exception": "ValueError: no"}, {"locals": {"__module__": "m", "__qualname__": "C"}, "arg": {"x": 1}},
        {"locals": {"a": 1, "b": 2}, "arg": 3}, {"locals": {"__module__": "m"}, "arg": 4}]
    exits = [None, {"how": "exception", "exception_type": "KeyError", "message": "k"}, {"how": "yield"},
             {"how": "await"}]
    spans = [(1.0, 1.0000004), (1.0, 1.5), (1.0, 4.0), (2.0, 1.0), (1.0, 1.0)]
    for index, call in enumerate(calls * 4):
        for end in returns[index % 3::3]:
            start, stop = spans[index % len(spans)]
            records = [dict(call, type="frame", event="call", frame_id="frm_%d" % index, timestamp=start),
                       dict(end, type="frame", event="return", frame_id="frm_%d" % index, timestamp=stop)]
            exit_record = exits[index % len(exits)]
            if exit_record is not None:
                records.append(dict(exit_record, type="frame_exit", frame_id="frm_%d" % index, timestamp=stop))
            yield records
    yield [{"type": "frame", "event": "call", "co_name": "open", "frame_id": "frm_open", "timestamp": 1.0}]


def _calls():
    """Records of library calls and events, closed, open, folded and with a processor's error."""
    sql = {"type": "sql_start", "event": "call", "sql": "SELECT  1\n FROM t", "params": [1, "a  b"], "timestamp": 1.0}
    yield [sql, {"type": "sql_end", "event": "return", "duration": 0.002, "params": None, "timestamp": 1.1}]
    yield [sql, {"type": "sql_end", "event": "return", "duration": 7, "error": "boom", "timestamp": 2.0}]
    yield [sql, {"type": "sql_end", "event": "return", "timestamp": 1.5}]
    yield [sql]
    yield [{"type": "http_request_start", "event": "call", "method": "GET", "url": "u", "library": "requests",
            "timestamp": 1.0},
           {"type": "http_request_start", "event": "call", "within": "requests", "library": "urllib3", "timestamp": 1.0},
           {"type": "http_request_end", "event": "return", "status": 200, "timestamp": 1.2}]
    yield [{"type": "log", "event": "return", "level": "INFO", "logger": "a", "message": "m  \u2192 n",
            "location": "x.py:1", "timestamp": 1.0}]
    yield [{"type": "mystery", "event": "return", "what": {"k": [1, 2]}, "timestamp": 1.0}]
    yield [{"type": "log", "event": "return", "level": "ERROR", "message": "bad", "error": "x", "timestamp": 1.0}]


@pytest.mark.parametrize("style, plain", STYLES)
def test_each_line_is_what_the_general_rules_give(style, plain):
    shown = 0
    for records in list(_frames()) + list(_calls()):
        for node, _ in calltree.walk(calltree.build(records)):
            for arguments in (True, False):
                expected = _plain_frame_label(node, plain, arguments) if node.kind == "frame" else \
                    _plain_call_label(node, plain)
                assert labels.label(node, style, arguments) == expected, records
                shown += 1
    assert shown > 400


def test_lines_are_made_printable_one_at_a_time_or_all_at_once_alike():
    for lines in ([], [""], ["a", "b"], ["\u251c\u2500 x", "caf\u00e9"], ["a\x1b[2Jb", "c"], ["a\nb", "c"],
                  ["a\x85", "\x9f"], ["\n"], ["x\r", "\t"], ["ok"] * 3 + ["\x00"]):
        assert printable_lines(lines) == "".join(printable(line) + "\n" for line in lines), lines
        assert printable_lines(iter(lines)) == printable_lines(lines)
