"""Recording on several threads at once: one registration per thread, and the borrow between threads."""

import threading

import pytest

from support.host import dump_json, frame_records
from orvo import _orvo

THREADS = 4
ROUNDS = 50


def leaf(n):
    return n + 1


def branch(tag, n):
    return leaf(n) + len(tag)


def test_each_thread_records_only_its_own_events(host):
    barrier = threading.Barrier(THREADS)
    profilers = {}
    errors = []

    def worker(tag):
        try:
            host_profiler = host.profiler(trace_id="trc_" + tag)
            profilers[tag] = host_profiler
            barrier.wait()
            _orvo.register_profiler(host_profiler)
            for i in range(ROUNDS):
                branch(tag, i)
            _orvo.register_noop_profiler()
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=("t%d" % i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for tag, host_profiler in profilers.items():
        records = host.save(host_profiler)
        assert host.storage.saved[-1].trace_id == "trc_" + tag
        branches = frame_records(records, "branch")
        assert len(branches) == 2 * ROUNDS
        assert {r["locals"]["tag"] for r in branches} == {tag}
        assert len(frame_records(records, "leaf")) == 2 * ROUNDS
        # Every leaf call names a branch call of this same thread.
        branch_ids = {r["frame_id"] for r in branches}
        for r in frame_records(records, "leaf"):
            if r["event"] == "call":
                assert r["user_code_call_site"]["call_frame_id"] in branch_ids


def test_registration_covers_only_the_calling_thread(host):
    seen = []

    def other():
        seen.append(leaf(1))

    def body():
        t = threading.Thread(target=other)
        t.start()
        t.join()
        return leaf(0)

    records = host.record(body)
    assert seen == [2]
    assert [r["locals"]["n"] for r in frame_records(records, "leaf")] == [0, 0]
    assert frame_records(records, "other") == []


def test_save_from_another_thread_during_an_event_is_refused(host):
    inside = threading.Event()
    release = threading.Event()

    def dump(value):
        # The marked locals block inside the event, giving up the interpreter lock.
        if threading.current_thread().name == "traced" and "blocker" in getattr(value, "keys", lambda: ())():
            inside.set()
            assert release.wait(10)
        return dump_json(value)

    host.serialize.dump_json = dump
    host_profiler = host.profiler()
    outcome = {}

    def blocked(blocker):
        return blocker

    def traced():
        _orvo.register_profiler(host_profiler)
        try:
            outcome["result"] = blocked(1)
        finally:
            _orvo.register_noop_profiler()

    t = threading.Thread(target=traced, name="traced")
    t.start()
    try:
        assert inside.wait(10)
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            host_profiler.native_profiler.save_request_in_db()
    finally:
        release.set()
        t.join()
    assert outcome["result"] == 1
    # Once the event is over the save goes through, and nothing was lost.
    records = host.save(host_profiler)
    assert [(r["co_name"], r["event"]) for r in frame_records(records, "blocked")] == [
        ("blocked", "call"),
        ("blocked", "return"),
    ]
