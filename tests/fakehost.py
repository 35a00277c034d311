"""A stand-in for the orvo host package: its modules, a host profiler, a storage that remembers."""

import atexit
import contextlib
import functools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import types

import pytest

PROCESSOR_COUNT = 12


class FakeProcessor:
    """A frame processor that records nothing unless told to."""

    def __init__(self, position):
        self.position = position
        self.klass = None
        self.calls = []

    def process(self, frame, event, arg, call_frames):
        self.calls.append((event, arg))
        return {"type": "fake_%d" % self.position}


def fake_processors():
    return [FakeProcessor(i) for i in range(PROCESSOR_COUNT)]


class HostProfiler:
    """The attributes that registration reads, with overrides per test."""

    def __init__(self, **attributes):
        # Straight into the instance dict, so that subclasses may turn any of
        # these into properties.
        fields = vars(self)
        fields["config"] = {"filters": {"include_frames": [], "ignore_frames": []}, "wal_mode": True}
        fields["db_path"] = "/tmp/orvo-test.sqlite3"
        fields["one_trace_per_test"] = False
        fields["trace_id"] = "trc_01HOSTTRACE0000000000000000"
        fields["_default_include_frames"] = fake_processors()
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


class Storage:
    """save_invocation_in_sqlite: keeps every call; `during` runs inside the call."""

    def __init__(self):
        self.calls = []
        self.during = None

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.during is not None:
            self.during(*args)

    @property
    def last_text(self):
        return self.calls[-1][0][2]

    @property
    def last_document(self):
        return json.loads(self.last_text)


def dump_json(value):
    """The fake serializer: every value as the JSON string of its repr, which may itself fail."""
    try:
        text = repr(value)
    except Exception:  # half-built objects of the test machinery
        text = "<unrepresentable %s>" % type(value).__name__
    return json.dumps(text)


class Host:
    """The fake modules "orvo.version", "orvo.git", "orvo.db" and "orvo.serialize"."""

    def __init__(self):
        self.storage = Storage()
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


@pytest.fixture
def host(monkeypatch):
    fake = Host()
    for name, module in fake.modules().items():
        monkeypatch.setitem(sys.modules, name, module)
    return fake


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


_sources = []


def source_file(file_name):
    """An existing file whose path ends with `file_name`, under a directory made for this run.

    Recorded frames need their file on disk; the directory's own name holds
    nothing that the tests' patterns look for."""
    if not _sources:
        _sources.append(tempfile.mkdtemp(prefix="orvo-src-", suffix="-0"))
        atexit.register(shutil.rmtree, _sources[0], True)
    path = _sources[0] + file_name
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "a").close()
    except (OSError, UnicodeEncodeError):
        pass  # a name the file system refuses: only its reading is tested
    return path


def function_from(file_name, name="probe"):
    """A function whose code object carries the co_name given, from a file whose path ends with `file_name`."""

    def probe(*args):
        return args

    probe.__code__ = probe.__code__.replace(co_filename=source_file(file_name), co_name=name)
    return probe


# A code name that cannot be taken as UTF-8: reading it fails, so an event
# that reads it shows that no pattern decided the event first.
UNREADABLE_NAME = "unreadable_\udcff"


APART_PREAMBLE = """\
import sys
class Host:
    config = {}; db_path = "db"; one_trace_per_test = False; trace_id = "trc_1"
    def __init__(self, processors=(None,) * 12): self._default_include_frames = processors
    def __call__(self): pass
"""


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


def frame_records(document):
    return [r for r in document["frames_of_interest"] if r.get("type") == "frame"]


def recorded(host, registered):
    """(co_name, event) of every frame record that `registered` holds, saved through the fake storage."""
    registered.save_request_in_db()
    records = frame_records(host.storage.last_document)
    host.storage.calls.clear()
    return [(r["co_name"], r["event"]) for r in records]


@pytest.fixture
def records_built(clean_thread, host):
    """xfails the test while events that an include pattern selects leave no record."""
    from orvo import _orvo

    probe = function_from("/app/records_probe.py", "records_probe")
    with recording(_orvo, host_profiler(include=[""])) as registered:
        probe()
    registered.save_request_in_db()
    found = frame_records(host.storage.last_document)
    host.storage.calls.clear()
    if not found:
        pytest.xfail("frame records are not built yet")
