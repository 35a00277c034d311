"""Registration: what register_profiler reads from the host profiler, in which order, and how it fails."""

import pathlib
import sys

import pytest

import orvo._orvo as native
import orvo._orvo_testing as testing
from support.code import function_from
from support.host import (
    PROCESSOR_COUNT,
    HostProfiler,
    LoggingHostProfiler,
    LoggingMapping,
    panic_of,
    recorded,
    recording,
)
from support.hostile import HostError, LyingLength, Unprintable, raiser
from support.leakcheck import assert_settles, attempt


class Unsubscriptable:
    pass


class StrItem(str):
    pass


class HugeLength(list):
    def __len__(self):
        return sys.maxsize


class FailingIteration(list):
    def __init__(self, error):
        super().__init__([1])
        self.error = error

    def __iter__(self):
        raise self.error("iteration")


class Meta(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise HostError("no name")
        return super().__getattribute__(name)


class Nameless(metaclass=Meta):
    pass


class Outer:
    class Inner:
        pass


class Surrogate:
    def __str__(self):
        return "db_\udcff"


def without(*names):
    """A host profiler lacking the named attributes."""
    profiler = HostProfiler()
    for name in names:
        del vars(profiler)[name]
    return profiler


def no_filters_no_db_path():
    profiler = without("db_path")
    profiler.config = {}
    return profiler


def with_filters(filters):
    return HostProfiler(config={"filters": filters})


def raising_attribute(name, error):
    """A host profiler whose attribute `name` raises `error` when read."""
    cls = type("RaisingHost", (HostProfiler,), {name: property(raiser(error))})
    return cls()


def conversion(type_name, target):
    return "^'%s' object cannot be converted to '%s'$" % (type_name, target)


STR_AS_LIST = "str.*list"

FAILURES = [
    # Attributes missing, at each step that reads one.
    ("no config", lambda: without("config"), AttributeError, "config"),
    ("no db_path", lambda: without("db_path"), AttributeError, "db_path"),
    ("no one_trace_per_test", lambda: without("one_trace_per_test"), AttributeError, "one_trace_per_test"),
    ("no trace_id", lambda: without("trace_id"), AttributeError, "trace_id"),
    ("no processors", lambda: without("_default_include_frames"), AttributeError, "_default_include_frames"),
    # The filters lookup is optional, so the next step's error decides.
    ("no filters, no db_path", lambda: no_filters_no_db_path(), AttributeError, "db_path"),
    # Include and ignore lists.
    ("include str", lambda: with_filters({"include_frames": "/app/"}), TypeError, STR_AS_LIST),
    ("include int", lambda: with_filters({"include_frames": 42}), TypeError, conversion("int", "Sequence")),
    ("include dict", lambda: with_filters({"include_frames": {"/app/": 1}}), TypeError, conversion("dict", "Sequence")),
    (
        "include holds 5",
        lambda: with_filters({"include_frames": ["/app/", 5]}),
        TypeError,
        conversion("int", "PyString"),
    ),
    (
        "include holds bytes",
        lambda: with_filters({"include_frames": [b"/app/"]}),
        TypeError,
        conversion("bytes", "PyString"),
    ),
    ("include holds a surrogate", lambda: with_filters({"include_frames": ["\udcff"]}), UnicodeEncodeError, None),
    (
        "include iteration fails",
        lambda: with_filters({"include_frames": FailingIteration(HostError)}),
        HostError,
        "^iteration$",
    ),
    ("ignore str", lambda: with_filters({"ignore_frames": "/lib/"}), TypeError, STR_AS_LIST),
    ("ignore not a sequence", lambda: with_filters({"ignore_frames": 3.5}), TypeError, conversion("float", "Sequence")),
    (
        "ignore holds None",
        lambda: with_filters({"ignore_frames": [None]}),
        TypeError,
        conversion("NoneType", "PyString"),
    ),
    (
        "ignore checked after a missing include",
        lambda: with_filters({"ignore_frames": [Outer.Inner()]}),
        TypeError,
        conversion("Outer.Inner", "PyString"),
    ),
    # The lenient frame paths setting, when given: True or False only.
    (
        "lenient_frame_paths 1",
        lambda: HostProfiler(config={"lenient_frame_paths": 1}),
        TypeError,
        conversion("int", "PyBool"),
    ),
    # db_path: its str().
    ("db_path str() raises", lambda: HostProfiler(db_path=Unprintable(HostError)), HostError, "^str$"),
    ("db_path not UTF-8", lambda: HostProfiler(db_path=Surrogate()), UnicodeEncodeError, None),
    # one_trace_per_test: True or False only.
    ("one_trace_per_test 1", lambda: HostProfiler(one_trace_per_test=1), TypeError, conversion("int", "PyBool")),
    ("one_trace_per_test 0", lambda: HostProfiler(one_trace_per_test=0), TypeError, conversion("int", "PyBool")),
    (
        "one_trace_per_test None",
        lambda: HostProfiler(one_trace_per_test=None),
        TypeError,
        conversion("NoneType", "PyBool"),
    ),
    (
        "one_trace_per_test nameless type",
        lambda: HostProfiler(one_trace_per_test=Nameless()),
        TypeError,
        conversion("<failed to extract type name>", "PyBool"),
    ),
    # trace_id: a str.
    ("trace_id None", lambda: HostProfiler(trace_id=None), TypeError, conversion("NoneType", "PyString")),
    ("trace_id bytes", lambda: HostProfiler(trace_id=b"trc_1"), TypeError, conversion("bytes", "PyString")),
    ("trace_id not UTF-8", lambda: HostProfiler(trace_id="trc_\udcff"), UnicodeEncodeError, None),
    # _default_include_frames: a sequence that is not a str.
    ("processors str", lambda: HostProfiler(_default_include_frames="processors"), TypeError, STR_AS_LIST),
    ("processors int", lambda: HostProfiler(_default_include_frames=12), TypeError, conversion("int", "Sequence")),
    (
        "processors iteration fails",
        lambda: HostProfiler(_default_include_frames=FailingIteration(HostError)),
        HostError,
        "^iteration$",
    ),
]


def assert_nothing_installed(profiler, previous):
    assert sys.getprofile() is previous
    assert "native_profiler" not in vars(profiler)


@pytest.mark.parametrize("make, error, message", [row[1:] for row in FAILURES], ids=[row[0] for row in FAILURES])
def test_failures(clean_thread, make, error, message):
    profiler = make()
    with pytest.raises(error, match=message):
        native.register_profiler(profiler)
    assert_nothing_installed(profiler, clean_thread)


HOST_ATTRIBUTES = ["config", "db_path", "one_trace_per_test", "trace_id", "_default_include_frames"]


@pytest.mark.parametrize("name", HOST_ATTRIBUTES)
def test_host_errors_pass_through_unchanged(clean_thread, name):
    error = HostError(name)
    profiler = raising_attribute(name, error)
    with pytest.raises(HostError) as raised:
        native.register_profiler(profiler)
    assert raised.value is error
    assert_nothing_installed(profiler, clean_thread)


def test_setting_native_profiler_fails(clean_thread):
    error = HostError("read only")

    class ReadOnly(HostProfiler):
        native_profiler = property(lambda self: None, raiser(error))

    profiler = ReadOnly()
    with pytest.raises(HostError) as raised:
        native.register_profiler(profiler)
    assert raised.value is error
    assert sys.getprofile() is clean_thread


def test_reading_order(clean_thread):
    profiler = LoggingHostProfiler()
    log = profiler.log
    filters = LoggingMapping(log, "filters", {"include_frames": ["/app/"], "ignore_frames": ["/lib/"]})
    vars(profiler)["config"] = LoggingMapping(log, "config", {"filters": filters})
    native.register_profiler(profiler)
    native.register_noop_profiler()
    assert log == [
        "config",
        "config[filters]",
        "filters[include_frames]",
        "filters[ignore_frames]",
        "config[max_trace_bytes]",
        "config[lenient_frame_paths]",
        "db_path",
        "one_trace_per_test",
        "trace_id",
        "parent_trace_id",
        "_default_include_frames",
        "native_profiler",
        "set native_profiler",
    ]


def test_clock_before_the_epoch_panics(clean_thread):
    testing.set_clock_before_epoch(True)
    profiler = HostProfiler()
    with pytest.raises(BaseException) as raised:
        testing.register_profiler(profiler)
    assert str(raised.value).startswith("System time is before unix epoch")
    assert not isinstance(raised.value, Exception)
    assert raised.type is panic_of(testing)
    assert_nothing_installed(profiler, clean_thread)


class MissingKey(dict):
    def __missing__(self, key):
        raise HostError(key)


SUCCESSES = [
    ("no filters", {"config": {}}),
    ("config not subscriptable", {"config": Unsubscriptable()}),
    ("config None", {"config": None}),
    ("filters lookup raises", {"config": MissingKey()}),
    ("filters not subscriptable", {"config": {"filters": 42}}),
    ("filters empty", {"config": {"filters": {}}}),
    ("include lookup raises", {"config": {"filters": MissingKey(ignore_frames=["/lib/"])}}),
    ("include as a tuple", {"config": {"filters": {"include_frames": ("/app/", StrItem("/src/"))}}}),
    ("length raises", {"config": {"filters": {"include_frames": LyingLength(["/app/"])}}}),
    ("length is huge", {"_default_include_frames": HugeLength([None] * PROCESSOR_COUNT)}),
    ("processors a tuple of anything", {"_default_include_frames": (None, 1, "x") * 4}),
    ("db_path a number", {"db_path": 42}),
    ("trace_id a str subclass", {"trace_id": StrItem("trc_sub")}),
]


@pytest.mark.parametrize("attributes", [row[1] for row in SUCCESSES], ids=[row[0] for row in SUCCESSES])
def test_successes(clean_thread, host, attributes):
    profiler = HostProfiler(**attributes)
    with recording(native, profiler) as registered:
        assert sys.getprofile() is registered
    registered.save_request_in_db()
    db_path, trace_id = host.storage.calls[-1][0][:2]
    assert db_path == str(profiler.db_path)
    assert trace_id == profiler.trace_id


def test_path_object_as_db_path(clean_thread, host):
    path = pathlib.Path("/var/lib/orvo") / "db.sqlite3"
    with recording(native, HostProfiler(db_path=path)) as registered:
        pass
    registered.save_request_in_db()
    assert host.storage.calls[-1][0][0] == "/var/lib/orvo/db.sqlite3"
    assert type(host.storage.calls[-1][0][0]) is str


def test_values_are_read_once(clean_thread, host):
    profiler = HostProfiler(trace_id="trc_first", db_path="first.sqlite3")
    with recording(native, profiler) as registered:
        pass
    profiler.trace_id = "trc_second"
    profiler.db_path = "second.sqlite3"
    profiler.config["filters"]["ignore_frames"].append("")
    registered.save_request_in_db()
    assert host.storage.calls[-1][0][:2] == ("first.sqlite3", "trc_first")


CALL_AND_RETURN = [("probe", "call"), ("probe", "return")]
LIBRARY_FILE = "/site-packages/pkg/mod.py"


@pytest.mark.parametrize(
    "filters, file_name, expected",
    [
        ({"ignore_frames": ["/app/"]}, "/app/views.py", []),
        ({"include_frames": ["pkg/mod"]}, LIBRARY_FILE, CALL_AND_RETURN),
        ({"include_frames": ["/other/"], "ignore_frames": ["/app/"]}, "/app/views.py", []),
        ({}, "/app/views.py", CALL_AND_RETURN),
        ({}, LIBRARY_FILE, []),
    ],
    ids=["ignore only", "include only", "include misses", "no lists", "no lists, library code"],
)
def test_filters_become_patterns(clean_thread, host, filters, file_name, expected):
    probe = function_from(file_name)
    with recording(native, with_filters(filters)) as registered:
        probe()
    assert [r for r in recorded(host, registered) if r[0] == "probe"] == expected


def test_registration_settles(clean_thread):
    profiler = HostProfiler()
    values = list(vars(profiler).values())

    def register():
        native.register_profiler(profiler)
        native.register_noop_profiler()

    assert_settles(register, profiler, *values, *profiler._default_include_frames)


LEAK_CASES = FAILURES + [("host error", lambda: raising_attribute("_default_include_frames", HostError))]


@pytest.mark.parametrize("make", [row[1] for row in LEAK_CASES], ids=[row[0] for row in LEAK_CASES])
def test_failures_settle(clean_thread, make):
    profiler = make()
    assert_settles(attempt(native.register_profiler, profiler), profiler, *vars(profiler).values())


def test_record_releases_host_objects_in_field_order(clean_thread):
    released = []

    class Finalized:
        def __init__(self, name):
            self.name = name

        def __getitem__(self, key):
            raise KeyError(key)

        def __del__(self):
            released.append(self.name)

    names = ["processor %d" % i for i in range(PROCESSOR_COUNT)]
    profiler = HostProfiler(config=Finalized("config"), _default_include_frames=[Finalized(n) for n in names])
    with recording(native, profiler):
        pass
    vars(profiler).update(config=None, _default_include_frames=None)
    assert released == []
    del profiler.native_profiler  # the last reference: the record goes
    assert released == ["config"] + names
