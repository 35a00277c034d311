"""A fake host package for the capture tests: serializer, storage, version, commit, and a
host profiler whose twelve frame processors record what they are given.

It stands in for the real host modules in sys.modules, so these tests do not depend on them."""

import json
import sys
import types

import pytest

from orvo import _orvo

POSITIONS = 12


def plain(value):
    """The serializer's view of a value: mappings that are not dicts (3.13's locals proxy) as dicts."""
    if not isinstance(value, dict) and hasattr(value, "keys") and hasattr(value, "__getitem__"):
        return {k: value[k] for k in value.keys()}
    return value


def default_dump_json(value):
    return json.dumps(plain(value), default=repr, skipkeys=True)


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
    def __init__(self, host, position):
        self.host = host
        self.position = position

    def process(self, frame, event, arg, call_frames):
        call = ProcessorCall(self.position, frame, event, arg, call_frames)
        self.host.calls.append(call)
        answer = self.host.answers.get(self.position)
        if answer is not None:
            return answer(call)
        return {"type": "processor", "position": self.position, "event": event, "co_name": call.co_name}


class HostProfiler:
    """The object handed to register_profiler."""

    def __init__(self, config, db_path, one_trace_per_test, trace_id, processors):
        self.config = config
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id
        self._default_include_frames = processors

    def __call__(self, *args):
        return None


class Saved:
    def __init__(self, db_path, trace_id, text, wal_mode):
        self.db_path = db_path
        self.trace_id = trace_id
        self.text = text
        self.wal_mode = wal_mode
        self.document = json.loads(text)

    @property
    def records(self):
        return self.document["frames_of_interest"]


class FakeHost:
    def __init__(self):
        self.dump_json = default_dump_json
        self.save_error = None
        self.saved = []
        self.calls = []
        # position -> function(ProcessorCall) giving the processor's result
        self.answers = {}
        self.version = "0.0.fake"
        self.commit = None

    def modules(self):
        serialize = types.ModuleType("orvo.serialize")
        serialize.dump_json = lambda value: self.dump_json(value)
        db = types.ModuleType("orvo.db")
        db.save_invocation_in_sqlite = self._save
        version = types.ModuleType("orvo.version")
        version.__version__ = self.version
        git = types.ModuleType("orvo.git")
        git.COMMIT_SHA = self.commit
        return {"orvo.serialize": serialize, "orvo.db": db, "orvo.version": version, "orvo.git": git}

    def _save(self, db_path, trace_id, text, wal_mode):
        if self.save_error is not None:
            raise self.save_error
        self.saved.append(Saved(db_path, trace_id, text, wal_mode))

    def processors(self):
        """Twelve recording processors; 3 caches huey's class on itself, 9 Django's on its type."""
        sql_type = type("SqlProcessor", (Processor,), {"klass": None})
        made = []
        for position in range(POSITIONS):
            processor = (sql_type if position == 9 else Processor)(self, position)
            if position == 3:
                processor.klass = None
            made.append(processor)
        return made

    def profiler(self, include=(), ignore=(), one_trace_per_test=False, trace_id="trc_host", processors=None):
        config = {"filters": {"include_frames": list(include), "ignore_frames": list(ignore)}}
        if processors is None:
            processors = self.processors()
        return HostProfiler(config, "/tmp/orvo-capture-test.db", one_trace_per_test, trace_id, processors)

    def run(self, fn, *args, module=_orvo, **options):
        """Records `fn(*args)` on this thread; returns (host profiler, result)."""
        host_profiler = self.profiler(**options)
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
        return self.saved[-1].records


@pytest.fixture
def fake_host(monkeypatch):
    host = FakeHost()
    for name, module in host.modules().items():
        monkeypatch.setitem(sys.modules, name, module)
    yield host
    sys.setprofile(None)


def frame_records(records, co_name=None):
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


@pytest.fixture
def make_function(tmp_path_factory):
    """make_function(relpath, name, params, body) -> a function whose code has that file name.

    The file is written under a fresh directory (so that recorded frames have a real path),
    unless `filename` gives the code's file name outright."""
    root = tmp_path_factory.mktemp("src")

    def make(relpath, name, params="*args", body="return 1", filename=None, namespace=None):
        source = "def %s(%s):\n%s\n" % (name, params, "".join("    %s\n" % line for line in body.split("\n")))
        if filename is None:
            path = root / relpath
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(source)
            filename = str(path)
        namespace = {} if namespace is None else namespace
        namespace.setdefault("__name__", "made")
        exec(compile(source, filename, "exec"), namespace)
        return namespace[name]

    make.root = root
    return make
