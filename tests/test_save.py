"""The request road: the trace document, its text, the storage call and how a save fails."""

import json
import re
import sys
import threading
import time

import pytest

import orvo._orvo as native
from orvo import _orvo_host
import orvo._orvo_testing as testing
from support.code import function_from
from support.host import HostProfiler, host_profiler, panic_of, recorded, recording, run_apart
from support.hostile import HostError, raiser
from support.leakcheck import assert_settles, attempt

TIMESTAMP = re.compile(r',"timestamp":([^,]+),')


class StrSubclass(str):
    pass


class RaisingMapping:
    def __getitem__(self, key):
        raise HostError(key)


@pytest.fixture
def saved(clean_thread, host):
    """A registration that saw no event, its host profiler, and the time around it."""
    profiler = HostProfiler(trace_id="trc_01SAVE0000000000000000000", db_path="/data/traces.sqlite3")
    before = time.time()
    native.register_profiler(profiler)
    native.register_noop_profiler()  # no Python call in between: no event
    after = time.time()
    return profiler.native_profiler, profiler, (before, after)


def test_fresh_save(saved, host, monkeypatch):
    orvo_profiler, profiler, (before, after) = saved
    monkeypatch.setattr(sys, "argv", ["manage.py", "runserver", 'say "hi"', "back\\slash", "café", "\n\t\x01\x7f"])
    host.git.COMMIT_SHA = None
    assert orvo_profiler.save_request_in_db() is None

    ((args, kwargs),) = host.storage.calls
    assert kwargs == {}
    db_path, trace_id, text, wal_mode = args
    assert (db_path, trace_id, wal_mode) == ("/data/traces.sqlite3", "trc_01SAVE0000000000000000000", True)
    assert all(type(a) is str for a in args[:3])

    timestamp = TIMESTAMP.search(text).group(1)
    assert TIMESTAMP.sub(',"timestamp":T,', text) == (
        '{"command_line_args":["manage.py","runserver","say \\"hi\\"","back\\\\slash","café","\\n\\t\\u0001\x7f"],'
        '"current_commit_sha":null,"frames_of_interest":[],'
        '"meta":{"version":"0.0.test","use_frame_boundaries":true},'
        '"timestamp":T,"trace_id":"trc_01SAVE0000000000000000000"}'
    )
    assert before - 1e-3 <= float(timestamp) <= after + 1e-3  # registration time, not save time


@pytest.mark.parametrize(
    "sha, written",
    [(None, "null"), ("0123abcd", '"0123abcd"'), (StrSubclass("feed"), '"feed"'), ("", '""')],
)
def test_commit(saved, host, sha, written):
    host.git.COMMIT_SHA = sha
    saved[0].save_request_in_db()
    assert ',"current_commit_sha":%s,' % written in host.storage.last_text


class Unsubscriptable:
    pass


WAL = object()


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, None),
        ({"wal_mode": False}, False),
        ({"wal_mode": WAL}, WAL),
        (Unsubscriptable(), None),
        (RaisingMapping(), None),
        ([1, 2], None),
    ],
    ids=["missing", "False", "any object", "not subscriptable", "lookup raises", "a list"],
)
def test_wal_mode(clean_thread, host, config, expected):
    with recording(native, HostProfiler(config=config)) as orvo_profiler:
        pass
    orvo_profiler.save_request_in_db()
    assert host.storage.calls[-1][0][3] is expected


def test_context_is_read_at_each_save(saved, host, monkeypatch):
    orvo_profiler, profiler, _ = saved
    orvo_profiler.save_request_in_db()
    profiler.config["wal_mode"] = "changed"
    profiler.trace_id = "trc_changed"
    host.version.__version__ = "2.0"
    host.git.COMMIT_SHA = "abc"
    monkeypatch.setattr(sys, "argv", ["other"])
    orvo_profiler.save_request_in_db()
    (first, _), (second, _) = host.storage.calls
    assert second[3] == "changed"
    document = json.loads(second[2])
    assert document["meta"]["version"] == "2.0"
    assert document["current_commit_sha"] == "abc"
    assert document["command_line_args"] == ["other"]
    assert document["trace_id"] == second[1] == first[1]  # registration value
    assert document["timestamp"] == json.loads(first[2])["timestamp"]


def test_two_saves_are_identical(saved, host):
    saved[0].save_request_in_db()
    saved[0].save_request_in_db()
    (first, _), (second, _) = host.storage.calls
    assert first == second


def test_storage_error_passes_through_and_a_retry_saves_the_same(saved, host):
    error = ValueError("disk full")

    def fail_once(*args):
        host.storage.during = None
        raise error

    host.storage.during = fail_once
    with pytest.raises(ValueError) as raised:
        saved[0].save_request_in_db()
    assert raised.value is error
    saved[0].save_request_in_db()
    (first, _), (second, _) = host.storage.calls
    assert first == second


def set_attr(module, name, value):
    def change(host, monkeypatch):
        monkeypatch.setattr(getattr(host, module), name, value)

    return change


def del_attr(module, name):
    def change(host, monkeypatch):
        monkeypatch.delattr(getattr(host, module), name)

    return change


def unimportable(*names):
    def change(host, monkeypatch):
        for name in names:
            monkeypatch.setitem(sys.modules, name, None)

    return change


def argv(value):
    def change(host, monkeypatch):
        monkeypatch.setattr(sys, "argv", value)

    return change


def no_argv(host, monkeypatch):
    monkeypatch.delattr(sys, "argv")


def both(*changes):
    def change(host, monkeypatch):
        for c in changes:
            c(host, monkeypatch)

    return change


def conversion(type_name, target):
    return "^'%s' object cannot be converted to '%s'$" % (type_name, target)


FAILURES = [
    ("version unimportable", unimportable("orvo.version"), ImportError, "orvo.version"),
    ("git unimportable", unimportable("orvo.git"), ImportError, "orvo.git"),
    ("db unimportable", unimportable("orvo.db"), ImportError, "orvo.db"),
    (
        "all unimportable: version first",
        unimportable("orvo.db", "orvo.git", "orvo.version"),
        ImportError,
        "orvo.version",
    ),
    ("git and db unimportable: git first", unimportable("orvo.db", "orvo.git"), ImportError, "orvo.git"),
    ("no __version__", del_attr("version", "__version__"), AttributeError, "__version__"),
    ("__version__ not a str", set_attr("version", "__version__", (0, 1)), TypeError, conversion("tuple", "PyString")),
    ("__version__ not UTF-8", set_attr("version", "__version__", "0.\udcff"), UnicodeEncodeError, None),
    ("no COMMIT_SHA", del_attr("git", "COMMIT_SHA"), AttributeError, "COMMIT_SHA"),
    ("COMMIT_SHA bytes", set_attr("git", "COMMIT_SHA", b"abc"), TypeError, conversion("bytes", "PyString")),
    ("COMMIT_SHA False", set_attr("git", "COMMIT_SHA", False), TypeError, conversion("bool", "PyString")),
    ("no argv", no_argv, AttributeError, "argv"),
    ("argv a str", argv("manage.py runserver"), TypeError, "str.*list"),
    ("argv not a sequence", argv(42), TypeError, conversion("int", "Sequence")),
    ("argv holds an int", argv(["manage.py", 8000]), TypeError, conversion("int", "PyString")),
    ("no storage function", del_attr("db", "save_invocation_in_sqlite"), AttributeError, "save_invocation_in_sqlite"),
    ("storage not callable", set_attr("db", "save_invocation_in_sqlite", 42), TypeError, "not callable"),
    (
        "version before db",
        both(set_attr("version", "__version__", 1), unimportable("orvo.db")),
        TypeError,
        conversion("int", "PyString"),
    ),
    ("commit before argv", both(set_attr("git", "COMMIT_SHA", 1), argv(1)), TypeError, conversion("int", "PyString")),
    ("argv before db", both(argv("x"), del_attr("db", "save_invocation_in_sqlite")), TypeError, "str.*list"),
]


@pytest.mark.parametrize("change, error, message", [r[1:] for r in FAILURES], ids=[r[0] for r in FAILURES])
def test_failures(saved, host, change, error, message):
    orvo_profiler = saved[0]
    orvo_profiler.save_request_in_db()
    reference = host.storage.calls.pop()
    with pytest.MonkeyPatch.context() as monkeypatch:
        change(host, monkeypatch)
        with pytest.raises(error, match=message):
            orvo_profiler.save_request_in_db()
        assert host.storage.calls == []
    orvo_profiler.save_request_in_db()  # the record is unchanged
    assert host.storage.calls == [reference]


def test_undecodable_argv_is_stored_with_replacement_characters(saved, host, monkeypatch):
    # Python hands undecodable command-line bytes over as lone surrogates; a
    # run started that way must still be able to store its traces.
    monkeypatch.setattr(sys, "argv", ["manage.py", "x\udcffy"])
    saved[0].save_request_in_db()
    assert host.storage.last_document["command_line_args"] == ["manage.py", "x\ufffd\ufffd\ufffdy"]


def test_argv_as_a_tuple(saved, host, monkeypatch):
    monkeypatch.setattr(sys, "argv", ("a", StrSubclass("b")))
    saved[0].save_request_in_db()
    assert host.storage.last_document["command_line_args"] == ["a", "b"]


PANICS = {
    "internal": "injected fault at %s",
    "std": "injected logic error at %s",
    "unknown": "unknown internal fault",
}
KINDS = ["bad_alloc", "internal", "std", "unknown"]


PANIC = panic_of(testing)


def assert_fault(raised, kind, point):
    if kind == "bad_alloc":
        assert type(raised.value) is MemoryError
    else:
        assert raised.type is PANIC
        assert str(raised.value) == PANICS[kind].replace("%s", point)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("point", ["save_request_in_db", "save_in_db.write"])
def test_faults_in_a_save(clean_thread, host, point, kind):
    with recording(testing, HostProfiler()) as orvo_profiler:
        pass
    testing.inject_fault(point, kind)
    with pytest.raises(BaseException) as raised:
        orvo_profiler.save_request_in_db()
    assert_fault(raised, kind, point)
    assert host.storage.calls == []
    orvo_profiler.save_request_in_db()  # the shared borrow was given back
    assert len(host.storage.calls) == 1


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("point", ["registration.timestamp", "new_orvo_profiler", "register_profiler.install"])
def test_faults_in_a_registration(clean_thread, point, kind):
    testing.inject_fault(point, kind)
    with pytest.raises(BaseException) as raised:
        testing.register_profiler(HostProfiler())
    assert_fault(raised, kind, point)
    assert sys.getprofile() is clean_thread


@pytest.mark.parametrize("kind", KINDS)
def test_faults_in_register_noop_profiler(clean_thread, kind):
    profiler = HostProfiler()
    testing.register_profiler(profiler)
    testing.inject_fault("register_noop_profiler", kind)
    with pytest.raises(BaseException) as raised:
        testing.register_noop_profiler()
    assert_fault(raised, kind, "register_noop_profiler")
    assert sys.getprofile() is profiler.native_profiler


@pytest.mark.parametrize("kind", ["bad_alloc", "internal"])
def test_fault_making_the_class(kind):
    # The class is made once per process, at the first registration.
    code = (
        """
        import orvo._orvo_testing as testing
        testing.inject_fault("type_object", %r)
        host = Host()
        try:
            testing.register_profiler(host)
        except BaseException as error:
            print(type(error).__name__, repr(str(error)), sys.getprofile(), hasattr(host, "native_profiler"))
        testing.register_profiler(host)
        sys.setprofile(None)
        print(type(host.native_profiler).__name__)
    """
        % kind
    )
    first = "MemoryError '' " if kind == "bad_alloc" else "PanicException 'injected fault at type_object' "
    assert run_apart(code) == first + "None False\nOrvoProfiler\n"


def test_class_made_once_under_reentrant_first_use():
    # A collection during the class's creation runs a hook that registers
    # again; both objects must share the one class the type tests use.
    code = """
        import gc
        import orvo._orvo as native
        armed = []
        class Processors(list):
            def __iter__(self):
                items = list.__iter__(self)
                gc.collect()
                gc.set_threshold(1)  # collect at the next allocations: the class's
                armed.append(True)
                return items
        inner = Host([None] * 12)
        def hook(phase, info):
            if phase == "start" and armed:
                armed.clear()
                gc.set_threshold(700)
                native.register_profiler(inner)
        gc.callbacks.append(hook)
        outer = Host(Processors([None] * 12))
        native.register_profiler(outer)
        sys.setprofile(None)
        gc.callbacks.remove(hook)
        print(type(outer.native_profiler) is type(inner.native_profiler))
    """
    assert run_apart(code) == "True\n"


def test_save_from_another_thread_during_an_event(clean_thread, host):
    # The serializer gives up the interpreter lock in the middle of an event,
    # while the callback holds the record exclusively.
    entered, release = threading.Event(), threading.Event()
    outcome = []
    serialize = host.serialize.dump_json

    def blocking_dump_json(value):
        if armed and not entered.is_set():
            entered.set()
            release.wait(10)
        return serialize(value)

    host.serialize.dump_json = blocking_dump_json
    armed = []
    profiler = host_profiler(include=["/app/"])

    def save_meanwhile():
        try:
            entered.wait(10)
            profiler.native_profiler.save_request_in_db()
            outcome.append("saved")
        except RuntimeError as error:
            outcome.append(str(error))
        finally:
            release.set()

    saver = threading.Thread(target=save_meanwhile)
    probe = function_from("/app/views.py")
    with recording(native, profiler) as orvo_profiler:
        saver.start()
        armed.append(True)  # a C call, no event: the next event is the probe's
        probe()
    saver.join(10)
    assert outcome == ["Already mutably borrowed"]
    assert host.storage.calls == []
    assert ("probe", "call") in recorded(host, orvo_profiler)  # the event itself went through


def test_saves_settle(saved, host):
    orvo_profiler, profiler, _ = saved

    def save():
        orvo_profiler.save_request_in_db()
        host.storage.calls.clear()

    assert_settles(save, orvo_profiler, profiler.config, host.storage, host.version.__version__)


def test_storage_errors_settle(saved, host):
    host.db.save_invocation_in_sqlite = raiser(ValueError)
    assert_settles(attempt(saved[0].save_request_in_db), saved[0], host.db.save_invocation_in_sqlite)


@pytest.mark.parametrize("change", [r[1] for r in FAILURES], ids=[r[0] for r in FAILURES])
def test_failures_settle(saved, host, change):
    with pytest.MonkeyPatch.context() as monkeypatch:
        change(host, monkeypatch)
        assert_settles(attempt(saved[0].save_request_in_db), saved[0], saved[1].config)


@pytest.mark.parametrize(
    "answers, first_timestamp",
    [
        # The record's own key counts, not one nested in its values; a timestamp that is no number is passed over.
        (
            [
                {"a": {"timestamp": 1.0}, "l": [{"timestamp": 2.0}], "timestamp": "late"},
                {"b": '"timestamp":3', "timestamp": 4.5},
            ],
            4.5,
        ),
        ([{"timestamp": None}, {"timestamp": -7}], -7),
        ([{"type": "log"}, "text"], None),
    ],
    ids=["nested and text", "null then a number", "none"],
)
def test_the_records_are_counted_from_the_text_the_core_writes(host, make_function, answers, first_timestamp):
    # The listing's count and first timestamp are scanned from the document, not written into its meta.
    send = make_function("requests/sessions.py", "send", "value", "return value")
    results = iter(answers)
    host.answers[4] = lambda call: next(results)
    assert host.record(send, 0) == answers  # its call and its return
    assert list(host.storage.last_document["meta"]) == ["version", "use_frame_boundaries"]
    text = host.storage.calls[-1][0][2]
    start = text.index('"frames_of_interest":[') + len('"frames_of_interest":[')
    count, end, stamp = _orvo_host.record_summary(text, start)
    assert (count, text[end : end + len(',"meta":')]) == (2, ',"meta":')
    assert (None if stamp is None else json.loads(stamp)) == first_timestamp
