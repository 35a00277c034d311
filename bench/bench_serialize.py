"""Cost of rendering a value for a trace record: orvo.serialize.dump_json against plain json.dumps, and the
core's two ways to the record's text, the host serializer read back canonically and the native value writer,
side by side; then a recorded event of the real Profiler with each. Prints ratios; never asserts.

    python bench/bench_serialize.py [--quick]

Needs the orvo package built and installed with orvo._orvo_testing."""

import collections
import dataclasses
import enum
import json
import os
import re
import sys
import tempfile
import time
import timeit

from orvo import _orvo_testing as t
from orvo import profiler as profiler_module
from orvo.profiler import Profiler
from orvo.serialize import dump_json

QUICK = "--quick" in sys.argv


class Point(object):
    def __init__(self, x, y):
        self.x = x
        self.y = y


class Slotted(object):
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x, self.y = x, y


@dataclasses.dataclass
class Order:
    id: int
    status: str
    total: float


def frame_locals():
    a, b, name = 1, 2.5, "alice"  # noqa: F841 - read through the frame
    items = [1, 2, 3]  # noqa: F841
    return sys._getframe().f_locals


class Field(object):
    """Shaped like a REST framework serializer field: many plain fields, a parent, a dict of messages."""

    def __init__(self, name, parent):
        self.field_name, self.parent, self.source = name, parent, name
        self.read_only, self.write_only, self.required, self.allow_null = False, False, True, False
        self.default = self.initial = self.label = self.help_text = None
        self.style, self.validators, self._kwargs = {}, [], {"max_length": 100, "label": name}
        self.error_messages = {"required": "This field is required.", "null": "This field may not be null."}


class Serializer(Field):
    def __init__(self, names):
        super().__init__(None, None)
        self.fields = {n: Field(n, self) for n in names}
        self.initial_data = {n: "value of %s" % n for n in names}
        self._context = {"request": Point(1, 2), "view": Point(3, 4)}


class Token(object):
    """Shaped like a parser's token: its text, its type and a link to its parent group."""

    def __init__(self, value, parent):
        self.value = self.normalized = value
        self.ttype, self.parent, self.is_group = ("Keyword", "DML"), parent, False
        self.tokens = []


def token_locals():
    statement = Token("select id, name from users where id = 1", None)
    statement.tokens = [Token(word, statement) for word in statement.value.split()]
    return {"self": statement.tokens[1], "tlist": statement, "idx": 1, "token": statement.tokens[2]}


class Scope(enum.Enum):
    FUNCTION = "function"
    SESSION = "session"


Cursor = collections.namedtuple("Cursor", "offset reverse position")

TYPICAL = {"self": Point(1, 2), "x": 5, "items": list(range(10)), "name": "abc"}
SERIALIZER = Serializer(["id", "name", "email", "created", "tags"])
# Records of a method of a serializer field and of a parser, as a web framework's and a SQL parser's
# test suites make them by the hundred thousand: their size is most of what a trace stores.
HEAVY = {
    "field's locals": {"self": SERIALIZER.fields["name"], "value": "ann", "data": {"name": "ann"}},
    "serializer's locals": {"self": SERIALIZER, "instance": Point(7, 8), "many": False},
    "token's locals": token_locals(),
}
CASES = {
    "None": None,
    "int": 42,
    "short str": "hello world",
    "typical locals": TYPICAL,
    "small locals": dict(frame_locals()),
    "frame f_locals": frame_locals(),
    "nested dict": {"user": {"id": 1, "name": "bob", "tags": ["a", "b"]}, "page": 3, "ok": True},
    "list of 50 ints": list(range(50)),
    "secret-named keys": {"password": "x", "api_key": "y", "user": "bob"},
    "text with a URL": {"url": "https://bob:hunter2@example.org/?token=abc"},
    "slotted object": Slotted(1, "a"),
    "dataclass": Order(7, "shipped", 12.5),
    # Values of builtin and library classes, as a test runner's and a parser's locals hold them.
    "enums and builtins": {
        "scope": Scope.FUNCTION,
        "flags": re.I | re.M,
        "fn": len,
        "append": [].append,
        "span": range(10),
        "regex": re.compile("[a-z]+"),
    },
    "set of 10 str": set("abcdefghij"),
    "deque and bytes": {"queue": collections.deque(range(10)), "raw": b"\x00abc" * 8},
    "int-keyed dict": {i: "v%d" % i for i in range(10)},
    "named tuple": Cursor(0, False, None),
    **HEAVY,
}
JSON_BASELINE = ("None", "int", "short str", "small locals", "nested dict", "list of 50 ints", "secret-named keys")


def per_call(fn, value, number):
    return min(timeit.repeat(lambda: fn(value), number=number, repeat=5)) / number


def core_per_value(value, native, number):
    """Seconds per value through the core's bridge, the Python call of the hook left out."""
    was = t.set_native_serializer(native)
    try:
        return t._bench_dump_json(value, number)
    finally:
        t.set_native_serializer(was)


def values_table():
    number = 2000 if QUICK else 20000
    print("%-20s %10s %10s %12s %10s %8s" % ("value", "json.dumps", "dump_json", "core+python", "native", "ratio"))
    for name, value in CASES.items():
        base = (
            per_call(lambda v: json.dumps(v, separators=(",", ":")), value, number) if name in JSON_BASELINE else None
        )
        ours = per_call(dump_json, value, number)
        bridged = core_per_value(value, False, number)
        native = core_per_value(value, True, number)
        taken = t.render_native(value) is not None
        print(
            "%-20s %10s %8.2fus %10.2fus %8.2fus %7.1fx%s"
            % (
                name,
                "%8.2fus" % (base * 1e6) if base is not None else "-",
                ours * 1e6,
                bridged * 1e6,
                native * 1e6,
                bridged / native,
                "" if taken else "  (left to the host)",
            )
        )


def sizes_table():
    print()
    print("rendered size of heavy locals (bytes of the record's text):")
    for name, value in HEAVY.items():
        print("  %-24s %6d" % (name, len(dump_json(value).encode("utf-8"))))


def handler(request_id):
    order = Order(request_id, "shipped", 12.5)
    items = list(range(10))
    name = "abc"
    return len(items) + len(name) + order.id


def event_cost(native):
    """Microseconds per recorded event (a call and a return) of a small function under the real Profiler."""
    calls = 200 if QUICK else 2000
    # Registered through the test build of the core, whose switch this is.
    profiler_module._orvo = profiler_module._orvo_host = t
    was = t.set_native_serializer(native)
    best = float("inf")
    try:
        with tempfile.TemporaryDirectory() as directory:
            for attempt in range(3):
                with Profiler(os.path.join(directory, "t%d.sqlite3" % attempt)) as profiler:
                    start = time.perf_counter()
                    for i in range(calls):
                        handler(i)
                    best = min(best, time.perf_counter() - start)
                del profiler
    finally:
        t.set_native_serializer(was)
    return best / (2 * calls) * 1e6


def events_table():
    python, native = event_cost(False), event_cost(True)
    print()
    print("recorded event (call or return, real Profiler, locals and argument rendered):")
    print("  host serializer %6.2fus   native writer %6.2fus   %5.2fx" % (python, native, python / native))


if __name__ == "__main__":
    values_table()
    sizes_table()
    events_table()
