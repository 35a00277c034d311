"""Exception nets: a C++ fault at every fault point leaves through an entry point as a Python exception."""

import json
import os
import re
import sys

import pytest

import orvo._orvo_testing as testing
from support.code import function_from
from support.host import PROCESSOR_COUNT, frame_records, host_profiler, panic_of, run_apart
from support.leakcheck import assert_settles

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")

pytestmark = pytest.mark.usefixtures("clean_thread")

KINDS = ["bad_alloc", "internal", "std", "unknown"]
MESSAGES = {
    "internal": "injected fault at %s",
    "std": "injected logic error at %s",
    "unknown": "unknown internal fault",
}

# Points met once per process, before any test can arm them: tested apart.
ONCE = {"type_object", "init_module"}


def fault_points():
    """Every ORVO_FAULT_POINT named in the sources."""
    found = set()
    for folder, _, files in os.walk(SRC):
        for name in files:
            with open(os.path.join(folder, name), encoding="utf-8") as source:
                found.update(re.findall(r'ORVO_FAULT_POINT\("([^"]+)"\)', source.read()))
    return sorted(found)


class Answers:
    klass = None

    def process(self, frame, event, arg, call_frames):
        return {
            "pytest_runtest_logstart": {"type": "start_test"},
            "pytest_runtest_logfinish": {"type": "end_test"},
        }.get(frame.f_code.co_name, {"type": "call"})


START = function_from("/orvo/pytest_plugin.py", "pytest_runtest_logstart")
FINISH = function_from("/orvo/pytest_plugin.py", "pytest_runtest_logfinish")
VIEW = function_from("/app/views.py", "view")
SEND = function_from("/requests/sessions.py", "send")


def tour():
    """Every road through the core: registration, a frame record, a processor, a test's own save,
    a request save and the stop. Returns the host profiler."""
    profiler = host_profiler(
        ignore=[HERE], one_trace_per_test=True, _default_include_frames=[Answers()] * PROCESSOR_COUNT
    )
    testing.register_profiler(profiler)
    try:
        START()
        VIEW(1)
        SEND()
        FINISH()
    finally:
        testing.register_noop_profiler()
    profiler.native_profiler.save_request_in_db()
    return profiler


@pytest.fixture(autouse=True)
def json_serializer(host):
    """Processor answers stay objects in the trace."""
    host.serialize.dump_json = lambda value: json.dumps(value, default=repr)


@pytest.fixture
def panic():
    return panic_of(testing)


def assert_is_fault(error, kind, point, panic):
    if kind == "bad_alloc":
        assert type(error) is MemoryError
    else:
        assert type(error) is panic and not isinstance(error, Exception)
        assert str(error) == MESSAGES[kind].replace("%s", point)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("point", sorted(set(fault_points()) - ONCE))
def test_every_fault_point_reaches_a_net(clean_thread, host, panic, point, kind):
    testing.inject_fault(point, kind)
    try:
        tour()
    except BaseException as error:  # noqa: B902 - the panic derives from BaseException
        assert_is_fault(error, kind, point, panic)
    else:
        pytest.fail("the tour never passed %s" % point)
    finally:
        testing.inject_fault(None, None)
        testing.register_noop_profiler()
    # Nothing is left held: the same tour goes through, test save included.
    host.storage.calls.clear()
    tour()
    test_save, request_save = host.storage.calls[0][0][2], host.storage.last_document
    assert [r["event"] for r in frame_records(request_save["frames_of_interest"], "view")] == ["call", "return"]
    assert '"co_name":"view"' in test_save


# Faults inside the callback, after the host's code has run in the event.
CALLBACK_POINTS = [
    "profile",
    "dump_json.read",
    "process_frame.append",
    "apply_frame_processor.append",
    "save_in_db.write",
]


@pytest.mark.parametrize("kind", ["bad_alloc", "internal"])
@pytest.mark.parametrize("point", CALLBACK_POINTS)
def test_faults_in_the_callback_settle(clean_thread, host, point, kind):
    def case():
        testing.inject_fault(point, kind)
        try:
            tour()
        except BaseException:  # noqa: B902
            pass
        finally:
            testing.register_noop_profiler()
        host.storage.calls.clear()

    assert_settles(case, host.storage, host.serialize.dump_json, VIEW, SEND, runs=60, bytes_per_run=64)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("before", ["never registered", "registered before"])
def test_a_failed_install_leaves_the_host_profiler_as_it_was(clean_thread, panic, kind, before):
    profiler = host_profiler()
    if before == "registered before":
        testing.register_profiler(profiler)
        testing.register_noop_profiler()
    previous, installed = vars(profiler).get("native_profiler"), sys.getprofile()
    testing.inject_fault("register_profiler.install", kind)
    try:
        with pytest.raises(BaseException) as raised:  # noqa: B017 - the panic derives from BaseException
            testing.register_profiler(profiler)
    finally:
        testing.inject_fault(None, None)
    assert_is_fault(raised.value, kind, "register_profiler.install", panic)
    assert vars(profiler).get("native_profiler") is previous
    assert sys.getprofile() is installed


@pytest.mark.parametrize("kind", KINDS)
def test_a_fault_in_module_initialisation_is_the_panic(kind):
    code = (
        """
        import orvo._orvo_testing as testing
        testing.inject_fault("init_module", %r)
        del sys.modules["orvo._orvo_testing"]
        try:
            import orvo._orvo_testing
        except BaseException as error:
            print(type(error).__name__, isinstance(error, Exception), str(error))
        try:
            import orvo._orvo_testing
        except ImportError:
            print("ImportError")
    """
        % kind
    )
    first = {
        "bad_alloc": "MemoryError True ",
        "unknown": "PanicException False unknown internal fault",
        "internal": "PanicException False injected fault at init_module",
        "std": "PanicException False injected logic error at init_module",
    }[kind]
    assert run_apart(code) == first + "\nImportError\n"
