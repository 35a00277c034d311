"""The native value writer: for the values it writes, the very text of orvo.serialize.dump_json, read canonically."""

import collections
import dataclasses
import datetime
import decimal
import enum
import functools
import io
import os
import json
import pathlib
import re
import subprocess
import sys
import types
import uuid

import pytest
from hypothesis import HealthCheck, given, settings as hypothesis_settings
from hypothesis import strategies as st

from orvo import _orvo_testing as t
from orvo import db, masking, serialize, settings
from orvo import profiler as profiler_module
from orvo.profiler import Profiler


def python_text(value):
    return t.canonical_json(serialize.dump_json(value))


def assert_same(value):
    """The native text, when the writer takes the value, is the host's; returns whether it took it."""
    native = t.render_native(value)
    if native is not None:
        assert native == python_text(value)
    return native is not None


class Plain(object):
    def __init__(*instance_and_fields, **fields):  # any field name, "self" too
        instance_and_fields[0].__dict__.update(fields)


class Slotted(object):
    __slots__ = ("a", "__hidden", "unset")

    def __init__(self):
        self.a = "token=abc"
        self.__hidden = 2


class SlottedChild(Slotted):
    __slots__ = ("b",)

    def __init__(self):
        super().__init__()
        self.b = [1, 2]


class WithDict(Slotted):
    def __init__(self):
        super().__init__()
        self.extra = {"password": "hunter2"}


@dataclasses.dataclass
class Order:
    id: int = 7
    status: str = "shipped"
    lines: list = dataclasses.field(default_factory=lambda: [1.5, None, True])


class Empty(object):
    pass


class Text(str):
    pass


def cyclic():
    d = {"a": 1}
    d["self"] = d
    lst = [1]
    lst.append(lst)
    o = Plain(n=1)
    o.me = o
    return [d, lst, o]


@dataclasses.dataclass
class Address:
    city: str = "Lyon"
    lines: list = dataclasses.field(default_factory=lambda: list(range(12)))


@dataclasses.dataclass
class Customer:
    name: str = "ann"
    address: Address = dataclasses.field(default_factory=Address)
    orders: list = dataclasses.field(default_factory=lambda: [Order(), Order(id=8)])


def token_tree():
    """Tokens with parent links, as a parser keeps them."""
    statement = Plain(value="select 1", tokens=[], parent=None)
    for text in ("select", " ", "1"):
        statement.tokens.append(Plain(value=text, parent=statement, ttype=("Keyword", "DML")))
    return statement


class TokenType(tuple):
    """A tuple subclass with attributes of its own, as a parser's token types are."""

    parent = None


def token_type(*parts, **attributes):
    made = TokenType(parts)
    made.__dict__.update(attributes)
    return made


class OwnZone(datetime.tzinfo):
    calls = []

    def utcoffset(self, when):
        OwnZone.calls.append(when)
        return None


class MyDate(datetime.date):
    pass


class MyDecimal(decimal.Decimal):
    pass


class MyUuid(uuid.UUID):
    pass


class Failure(Exception):
    pass


def odd_uuid(number):
    made = uuid.UUID(int=1)
    object.__setattr__(made, "int", number)
    return made


class OddFields(tuple):
    _fields = 3


def api_key_for(user):
    return "k"


def make_inner():
    def inner():
        return 1

    return inner


def no_module():
    def f():
        return 1

    f.__module__ = None
    return f


class Nested(object):
    class Inner(object):
        pass


def classmethod_of():
    class WithClassMethod(object):
        @classmethod
        def make(cls):
            return cls

    return WithClassMethod.make


def moduleless_class():
    made = type("Made", (), {})
    made.__module__ = None
    return made


class Sequence(object):
    def __getitem__(self, index):
        raise IndexError(index)


def generator():
    yield 1


def frame_locals():
    self, x, items, name = Plain(a=1), 5, list(range(10)), "abc"  # noqa: F841 - read through the frame
    return sys._getframe().f_locals


class Color(enum.Enum):
    RED = 1
    GREEN = "g"


class Perm(enum.IntFlag):
    R = 4
    W = 2


class Named(enum.Enum):
    """An enum member whose name the program replaced with a non-str."""

    ONE = 1


Named.ONE._name_ = 1


Point = collections.namedtuple("Point", "x y")
Login = collections.namedtuple("Login", "user password")


class Dotted(tuple):
    _fields = ("...", "a")


class Twice(tuple):
    _fields = ("a", "a")


class Rows(list):
    pass


class Mapping(dict):
    pass


class Tags(set):
    pass


class Blob(bytes):
    pass


class Meta(type):
    pass


WithMeta = Meta("WithMeta", (), {})


class LocalPath(pathlib.PurePosixPath):
    """A path class of the program's, whose text the standard library does not make."""


LocalPath.__module__ = "paths_of_mine"


def made_path(text):
    path = pathlib.PurePosixPath(text)
    str(path)  # its text made and kept, as any use of the path does
    return path


def nameless_module():
    module = types.ModuleType("gone")
    del module.__name__
    return module


# (value, whether the native writer takes it)
CASES = [
    (None, True),
    (True, True),
    (0, True),
    (-(2**63), True),
    (2**64 - 1, True),
    (2**64, False),
    (-(2**63) - 1, False),
    ([2**30 - 1, 2**30, 2**31, -(2**30) + 1, -(2**30), -(2**30) - 1, -1, 9, 10, -10, 2**15, -(2**15)], True),
    (1.5, True),
    (-0.0, True),
    (1e16, True),
    (1.5e-7, True),
    (float("nan"), True),
    (float("-inf"), True),
    ("", True),
    ("plain text é \u2603 \U0001f600", True),
    ('quote " backslash \\ tab \t nul \x00 del \x7f', True),
    ("postgres://user:hunter2@db/x", True),
    ("Authorization: Bearer abc.def", True),
    ("Basic dXNlcjpwdw==", True),
    ("see https://x.org/?token=abc&b=1", True),
    ("\udc80 lone", False),
    ("x" * 5000, True),
    ("password=" + "y" * 1100, True),
    ("y" * 999 + "=token=abc", True),
    ({"a": 1, "b": [1, 2.5, None], "c": {"d": "e"}}, True),
    ({"password": "x", "api_key": 1, "Authorization": "y", "author": "z"}, True),
    ({"...": 1, "....": 2, **{str(i): i for i in range(60)}}, True),
    ({1: "a", "1": "b"}, False),
    ({"wsgi.input": None, "PATH_INFO": "/", "HTTP_AUTHORIZATION": "Bearer x", "QUERY_STRING": "token=1"}, True),
    ({"env": os.environ, "wsgi": {"wsgi.input": None}}, True),
    ([("Authorization", "Bearer x"), ["password", "y"], ("name", "z"), ("x" * 201, "w")], True),
    (("token",), True),
    # A bool or None under a secret name is no secret: written as it is
    ({"password": None, "token": True, "api_key": False, "secret": 0}, True),
    ([("Authorization", None), ["password", True], ("token", False)], True),
    (Plain(password=None, api_token=True), True),
    ((), True),
    ([], True),
    ({}, True),
    (list(range(60)), True),
    ([[i] * 60 for i in range(60)], True),
    ({"a": {"b": {"c": {"d": {"e": {"f": 1}}}}}}, True),
    ([[[[[[1]]]]]], True),
    (cyclic(), True),
    (Plain(x=1, y="abc", secret="s"), True),
    (Plain(**{"__class__": 1}), False),
    (Slotted(), True),
    (SlottedChild(), True),
    (WithDict(), True),
    (Order(), True),
    (Empty(), True),
    ([Plain(a=Plain(b=Plain(c=Plain(d=Plain(e=1)))))], True),
    (Customer(), True),
    ({"self": token_tree(), "token": token_tree().tokens[0]}, True),
    ([[Plain(a=1)], {"k": [Plain(a=2)]}], True),
    (Plain(items=list(range(60)), nested={"a": {"b": 1}, "c": [[1]]}, more=[Plain(a=1)] * 12), True),
    (SlottedChild(), True),
    (frame_locals(), True),
    (token_type("Keyword", "DML"), True),
    (token_type("Name", subtypes={"x"}), True),
    (token_type("password", "hunter2"), True),
    ([[[[token_type(1, 2)]]]], True),
    (Plain(ttype=token_type("Keyword"), nested=[token_type(*range(12))], deeper=[[token_type(1)]]), True),
    ({"seen": token_type(*range(60))}, True),
    (collections.namedtuple("Pair", "a b")(1, 2), True),
    (OddFields((1, 2)), True),
    (Text("sub"), True),
    (Text("token=abc"), True),
    (object(), True),
    (Order, True),
    ({"f": len}, True),
    ([frame_locals, lambda: 0, cyclic.__code__ and token_tree], True),
    (api_key_for, True),
    (make_inner(), True),
    (no_module(), True),
    ([int, type, Plain, Plain.__init__, collections.OrderedDict, dataclasses.Field, Nested.Inner], True),
    (moduleless_class(), True),
    ([Plain().__init__, Order().__eq__, token_tree, classmethod_of()], True),
    (Nested.Inner().__eq__, False),
    (
        {
            "it": iter(()),
            "li": iter([1]),
            "rev": reversed([1]),
            "en": enumerate("ab"),
            "zip": zip(),
            "map": map(len, ()),
            "filt": filter(None, ()),
            "keys": iter({}),
            "vals": iter({}.values()),
            "items": iter({}.items()),
            "set": iter(set()),
            "range": iter(range(3)),
            "seq": iter(Sequence()),
            "call": iter(int, 1),
            "gen": generator(),
        },
        True,
    ),
    (iter("abc"), True),
    # Enums, through the member's own __dict__
    ([Color.RED, Color.GREEN, Perm.R, Perm.R | Perm.W, re.IGNORECASE | re.MULTILINE, Named.ONE], True),
    # Values whose text is the C repr of their class
    ([range(3), range(1, 10, 2), complex(1, -2), ..., NotImplemented, re.compile("a+b", re.I | re.S)], True),
    (re.compile("password=" + "x" * 1200), True),
    # Builtin callables: functions, bound methods of builtins, method descriptors
    ([len, [].append, "a".upper, dict.fromkeys, str.join, object.__init__, re.compile("x").match, sys.exit], True),
    (Plain.__init__.__get__, False),
    # Sets: small ones sorted when every item is a str, an int or a float
    ([{3, 1, 2}, {"b", "a"}, {1.5, 1, -0.5}, frozenset({2, 1}), set(), Tags({"z", "y"})], True),
    ({1, "a", None, (1, 2)}, True),
    (set(range(100)), True),
    ({"password", "Bearer x", "token=abc"}, True),
    ([collections.deque(range(5)), collections.deque(range(80)), collections.deque([("password", "x")])], True),
    ([b"", b"abc'\x00\xff\"", b"x" * 300, bytearray(b"y" * 5), Blob(b"sub"), b"password=hunter2"], True),
    # Keys that are not str, written as their text while no two texts are the same
    ({1: "a", None: 2, 2.5: 3, False: 4, -7: 5, float("inf"): 6}, True),
    ({int: 1, Plain: 2, WithMeta: 3, "name": 4}, True),
    ({"a": 1, 2: 2, "3": {4: [5]}}, True),
    ({i: i for i in range(80)}, True),
    ({(1, 2): "pair", ("password", 1): "x", (): 3, Color.RED: 5, ("a\tb",): 6}, True),
    ({frozenset({1, 2}): 4}, True),
    ({api_key_for: 1, len: 2, (("a", ("b", ("c", ("d", 1)))),): 3, token_type("Keyword"): 4}, True),
    ({2**70: 1}, False),
    ({(1.5,): 1}, False),
    ({Text("a\tb"): 1}, False),
    ({(): 1, "[]": 2}, False),
    ({(1, 2): 1, "[1,2]": 2}, False),
    ({"1": 1, 1: 2}, False),
    ({None: 1, "null": 2}, False),
    # Named tuples and the subclasses of builtins, through the builtin's own methods
    ([Point(1, 2), Login("ann", "hunter2"), Dotted((1, 2)), Point(*range(2))], True),
    ({"p": [[[Point(1, 2)]]]}, True),
    (Twice((1, 2)), False),
    ([Rows([1, 2]), Rows(["password", "x"]), Mapping(a=1, password=2), collections.OrderedDict(b=1, a=2)], True),
    (Mapping({"wsgi.input": 1}), True),
    ([WithMeta, Meta, collections.OrderedDict, enum.Enum, Color], True),
    # Paths, files, modules, frames
    ([made_path("/srv/app/settings.py"), made_path("a/b"), LocalPath("x/y")], True),
    ([io.BytesIO(), io.StringIO("text"), sys.stdout, sys, nameless_module(), sys._getframe()], True),
    (types.SimpleNamespace(a=1), False),  # a builtin class whose instances have a __dict__
    # The standard library's values: their own texts, read from their C layout; subclasses left to the host
    (
        [
            datetime.datetime(2024, 2, 29, 13, 5, 9),
            datetime.datetime(1, 1, 1),
            datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
            datetime.datetime(2024, 1, 2, 3, 4, 5, 60, fold=1),
        ],
        True,
    ),
    (
        [
            datetime.datetime(2024, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc),
            datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=-5, seconds=7))),
        ],
        True,
    ),
    (
        [
            datetime.date(2024, 2, 29),
            datetime.date(1, 1, 1),
            datetime.time(),
            datetime.time(23, 59, 59, 1),
            datetime.time(1, 2, tzinfo=datetime.timezone(datetime.timedelta(minutes=90))),
        ],
        True,
    ),
    (
        [
            datetime.timedelta(),
            datetime.timedelta(days=1),
            datetime.timedelta(days=-1),
            datetime.timedelta(days=-2, seconds=5),
            datetime.timedelta(days=999999999, hours=23, microseconds=1),
            datetime.timedelta(seconds=-1),
            datetime.timedelta(hours=10, minutes=3, microseconds=500),
        ],
        True,
    ),
    (
        [
            decimal.Decimal("1.10"),
            decimal.Decimal("-0"),
            decimal.Decimal("1E+3"),
            decimal.Decimal("NaN"),
            decimal.Decimal("-Infinity"),
            decimal.Decimal("12345678901234567890.000000001"),
        ],
        True,
    ),
    ([uuid.UUID(int=0), uuid.UUID("12345678-1234-5678-1234-567812345678"), uuid.UUID(int=2**128 - 1)], True),
    ({"when": datetime.datetime(2024, 1, 2), "id": uuid.UUID(int=5), "password": datetime.date(2024, 1, 1)}, True),
    (datetime.datetime(2024, 1, 2, tzinfo=OwnZone()), False),
    (datetime.time(1, tzinfo=OwnZone()), False),
    (MyDate(2024, 1, 2), False),
    (MyDecimal("1.5"), False),
    (MyUuid(int=7), False),
    (odd_uuid(-1), False),
    (odd_uuid(2**128), False),
    (odd_uuid("12"), True),
    # Exceptions, by their args
    (
        [
            ValueError("bad value"),
            KeyError("password"),
            RuntimeError(),
            OSError(2, "No such file"),
            Failure("x", None, True, -7),
            ValueError("token=abc"),
        ],
        True,
    ),
    ({"error": ZeroDivisionError("division by zero"), "nested": [[[[ValueError("deep")]]]]}, True),
    (ValueError(1.5), False),
    (ValueError(["a"]), False),
    (ValueError(2**70), False),
    # What a functools.partial calls
    ([functools.partial(api_key_for), functools.partial(len), functools.partial(int), functools.partial(Plain)], True),
    (functools.partial(Plain.__init__.__get__), False),
]


# Not the values' reprs, which hold addresses, set orders and the environment: each xdist worker must
# collect the same ids.
@pytest.mark.parametrize("value, taken", CASES, ids=["%d-%s" % (i, type(v).__name__) for i, (v, _) in enumerate(CASES)])
def test_native_text_is_the_host_text(value, taken):
    assert assert_same(value) is taken


@pytest.mark.parametrize(
    "setting, value",
    [
        ("SERIALIZE_MAX_DEPTH", 1),
        ("SERIALIZE_MAX_DEPTH", 0),
        ("SERIALIZE_MAX_ITEMS", 2),
        ("SERIALIZE_MAX_ITEMS", 0),
        ("SERIALIZE_MAX_STRING", 5),
        ("SERIALIZE_MAX_NODES", 7),
        ("MASK", "[hidden]"),
        ("SECRET_KEY_PATTERNS", ("name",)),
        ("SERIALIZE_OBJECT_DEPTH", 0),
        ("SERIALIZE_OBJECT_ITEMS", 1),
    ],
)
def test_settings_changed_at_run_time_are_followed(monkeypatch, setting, value):
    values = [v for v, taken in CASES if taken]
    before = [t.render_native(v) for v in values]
    monkeypatch.setattr(settings, setting, value)
    after = [t.render_native(v) for v in values]
    for v in values:
        assert assert_same(v)
    assert before != after


@pytest.mark.parametrize(
    "change",
    [
        lambda: setattr(settings, "SERIALIZE_MAX_ITEMS", 1),
        lambda: settings.__dict__.update(SERIALIZE_OBJECT_ITEMS=1),
        lambda: settings.add_secret_patterns("items"),
        lambda: setattr(masking, "settings", settings_copy(SECRET_KEY_PATTERNS=("a*",))),
    ],
    ids=["setattr", "module dict", "patterns added", "masking reads other settings"],
)
def test_the_writer_sees_a_change_at_once(monkeypatch, change):
    # The writer keeps what it read of the host's modules until one of them changes, however changed.
    value = {"self": Plain(items=[1, 2, 3], a=1)}
    before = t.render_native(value)
    assert t.render_native(value) == before
    saved = dict(vars(settings))
    monkeypatch.setattr(masking, "settings", settings)
    try:
        change()
        after = t.render_native(value)
        assert after == python_text(value) and after != before
    finally:
        vars(settings).update(saved)
    monkeypatch.undo()
    assert t.render_native(value) == before


@pytest.mark.parametrize("attribute", ["__qualname__", "__module__"])
def test_a_renamed_class_is_written_by_its_new_name(attribute):
    # An object's text names its class as the class names itself when the object is written.
    renamed = type("Renamed", (Plain,), {})
    values = [renamed(), renamed(a=1)]
    before = [t.render_native(v) for v in values]
    setattr(renamed, attribute, "Other")
    after = [t.render_native(v) for v in values]
    assert after == [python_text(v) for v in values]
    assert all("Other" in text and "Other" not in old for text, old in zip(after, before))


def test_a_serialize_module_put_in_its_place_is_followed(monkeypatch):
    # The writer reads the host's state from whatever module sys.modules holds as orvo.serialize.
    assert t.render_native({"name": "abc"}) is not None
    stand_in = types.ModuleType("orvo.serialize")
    monkeypatch.setitem(sys.modules, "orvo.serialize", stand_in)
    assert t.render_native({"name": "abc"}) is None
    monkeypatch.undo()
    assert t.render_native({"name": "abc"}) == python_text({"name": "abc"})


def settings_copy(**changes):
    copy = types.ModuleType("orvo.settings")
    vars(copy).update(vars(settings), **changes)
    return copy


@pytest.mark.parametrize(
    "module, name, replacement",
    [
        (serialize, "dump_json", lambda value: "1"),
        (serialize, "mask_text", lambda text: text.replace("abc", "[masked]")),
        (masking, "lookup", lambda name: False),
    ],
)
def test_a_replaced_host_function_leaves_every_value_to_the_host(monkeypatch, module, name, replacement):
    assert t.render_native({"name": "abc"}) is not None
    monkeypatch.setattr(module, name, replacement)
    assert t.render_native({"name": "abc"}) is None
    assert t.bridge_dump_json({"name": "abc"}) == t.canonical_json(serialize.dump_json({"name": "abc"}))


def test_odd_settings_leave_the_value_to_the_host(monkeypatch):
    monkeypatch.setattr(settings, "SERIALIZE_MAX_DEPTH", 1000)
    assert t.render_native({"a": 1}) is None
    monkeypatch.setattr(settings, "SERIALIZE_MAX_DEPTH", 4)
    monkeypatch.setattr(settings, "MASK", None)
    assert t.render_native({"a": 1}) is None
    assert t.render_native(1) == "1"


def test_a_property_named_dict_is_never_called():
    calls = []

    class Tricky(object):
        __slots__ = ("a",)

        @property
        def __dict__(self):
            calls.append(1)
            return {"b": 2}

    value = Tricky()
    value.a = 1
    assert assert_same(value)
    assert calls == []


# --- generated values -----------------------------------------------------------------------------

names = st.sampled_from(["a", "name", "password", "api_key", "x-auth-token", "...", "....", "self", "Bearer", "1"])
texts = st.one_of(
    st.text(max_size=30),
    names,
    st.sampled_from(["k=v", "password=hunter2", "u@h", "http://u:p@h/", "Bearer abc", "Token x", "a: b"]),
    st.text(alphabet="ab=@: ", min_size=990, max_size=1300),
)
hashables = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.floats(allow_nan=True, allow_infinity=True),
    texts,
)
scalars = st.one_of(
    hashables,
    st.sampled_from(
        [
            Color.RED,
            Color.GREEN,
            Perm.R | Perm.W,
            re.IGNORECASE,
            Named.ONE,
            len,
            [].append,
            str.join,
            re.compile("a+"),
            ...,
            WithMeta,
            sys,
            functools.partial(len),
            object(),
        ]
    ),
    st.builds(range, st.integers(-5, 5), st.integers(-5, 50), st.sampled_from([1, 2, -1])),
    st.one_of(st.binary(max_size=300), st.sampled_from([b"password=x", b"Bearer abc"])),
    st.builds(made_path, st.sampled_from(["/a/b", "token=x", "x" * 1100])),
    st.datetimes(
        timezones=st.sampled_from(
            [None, datetime.timezone.utc, datetime.timezone(-datetime.timedelta(hours=3, minutes=30))]
        )
    ),
    st.dates(),
    st.times(),
    st.timedeltas(),
    st.decimals(allow_nan=True, allow_infinity=True),
    st.uuids(),
    st.builds(ValueError, texts),
    st.builds(Failure, hashables, hashables),
)
keys = st.one_of(
    names,
    texts,
    st.integers(-3, 3),
    st.none(),
    st.booleans(),
    st.floats(allow_nan=False),
    st.sampled_from([int, Plain, WithMeta, Color.RED, len]),
    st.tuples(hashables, hashables),
    st.frozensets(st.integers(0, 3), max_size=3),
)


def objects(children):
    def make(fields, kind):
        if kind == "plain":
            return Plain(**fields)
        if kind == "dataclass":
            return Order(id=fields.get("a"), status=fields.get("name"), lines=list(fields.values()))
        value = SlottedChild()
        value.b = fields
        return value

    identifiers = st.sampled_from(["a", "name", "password", "token_id", "items", "self"])
    return st.builds(
        make, st.dictionaries(identifiers, children, max_size=4), st.sampled_from(["plain", "dataclass", "slots"])
    )


values = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=8),
        st.lists(children, max_size=60),
        st.tuples(names, children),
        st.lists(children, max_size=3).map(tuple),
        st.dictionaries(st.one_of(names, texts), children, max_size=8),
        st.dictionaries(st.one_of(names, st.integers(0, 3)), children, max_size=4),
        st.dictionaries(keys, children, max_size=6),
        st.one_of(st.sets(hashables, max_size=8), st.frozensets(hashables, max_size=60)),
        st.lists(children, max_size=8).map(collections.deque),
        st.builds(Point, children, children),
        st.builds(Login, names, children),
        st.lists(children, max_size=4).map(Rows),
        st.dictionaries(names, children, max_size=4).map(Mapping),
        objects(children),
    ),
    max_leaves=80,
)


def linked(value):
    """The value with links back, as object graphs hold them: each object's "parent" is the value's
    root object, and the first object found also refers to itself."""
    root = Plain(value=value)
    found = []

    def link(v):
        if type(v) in (list, tuple):
            for item in v:
                link(item)
        elif type(v) is dict:
            for item in v.values():
                link(item)
        elif type(v) is Plain:
            for item in list(v.__dict__.values()):
                link(item)
            v.__dict__["parent"] = root
            found.append(v)

    link(value)
    if found:
        found[0].me = found[0]
    return root


graphs = st.one_of(values, values.map(linked))


BOUNDS = (
    "SERIALIZE_MAX_DEPTH",
    "SERIALIZE_MAX_ITEMS",
    "SERIALIZE_MAX_STRING",
    "SERIALIZE_MAX_NODES",
    "SERIALIZE_OBJECT_DEPTH",
    "SERIALIZE_OBJECT_ITEMS",
)


@hypothesis_settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(graphs, st.sampled_from([(4, 50, 1000, 2000, 2, 10), (2, 3, 10, 12, 1, 2), (6, 5, 1000, 40, 4, 50)]))
def test_generated_values(value, bounds):
    old = [getattr(settings, name) for name in BOUNDS]
    for name, bound in zip(BOUNDS, bounds):
        setattr(settings, name, bound)
    try:
        assert_same(value)
    finally:
        for name, bound in zip(BOUNDS, old):
            setattr(settings, name, bound)


# --- a whole trace, with the native writer and without ---------------------------------------------


original_prepare = serialize._prepare


def workload(n):
    order = Order(id=n, lines=[n, "token=abc", {"password": "p", "pk": n}])
    headers = [("Authorization", "Bearer xyz"), ("Accept", "*/*")]
    shape = Slotted()
    return [order, headers, shape, str(n) * 3]


def recorded_trace(tmp_path, monkeypatch, native):
    # The switch is the test module's: the Profiler registers through it, the same core built for tests.
    monkeypatch.setattr(profiler_module, "_orvo", t)
    monkeypatch.setattr(profiler_module, "_orvo_host", t)
    was = t.set_native_serializer(native)
    try:
        db_path = str(tmp_path / ("native.sqlite3" if native else "python.sqlite3"))
        with Profiler(db_path) as profiler:
            for n in range(3):
                workload(n)
    finally:
        t.set_native_serializer(was)
    records = json.loads(db.document_text(db_path, profiler.trace_id))["frames_of_interest"]
    varying = ("frame_id", "timestamp", "call_frame_id")
    return [{k: v for k, v in r.items() if k not in varying and k != "user_code_call_site"} for r in records]


def test_a_recorded_trace_is_the_same_with_the_native_writer_and_without(tmp_path, monkeypatch):
    calls = []
    monkeypatch.setattr(serialize, "_prepare", lambda *args: calls.append(1) or original_prepare(*args))
    native, python = recorded_trace(tmp_path, monkeypatch, True), recorded_trace(tmp_path, monkeypatch, False)
    assert native == python
    python_walks = len(calls)
    assert python_walks > 0
    native_again = recorded_trace(tmp_path, monkeypatch, True)
    assert native_again == native and len(calls) == python_walks  # the native trace needed no walk of the host's
    locals_seen = [r["locals"] for r in native if r.get("co_name") == "workload" and r.get("event") == "return"]
    assert len(locals_seen) == 3
    assert locals_seen[0]["headers"] == [["Authorization", settings.MASK], ["Accept", "*/*"]]


DJANGO_MODELS = r"""
import json
import django
from django.conf import settings

settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"],
                   DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}})
django.setup()
from django.contrib.contenttypes.models import ContentType
from django.test import RequestFactory
from django.utils.functional import SimpleLazyObject
from django.utils.translation import gettext_lazy
from orvo import _orvo_testing as t, serialize

kind = ContentType(app_label="shop", model="order")
evaluated = ContentType.objects.none()
list(evaluated)
lazy = SimpleLazyObject(lambda: {"made": 1})
values = [kind, {"self": kind, "rows": [kind, ContentType(app_label="shop", model="line")]}, ContentType.objects,
          {"label": gettext_lazy("Name"), "all": ContentType.objects.all(), "none": evaluated, "lazy": lazy,
           "settings": settings, "app_label": ContentType._meta.get_field("app_label")},
          {"request": RequestFactory().post("/login?token=abc", {"password": "hunter2", "user": "ann"},
                                            HTTP_AUTHORIZATION="Bearer xyz")}]
texts = [[t.render_native(v), t.canonical_json(serialize.dump_json(v))] for v in values]
lazy._setup()
texts.append([t.render_native(lazy), t.canonical_json(serialize.dump_json(lazy))])
print(json.dumps(texts))
"""


def test_django_model_instances(tmp_path):
    # In a process of its own: Django is configured for the process.
    done = subprocess.run([sys.executable, "-c", DJANGO_MODELS], capture_output=True, text=True, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    texts = json.loads(done.stdout)
    (instance, _), (locals_, _), (manager, _), (lazy, _), (request, _), _ = texts
    assert json.loads(instance) == {
        "__class__": "django.contrib.contenttypes.models.ContentType",
        "_state": "<django.db.models.base.ModelState object>",
        "id": None,
        "app_label": "shop",
        "model": "order",
    }
    assert json.loads(locals_)["rows"][1]["model"] == "line"
    assert json.loads(manager) == "<ContentTypeManager for ContentType>"
    # Lazy values are described, never evaluated; the settings and a field as their fields.
    assert {k: v for k, v in json.loads(lazy).items() if k not in ("settings", "app_label")} == {
        "label": "<Promise (not evaluated)>",
        "all": "<QuerySet (not evaluated)>",
        "none": "<QuerySet (0 results)>",
        "lazy": "<SimpleLazyObject (not evaluated)>",
    }
    assert json.loads(texts[-1][1]) == {"made": 1}
    summary = json.loads(request)["request"]
    assert summary["__class__"] == "django.core.handlers.wsgi.WSGIRequest" and summary["method"] == "POST"
    assert "hunter2" not in request and "xyz" not in request
    for native, python in texts:
        assert native == python


@pytest.mark.parametrize(
    "value, text",
    [
        ({"password": None, "token": True, "api_key": False}, '{"password":null,"token":true,"api_key":false}'),
        ([("password", True)], '[["password",true]]'),
        ({"password": 0, "token": "abc"}, '{"password":"********","token":"********"}'),
    ],
    ids=["mapping", "pair", "others masked"],
)
def test_bool_and_none_under_a_secret_name_are_written_as_they_are(value, text):
    assert t.render_native(value) == python_text(value) == text


@pytest.mark.parametrize(
    "make, noted",
    [
        (lambda v: {"password": v}, True),
        (lambda v: [("Authorization", v)], True),
        (lambda v: Plain(secret=v), True),
        (lambda v: {"user": v}, False),
    ],
    ids=["member", "pair", "field", "not secret"],
)
@pytest.mark.parametrize("kind", ["str", "int"])
def test_a_value_the_writer_masks_by_name_is_noted(make, noted, kind):
    # Masked where its name is secret, it is masked by value wherever else it turns up at save.
    value = "native-noted-%s-%d" % (kind, id(make)) if kind == "str" else 10**12 + id(make) % 10**6
    assert t.render_native(make(value)) is not None
    assert ((str(value)) in masking.noted_values()) is noted


@pytest.mark.parametrize("value", ["abc", 999, -999, None, True, 1.5], ids=repr)
def test_short_values_and_others_are_not_noted(value):
    before = masking.noted_values()
    assert t.render_native({"password": value}) is not None
    assert masking.noted_values() == before


def test_a_tzinfo_of_the_programs_is_never_asked():
    values = [datetime.datetime(2024, 1, 2, tzinfo=OwnZone()), datetime.time(1, tzinfo=OwnZone())]
    assert t.render_native(values) is None
    assert python_text(values) == t.canonical_json(
        '["2024-01-02T00:00:00 (test_native_serializer.OwnZone)", "01:00:00 (test_native_serializer.OwnZone)"]'
    )
    assert OwnZone.calls == []
