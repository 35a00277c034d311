"""The lines `orvo show` draws take short cuts for the commonest values and records, and a frame whose
records hold only plain values has its line written natively: each gives what the general rule gives,
checked against the rules written out plainly over a table of cases and over random records."""

import json
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from orvo import _orvo_host, calltree, node_fields
from orvo.controls import printable, printable_lines
from orvo.render import labels

WHITESPACE = "".join(chr(c) for c in range(sys.maxunicode + 1) if chr(c).isspace())

STRINGS = (
    [
        "",
        "x",
        "a b",
        "a  b",
        " a",
        "a ",
        "  ",
        " ",
        "a\tb",
        "a\nb",
        "a\r\n b",
        "\x1b[2Jhi",
        "a\x7fb",
        "a\x85b",
        "a\xa0b",
        "a\u2028b",
        "a\u3000b",
        "a\x1cb",
        "caf\u00e9 \u2192 \u2603",
        "\U0001f600 x",
        "\u200bzero width",
        "x" * 39,
        "x" * 40,
        "x" * 41,
        "x" * 60,
        "x" * 61,
        "y " * 70,
        '"quoted"',
        "back\\slash",
        "<WSGIRequest: GET '/items/1'>",
    ]
    + ["a%sb" % c for c in WHITESPACE]
    + list(WHITESPACE)
)
VALUES = STRINGS + [
    0,
    -1,
    7,
    10**45,
    True,
    False,
    None,
    1.5,
    float("nan"),
    float("inf"),
    [],
    {},
    [1, "a  b"],
    [2, "item-2"],
    {"status": 200, "items": 3},
    {"k": "v\tw", "n": [1, {"deep": " x "}]},
    ["x" * 70],
    {"a b": None},
    [True, None, 0.1],
]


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
    for limit in (10, 100, 10**6):
        assert style.names(named, limit) == plain.names(named, limit)
        assert style.names(named, limit, 5) == plain.names(named, limit, 5)


def _plain_frame_label(node, style, arguments):
    """label() of a frame, from the general rules."""
    end = node.end_record
    class_body = end is not None and node_fields.is_class_body(end)
    called = node_fields.frame_name(node)
    if node.record.get("co_name") == "<module>":
        called = "import %s" % called
    elif class_body:
        called = "class %s" % called
    elif arguments:
        called += "(%s)" % style.names(node_fields.arguments_of(node), labels.ARGUMENTS_WIDTH)
    took = labels.duration(node.duration) if end is not None else None
    resumed = (
        "(resumed %d time%s)" % (node.resumptions, "" if node.resumptions == 1 else "s") if node.resumptions else None
    )
    ended = labels._outcome(node, style, labels.RESULT_WIDTH, class_body)
    return labels.join((called, node.record.get("path"), took, resumed, ended))


def _plain_call_label(node, style):
    """label() of a library call or an event, from the general rules."""
    merged = node_fields.fields(node)
    describe = labels._DESCRIBE.get(node.key)
    parts = list(describe(merged, style)) if describe else [str(node.key), style.short(node_fields.rest(merged))]
    if node.folded:
        parts.append("(via %s)" % ", ".join(sorted({str(r.get("library")) for r in node.folded})))
    text = labels.join(parts)
    if merged.get("error"):
        text += "  [processor error: %s]" % merged["error"]
    took = (labels.duration(node.duration) if node.closed else "(no end)") if node.kind == "span" else None
    return labels.join((text, took))


def _frames():
    """Records of frames: every way a frame's line can differ, a call's and a return's fields varied."""
    calls = [
        {"qualname": "m.f", "co_name": "f", "path": "m.py:1", "locals": {"a": 1, "s": "x  y"}},
        {"co_name": "f", "path": "", "locals": {}},
        {"co_name": "<module>", "qualname": "pkg.mod", "path": "p.py:1"},
        {"qualname": "C", "co_name": "C", "locals": [1]},
        {"locals": {"v%d" % i: value for i, value in enumerate(VALUES[-12:])}},
    ]
    returns = [{"arg": value} for value in VALUES[-20:]] + [
        {"arg": "x" * 80},
        {"arg": 10**70},
        {},
        {"duration": 0.5, "arg": 1},
        {"duration": "soon"},
        {"exception": "ValueError: no"},
        {"locals": {"__module__": "m", "__qualname__": "C"}, "arg": {"x": 1}},
        {"locals": {"a": 1, "b": 2}, "arg": 3},
        {"locals": {"__module__": "m"}, "arg": 4},
    ]
    exits = [
        None,
        {"how": "exception", "exception_type": "KeyError", "message": "k"},
        {"how": "yield"},
        {"how": "await"},
    ]
    spans = [(1.0, 1.0000004), (1.0, 1.5), (1.0, 4.0), (2.0, 1.0), (1.0, 1.0)]
    for index, call in enumerate(calls * 4):
        for end in returns[index % 3 :: 3]:
            start, stop = spans[index % len(spans)]
            records = [
                dict(call, type="frame", event="call", frame_id="frm_%d" % index, timestamp=start),
                dict(end, type="frame", event="return", frame_id="frm_%d" % index, timestamp=stop),
            ]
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
    yield [
        {
            "type": "http_request_start",
            "event": "call",
            "method": "GET",
            "url": "u",
            "library": "requests",
            "timestamp": 1.0,
        },
        {"type": "http_request_start", "event": "call", "within": "requests", "library": "urllib3", "timestamp": 1.0},
        {"type": "http_request_end", "event": "return", "status": 200, "timestamp": 1.2},
    ]
    yield [
        {
            "type": "log",
            "event": "return",
            "level": "INFO",
            "logger": "a",
            "message": "m  \u2192 n",
            "location": "x.py:1",
            "timestamp": 1.0,
        }
    ]
    yield [{"type": "mystery", "event": "return", "what": {"k": [1, 2]}, "timestamp": 1.0}]
    yield [{"type": "log", "event": "return", "level": "ERROR", "message": "bad", "error": "x", "timestamp": 1.0}]


def _native(node, style, arguments=True):
    return _orvo_host.frame_line(node, style.more, style.arrow, arguments)


@pytest.mark.parametrize("style, plain", STYLES)
def test_each_line_is_what_the_general_rules_give(style, plain):
    shown = native = 0
    for records in list(_frames()) + list(_calls()):
        for node, _ in calltree.walk(calltree.build(records)):
            for arguments in (True, False):
                if node.kind != "frame":
                    assert labels.label(node, style, arguments) == _plain_call_label(node, plain), records
                    continue
                expected = _plain_frame_label(node, plain, arguments)
                assert labels.label(node, style, arguments) == expected, records
                assert labels._frame_label(node, style, arguments) == expected, records
                written = _native(node, style, arguments)
                assert written is None or written == expected, records
                native += written is not None
                shown += 1
    assert shown > 300
    assert native > shown / 5  # the rest hold text that is not ASCII, or end otherwise than by a return


def _frame(call, end, exit_record=None, times=(1.0, 1.25)):
    records = [dict(call, type="frame", event="call", frame_id="frm_1", timestamp=times[0])]
    if end is not None:
        records.append(dict(end, type="frame", event="return", frame_id="frm_1", timestamp=times[1]))
    if exit_record is not None:
        records.append(dict(exit_record, type="frame_exit", frame_id="frm_1", timestamp=times[1]))
    return calltree.build(records).children[0]


class Loud(object):
    """A value no reader of JSON makes: the native writer must not look into it."""

    def __repr__(self):
        raise AssertionError("repr called")

    __str__ = __eq__ = __bool__ = __len__ = __repr__  # type: ignore[assignment]
    __hash__ = object.__hash__


class Text(str):
    pass


CALL = {"qualname": "m.f", "co_name": "f", "path": "m.py:1", "locals": {"a": 1}}


@pytest.mark.parametrize(
    "call, end, exit_record",
    [
        (CALL, None, None),  # no return yet
        (CALL, {"arg": 1}, {"how": "exception", "exception_type": "KeyError"}),
        (CALL, {"arg": None}, {"how": "yield"}),
        (CALL, {"exception": "ValueError: no"}, None),
        (CALL, {"locals": {"__module__": "m", "__qualname__": "C"}}, None),  # a class body
        (dict(CALL, locals={"a": "caf\u00e9"}), {}, None),  # text that is not ASCII may be cut
        (dict(CALL, locals={"caf\u00e9": 1}), {}, None),
        (CALL, {"arg": ["\u2192"]}, None),
        (CALL, {"arg": 2**64}, None),  # past 64 bits
        (CALL, {"arg": Loud()}, None),  # of a type that JSON does not read
        (dict(CALL, locals={"a": Loud()}), {}, None),
        (dict(CALL, locals={Loud(): 1}), {}, None),
        (dict(CALL, qualname=Text("m.f")), {}, None),
        (dict(CALL, path=7), {}, None),
        (CALL, {"duration": 10**400}, None),
        (CALL, {"duration": Loud()}, None),
        (dict(CALL, qualname="m.\udc80"), {}, None),  # no UTF-8
    ],
)
def test_the_general_rules_write_what_the_native_writer_leaves(call, end, exit_record):
    node = _frame(call, end, exit_record)
    for style, plain in STYLES:
        assert _native(node, style) is None
        try:
            expected = _plain_frame_label(node, plain, True)
        except (OverflowError, TypeError, AssertionError):
            continue  # the general rule's own failure: not the native writer's to mend
        assert labels.label(node, style) == expected


def test_the_native_writer_stops_where_the_cut_is_certain():
    deep = []
    for _ in range(10**5):  # past the interpreter's recursion limit
        deep = [deep]
    node = _frame(CALL, {"arg": deep, "duration": 0.5})
    for style, plain in STYLES:
        assert _native(node, style) == "m.f(a=1)  m.py:1  500.0 ms  %s %s" % (style.arrow, plain.cut("[" * 61, 60))


def test_the_native_writer_takes_frames_of_plain_non_ascii_names_and_places():
    node = _frame(dict(CALL, qualname="m.caf\u00e9", path="\u00e9t\u00e9.py:1"), {"arg": "x" * 80})
    for style, plain in STYLES:
        written = _native(node, style)
        assert written is not None and written == _plain_frame_label(node, plain, True)


# Random records: values of every kind JSON reads, strings of ASCII (whitespace and controls among
# them, so that folding and escaping are tried) and a few that are not.
_TEXT = st.text(st.sampled_from('ab \t\n\r\x0b\x0c\x1c\x1f\x00\x7f"\\/{}[]:,\u00e9\u2028'), max_size=50)
_ASCII = st.text(st.sampled_from('ab \t\n\x1c\x00\x7f"\\'), max_size=80)
_VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-(2**70), 2**70) | st.floats() | _TEXT | _ASCII,
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(_TEXT | _ASCII, inner, max_size=5),
    max_leaves=25,
)
_NAMES = st.none() | st.sampled_from(["", "f", "m.f", "<module>", "caf\u00e9"])
_DURATION = st.none() | st.floats() | st.integers(-10, 10) | st.booleans() | st.just("soon")


@settings(max_examples=400, deadline=None)
@given(
    qualname=_NAMES,
    co_name=_NAMES,
    path=st.none() | st.sampled_from(["", "m.py:3"]),
    arguments=st.dictionaries(_ASCII | _TEXT, _VALUES, max_size=8) | _VALUES,
    returned=_VALUES,
    duration=_DURATION,
    times=st.tuples(st.floats(0, 10), st.floats(0, 10)),
    at_return=st.none() | st.dictionaries(st.sampled_from(["__module__", "__qualname__", "x"]), st.none()),
)
def test_random_frames_are_written_as_the_general_rules_write_them(
    qualname, co_name, path, arguments, returned, duration, times, at_return
):
    call = {"qualname": qualname, "co_name": co_name, "path": path, "locals": arguments}
    node = _frame(call, {"arg": returned, "duration": duration, "locals": at_return}, None, times)
    for style, plain in STYLES:
        for shown in (True, False):
            written = _native(node, style, shown)
            assert written is None or written == _plain_frame_label(node, plain, shown)


def test_lines_are_made_printable_one_at_a_time_or_all_at_once_alike():
    for lines in (
        [],
        [""],
        ["a", "b"],
        ["\u251c\u2500 x", "caf\u00e9"],
        ["a\x1b[2Jb", "c"],
        ["a\nb", "c"],
        ["a\x85", "\x9f"],
        ["\n"],
        ["x\r", "\t"],
        ["ok"] * 3 + ["\x00"],
    ):
        assert printable_lines(lines) == "".join(printable(line) + "\n" for line in lines), lines
        assert printable_lines(iter(lines)) == printable_lines(lines)
