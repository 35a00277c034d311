"""A stand-in for the orvo host package: its modules, a host profiler, frame processors, a storage that remembers.

The fake modules take the place of the real ones in sys.modules, so the tests of
the native module do not depend on them."""

import contextlib
import functools
import json
import subprocess
import sys
import textwrap
import types

import pytest

from orvo import _orvo
from orvo.processors import PROCESSOR_CLASSES

PROCESSOR_COUNT = len(PROCESSOR_CLASSES)
HOST_TRACE_ID = "trc_01HOSTTRACE0000000000000000"


def plain(value):
    """The serializer's view of a value: mappings that are not dicts (3.13's locals proxy) as dicts."""
    if not isinstance(value, dict) and hasattr(value, "keys") and hasattr(value, "__getitem__"):
        return {k: value[k] for k in value.keys()}
    return value


def shown(value):
    try:
        return repr(value)
    except Exception:  # half-built objects of the test machinery
        return "<unrepresentable %s>" % type(value).__name__


def dump_json(value):
    """The fake serializer: mappings read item by item as the real one does, other objects by their repr.
    A mapping whose reading fails fails the call, as it would in the real serializer."""
    return json.dumps(plain(value), default=shown, skipkeys=True)


class ProcessorCall:
    def __init__(self, position, frame, event, arg, call_frames):
        self.position = position
        self.frame = frame
        self.event = event
        self.arg = arg
        self.call_frames = call_frames

    @property
    def co_name(self):
        return self.frame.f_code.co_name

    def __repr__(self):
        return "ProcessorCall(%d, %s, %r)" % (self.position, self.co_name, self.event)


class Processor:
    """A frame processor: notes each call in `calls` (when given) and answers with `answers[position](call)`,
    or else with a record that names its position."""

    def __init__(self, position, calls=None, answers=None):
        self.position = position
        self.calls = calls
        self.answers = {} if answers is None else answers

    def process(self, frame, event, arg, call_frames):
        call = ProcessorCall(self.position, frame, event, arg, call_frames)
        if self.calls is not None:
            self.calls.append(call)
        answer = self.answers.get(self.position)
        if answer is not None:
            return answer(call)
        return {"type": "processor", "position": self.position, "event": event, "co_name": call.co_name}


def processors(calls=None, answers=None):
    """One processor per position; 3 caches huey's class on itself, 9 Django's on its type."""
    sql_type = type("SqlProcessor", (Processor,), {"klass": None})
    made = []
    for position in range(PROCESSOR_COUNT):
        processor = (sql_type if position == 9 else Processor)(position, calls, answers)
        if position == 3:
            processor.klass = None
        made.append(processor)
    return made


class HostProfiler:
    """The attributes that registration reads, with overrides per test."""

    def __init__(self, **attributes):
        # Straight into the instance dict, so that subclasses may turn any of
        # these into properties.
        fields = vars(self)
        fields["config"] = {"filters": {"include_frames": [], "ignore_frames": []}, "wal_mode": True}
        fields["db_path"] = "/tmp/orvo-test.sqlite3"
        fields["one_trace_per_test"] = False
        fields["trace_id"] = HOST_TRACE_ID
        fields["_default_include_frames"] = processors()
        fields.update(attributes)

    def __call__(self, *args, **kwargs):
        return None


class LoggingHostProfiler(HostProfiler):
    """A host profiler that notes every attribute read from it and set on it, in `log`."""

    def __init__(self, **attributes):
        object.__setattr__(self, "log", [])
        super().__init__(**attributes)

    def __getattribute__(self, name):
        if not name.startswith("__") and name != "log":
            object.__getattribute__(self, "log").append(name)
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        self.log.append("set " + name)
        object.__setattr__(self, name, value)


class LoggingMapping:
    """A mapping that notes every key looked up in it, in the shared `log`."""

    def __init__(self, log, name, items):
        self.log, self.name, self.items = log, name, items

    def __getitem__(self, key):
        self.log.append("%s[%s]" % (self.name, key))
        return self.items[key]


def host_profiler(include=(), ignore=(), **attributes):
    """A host profiler whose filters hold the given patterns."""
    attributes.setdefault(
        "config", {"filters": {"include_frames": list(include), "ignore_frames": list(ignore)}, "wal_mode": True}
    )
    return HostProfiler(**attributes)


class Saved:
    """One call of the storage, read back."""

    def __init__(self, db_path, trace_id, text, wal_mode):
        self.db_path = db_path
        self.trace_id = trace_id
        self.text = text
        self.wal_mode = wal_mode
        self.document = json.loads(text)

    @property
    def records(self):
        return self.document["frames_of_interest"]


class Storage:
    """save_invocation_in_sqlite: raises `error` when set, else keeps the call; `during` runs inside the call."""

    def __init__(self):
        self.calls = []
        self.during = None
        self.error = None

    def __call__(self, *args, **kwargs):
        if self.error is not None:
            raise self.error
        self.calls.append((args, kwargs))
        if self.during is not None:
            self.during(*args)

    @property
    def saved(self):
        return [Saved(*args, **kwargs) for args, kwargs in self.calls]

    @property
    def last_text(self):
        return self.calls[-1][0][2]

    @property
    def last_document(self):
        return json.loads(self.last_text)


class Host:
    """The fake modules "orvo.version", "orvo.git", "orvo.db" and "orvo.serialize", and processors that note
    their calls in `calls`."""

    def __init__(self):
        self.storage = Storage()
        self.calls = []
        # position -> function(ProcessorCall) giving the processor's result
        self.answers = {}
        self.version = types.ModuleType("orvo.version")
        self.version.__version__ = "0.0.test"
        self.git = types.ModuleType("orvo.git")
        self.git.COMMIT_SHA = None
        self.db = types.ModuleType("orvo.db")
        self.db.save_invocation_in_sqlite = self.storage
        self.serialize = types.ModuleType("orvo.serialize")
        self.serialize.dump_json = dump_json

    def modules(self):
        return {m.__name__: m for m in (self.version, self.git, self.db, self.serialize)}

    def processors(self):
        return processors(self.calls, self.answers)

    def profiler(self, include=(), ignore=(), processors=None, **attributes):
        """A host profiler with this host's processors (unless `processors` are given)."""
        if processors is None:
            processors = self.processors()
        return host_profiler(include, ignore, _default_include_frames=processors, **attributes)

    def run(self, fn, *args, module=_orvo, **options):
        """Records `fn(*args)` on this thread; returns (host profiler, result)."""
        host_profiler = self.profiler(**options)
        # No helper frame between: a context manager's own frames would be recorded too.
        module.register_profiler(host_profiler)
        try:
            result = fn(*args)
        finally:
            module.register_noop_profiler()
        return host_profiler, result

    def record(self, fn, *args, **options):
        """Records `fn(*args)` and returns the stored records."""
        host_profiler, _ = self.run(fn, *args, **options)
        return self.save(host_profiler)

    def save(self, host_profiler):
        host_profiler.native_profiler.save_request_in_db()
        return self.storage.saved[-1].records


@pytest.fixture
def host(monkeypatch):
    fake = Host()
    for name, module in fake.modules().items():
        monkeypatch.setitem(sys.modules, name, module)
    yield fake
    sys.setprofile(None)


def previous_profile(frame, event, arg):
    """A Python profile function that marks "whatever was installed before"."""
    return None


@pytest.fixture
def clean_thread(host):
    """Starts with a known Python profile function; leaves the thread without one, and no fault armed.
    The fake host modules are in place, since recorded events call the serializer."""
    sys.setprofile(previous_profile)
    try:
        yield previous_profile
    finally:
        sys.setprofile(None)
        testing = sys.modules.get("orvo._orvo_testing")
        if testing is not None:
            testing.inject_fault(None, None)
            testing.set_clock_before_epoch(False)


@contextlib.contextmanager
def recording(module, profiler):
    """Registers `profiler` and stops recording on the way out, whatever happens inside."""
    module.register_profiler(profiler)
    try:
        yield profiler.native_profiler
    finally:
        module.register_noop_profiler()


def frame_records(records, co_name=None):
    """The frame records among `records`, of the code name given if any."""
    return [r for r in records if r.get("type") == "frame" and (co_name is None or r["co_name"] == co_name)]


def events(records):
    """(co_name, event) of each frame record and ("#k", event) of each processor record."""
    out = []
    for r in records:
        if r.get("type") == "frame":
            out.append((r["co_name"], r["event"]))
        else:
            out.append(("#%s" % r.get("position"), r.get("event")))
    return out


def recorded(host, registered):
    """(co_name, event) of every frame record that `registered` holds, saved through the fake storage."""
    registered.save_request_in_db()
    records = frame_records(host.storage.last_document["frames_of_interest"])
    host.storage.calls.clear()
    return [(r["co_name"], r["event"]) for r in records]


APART_PREAMBLE = (
    """\
import sys
class Host:
    config = {}; db_path = "db"; one_trace_per_test = False; trace_id = "trc_1"
    def __init__(self, processors=(None,) * %d): self._default_include_frames = processors
    def __call__(self): pass
"""
    % PROCESSOR_COUNT
)


def run_apart(code):
    """Runs `code` in a fresh interpreter, after a preamble that defines a minimal `Host`; returns its output."""
    result = subprocess.run(
        [sys.executable, "-c", APART_PREAMBLE + textwrap.dedent(code)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@functools.lru_cache(maxsize=None)
def panic_of(module):
    """The panic exception type of `module` (a testing build), caught from a clock before the epoch.
    Ask first while nothing is recording: the records' clock would fail first."""
    module.set_clock_before_epoch(True)
    try:
        module.register_profiler(HostProfiler())
    except BaseException as error:  # noqa: B902 - the panic derives from BaseException
        return type(error)
    finally:
        module.set_clock_before_epoch(False)
    raise AssertionError("a clock before the epoch did not fail the registration")
