"""orvo.profiler.Profiler: what the native core reads of it, and start, stop, save end to end."""

import json
import os
import re
import sqlite3
import sys
import time

import pytest

import orvo
from orvo import db, processors, settings
from orvo import git as orvo_git
from orvo.profiler import DEFAULT_MAX_TRACE_BYTES, Profiler, new_trace_id

ULID = re.compile(r"\A[0-7][0-9A-HJKMNP-TV-Z]{25}\Z")
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "traces.sqlite3")


def stored_documents(path):
    return {row.trace_id: db.document_text(path, row.trace_id) for row in db.list_traces(path)}


def test_trace_id_format_and_time_field():
    before = int(time.time() * 1000)
    trace_id = new_trace_id()
    assert trace_id.startswith("trc_")
    ulid = trace_id[4:]
    after = int(time.time() * 1000)
    assert ULID.match(ulid)
    millis = 0
    for char in ulid[:10]:
        millis = millis * 32 + CROCKFORD.index(char)
    assert before <= millis <= after
    assert len({new_trace_id() for _ in range(200)}) == 200


def test_attributes_the_core_reads(db_path):
    profiler = Profiler(db_path, include_frames=["myapp/"], ignore_frames=("vendor/",), wal_mode=False)
    ignored = list(settings.DEFAULT_IGNORE_FRAMES + settings.OWN_FILE_PATTERNS) + ["vendor/"]
    assert profiler.config == {
        "filters": {"include_frames": ["myapp/"], "ignore_frames": ignored},
        "wal_mode": False,
        "max_trace_bytes": DEFAULT_MAX_TRACE_BYTES,
        "lenient_frame_paths": False,
    }
    assert profiler.parent_trace_id is None
    assert profiler.db_path == db_path
    assert profiler.one_trace_per_test is False
    assert profiler.trace_id.startswith("trc_") and ULID.match(profiler.trace_id[4:])
    assert [type(p) for p in profiler._default_include_frames] == list(processors.PROCESSOR_CLASSES)
    assert profiler.native_profiler is None
    assert callable(profiler)


def test_defaults(monkeypatch, tmp_path):
    monkeypatch.delenv("ORVO_DB_PATH", raising=False)
    monkeypatch.chdir(tmp_path)
    profiler = Profiler()
    assert profiler.db_path == os.path.join(str(tmp_path), settings.DEFAULT_DB_PATH)
    ignored = list(settings.DEFAULT_IGNORE_FRAMES + settings.OWN_FILE_PATTERNS)
    assert profiler.config["filters"]["ignore_frames"] == ignored
    assert profiler.config["filters"]["include_frames"] == [] and profiler.config["wal_mode"] is True
    monkeypatch.setenv("ORVO_DB_PATH", str(tmp_path / "env.sqlite3"))
    assert Profiler().db_path == str(tmp_path / "env.sqlite3")
    assert Profiler(one_trace_per_test=True).one_trace_per_test is True


def test_each_profiler_has_its_own_processors_and_trace_id():
    a, b = Profiler(), Profiler()
    assert a.trace_id != b.trace_id
    assert not set(map(id, a._default_include_frames)) & set(map(id, b._default_include_frames))


@pytest.mark.parametrize("patterns, expected", [("one/", ["one/"]), (("a", "b"), ["a", "b"]), (None, [])])
def test_include_patterns_accepted(patterns, expected):
    assert Profiler(include_frames=patterns).config["filters"]["include_frames"] == expected


def test_include_patterns_must_be_text():
    with pytest.raises(TypeError, match="include_frames"):
        Profiler(include_frames=["ok", 5])


def test_context_manager_saves_the_trace(db_path):
    with Profiler(db_path) as profiler:
        pass
    assert profiler.native_profiler is not None
    text = stored_documents(db_path)[profiler.trace_id]
    assert text.startswith('{"command_line_args":')
    document = json.loads(text)
    assert list(document) == [
        "command_line_args",
        "current_commit_sha",
        "frames_of_interest",
        "meta",
        "timestamp",
        "trace_id",
    ]
    assert document["command_line_args"] == sys.argv
    assert document["current_commit_sha"] == orvo_git.COMMIT_SHA
    assert document["meta"] == {"version": orvo.__version__, "use_frame_boundaries": True}
    assert document["trace_id"] == profiler.trace_id
    assert db.list_traces(db_path)[0].trace_id == profiler.trace_id


def test_wal_mode_reaches_the_database(db_path):
    with Profiler(db_path, wal_mode=True):
        pass
    with sqlite3.connect(db_path) as connection:
        assert connection.execute("PRAGMA journal_mode").fetchone()[0] == "wal"


def test_save_needs_a_start_and_a_stop(db_path):
    profiler = Profiler(db_path)
    with pytest.raises(RuntimeError, match="never started"):
        profiler.save()
    profiler.start()
    try:
        with pytest.raises(RuntimeError, match="stop"):
            profiler.save()
    finally:
        profiler.stop()
    profiler.save()
    assert profiler.trace_id in stored_documents(db_path)


def test_decorator_traces_each_call_as_its_own_trace(db_path):
    profiler = Profiler(db_path)

    @profiler
    def double(x):
        return 2 * x

    assert double.__name__ == "double"
    assert double(2) == 4
    first = profiler.trace_id
    assert double(3) == 6
    assert profiler.trace_id != first
    assert set(stored_documents(db_path)) == {first, profiler.trace_id}


def test_decorator_saves_when_the_function_raises(db_path):
    profiler = Profiler(db_path)

    @profiler
    def fail():
        raise ValueError("no")

    with pytest.raises(ValueError):
        fail()
    assert profiler.trace_id in stored_documents(db_path)


def test_a_profiler_used_twice_stores_two_traces(db_path):
    profiler = Profiler(db_path)
    with profiler:
        pass
    first = profiler.trace_id
    with profiler:
        pass
    assert profiler.trace_id != first
    assert set(stored_documents(db_path)) == {first, profiler.trace_id}


def test_restart_registers_afresh(db_path):
    profiler = Profiler(db_path)
    profiler.start()
    first_native, first_id = profiler.native_profiler, profiler.trace_id
    profiler.restart()
    profiler.stop()
    assert profiler.native_profiler is not first_native
    assert profiler.trace_id != first_id
    profiler.save()
    assert json.loads(stored_documents(db_path)[profiler.trace_id])["trace_id"] == profiler.trace_id


def test_package_exports_profiler_lazily():
    assert orvo.Profiler is Profiler
    with pytest.raises(AttributeError):
        orvo.NoSuchThing


def code_without_a_file_on_disk(tmp_path, monkeypatch):
    """A module from a zip archive, the namespaces of a notebook cell and of a name never written, and a
    module deleted since it was imported."""
    monkeypatch.chdir(tmp_path)
    import zipfile

    with zipfile.ZipFile(str(tmp_path / "app.zip"), "w") as archive:
        archive.writestr("zipped_mod.py", "def zipped(x):\n    return x + 1\n")
    (tmp_path / "deleted_mod.py").write_text("def deleted(x):\n    return x * 3\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.syspath_prepend(str(tmp_path / "app.zip"))
    import deleted_mod
    import zipped_mod

    monkeypatch.delitem(sys.modules, "zipped_mod")
    monkeypatch.delitem(sys.modules, "deleted_mod")
    (tmp_path / "deleted_mod.py").unlink()
    cell = {}
    exec(compile("def cell(a):\n    return a * 2\n", "/tmp/ipykernel_4242/1234567.py", "exec"), cell)
    bare = {}
    exec(compile("def bare(a):\n    return a - 1\n", str(tmp_path / "bare.py"), "exec"), bare)
    return zipped_mod, cell, bare, deleted_mod


def test_code_without_a_file_on_disk_or_a_module_name_is_recorded_when_lenient(db_path, tmp_path, monkeypatch):
    # With the lenient setting the program runs as untraced, and each call is
    # recorded under the best name there is, even where a pattern asks for it.
    zipped_mod, cell, bare, deleted_mod = code_without_a_file_on_disk(tmp_path, monkeypatch)
    include = [str(tmp_path), "/tmp/ipykernel_4242/"]
    with Profiler(db_path, include_frames=include, lenient_frame_paths=True) as profiler:
        results = (zipped_mod.zipped(1), cell["cell"](3), bare["bare"](5), deleted_mod.deleted(2))
    assert results == (2, 6, 4, 6)
    calls = [
        r
        for r in json.loads(stored_documents(db_path)[profiler.trace_id])["frames_of_interest"]
        if r.get("event") == "call"
    ]
    assert [(r["co_name"], r["path"], r["qualname"]) for r in calls] == [
        ("zipped", "app.zip/zipped_mod.py:1", "zipped_mod.zipped"),
        ("cell", "/tmp/ipykernel_4242/1234567.py:1", None),
        ("bare", "bare.py:1", None),
        ("deleted", "deleted_mod.py:1", "deleted_mod.deleted"),
    ]
    monkeypatch.setattr(settings, "LENIENT_FRAME_PATHS", True)
    assert Profiler(db_path).config["lenient_frame_paths"] is True
    assert Profiler(db_path, lenient_frame_paths=False).config["lenient_frame_paths"] is False


def test_code_without_a_file_on_disk_by_default(db_path, tmp_path, monkeypatch):
    # Names that are never a file (zip archives, notebook cells) are ignored by
    # default, and the program runs as untraced; a file that is not there
    # fails the event, in the traced code, with the system's error.
    zipped_mod, cell, bare, deleted_mod = code_without_a_file_on_disk(tmp_path, monkeypatch)
    generated = {}
    exec(compile("def generated(a):\n    return -a\n", "<decorator-gen-7>", "exec"), generated)
    with Profiler(db_path) as profiler:
        results = [zipped_mod.zipped(1), cell["cell"](3), generated["generated"](4)]
        for function in (bare["bare"], deleted_mod.deleted):
            with pytest.raises(FileNotFoundError, match=r"^No such file or directory \(os error 2\)$"):
                function(1)
    assert results == [2, 6, -4]
    calls = [
        r
        for r in json.loads(stored_documents(db_path)[profiler.trace_id])["frames_of_interest"]
        if r.get("event") == "call" and r.get("co_name") in ("zipped", "cell", "generated", "bare", "deleted")
    ]
    assert calls == []
    # A pattern that asks for them fails their events too.
    with Profiler(db_path, include_frames=[".zip/"]):
        with pytest.raises(OSError, match=r"^Not a directory \(os error 20\)$"):
            zipped_mod.zipped(1)


def test_save_from_another_thread_is_refused_there_while_the_recording_goes_on(db_path):
    """The save would read the records the recording thread is adding to: refused in the calling thread,
    the recording thread sees nothing of it, and the save after its stop() stores the whole trace."""
    import threading

    profiler = Profiler(db_path)
    started, stop = threading.Event(), threading.Event()
    seen = []

    def work(n):
        return n + 1

    def recorded():
        profiler.start()
        started.set()
        try:
            count = 0
            while not stop.is_set():
                count = work(count)
            seen.append(count)
        except BaseException as error:  # noqa: B902 - what would reach the program
            seen.append(error)
        finally:
            profiler.stop()

    thread = threading.Thread(target=recorded, name="recorder")
    thread.start()
    started.wait(10)
    try:
        for _ in range(3):
            with pytest.raises(
                RuntimeError,
                match=r"^the profiler still records thread 'recorder': stop\(\) it on "
                r"that thread before save\(\)$",
            ):
                profiler.save()
    finally:
        stop.set()
        thread.join(30)
    assert len(seen) == 1 and isinstance(seen[0], int)
    profiler.save()
    (row,) = db.list_traces(db_path)
    records = db.load_trace(db_path, row.trace_id)["frames_of_interest"]
    assert len([r for r in records if r.get("co_name") == "work"]) == 2 * seen[0]
