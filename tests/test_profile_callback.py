"""The profile callback: which events reach the patterns, in which order, the borrow, and faults at an event."""

import functools
import json

import pytest

import orvo._orvo as native
import orvo._orvo_testing as testing
from support.code import UNREADABLE_NAME, function_from, replace_code, source_file
from support.host import frame_records, host_profiler, panic_of, recorded, recording
from support.leakcheck import assert_settles, attempt

# include patterns, ignore patterns, file name, whether the code name is read.
# An included frame is recorded, and its record holds the code name: the
# include road is seen in the records further down.
PATTERNS = [
    ([], [], "/app/views.py", True),
    ([], ["views"], "/app/views.py", False),
    ([], ["nothing", "/app/"], "/app/views.py", False),
    ([], [""], "/app/views.py", False),
    ([], ["VIEWS"], "/app/views.py", True),
    (["/APP/"], [], "/app/views.py", True),
    ([], ["/app/views.py/"], "/app/views.py", True),
    ([], ["é/"], "/app/café/views.py", False),
    ([], ["e/"], "/app/café/views.py", True),
]


@pytest.mark.parametrize("include, ignore, file_name, name_read", PATTERNS)
def test_patterns_decide_before_the_code_name_is_read(clean_thread, include, ignore, file_name, name_read):
    unreadable = function_from(file_name, UNREADABLE_NAME)
    with recording(native, host_profiler(include, ignore)):
        if name_read:
            with pytest.raises(UnicodeEncodeError):
                unreadable()
        else:
            unreadable()


@pytest.mark.parametrize("include, ignore", [([""], []), ([], [""]), ([], [])])
def test_file_name_is_read_first(clean_thread, include, ignore):
    unreadable = function_from("/app/\udcff.py")
    with recording(native, host_profiler(include, ignore)):
        with pytest.raises(UnicodeEncodeError):
            unreadable()


def test_decisions_belong_to_one_set_of_filters(clean_thread):
    # The same code object, skipped under one registration, must be looked at afresh under the next one
    # with other filters, under the other build of the module, and under filters met again after many
    # others; registrations with the same filters decide alike.
    unreadable = function_from("/app/views.py", UNREADABLE_NAME)
    skipped = (["/app/"], ["views"])
    others = [["nothing%d" % n] for n in range(12)]
    for module in (native, testing):
        for ignore in [skipped[0], [], skipped[0], skipped[1], []] + others + [skipped[0], skipped[1], []]:
            with recording(module, host_profiler(ignore=ignore)):
                if ignore in skipped:
                    unreadable()
                else:
                    with pytest.raises(UnicodeEncodeError):
                        unreadable()


def test_c_events_do_nothing(clean_thread):
    # An armed fault at the start of the method fires only at a Python call.
    probe = function_from("/app/views.py")
    with recording(testing, host_profiler()):
        testing.inject_fault("profile", "bad_alloc")
        len([])
        sorted([3, 1, 2])
        try:
            int("not a number")  # a C function that raises
        except ValueError:
            pass
        fired = False
        try:
            probe()
        except MemoryError:
            fired = True
    assert fired


PANIC_MESSAGES = {
    "internal": "injected fault at profile",
    "std": "injected logic error at profile",
    "unknown": "unknown internal fault",
}


@pytest.mark.parametrize("kind", ["bad_alloc", "internal", "std", "unknown"])
def test_faults_become_exceptions_at_the_event(clean_thread, host, kind):
    probe = function_from("/app/views.py")
    panic = panic_of(testing)
    with recording(testing, host_profiler()) as registered:
        testing.inject_fault("profile", kind)
        try:
            probe()
        except BaseException as error:  # noqa: B902 - the panic derives from BaseException
            raised = error
        else:
            raised = None
        assert probe() == ()  # the next event goes through
    if kind == "bad_alloc":
        assert type(raised) is MemoryError
    else:
        assert type(raised) is panic
        assert str(raised) == PANIC_MESSAGES[kind]
    registered.save_request_in_db()  # the borrow is free
    assert len(host.storage.calls) == 1


@pytest.mark.parametrize("wrap", [lambda f: f, functools.partial], ids=["python", "c-wrapper"])
def test_event_during_a_save_fails_already_borrowed(clean_thread, host, wrap):
    # The storage is Python code: while this profiler is installed, its call
    # is an event that meets the save's shared borrow.
    host.db.save_invocation_in_sqlite = wrap(host.storage)
    unreadable = function_from("/app/views.py", UNREADABLE_NAME)
    with recording(native, host_profiler()) as registered:
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            registered.save_request_in_db()
        assert host.storage.calls == []
        with pytest.raises(UnicodeEncodeError):  # the next event is handled as usual
            unreadable()
    registered.save_request_in_db()
    assert len(host.storage.calls) == 1


# Patterns seen in the frame records that the events build.


CALL_AND_RETURN = [("probe", "call"), ("probe", "return")]


@pytest.mark.parametrize(
    "include, ignore, file_name, expected",
    [
        (["/app/"], ["/app/"], "/app/views.py", CALL_AND_RETURN),
        ([""], [], "/usr/lib/python3/site-packages/lib.py", CALL_AND_RETURN),
        (["site-packages/lib"], [], "/usr/lib/python3/site-packages/lib.py", CALL_AND_RETURN),
        (["SITE-PACKAGES/LIB"], [], "/usr/lib/python3/site-packages/lib.py", []),
        ([], [""], "/app/views.py", []),
    ],
    ids=["include before ignore", "empty include", "include beats library code", "case matters", "empty ignore"],
)
def test_patterns_in_the_records(clean_thread, host, include, ignore, file_name, expected):
    probe = function_from(file_name)
    with recording(native, host_profiler(include, ignore)) as registered:
        probe()
    assert [r for r in recorded(host, registered) if r[0] == "probe"] == expected


def test_exception_exit_is_a_return_with_none(clean_thread, host):
    def probe():
        raise KeyError("out")

    probe.__code__ = replace_code(probe.__code__, co_filename=source_file("/app/views.py"))
    with recording(native, host_profiler(include=["/app/"])) as registered:
        with pytest.raises(KeyError):
            probe()
    registered.save_request_in_db()
    returns = frame_records(host.storage.last_document["frames_of_interest"], "probe")
    assert [r["event"] for r in returns] == ["call", "return"]
    assert returns[1]["arg"] == json.loads(host.serialize.dump_json(None))


@pytest.mark.parametrize(
    "include, ignore, name, error",
    [([], ["/app/"], UNREADABLE_NAME, None), ([], [], UNREADABLE_NAME, UnicodeEncodeError)],
    ids=["ignored", "failing"],
)
def test_events_settle(clean_thread, include, ignore, name, error):
    # Only events that leave no record: records are kept for the object's life.
    probe = function_from("/app/views.py", name)
    case = attempt(probe, 1, "two") if error else functools.partial(probe, 1, "two")
    with recording(native, host_profiler(include, ignore)) as registered:
        assert_settles(case, registered, probe)
