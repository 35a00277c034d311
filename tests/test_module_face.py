"""What Python sees of orvo._orvo: the module, its functions and the OrvoProfiler class."""

import gc
import inspect
import subprocess
import sys
import weakref

import pytest

import orvo._orvo as native
import orvo._orvo_host as host_functions
from support.code import UNREADABLE_NAME, function_from
from support.host import (
    PROCESSOR_COUNT,
    HostProfiler,
    LoggingHostProfiler,
    host_profiler,
    recorded,
    recording,
    run_apart,
)

PY_TPFLAGS_BASETYPE = 1 << 10
PY_TPFLAGS_HAVE_GC = 1 << 14


@pytest.fixture
def orvo_profiler(clean_thread):
    """An OrvoProfiler object, no longer installed."""
    profiler = HostProfiler()
    with recording(native, profiler):
        pass
    return profiler.native_profiler


def test_module_exports_its_two_functions_in_order():
    assert native.__all__ == ["register_profiler", "register_noop_profiler"]
    assert native.__doc__ == ""
    assert {n for n in vars(native) if not n.startswith("__")} == set(native.__all__)


HOST_FUNCTIONS = [
    ("new_trace_id", "()"),
    ("resume_profiler", "(profiler, /)"),
    ("register_monitoring", "(profiler, /)"),
    ("resume_monitoring", "(profiler, /)"),
    ("stop_monitoring", "()"),
    ("monitoring_profiler", "()"),
    ("trace_id_of", "(profiler, /)"),
    ("record_summary", "(text, start, /)"),
    ("frame_line", "(node, more, arrow, arguments, /)"),
    ("all_exactly_typed", "(records, rules, /)"),
    ("watch_signal_delivery", "(signum, /)"),
    ("signal_taken", "(signum, /)"),
    ("deliver_signal_again", "(signum, delay, /)"),
    ("texts_found", "(text, start, groups, /)"),
]


def test_the_host_functions_are_a_module_of_their_own():
    assert host_functions.__all__ == [name for name, _ in HOST_FUNCTIONS]
    assert {n for n in vars(host_functions) if not n.startswith("__")} == set(host_functions.__all__)


@pytest.mark.parametrize(
    "module, name, signature",
    [(native, "register_profiler", "(profiler)"), (native, "register_noop_profiler", "()")]
    + [(host_functions, name, signature) for name, signature in HOST_FUNCTIONS],
    ids=["register_profiler", "register_noop_profiler"] + [name for name, _ in HOST_FUNCTIONS],
)
def test_function_face(module, name, signature):
    function = getattr(module, name)
    assert function.__name__ == name
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ is None
    assert function.__module__ == module.__name__
    assert function.__self__ is module


def test_class_face(orvo_profiler):
    cls = type(orvo_profiler)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("orvo._orvo", "OrvoProfiler", "OrvoProfiler")
    assert cls.__bases__ == (object,)
    method = cls.save_request_in_db
    assert method.__text_signature__ == "($self)"
    assert method.__doc__ is None
    assert str(inspect.signature(method)) == "(self, /)"
    assert not hasattr(native, "OrvoProfiler")
    assert all(value is not cls for value in vars(native).values())


def test_class_flags(orvo_profiler):
    cls = type(orvo_profiler)
    assert not cls.__flags__ & PY_TPFLAGS_BASETYPE
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    # Tracked by the collector: a record can close a cycle through the host
    # profiler (tests/test_hardening_leaks.py shows how).
    assert cls.__flags__ & PY_TPFLAGS_HAVE_GC
    assert gc.is_tracked(orvo_profiler)
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
    with pytest.raises(AttributeError):
        orvo_profiler.__dict__
    with pytest.raises(AttributeError):
        orvo_profiler.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(orvo_profiler)


@pytest.mark.parametrize(
    "construct",
    [lambda cls: cls(), lambda cls: cls(1, key=2), lambda cls: cls.__new__(cls)],
    ids=["call", "call-with-arguments", "__new__"],
)
def test_no_constructor(orvo_profiler, construct):
    with pytest.raises(TypeError, match="^No constructor defined$"):
        construct(type(orvo_profiler))


def test_method_needs_an_orvo_profiler(orvo_profiler):
    with pytest.raises(TypeError):
        type(orvo_profiler).save_request_in_db(42)


def test_the_class_has_one_method_and_no_other_attribute(orvo_profiler):
    cls = type(orvo_profiler)
    own = {n for n in vars(cls) if not (n.startswith("__") and n.endswith("__"))}
    assert own == {"save_request_in_db"}
    assert not hasattr(orvo_profiler, "trace_id")


def test_trace_id_of_reads_the_registrations_id(orvo_profiler):
    assert host_functions.trace_id_of(orvo_profiler).startswith("trc_")
    with pytest.raises(TypeError, match="object cannot be converted to 'OrvoProfiler'$"):
        host_functions.trace_id_of(42)


@pytest.mark.parametrize("value", [42, None, "trc_1"])
def test_resume_needs_an_orvo_profiler(clean_thread, value):
    with pytest.raises(TypeError, match="object cannot be converted to 'OrvoProfiler'$"):
        host_functions.resume_profiler(value)
    assert sys.getprofile() is clean_thread


def test_resume_installs_the_same_registration_again(clean_thread, host):
    view = function_from("/app/views.py", "view")
    profiler = HostProfiler()
    with recording(native, profiler) as registered:
        view(1)
    view(2)  # not recorded
    host_functions.resume_profiler(registered)
    try:
        assert sys.getprofile() is registered
        view(3)
    finally:
        native.register_noop_profiler()
    registered.save_request_in_db()
    records = [r for r in host.storage.last_document["frames_of_interest"] if r.get("co_name") == "view"]
    assert [(r["event"], r["locals"]["args"][0]) for r in records] == [
        ("call", 1),
        ("return", 1),
        ("call", 3),
        ("return", 3),
    ]


def test_object_made_around_the_constructor_is_refused_not_a_crash():
    # The class is mutable; an object made by a swapped-in __new__ has no
    # record behind it. Run apart: the swap would outlive the test.
    output = run_apart(
        """
        import orvo._orvo_testing as native
        host = Host()
        native.register_profiler(host)
        sys.setprofile(None)
        cls = type(host.native_profiler)
        cls.__new__ = lambda c: object.__new__(c)
        try:
            cls().save_request_in_db()
        except BaseException as error:
            print(type(error).__name__, error)
        """
    )
    assert output == "PanicException OrvoProfiler object holds no profiler record\n"


P = object()  # stands for a valid host profiler in the table below
BINDING_ERRORS = [
    ((), {}, "missing 1 required positional argument: 'profiler'"),
    ((P, P), {}, "takes 1 positional arguments but 2 were given"),
    ((P, P, P), {"x": 1}, "takes 1 positional arguments but 3 were given"),
    ((P,), {"x": 1}, "got an unexpected keyword argument 'x'"),
    ((), {"x": 1, "profiler": P}, "got an unexpected keyword argument 'x'"),
    ((), {"é": 1}, "got an unexpected keyword argument 'é'"),
    ((), {"\udcff": 1}, "got an unexpected keyword argument '\ufffd\ufffd\ufffd'"),
    ((P,), {"profiler": P}, "got multiple values for argument 'profiler'"),
    ((P,), {"profiler": P, "x": 1}, "got multiple values for argument 'profiler'"),
]


@pytest.mark.parametrize("args, kwargs, message", BINDING_ERRORS)
def test_argument_binding_messages(clean_thread, args, kwargs, message):
    profiler = LoggingHostProfiler()
    args = tuple(profiler if a is P else a for a in args)
    kwargs = {k: profiler if v is P else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as raised:
        native.register_profiler(*args, **kwargs)
    assert str(raised.value) == "register_profiler() " + message
    assert profiler.log == []
    assert sys.getprofile() is clean_thread


def test_profiler_by_keyword(clean_thread):
    profiler = HostProfiler()
    assert native.register_profiler(profiler=profiler) is None
    assert sys.getprofile() is profiler.native_profiler


class NotCallable:
    """Every attribute a host profiler needs, but no __call__."""

    config = {}
    db_path = "db"
    one_trace_per_test = False
    trace_id = "trc_1"
    _default_include_frames = [None] * PROCESSOR_COUNT


@pytest.mark.parametrize("value", [42, "a str", NotCallable()])
def test_not_callable(clean_thread, value):
    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        native.register_profiler(value)
    assert sys.getprofile() is clean_thread
    assert not hasattr(value, "native_profiler")


def test_not_callable_is_checked_before_any_read(clean_thread):
    class Uncallable:
        def __getattribute__(self, name):
            raise AssertionError("read " + name)

    with pytest.raises(TypeError, match="^profiler object is not callable$"):
        native.register_profiler(Uncallable())
    assert sys.getprofile() is clean_thread


def test_second_initialisation_fails():
    output = run_apart(
        """
        import orvo._orvo
        del sys.modules["orvo._orvo"]
        for attempt in range(2):
            try:
                import orvo._orvo
            except ImportError as error:
                print("ImportError", "once" in str(error))
        """
    )
    assert output == "ImportError True\nImportError True\n"


def test_noop_profiler_stops_recording_and_keeps_the_object(clean_thread, host):
    unreadable = function_from("/app/views.py", UNREADABLE_NAME)
    profiler = HostProfiler()
    native.register_profiler(profiler)
    kept = profiler.native_profiler
    assert native.register_noop_profiler() is None
    assert sys.getprofile() is None
    unreadable()  # no longer reaches the callback
    assert profiler.native_profiler is kept
    kept.save_request_in_db()
    assert host.storage.last_document["trace_id"] == profiler.trace_id


def test_noop_profiler_takes_no_arguments():
    with pytest.raises(TypeError):
        native.register_noop_profiler(1)


def test_two_registrations_on_one_host_profiler(clean_thread):
    profiler = HostProfiler()
    native.register_profiler(profiler)
    first = profiler.native_profiler
    native.register_profiler(profiler)
    assert profiler.native_profiler is not first
    assert sys.getprofile() is profiler.native_profiler


@pytest.mark.parametrize("newer_reads_names", [True, False])
def test_newer_registration_gets_the_events(clean_thread, newer_reads_names):
    # One registration skips every event, the other reads the code name and
    # so fails on an unreadable one: the outcome shows which gets the events.
    skip_all, read_names = host_profiler(ignore=[""]), host_profiler()
    older, newer = (skip_all, read_names) if newer_reads_names else (read_names, skip_all)
    unreadable = function_from("/app/views.py", UNREADABLE_NAME)
    native.register_profiler(older)
    with recording(native, newer):
        assert sys.getprofile() is newer.native_profiler
        if newer_reads_names:
            with pytest.raises(UnicodeEncodeError):
                unreadable()
        else:
            unreadable()


def test_records_follow_the_installed_registration(clean_thread, host):
    probe = function_from("/app/views.py")
    older, newer = host_profiler(include=["/app/"]), host_profiler(include=["/app/"])
    native.register_profiler(older)
    probe()
    native.register_profiler(newer)
    probe()
    native.register_noop_profiler()
    probe()
    pair = [("probe", "call"), ("probe", "return")]
    for profiler in (older, newer):
        assert [r for r in recorded(host, profiler.native_profiler) if r[0] == "probe"] == pair


@pytest.mark.parametrize(
    "module, entry", [(native, "PyInit__orvo"), (host_functions, "PyInit__orvo_host")], ids=["_orvo", "_orvo_host"]
)
def test_each_module_exports_its_entry_point_alone(module, entry):
    symbols = subprocess.run(
        ["readelf", "--wide", "--dyn-syms", module.__file__], capture_output=True, text=True, check=True
    ).stdout
    # Num: Value Size Type Bind Vis Ndx Name: the defined ones, not those taken from other libraries.
    defined = {
        fields[7]
        for fields in (line.split() for line in symbols.splitlines())
        if len(fields) >= 8
        and fields[0][:-1].isdigit()
        and fields[6] != "UND"
        and fields[3] != "SECTION"
        and fields[4] != "LOCAL"
    }
    assert defined == {entry}
