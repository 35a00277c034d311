"""orvo.serialize.dump_json: one strict JSON text for any value, bounded, masked, never lazy."""

import collections
import datetime
import decimal
import enum
import io
import json
import math
import sys
import uuid

import pytest

from orvo import serialize, settings
from orvo.serialize import dump_json


def _reject_constant(name):
    raise AssertionError("non-standard JSON constant %s" % name)


def strict_load(text):
    """What the core's reader accepts: one value, no NaN/Infinity, UTF-8 encodable strings."""
    assert isinstance(text, str)
    text.encode("utf-8")
    value = json.loads(text, parse_constant=_reject_constant)

    def check(v):
        if isinstance(v, str):
            v.encode("utf-8")  # a lone surrogate escape would decode to an unencodable str
        elif isinstance(v, list):
            for item in v:
                check(item)
        elif isinstance(v, dict):
            for key, item in v.items():
                check(key)
                check(item)

    check(value)
    return value


def nesting(value):
    if isinstance(value, dict):
        return 1 + max((nesting(v) for v in value.values()), default=0)
    if isinstance(value, list):
        return 1 + max((nesting(v) for v in value), default=0)
    return 0


class Color(enum.Enum):
    RED = 1


Point = collections.namedtuple("Point", "x y")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (0, 0),
        (-(2**63), -(2**63)),
        (2**64 - 1, 2**64 - 1),
        (2**64, str(2**64)),  # past 64 bits the core would read a lossy double
        (-(2**63) - 1, str(-(2**63) - 1)),
        (1.5, 1.5),
        (-0.0, -0.0),
        (float("nan"), "NaN"),
        (float("inf"), "Infinity"),
        (float("-inf"), "-Infinity"),
        ("caf\u00e9 \U0001f600", "caf\u00e9 \U0001f600"),
        ("a\udc80b", "a\\udc80b"),  # a lone surrogate comes out as visible escape text
        ("\ud83d\ude00", "\\ud83d\\ude00"),  # a surrogate pair in a str is two lone code points
        ("ctl\x00\x1f", "ctl\x00\x1f"),
        ([1, "a", None], [1, "a", None]),
        ((1, 2), [1, 2]),
        ({"b": 1, "a": 2}, {"b": 1, "a": 2}),
        ({1: "x", None: "y", 2.5: "z", (1, 2): "t"}, {"1": "x", "null": "y", "2.5": "z", "[1,2]": "t"}),
        ({False: "f"}, {"false": "f"}),
        ({3, 1, 2}, [1, 2, 3]),
        (frozenset(["b", "a"]), ["a", "b"]),
        (collections.deque([1, 2]), [1, 2]),
        (collections.OrderedDict(a=1), {"a": 1}),
        (Point(1, 2), {"x": 1, "y": 2}),
        (b"ab\x00", "b'ab\\x00'"),
        (bytearray(b"x"), "b'x'"),
        (Color.RED, "Color.RED"),
        (datetime.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02T03:04:05"),
        (datetime.date(2024, 1, 2), "2024-01-02"),
        (decimal.Decimal("1.50"), "1.50"),
        (uuid.UUID(int=1), "00000000-0000-0000-0000-000000000001"),
        (ValueError("boom"), "ValueError('boom')"),
        (len, "<built-in builtins.len>"),
        (strict_load, "<function test_serialize.strict_load>"),
        (sys, "<module 'sys'>"),
        (Color, "<class 'test_serialize.Color'>"),
    ],
)
def test_values(value, expected):
    assert strict_load(dump_json(value)) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        ({1: "a", "1": "b"}, {"1 (int)": "a", "1": "b"}),
        ({"1": "b", 1: "a"}, {"1": "b", "1 (int)": "a"}),
        ({1: "a", "1": "b", "1 (int)": "c"}, {"1": "b", "1 (int)": "c", "1 (int) #2": "a"}),
        (
            {(1, 2): "t", "[1,2]": "s", None: "n", "null": "m"},
            {"[1,2] (tuple)": "t", "[1,2]": "s", "null (NoneType)": "n", "null": "m"},
        ),
        ({10**5000: 1, "x": 2}, {"<int of 16610 bits>": 1, "x": 2}),
    ],
    ids=["int-then-str", "str-then-int", "tagged-name-taken", "tuple-and-none", "int-too-long-for-text"],
)
def test_every_key_keeps_its_value(value, expected):
    assert strict_load(dump_json(value)) == expected


def test_a_key_named_like_the_rest_marker_is_kept(monkeypatch):
    monkeypatch.setattr(settings, "SERIALIZE_MAX_ITEMS", 1)
    assert strict_load(dump_json({"...": 1, "b": 2})) == {"...": 1, "....": "<1 more item>"}


class Text(str):
    pass


def test_every_stored_text_passes_value_masking(monkeypatch):
    monkeypatch.setattr(serialize, "mask_text", lambda text: text.replace("hunter2", "[masked]"))
    monkeypatch.setattr(settings, "SERIALIZE_MAX_STRING", 40)
    value = {
        "url": "db://u:hunter2@h",
        "list": ["hunter2"],
        "sub": Text("hunter2"),
        "error": ValueError("hunter2"),
        "long": "hunter2" + "x" * 50,
        "bytes": b"hunter2",
        "hunter2": 1,
    }
    out = strict_load(dump_json(value))
    assert "hunter2" not in json.dumps({k: v for k, v in out.items() if k != "hunter2"})
    assert out["hunter2"] == 1  # names are masked by name, not by value
    assert strict_load(dump_json("pw hunter2")) == "pw [masked]"


def test_float_keeps_sign_of_zero_and_value():
    text = dump_json(-0.0)
    assert math.copysign(1, strict_load(text)) == -1


class Plain(object):
    def __init__(self):
        self.name = "n"
        self.api_token = "t0k"


def test_object_is_rendered_from_its_attributes_with_secrets_masked():
    out = strict_load(dump_json(Plain()))
    assert out == {"__class__": "test_serialize.Plain", "name": "n", "api_token": settings.MASK}


def test_secret_keys_are_masked_case_insensitively_and_dash_as_underscore():
    value = {"PASSWORD": 1, "X-Api-Key": 2, "csrfmiddlewaretoken": 3, "sessionid": 4, "user": "u"}
    out = strict_load(dump_json(value))
    assert out == {
        "PASSWORD": "********",
        "X-Api-Key": "********",
        "csrfmiddlewaretoken": "********",
        "sessionid": "********",
        "user": "u",
    }


def test_secret_patterns_setting_is_read_live(monkeypatch):
    monkeypatch.setattr(settings, "SECRET_KEY_PATTERNS", ("pin",))
    assert strict_load(dump_json({"PIN": 1, "password": 2})) == {"PIN": "********", "password": 2}


def test_frame_locals_of_a_real_frame():
    def frame_locals():
        count = 3
        password = "hunter2"
        return sys._getframe().f_locals  # a FrameLocalsProxy on 3.13

    assert strict_load(dump_json(frame_locals())) == {"count": 3, "password": "********"}


class Raises(object):
    """Everything a renderer might touch raises."""

    def __repr__(self):
        raise RuntimeError("repr")

    __str__ = __repr__

    def __len__(self):
        raise RuntimeError("len")

    def __iter__(self):
        raise RuntimeError("iter")

    def __getattribute__(self, name):
        raise RuntimeError("attr " + name)


class ReprReturnsBytes(object):
    def __repr__(self):
        return b"x"


class ListWithBadMethods(list):
    def __iter__(self):
        raise RuntimeError("iter")

    def __len__(self):
        raise RuntimeError("len")


class DictWithBadMethods(dict):
    def items(self):
        raise RuntimeError("items")

    def __iter__(self):
        raise RuntimeError("iter")


class ExitsInRepr(object):
    def __repr__(self):
        raise SystemExit(3)


@pytest.mark.parametrize(
    "make, expected",
    [
        (Raises, "<test_serialize.Raises object>"),
        (ReprReturnsBytes, "<test_serialize.ReprReturnsBytes object>"),
        (ExitsInRepr, "<test_serialize.ExitsInRepr object>"),
        (lambda: ListWithBadMethods([1, 2]), [1, 2]),
        (lambda: DictWithBadMethods(a=1), {"a": 1}),
        (lambda: [Raises(), 1], ["<test_serialize.Raises object>", 1]),
    ],
    ids=["raises", "repr-bytes", "repr-exits", "list-subclass", "dict-subclass", "nested"],
)
def test_hostile_objects_never_raise(make, expected):
    assert strict_load(dump_json(make())) == expected


def test_hostile_metaclass_never_raises():
    class BadMeta(type):
        hostile = False

        def __getattribute__(cls, name):
            if type.__getattribute__(BadMeta, "hostile"):
                raise RuntimeError("attr " + name)
            return type.__getattribute__(cls, name)

        def __hash__(cls):
            raise RuntimeError("hash")

        def __eq__(cls, other):
            raise RuntimeError("eq")

    weird = BadMeta("Weird", (object,), {})
    values = [weird(), weird]
    BadMeta.hostile = True
    try:
        out = strict_load(dump_json(values))
    finally:
        BadMeta.hostile = False
    assert len(out) == 2 and all(isinstance(item, str) for item in out)


# Stand-ins for lazy library values, recognised by module and class name.
class QuerySet(object):
    def __init__(self):
        self._result_cache = None
        self.model = "M"

    def _evaluate(self, *args):
        raise AssertionError("the query ran")

    __iter__ = __len__ = __bool__ = __repr__ = __str__ = __getitem__ = _evaluate


QuerySet.__module__ = "django.db.models.query"


class ArticleQuerySet(QuerySet):
    pass


class LazyObject(object):
    """Like Django's: reading __class__ (as isinstance() does) or any attribute evaluates it."""

    def __init__(self):
        object.__setattr__(self, "_wrapped", None)

    def _evaluate(self, *args):
        raise AssertionError("the lazy object was evaluated")

    __class__ = property(_evaluate)
    __getattr__ = __iter__ = __len__ = __repr__ = __str__ = _evaluate


LazyObject.__module__ = "django.utils.functional"


class SimpleLazyObject(LazyObject):
    pass


def test_lazy_values_are_not_evaluated():
    out = strict_load(dump_json({"qs": QuerySet(), "sub": ArticleQuerySet(), "user": SimpleLazyObject()}))
    assert out == {
        "qs": "<QuerySet (not evaluated)>",
        "sub": "<ArticleQuerySet (not evaluated)>",
        "user": "<SimpleLazyObject (not evaluated)>",
    }


def test_evaluated_queryset_shows_its_size_only():
    qs = QuerySet()
    qs._result_cache = [1, 2, 3]
    assert strict_load(dump_json(qs)) == "<QuerySet (3 results)>"


def test_evaluated_lazy_object_shows_the_wrapped_value():
    lazy = SimpleLazyObject()
    object.__setattr__(lazy, "_wrapped", {"id": 7})
    assert strict_load(dump_json(lazy)) == {"id": 7}


def test_generators_iterators_and_files_are_not_consumed(tmp_path):
    def numbers():
        yield 1
        yield 2

    gen = numbers()
    it = iter([10, 20])
    path = tmp_path / "f.txt"
    path.write_text("line1\nline2\n")
    with open(str(path)) as f:
        strict_load(dump_json({"gen": gen, "it": it, "file": f}))
        assert f.tell() == 0
    assert next(gen) == 1
    assert next(it) == 10


def test_depth_is_capped():
    deep = []
    for _ in range(500):
        deep = [deep]
    out = strict_load(dump_json(deep))
    assert nesting(out) <= settings.SERIALIZE_MAX_DEPTH
    assert "<list with 1 item>" in json.dumps(out)


def test_items_per_container_are_capped(monkeypatch):
    monkeypatch.setattr(settings, "SERIALIZE_MAX_ITEMS", 3)
    assert strict_load(dump_json(list(range(10)))) == [0, 1, 2, "<7 more items>"]
    assert strict_load(dump_json({str(i): i for i in range(5)})) == {"0": 0, "1": 1, "2": 2, "...": "<2 more items>"}


def test_total_size_is_capped_by_the_node_budget(monkeypatch):
    monkeypatch.setattr(settings, "SERIALIZE_MAX_NODES", 10)
    out = strict_load(dump_json([[1] * 8, [2] * 8, [3] * 8]))
    assert json.dumps(out).count("1") + json.dumps(out).count("2") + json.dumps(out).count("3") <= 10


def test_long_strings_and_bytes_are_cut(monkeypatch):
    monkeypatch.setattr(settings, "SERIALIZE_MAX_STRING", 8)
    assert strict_load(dump_json("x" * 20)) == "xxxxxxxx... (12 more characters)"
    assert strict_load(dump_json(["y" * 9])) == ["yyyyyyyy... (1 more characters)"]
    assert strict_load(dump_json(b"z" * 5)).endswith("... (3 more bytes)")


def test_cycles_are_marked():
    a = {"name": "a"}
    a["self"] = a
    b = [1]
    b.append({"back": b})
    node = Plain()
    node.parent = node
    assert strict_load(dump_json(a)) == {"name": "a", "self": "<cycle>"}
    assert strict_load(dump_json(b)) == [1, {"back": "<cycle>"}]
    # An object never shows another object's fields, its own included.
    assert strict_load(dump_json(node))["parent"] == "<Plain object>"


class Node(object):
    def __init__(self, **fields):
        self.__dict__.update(fields)


def _node_tree():
    root = Node(name="root", children=[])
    for i in range(3):
        root.children.append(Node(name="child%d" % i, parent=root, tags=list(range(15))))
    return root


@pytest.mark.parametrize(
    "make, expected",
    [
        # A method's self: its scalar fields in full, an object inside it by its class, a container
        # field one level deep with at most SERIALIZE_OBJECT_ITEMS items.
        (
            lambda: {"self": Node(id=7, name="n", parent=Node(id=1), tags=list(range(12)), meta={"a": [1], "b": 2})},
            {
                "self": {
                    "__class__": "test_serialize.Node",
                    "id": 7,
                    "name": "n",
                    "parent": "<Node object>",
                    "tags": list(range(10)) + ["<2 more items>"],
                    "meta": {"a": "<list with 1 item>", "b": 2},
                }
            },
        ),
        # Parent links and children: each object once, by its class inside another.
        (
            lambda: {"node": _node_tree().children[0]},
            {
                "node": {
                    "__class__": "test_serialize.Node",
                    "name": "child0",
                    "parent": "<Node object>",
                    "tags": list(range(10)) + ["<5 more items>"],
                }
            },
        ),
        (
            lambda: {"root": _node_tree()},
            {
                "root": {
                    "__class__": "test_serialize.Node",
                    "name": "root",
                    "children": ["<Node object>", "<Node object>", "<Node object>"],
                }
            },
        ),
        # Objects in plain containers are values of their own, up to SERIALIZE_OBJECT_DEPTH deep.
        (
            lambda: {"rows": [Node(id=1), Node(id=2)]},
            {"rows": [{"__class__": "test_serialize.Node", "id": 1}, {"__class__": "test_serialize.Node", "id": 2}]},
        ),
        (lambda: {"by_name": {"a": [Node(id=1)]}}, {"by_name": {"a": ["<Node object>"]}}),
        # A plain container past the object's bound still shows the default SERIALIZE_MAX_ITEMS.
        (lambda: {"items": list(range(12))}, {"items": list(range(12))}),
    ],
    ids=["self", "parent link", "children", "objects in a list", "objects deeper", "plain list"],
)
def test_objects_are_rendered_compactly(make, expected):
    assert strict_load(dump_json(make())) == expected


@pytest.mark.parametrize(
    "depth, items, expected",
    [
        (
            2,
            10,
            {"rows": [{"__class__": "test_serialize.Node", "tags": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "<2 more items>"]}]},
        ),
        (1, 10, {"rows": ["<Node object>"]}),
        (2, 3, {"rows": [{"__class__": "test_serialize.Node", "tags": [0, 1, 2, "<9 more items>"]}]}),
    ],
)
def test_object_bounds_are_settings(monkeypatch, depth, items, expected):
    monkeypatch.setattr(settings, "SERIALIZE_OBJECT_DEPTH", depth)
    monkeypatch.setattr(settings, "SERIALIZE_OBJECT_ITEMS", items)
    assert strict_load(dump_json({"rows": [Node(tags=list(range(12)))]})) == expected


def test_memory_addresses_are_left_out_of_reprs():
    class NoDict(object):
        __slots__ = ()

    assert (
        strict_load(dump_json(NoDict()))
        == "<test_serialize.test_memory_addresses_are_left_out_of_reprs.<locals>.NoDict object>"
    )


def test_text_io_and_bytes_io_render_without_reading():
    buffer = io.BytesIO(b"payload")
    strict_load(dump_json(buffer))
    assert buffer.read() == b"payload"


def test_safe_text_runs_no_str_of_the_value():
    assert serialize.safe_text(QuerySet()) == "<QuerySet (not evaluated)>"
    assert serialize.safe_text("s") == "s"
    assert serialize.safe_text(5) == "5"
    assert serialize.safe_text({"a": 1}) == '{"a":1}'
