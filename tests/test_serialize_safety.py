"""The serializer runs none of the program's code: hostile objects stay untouched, alone and under a real trace."""

import dataclasses
import datetime
import decimal
import gc
import json
import signal
import sys
import time
import traceback

import pytest

from orvo import Profiler, serialize, settings
from orvo.serialize import dump_json
from support.e2e import frames_named, set_up_django, stored_traces

# Every method of the program's classes below notes its name here; rendering must add nothing.
calls = []


@pytest.fixture(autouse=True)
def no_calls_yet():
    del calls[:]
    yield


def noted(name, result=None, error=None):
    def method(self, *args):
        calls.append(name)
        if error is not None:
            raise error
        return result

    return method


class SleepyRepr(object):
    __slots__ = ()

    def __repr__(self):
        calls.append("__repr__")
        time.sleep(0.5)
        return "sleepy"


class InterruptingRepr(object):
    __repr__ = __str__ = noted("__repr__", error=KeyboardInterrupt())


class ExitingRepr(object):
    __repr__ = __str__ = noted("__repr__", error=SystemExit(3))


class Statement(object):
    """sqlparse's shape: slotted, and its repr reads the children the program reads afterwards."""

    __slots__ = ("children", "value")

    def __init__(self, tokens):
        self.children = tokens
        self.value = "SELECT 1"

    def __repr__(self):
        calls.append("__repr__")
        return "<Statement %s>" % list(self.children)


class CountingAttributes(object):
    def __init__(self):
        self.shown = 1

    __getattr__ = noted("__getattr__", result=0)
    __len__ = noted("__len__", result=0)
    __iter__ = noted("__iter__", result=iter(()))
    __eq__ = noted("__eq__", result=False)
    __hash__ = noted("__hash__", result=0)

    def __getattribute__(self, name):
        calls.append("__getattribute__")
        return object.__getattribute__(self, name)

    @property
    def computed(self):
        calls.append("property")
        return 2


class DictProperty(object):
    """A class whose __dict__ is a property: the instance dict is not read through it."""

    __dict__ = property(noted("__dict__", result={"fake": 1}))  # type: ignore[assignment]
    __class__ = property(noted("__class__", result=int))  # type: ignore[assignment]


class LoudDate(datetime.date):
    isoformat = __str__ = __repr__ = __format__ = noted("isoformat", result="loud")


class LoudZone(datetime.tzinfo):
    utcoffset = dst = tzname = __repr__ = noted("utcoffset", result=datetime.timedelta(0))


class LoudDecimal(decimal.Decimal):
    __str__ = __repr__ = __format__ = noted("__str__", result="loud")


class LoudStr(str):
    __str__ = __repr__ = __len__ = __getitem__ = __iter__ = __hash__ = __eq__ = noted("str", result="loud")


class LoudInt(int):
    __int__ = __index__ = __repr__ = __str__ = __hash__ = __eq__ = __lt__ = __ge__ = noted("int", result=5)


class LoudFloat(float):
    __float__ = __repr__ = __sub__ = __eq__ = noted("float", result=0.0)


class LoudList(list):
    __iter__ = __len__ = __getitem__ = __repr__ = noted("list", result=0)


class LoudDict(dict):
    items = keys = values = __iter__ = __len__ = __getitem__ = __repr__ = noted("dict", result=0)


class LoudKey(object):
    __hash__ = noted("__hash__", result=1)
    __eq__ = noted("__eq__", result=True)
    __repr__ = noted("__repr__", result="key")


class LoudError(ValueError):
    __repr__ = __str__ = noted("__repr__", result="loud")

    @property
    def args(self):
        calls.append("args")
        return ("fake",)


class QualnameMeta(type):
    __hash__ = noted("__hash__", result=0)
    __eq__ = noted("__eq__", result=True)

    def __getattribute__(cls, name):
        calls.append("meta __getattribute__")
        return type.__getattribute__(cls, name)


def _qualname(cls):
    calls.append("__qualname__")
    return "Fake"


# A class statement refuses a __qualname__ that is not a str; the class's dict takes it all the same.
gc.get_referents(QualnameMeta.__dict__)[0]["__qualname__"] = property(_qualname)
QualnameMeta.changed = True  # drops the interpreter's attribute cache of the class
Metaclassed = QualnameMeta("Metaclassed", (object,), {"__module__": __name__})
assert Metaclassed.__qualname__ == "Fake" and calls.pop() == "__qualname__"


def gen_of(*items):
    yield from items


@dataclasses.dataclass
class Credentials(object):
    user: str
    password: str


class SlottedCredentials(object):
    __slots__ = ("user", "__password", "unset")

    def __init__(self, user, password):
        self.user = user
        self.__password = password


SLOTTED = [SlottedCredentials]
if sys.version_info >= (3, 10):
    SLOTTED.append(
        dataclasses.dataclass(slots=True)(
            type("SlotCredentials", (), {"__annotations__": {"user": str, "password": str}, "__module__": __name__})
        )
    )

MOD = __name__


def obj(name):
    return "<%s.%s object>" % (MOD, name)


CASES = [
    ("sleepy-repr", SleepyRepr, obj("SleepyRepr")),
    ("keyboard-interrupt-repr", InterruptingRepr, obj("InterruptingRepr")),
    ("system-exit-repr", ExitingRepr, obj("ExitingRepr")),
    (
        "generator-draining-repr",
        lambda: Statement(gen_of(1, 2)),
        {"__class__": MOD + ".Statement", "children": "<generator object>", "value": "SELECT 1"},
    ),
    ("getattr-property-len-iter-eq-hash", CountingAttributes, {"__class__": MOD + ".CountingAttributes", "shown": 1}),
    ("dict-and-class-properties", DictProperty, obj("DictProperty")),
    ("date-subclass", lambda: LoudDate(2024, 1, 2), "2024-01-02"),
    (
        "datetime-with-program-tzinfo",
        lambda: datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=LoudZone()),
        "2024-01-02T03:04:05 (%s.LoudZone)" % MOD,
    ),
    ("datetime-utc", lambda: datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc), "2024-01-02T00:00:00+00:00"),
    ("decimal-subclass", lambda: LoudDecimal("1.50"), "1.50"),
    ("str-subclass", lambda: LoudStr("text"), "text"),
    ("int-subclass", lambda: LoudInt(7), 7),
    ("float-subclass", lambda: LoudFloat(1.5), 1.5),
    ("list-subclass", lambda: LoudList([1, 2]), [1, 2]),
    ("dict-subclass", lambda: LoudDict(a=1), {"a": 1}),
    ("dict-with-hostile-key", lambda: {LoudKey(): 1}, {obj("LoudKey"): 1}),
    ("exception-subclass", lambda: LoudError("boom", 3), "LoudError('boom', 3)"),
    ("metaclass-qualname", Metaclassed, obj("Metaclassed")),
    ("class-with-metaclass", lambda: Metaclassed, "<class '%s.Metaclassed'>" % MOD),
    ("generator", lambda: gen_of(1), "<generator object>"),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_no_method_of_the_program_runs(make, expected):
    value = make()
    del calls[:]  # building a dict key hashes it
    assert json.loads(dump_json(value)) == expected
    assert json.loads(dump_json({"nested": [value]})) == {"nested": [expected]}
    assert calls == []


def test_a_slotted_object_keeps_the_generator_its_repr_would_drain():
    statement = Statement(gen_of("a", "b"))
    dump_json(statement)
    assert list(statement.children) == ["a", "b"]


@pytest.mark.parametrize("cls", SLOTTED, ids=lambda c: c.__name__)
def test_slotted_objects_are_rendered_field_by_field_and_masked_by_name(cls):
    out = json.loads(dump_json(cls("ann", "hunter2")))
    password = "_SlottedCredentials__password" if cls is SlottedCredentials else "password"
    assert out == {"__class__": MOD + "." + cls.__name__, "user": "ann", password: settings.MASK}


@pytest.mark.parametrize(
    "value, expected",
    [
        ([("Authorization", "Bearer abc"), ("Accept", "*/*")], [["Authorization", settings.MASK], ["Accept", "*/*"]]),
        ((("Cookie", "sessionid=1"), ("Host", "h")), [["Cookie", settings.MASK], ["Host", "h"]]),
        ([["X-Api-Key", 123]], [["X-Api-Key", settings.MASK]]),
        ({"headers": [("Proxy-Authorization", "Basic dTpw")]}, {"headers": [["Proxy-Authorization", settings.MASK]]}),
        (("user", "ann"), ["user", "ann"]),
    ],
)
def test_header_pairs_with_a_secret_name_are_masked(value, expected):
    assert json.loads(dump_json(value)) == expected


def test_real_simple_lazy_object_is_not_evaluated():
    set_up_django()
    from django.utils.functional import SimpleLazyObject, lazy

    def evaluate(name, result):
        def function():
            calls.append(name)
            return result

        return function

    lazy_user = SimpleLazyObject(evaluate("setup", {"id": 1}))
    lazy_text = lazy(evaluate("lazy", "text"), str)()
    out = json.loads(dump_json({"user": lazy_user, "text": lazy_text}))
    assert out == {"user": "<SimpleLazyObject (not evaluated)>", "text": "<Promise (not evaluated)>"}
    assert calls == []
    assert lazy_user["id"] == 1  # once the program has evaluated it, it is shown as its value
    assert json.loads(dump_json(lazy_user)) == {"id": 1}
    assert calls == ["setup"]


def program(values, log):
    """A traced function that uses each value after the tracer has seen it in its locals."""
    statement = values["statement"]
    log.append(list(statement.children))
    log.append(repr(statement))
    return len(log)


def test_a_real_trace_of_hostile_locals_changes_nothing(tmp_path):
    def run(trace):
        values = {name: make() for name, make, _ in CASES}
        values["statement"] = Statement(gen_of(1, 2))
        log = []
        del calls[:]
        if trace:
            with Profiler(str(db), include_frames=["test_serialize_safety.py"]):
                result = program(values, log)
        else:
            result = program(values, log)
        return result, log, list(calls)

    db = tmp_path / "trace.sqlite3"
    untraced = run(False)
    traced = run(True)
    # The program's own repr() is the one call of its methods.
    assert traced == untraced == (2, [[1, 2], "<Statement []>"], ["__repr__"])
    [trace] = stored_traces(db)
    [call] = frames_named(trace, "program", "call")
    assert call["locals"]["values"]["statement"] == {
        "__class__": MOD + ".Statement",
        "children": "<generator object>",
        "value": "SELECT 1",
    }
    assert {name: call["locals"]["values"][name] for name, _, _ in CASES} == {name: shown for name, _, shown in CASES}


class Alarm(Exception):
    pass


@pytest.mark.parametrize("error", [Alarm, SystemExit], ids=["program's exception", "SystemExit"])
def test_what_the_programs_signal_handler_raises_goes_through(error):
    # Python runs a signal handler between any two bytecodes, the serializer's too: what it raises
    # is the program's, and must reach the program instead of becoming a placeholder.
    def handler(signum, frame):
        raise error()

    value = [{"k%d" % i: list(range(50)) for i in range(50)} for _ in range(20)]
    old = signal.signal(signal.SIGALRM, handler)
    try:
        for _ in range(50):
            signal.setitimer(signal.ITIMER_REAL, 0.0005)
            try:
                for _ in range(200):
                    serialize.dump_json(value)
            except error as caught:
                frames = traceback.extract_tb(caught.__traceback__)
                if any(f.filename == serialize.__file__ for f in frames):
                    return  # raised inside the serializer, and let through
                continue  # it came between two calls: try again
            pytest.fail("the handler's %s was swallowed by the serializer" % error.__name__)
        pytest.fail("the alarm never came during a call of the serializer")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
