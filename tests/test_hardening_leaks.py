"""Leak checks over whole recordings: events recorded, handed to processors or failed, test-road and request saves."""

import gc
import os
import sys
import weakref

import pytest

import orvo._orvo as native
import orvo._orvo_testing as testing
from support.code import function_from, replace_code, source_file
from support.host import PROCESSOR_COUNT, frame_records, host_profiler, recording
from support.leakcheck import assert_settles

# The tests' own frames (the cases below) are ignored, so that only the probes count.
HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.usefixtures("clean_thread")


class Payload:
    """A weakref-able value handed to the traced code."""


def probe(name="view", file_name="/app/views.py"):
    return function_from(file_name, name)


class Answers:
    """Frame processors answering by code name: {"type": ...} texts for the test road."""

    def __init__(self, answers):
        self.answers = answers
        self.klass = None

    def process(self, frame, event, arg, call_frames):
        return self.answers.get(frame.f_code.co_name, {"type": "call"})


def run_once(module, profiler, body):
    """One whole life of a native profiler: register, run `body`, stop, save, drop."""
    module.register_profiler(profiler)
    try:
        body()
    finally:
        module.register_noop_profiler()
    profiler.native_profiler.save_request_in_db()
    del profiler.native_profiler


def recorded_case(host, module):
    view, payload = probe(), Payload()

    def case():
        run_once(module, host_profiler(include=["/app/"]), lambda: view(payload, "two"))
        host.storage.calls.clear()

    return case, (view, payload)


def processor_case(host, module):
    send, payload = probe("send", "/requests/sessions.py"), Payload()
    processors = [Answers({}) for _ in range(PROCESSOR_COUNT)]

    def case():
        run_once(module, host_profiler(ignore=[HERE], _default_include_frames=processors), lambda: send(payload))
        host.storage.calls.clear()

    return case, (send, payload, *processors)


def one_trace_per_test_case(host, module):
    # Each test end saves from inside the callback.
    start = probe("pytest_runtest_logstart", "/orvo/pytest_plugin.py")
    finish = probe("pytest_runtest_logfinish", "/orvo/pytest_plugin.py")
    view, payload = probe(), Payload()
    answers = {"pytest_runtest_logstart": {"type": "start_test"}, "pytest_runtest_logfinish": {"type": "end_test"}}
    processors = [Answers(answers)] * PROCESSOR_COUNT

    def body():
        for _ in range(2):
            start()
            view(payload)
            finish()

    def case():
        run_once(
            module, host_profiler(ignore=[HERE], one_trace_per_test=True, _default_include_frames=processors), body
        )
        assert len(host.storage.calls) == 3
        host.storage.calls.clear()

    return case, (start, finish, view, payload, processors[0])


def failing_case(host, module):
    # The serializer refuses the returned value: the call's frame stays on
    # the stack and the record is dropped, for this profiler's life only.
    view, payload = probe(), Payload()
    serialize = host.serialize.dump_json

    def refuse_tuples(value):
        if type(value) is tuple:
            raise ValueError("not serializable")
        return serialize(value)

    def body():
        with pytest.raises(ValueError):
            view(payload)

    def case():
        host.serialize.dump_json = refuse_tuples
        try:
            run_once(module, host_profiler(include=["/app/"]), body)
        finally:
            host.serialize.dump_json = serialize
        host.storage.calls.clear()

    return case, (view, payload, serialize)


CASES = [recorded_case, processor_case, one_trace_per_test_case, failing_case]


@pytest.mark.parametrize("module", [native, testing], ids=["public", "testing"])
@pytest.mark.parametrize("make", CASES, ids=[c.__name__ for c in CASES])
def test_whole_recordings_settle(clean_thread, host, module, make):
    case, objects = make(host, module)
    assert_settles(case, host.storage, host.serialize.dump_json, *objects, runs=100, bytes_per_run=64)


def test_events_of_a_living_profiler_release_what_they_touch(clean_thread, host):
    # Records are kept for the object's life, and the frame-id map gains an
    # entry whenever a frame lands at an address it has not seen: only those grow.
    view, payload = probe(), Payload()
    with recording(testing, host_profiler(include=["/app/"])) as registered:
        assert_settles(
            lambda: view(payload, 2),
            view,
            payload,
            host.serialize.dump_json,
            kept=lambda: testing.record_memory(registered)[2],
            bytes_per_run=64,
        )
    registered.save_request_in_db()
    assert len(frame_records(host.storage.last_document["frames_of_interest"])) >= 2 * 220


def test_saves_of_many_records_settle(clean_thread, host):
    view, payload = probe(), Payload()
    with recording(native, host_profiler(include=["/app/"])) as registered:
        for _ in range(500):
            view(payload)

    def save():
        registered.save_request_in_db()
        host.storage.calls.clear()

    assert_settles(save, registered, host.storage, runs=50)


def test_freeing_a_profiler_releases_the_frames_on_its_call_stack(clean_thread, host):
    # Calls whose return is never recorded stay on the stack, holding their
    # frames and so their locals, until the profiler goes.
    payloads = []

    def outer(payload):
        inner(Payload())

    def inner(payload):
        payloads.extend([weakref.ref(payload), weakref.ref(sys._getframe(1).f_locals["payload"])])
        native.register_noop_profiler()

    def run():
        # Apart from the test's frame: before 3.11, reading a caller's
        # f_locals leaves a copy in that frame until it ends.
        profiler = host_profiler(include=["/app/"])
        native.register_profiler(profiler)
        outer(Payload())
        return profiler

    for function in (outer, inner):
        function.__code__ = replace_code(function.__code__, co_filename=source_file("/app/open.py"))
    profiler = run()
    gc.collect()
    assert all(ref() is not None for ref in payloads)
    del profiler
    gc.collect()
    assert all(ref() is None for ref in payloads)


def context_manager_cycle(host):
    """A context manager in traced code: its generator's resumed call is recorded, its return is not."""
    import contextlib

    @contextlib.contextmanager
    def traced(profiler):
        native.register_profiler(profiler)
        yield
        native.register_noop_profiler()

    traced.__wrapped__.__code__ = replace_code(traced.__wrapped__.__code__, co_filename=source_file("/app/ctx.py"))
    view = probe()

    def case():
        profiler = host_profiler(include=["/app/"])
        with traced(profiler):
            view(Payload())
        return profiler

    return case


def processor_cycle(host):
    """Frame processors that keep a reference to their host profiler."""
    send = probe("send", "/requests/sessions.py")

    def case():
        profiler = host_profiler(ignore=[HERE])
        processors = [Answers({}) for _ in range(PROCESSOR_COUNT)]
        for p in processors:
            p.profiler = profiler
        profiler._default_include_frames = processors
        with recording(native, profiler):
            send()
        return profiler

    return case


@pytest.mark.parametrize("make", [context_manager_cycle, processor_cycle])
def test_cycles_through_the_host_profiler_are_collected(clean_thread, host, make):
    case = make(host)
    alive = weakref.ref(case())
    gc.collect()
    assert alive() is None
    assert_settles(case, host.storage, host.serialize.dump_json, runs=50, bytes_per_run=64)
