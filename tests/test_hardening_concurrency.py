"""Fork and threads: a forked child stores a trace of its own; eight threads record and save at once."""

import collections
import importlib
import importlib.util
import os
import subprocess
import sys
import threading

import pytest

import orvo._orvo as native
from support.code import function_from
from support.e2e import stored_traces
from support.host import frame_records, host_profiler, recording

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")

FORKED = """
import os, sys
from orvo.profiler import Profiler

def leaf(tag, n):
    return n

def work(tag, n):
    return leaf(tag, n)

def main():
    work("before", 0)
    pid = os.fork()
    tag = "child" if pid == 0 else "parent"
    for n in range(3):
        work(tag, n)
    return pid

profiler = Profiler(sys.argv[1], include_frames=[__file__])
with profiler:
    pid = main()
# The parent prints once the child has ended: two processes writing to one
# pipe at once can interleave their lines.
if pid == 0:
    print("child", profiler.trace_id, flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
print("parent", profiler.trace_id)
print("status", status)
"""


def test_a_forked_child_stores_a_trace_of_its_own_linked_to_the_parents(tmp_path):
    program, db_path = tmp_path / "forked_app.py", tmp_path / "traces.sqlite3"
    program.write_text(FORKED)
    result = subprocess.run([sys.executable, str(program), str(db_path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    reported = dict(line.split() for line in result.stdout.splitlines())
    assert reported["status"] == "0"
    documents = {"child" if t["trace_id"] == reported["child"] else "parent": t for t in stored_traces(db_path)}
    assert set(documents) == {"child", "parent"}
    assert documents["parent"]["trace_id"] == reported["parent"] != reported["child"]
    assert documents["child"]["parent_trace_id"] == reported["parent"]
    assert "parent_trace_id" not in documents["parent"]
    assert list(documents["child"]) == sorted(documents["child"])

    def tagged(records):
        return [r for r in records if r["co_name"] in ("work", "leaf")]

    parent, child_records = (tagged(frame_records(documents[k]["frames_of_interest"])) for k in ("parent", "child"))
    # The history before the fork is the same in both; after it each holds its own.
    assert [r["locals"]["tag"] for r in parent[:4]] == ["before"] * 4
    assert child_records[:4] == parent[:4]
    after = {"parent": parent[4:], "child": child_records[4:]}
    for tag, records in after.items():
        assert [r["locals"]["tag"] for r in records] == [tag] * 12
    parent_ids = {r["frame_id"] for r in after["parent"]}
    child_ids = {r["frame_id"] for r in after["child"]}
    assert len(parent_ids) == len(child_ids) == 6 and not parent_ids & child_ids


THREADS = 8
ROUNDS = 6
CALLS = 20


@pytest.fixture
def real_host(monkeypatch):
    """The host package's own modules, in place of any stand-in."""
    for name in ("orvo.db", "orvo.serialize", "orvo.version", "orvo.git"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    from orvo import db, profiler

    return db, profiler


def test_eight_threads_record_and_save_at_once(real_host, tmp_path):
    db, profiler_module = real_host
    db_path = str(tmp_path / "traces.sqlite3")
    leaf = function_from("/app/stress/leaf.py", "leaf")
    work = function_from("/app/stress/work.py", "work")
    start = threading.Barrier(THREADS, timeout=60)
    saved = collections.defaultdict(list)
    errors = []

    def worker(tag):
        try:
            start.wait()
            for round_ in range(ROUNDS):
                profiler = profiler_module.Profiler(db_path, include_frames=["/app/stress/"])
                profiler.start()
                try:
                    for n in range(CALLS):
                        work(tag, round_, leaf(tag, n))
                finally:
                    profiler.stop()
                # Saves meet the other threads' events and saves.
                profiler.save()
                saved[tag].append((round_, profiler.trace_id))
        except BaseException as error:  # noqa: B902 - reported below
            errors.append((tag, error))

    threads = [threading.Thread(target=worker, args=("t%d" % i,), daemon=True) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not [t.name for t in threads if t.is_alive()], "deadlock: threads still running"
    assert errors == []
    assert sys.getprofile() is None
    for tag, traces in saved.items():
        assert [r for r, _ in traces] == list(range(ROUNDS))
        for round_, trace_id in traces:
            document = db.load_trace(db_path, trace_id)
            records = frame_records(document["frames_of_interest"])
            assert len(records) == 4 * CALLS
            assert {r["locals"]["args"][0] for r in records} == {tag}
            assert {r["locals"]["args"][1] for r in records if r["co_name"] == "work"} == {round_}
    assert len(db.list_traces(db_path)) == THREADS * ROUNDS


class BlockingLoader:
    """Imports "orvo.version" whose code waits for `release` before it sets __version__."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()

    def find_spec(self, name, path=None, target=None):
        return importlib.util.spec_from_loader(name, self) if name == "orvo.version" else None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        self.entered.set()
        self.release.wait(30)
        module.__version__ = "9.9.slow"


def test_a_save_waits_for_a_host_module_another_thread_is_importing(clean_thread, host, monkeypatch):
    with recording(native, host_profiler()) as registered:
        pass
    loader = BlockingLoader()
    monkeypatch.delitem(sys.modules, "orvo.version")
    monkeypatch.setattr(sys, "meta_path", [loader] + sys.meta_path)
    importer = threading.Thread(target=importlib.import_module, args=("orvo.version",), daemon=True)
    importer.start()
    assert loader.entered.wait(30)
    outcome = []

    def save():
        try:
            registered.save_request_in_db()
            outcome.append(host.storage.last_document["meta"]["version"])
        except BaseException as error:  # noqa: B902 - reported below
            outcome.append(error)

    saver = threading.Thread(target=save, daemon=True)
    saver.start()
    saver.join(0.5)  # the save must be waiting for the import, not done without it
    loader.release.set()
    for t in (importer, saver):
        t.join(30)
    assert outcome == ["9.9.slow"]


CHILDREN = """
import multiprocessing, os, signal, sys, time

def square(tag, n):
    return n * n

def wait_for_term(tag):
    square(tag, 0)
    print("waiting", flush=True)
    time.sleep(60)

if __name__ == "__main__":
    fork = multiprocessing.get_context("fork")
    with fork.Pool(2) as pool:
        assert pool.starmap(square, [("pool", n) for n in range(6)]) == [n * n for n in range(6)]
    process = fork.Process(target=square, args=("process", 3))
    process.start()
    process.join()
    pid = os.fork()
    if pid == 0:
        square("raw fork", 4)
        os._exit(3)
    _, status = os.waitpid(pid, 0)
    killed = fork.Process(target=wait_for_term, args=("killed",))
    killed.start()
    time.sleep(0.5)
    killed.terminate()
    killed.join()
    print("statuses", process.exitcode, os.WEXITSTATUS(status), killed.exitcode)
"""


def test_children_forked_under_orvo_run_save_their_traces_however_they_end(tmp_path):
    # multiprocessing's workers end by os._exit, or by SIGTERM when a pool is closed: neither runs
    # the end of the program, and untraced nothing would show it. Each child stores its own trace.
    (tmp_path / "children.py").write_text(CHILDREN)
    db_path = tmp_path / "traces.sqlite3"
    untraced = subprocess.run(
        [sys.executable, "children.py"], cwd=str(tmp_path), capture_output=True, text=True, timeout=120
    )
    traced = subprocess.run(
        [sys.executable, "-m", "orvo", "run", "--db", str(db_path), "children.py"],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert (
        (traced.returncode, traced.stdout)
        == (untraced.returncode, untraced.stdout)
        == (0, "waiting\nstatuses 0 3 -15\n")
    ), traced.stderr
    traces = stored_traces(db_path)
    [parent] = [t for t in traces if "parent_trace_id" not in t]
    tags = collections.Counter()
    for trace in traces:
        if trace is parent:
            continue
        assert trace["parent_trace_id"] == parent["trace_id"]
        calls = [
            r for r in frame_records(trace["frames_of_interest"]) if r["co_name"] == "square" and r["event"] == "call"
        ]
        tags.update(r["locals"]["tag"] for r in calls)
    assert not [r for r in frame_records(parent["frames_of_interest"]) if r["co_name"] == "square"]
    assert tags == {"pool": 6, "process": 1, "raw fork": 1, "killed": 1}
