"""Threads started while a profiler records: each recorded into a trace of its own, named by the thread and
linked to the recording trace, holding that thread's records and no other's."""

import concurrent.futures
import gc
import sys
import threading

import pytest

from orvo import threads
from orvo.profiler import Profiler
from support.code import function_from
from support.e2e import frames_named, run, stored_traces

APP = "/app/threads/"
WORK = function_from(APP + "work.py", "work")
THREADS = 8
ROUNDS = 25


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "traces.sqlite3")


def calls(trace):
    """The (tag, round) of each recorded call of work, in order."""
    return [tuple(r["locals"]["args"]) for r in frames_named(trace, "work", "call")]


def linked_to(db_path, parent_id, alone=True):
    """The parent's trace, and the traces linked to it by thread name; `alone`: no other trace is stored."""
    traces = {t["trace_id"]: t for t in stored_traces(db_path)}
    parent = traces.pop(parent_id)
    linked = [t for t in traces.values() if t.get("parent_trace_id") == parent_id]
    assert len(linked) == len(traces) or not alone
    children = {t["thread_name"]: t for t in linked}
    assert len(children) == len(linked)
    return parent, children


def rounds(tag):
    return [(tag, i) for i in range(ROUNDS)]


def worker(tag, barrier=None):
    if barrier is not None:
        barrier.wait()  # all threads at work at once
    for i in range(ROUNDS):
        WORK(tag, i)
    return tag


def run_threads(barrier):
    started = [threading.Thread(target=worker, args=("t%d" % i, barrier), name="t%d" % i) for i in range(THREADS)]
    for thread in started:
        thread.start()
    for thread in started:
        thread.join()


def test_each_thread_started_while_recording_has_its_own_linked_trace(db_path):
    profiler = Profiler(db_path, include_frames=[APP])
    with profiler:
        WORK("main", 0)
        run_threads(threading.Barrier(THREADS))
    assert sys.getprofile() is None
    assert threading._profile_hook is None
    parent, children = linked_to(db_path, profiler.trace_id)
    assert calls(parent) == [("main", 0)]
    assert sorted(children) == ["t%d" % i for i in range(THREADS)]
    for name, child in children.items():
        assert calls(child) == rounds(name)
        assert len(frames_named(child, "work", "return")) == ROUNDS


def test_pool_workers_each_record_whole_tasks_of_their_own(db_path):
    profiler = Profiler(db_path, include_frames=[APP])
    tags = ["job%d" % i for i in range(THREADS)]
    with profiler:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            assert list(pool.map(worker, tags)) == tags
    parent, children = linked_to(db_path, profiler.trace_id)
    assert calls(parent) == []
    assert 1 <= len(children) <= 4
    everything = []
    for child in children.values():
        done = calls(child)
        # A worker's trace holds the whole of each task it ran, one after the other.
        assert done == [call for tag in dict.fromkeys(tag for tag, _ in done) for call in rounds(tag)]
        everything.extend(done)
    assert sorted(everything) == sorted(call for tag in tags for call in rounds(tag))


def test_djangos_async_to_sync_loop_thread_is_recorded(db_path):
    from asgiref.sync import async_to_sync

    async def job():
        return worker("async")

    profiler = Profiler(db_path, include_frames=[APP])
    before = set(threading.enumerate())
    with profiler:
        assert async_to_sync(job)() == "async"
    # The loop's executor is left to end its thread on its own, once it is collected.
    gc.collect()
    for thread in set(threading.enumerate()) - before:
        assert not isinstance(thread, threading._DummyThread)  # orvo's watcher is not one of the program's
        thread.join(timeout=30)
        assert not thread.is_alive(), "thread %s did not end" % thread.name
    assert threads.store_ended() == []
    parent, children = linked_to(db_path, profiler.trace_id)
    assert calls(parent) == []
    assert [calls(child) for child in children.values() if calls(child)] == [rounds("async")]


def test_a_thread_that_outlives_the_recording_is_stored_when_it_ends(db_path):
    go = threading.Event()
    profiler = Profiler(db_path, include_frames=[APP])

    def late():
        go.wait()
        worker("late")

    with profiler:
        thread = threading.Thread(target=late, name="late")
        thread.start()
    assert [t["trace_id"] for t in stored_traces(db_path)] == [profiler.trace_id]
    WORK("after", 0)  # the main thread records no more
    go.set()
    thread.join()
    assert threads.store_ended() == []
    parent, children = linked_to(db_path, profiler.trace_id)
    assert calls(parent) == []
    assert list(children) == ["late"]
    assert calls(children["late"]) == rounds("late")


def test_the_programs_threading_hook_is_kept_and_comes_back(db_path):
    seen = []

    def hook(frame, event, arg):
        seen.append((threading.current_thread().name, event))
        sys.setprofile(None)

    threading.setprofile(hook)
    try:
        with Profiler(db_path, include_frames=[APP]):
            thread = threading.Thread(target=worker, args=("inside",), name="inside")
            thread.start()
            thread.join()
        assert threading._profile_hook is hook
        thread = threading.Thread(target=worker, args=("outside",), name="outside")
        thread.start()
        thread.join()
    finally:
        threading.setprofile(None)
    assert [name for name, _ in seen] == ["outside"]
    _, children = linked_to(db_path, _root(db_path))
    assert list(children) == ["inside"]


def _root(db_path):
    (root,) = [t["trace_id"] for t in stored_traces(db_path) if "parent_trace_id" not in t]
    return root


# The known work, as the programs run in a subprocess define it.
WORKER_SOURCE = """
import threading


def work(*args):
    return args


def worker(tag):
    for i in range(%(rounds)d):
        work(tag, i)
""" % {"rounds": ROUNDS}

PROGRAM = (
    WORKER_SOURCE
    + """

def late(go):
    go.wait()
    worker("late")


go = threading.Event()
threading.Thread(target=late, args=(go,), name="late").start()
started = [threading.Thread(target=worker, args=("t%%d" %% i,), name="t%%d" %% i) for i in range(%(threads)d)]
for thread in started:
    thread.start()
for thread in started:
    thread.join()
work("main", 0)
go.set()  # "late" ends after the main script: stored all the same
"""
    % {"threads": THREADS}
)


def test_orvo_run_stores_every_thread_of_the_program_and_shows_them(tmp_path, db_path):
    program = tmp_path / "threaded.py"
    program.write_text(PROGRAM)
    result = run([sys.executable, "-m", "orvo", "run", str(program)], cwd=tmp_path, env={"ORVO_DB_PATH": db_path})
    assert result.returncode == 0, result.stderr
    parent_id = _root(db_path)
    assert parent_id in result.stderr
    parent, children = linked_to(db_path, parent_id)
    assert calls(parent) == [("main", 0)]
    assert sorted(children) == sorted(["late"] + ["t%d" % i for i in range(THREADS)])
    for name, child in children.items():
        assert calls(child) == rounds(name)
    shown = run([sys.executable, "-m", "orvo", "show", "--db", db_path, parent_id], cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    for name, child in children.items():
        heading = "thread %s (%s)" % (name, child["trace_id"])
        assert shown.stdout.count(heading) == 1
        section = shown.stdout.split(heading)[1].split("\nthread ")[0]
        assert section.count("worker(tag=") == 1
        assert 'worker(tag="%s")' % name in section


TESTS_WITH_THREADS = (
    WORKER_SOURCE
    + """

def test_one():
    thread = threading.Thread(target=worker, args=("one",), name="one")
    thread.start()
    thread.join()


def test_two():
    work("two", 0)
    thread = threading.Thread(target=worker, args=("two",), name="two")
    thread.start()
    thread.join()
"""
)


def test_a_thread_started_by_a_test_is_linked_to_that_tests_trace(tmp_path, db_path):
    (tmp_path / "test_with_threads.py").write_text(TESTS_WITH_THREADS)
    result = run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-p",
            "no:cacheprovider",
            "-p",
            "no:django",
            "-q",
            "--orvo",
            "--orvo-db=" + db_path,
        ],
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    tests = {
        t["frames_of_interest"][0]["nodeid"].split("::")[-1]: t
        for t in stored_traces(db_path)
        if "parent_trace_id" not in t
    }
    assert sorted(tests) == ["test_one", "test_two"]
    for name, test in tests.items():
        tag = name[len("test_") :]
        _, children = linked_to(db_path, test["trace_id"], alone=False)
        assert list(children) == [tag]
        assert calls(children[tag]) == rounds(tag)


def test_threads_a_view_starts_are_stored_with_the_request(db_path):
    from django.http import HttpResponse
    from django.test import RequestFactory
    from django.test.utils import override_settings

    from orvo.middleware import OrvoMiddleware
    from support.e2e import set_up_django

    set_up_django()

    def view(request):
        run_threads(None)
        return HttpResponse("done")

    with override_settings(ORVO_ENABLED=True, ORVO_DB_PATH=db_path):
        response = OrvoMiddleware(view)(RequestFactory().get("/"))
    assert response.content == b"done"
    parent, children = linked_to(db_path, _root(db_path))
    assert parent["frames_of_interest"][0]["type"] == "request_start"
    assert sorted(children) == ["t%d" % i for i in range(THREADS)]
    for name, child in children.items():
        assert calls(child) == rounds(name)


def test_a_thread_links_to_the_trace_of_the_thread_that_started_it(db_path):
    # Two requests served at once, each recorded on its own thread: a thread that the first one
    # starts belongs to the first one's trace, though the second profiler started later.
    first_recording, second_recording, first_done = threading.Event(), threading.Event(), threading.Event()
    both_running = threading.Barrier(2)
    ids = {}

    def serve(tag, after, recording, helper_when):
        both_running.wait(30)
        if after is not None:
            assert after.wait(30)
        profiler = Profiler(db_path, include_frames=[APP])
        with profiler:
            recording.set()
            assert helper_when.wait(30)
            helper = threading.Thread(target=worker, args=(tag + "-helper",), name=tag + "-helper")
            helper.start()
            helper.join()
        ids[tag] = profiler.trace_id

    # Both started before anything records, so that neither is a thread of the other's trace.
    first = threading.Thread(target=serve, args=("first", None, first_recording, second_recording))
    second = threading.Thread(target=serve, args=("second", first_recording, second_recording, first_done))
    first.start()
    second.start()
    first.join()
    first_done.set()
    second.join()
    assert threads.store_ended() == []
    for tag in ("first", "second"):
        _, children = linked_to(db_path, ids[tag], alone=False)
        assert list(children) == [tag + "-helper"]
        assert calls(children[tag + "-helper"]) == rounds(tag + "-helper")
