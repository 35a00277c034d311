"""Frame records: the ten keys, call/return pairing, call sites, the call-frame stack, failures,
and what each interpreter delivers at the edges."""

import json
import os
import sys
import time

import pytest

from support.host import dump_json, frame_records, plain
from orvo import _orvo, _orvo_testing

KEYS = ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "timestamp", "type", "user_code_call_site"]


def shown_path(path):
    """A file as records show it: relative inside the working directory, else absolute."""
    real, cwd = os.path.realpath(path), os.path.realpath(os.getcwd())
    return os.path.relpath(real, cwd) if real.startswith(cwd.rstrip(os.sep) + os.sep) else real


HERE = shown_path(__file__)


def inner(x):
    return x * 2


def outer():
    y = inner(3)  # the call site
    return y + 1


CALL_LINE = outer.__code__.co_firstlineno + 1


def test_every_record_has_the_ten_keys_in_order(host):
    before = time.time()
    records = host.record(outer)
    after = time.time()
    assert [(r["co_name"], r["event"]) for r in records] == [
        ("outer", "call"),
        ("inner", "call"),
        ("inner", "return"),
        ("outer", "return"),
    ]
    for r in records:
        assert list(r) == KEYS
        assert r["type"] == "frame"
        assert before <= r["timestamp"] <= after
        assert r["path"].startswith(HERE + ":")
        assert r["qualname"] == __name__ + "." + r["co_name"]
    outer_call, inner_call, inner_return, outer_return = records
    assert outer_call["arg"] is None and outer_call["locals"] == {}
    assert inner_call["locals"] == {"x": 3}
    assert inner_return["arg"] == 6
    assert outer_return["arg"] == 7 and outer_return["locals"] == {"y": 6}


def test_call_and_return_share_an_id_and_a_call_names_its_caller(host):
    outer_call, inner_call, inner_return, outer_return = host.record(outer)
    assert outer_call["frame_id"] == outer_return["frame_id"]
    assert inner_call["frame_id"] == inner_return["frame_id"]
    assert outer_call["frame_id"] != inner_call["frame_id"]
    for r in (outer_call, inner_call):
        assert len(r["frame_id"]) == 30 and r["frame_id"].startswith("frm_")
    assert outer_call["user_code_call_site"] is None
    assert inner_call["user_code_call_site"] == {"call_frame_id": outer_call["frame_id"], "line_number": CALL_LINE}
    assert inner_return["user_code_call_site"] is None and outer_return["user_code_call_site"] is None


def test_call_site_is_the_nearest_recorded_caller(host, tmp_path):
    # A frame skipped by an ignore pattern stands between outer and inner.
    skipped = tmp_path / "skipped_layer.py"
    skipped.write_text("def middle(f):\n    return f(3)\n")
    namespace = {"__name__": "skipped_layer"}
    exec(compile(skipped.read_text(), str(skipped), "exec"), namespace)
    middle = namespace["middle"]

    def through_middle():
        return middle(inner)  # the call site

    records = host.record(through_middle, ignore=["skipped_layer"])
    assert [(r["co_name"], r["event"]) for r in records] == [
        ("through_middle", "call"),
        ("inner", "call"),
        ("inner", "return"),
        ("through_middle", "return"),
    ]
    assert records[1]["user_code_call_site"] == {
        "call_frame_id": records[0]["frame_id"],
        "line_number": through_middle.__code__.co_firstlineno + 1,
    }


def counter():
    yield 1
    yield 2


def drive_generator():
    g = counter()
    next(g)
    next(g)
    next(g, None)


def test_generator_frame_gets_a_new_id_at_each_resume(host):
    records = frame_records(host.record(drive_generator), "counter")
    assert [r["event"] for r in records] == ["call", "return"] * 3
    calls = records[0::2]
    returns = records[1::2]
    assert len({r["frame_id"] for r in calls}) == 3
    assert [r["frame_id"] for r in returns] == [r["frame_id"] for r in calls]
    assert [r["arg"] for r in returns] == [1, 2, None]


def test_return_with_an_empty_stack_is_recorded_and_leaves_it_empty(host):
    host_profiler = host.profiler()

    def registers_itself():
        _orvo.register_profiler(host_profiler)
        return "done"

    registers_itself()
    inner(1)
    _orvo.register_noop_profiler()
    first, call, ret = host.save(host_profiler)
    assert (first["co_name"], first["event"], first["arg"]) == ("registers_itself", "return", "done")
    assert first["frame_id"] is None and first["user_code_call_site"] is None
    # The stack stayed empty, so the next call has no call site.
    assert (call["co_name"], call["event"], call["user_code_call_site"]) == ("inner", "call", None)


class Marker:
    """Stands for huey's Task, so that the huey row can be met without huey."""


def test_return_of_an_unrecorded_call_pops_another_frames_entry(host, tmp_path):
    # The huey row takes the call (self is a Marker); by the return, self is
    # no Marker any more, so the return falls through and is recorded.
    api = tmp_path / "huey" / "api.py"
    api.parent.mkdir()
    api.write_text("def execute(self):\n    self = None\n    return 5\n")
    namespace = {"__name__": "huey.api"}
    exec(compile(api.read_text(), str(api), "exec"), namespace)
    execute = namespace["execute"]

    def caller():
        execute(Marker())
        return inner(1)

    processors = host.processors()
    processors[3].klass = Marker
    host_profiler, _ = host.run(caller, module=_orvo_testing, processors=processors)
    records = host.save(host_profiler)
    assert [(r.get("co_name"), r["event"], r["type"]) for r in records] == [
        ("caller", "call", "frame"),
        ("execute", "call", "processor"),
        ("execute", "return", "frame"),
        ("inner", "call", "frame"),
        ("inner", "return", "frame"),
        ("caller", "return", "frame"),
    ]
    caller_call, _, execute_return, inner_call = records[:4]
    assert execute_return["frame_id"] != caller_call["frame_id"]
    # caller's entry went with execute's return: inner has no call site.
    assert inner_call["user_code_call_site"] is None
    assert _orvo_testing.record_memory(host_profiler.native_profiler)[3] == 0


class Refusing:
    """A serializer that refuses the values `refuse` picks, once armed."""

    def __init__(self):
        self.refuse = None
        self.seen = []

    def __call__(self, value):
        self.seen.append(plain(value))
        if self.refuse is not None and self.refuse(plain(value)):
            self.refuse = None
            raise ValueError("serializer refuses")
        return dump_json(value)


@pytest.fixture
def refusing(host):
    serializer = Refusing()
    host.serialize.dump_json = serializer
    return serializer


def target(marker=1):
    return "returned"


# What each interpreter delivers after a profile function failed.
FAILED_CALL_THEN_RETURN = sys.version_info >= (3, 11)
FAILED_RETURN_TWICE = sys.version_info >= (3, 12)


@pytest.mark.parametrize(
    "step, refuse",
    [
        ("locals", lambda v: isinstance(v, dict) and "marker" in v),
        ("arg", lambda v: v is None),
    ],
)
def test_failed_call_keeps_only_what_the_bookkeeping_did(host, refusing, step, refuse):
    state = {}

    def body():
        refusing.refuse = refuse
        try:
            target()
        except ValueError as e:
            state["error"] = str(e)
        state["open"] = _orvo_testing.record_memory(host_profiler.native_profiler)[3]

    host_profiler = host.profiler()
    _orvo_testing.register_profiler(host_profiler)
    try:
        body()
    finally:
        _orvo_testing.register_noop_profiler()
    assert state["error"] == "serializer refuses"
    records = host.save(host_profiler)
    body_call = records[0]
    target_records = frame_records(records, "target")
    pushed = step == "arg"  # rendering the arg comes after the push
    if FAILED_CALL_THEN_RETURN:
        # The frame unwinds through a return event, which pops the top entry:
        # target's own when the failed call pushed one, else body's.
        assert [(r["event"], r["arg"]) for r in target_records] == [("return", None)]
        assert state["open"] == (1 if pushed else 0)
        if pushed:
            # The id made by the failed call stayed in the map.
            assert target_records[0]["frame_id"] not in (None, body_call["frame_id"])
    else:
        assert target_records == []
        assert state["open"] == (2 if pushed else 1)


def test_serializer_sees_locals_before_arg(host, refusing):
    host.record(target, 7)
    assert refusing.seen == [{"marker": 7}, None, {"marker": 7}, "returned"]


def raiser():
    raise KeyError("gone")


def catches():
    try:
        raiser()
    except KeyError:
        return "caught"


def test_return_by_exception_has_arg_none(host):
    records = frame_records(host.record(catches), "raiser")
    assert [(r["event"], r["arg"]) for r in records] == [("call", None), ("return", None)]
    assert records[0]["frame_id"] == records[1]["frame_id"]


def calls_refused_target(refusing, refuse):
    refusing.refuse = refuse
    try:
        target()
    except ValueError:
        return "refused"
    return "not refused"


def test_failed_return_event_and_what_follows(host, refusing):
    records = host.record(calls_refused_target, refusing, lambda v: v == "returned")
    events = [(r["event"], r["arg"]) for r in frame_records(records, "target")]
    # 3.12+ delivers the unwinding of the failed return as a second return.
    assert events == [("call", None)] + ([("return", None)] if FAILED_RETURN_TWICE else [])
    assert frame_records(records, "calls_refused_target")[-1]["arg"] == "refused"


def comprehension():
    return [i * 2 for i in range(2)]


def test_comprehensions_are_frames_until_312(host):
    records = host.record(comprehension)
    names = [r["co_name"] for r in records]
    if sys.version_info >= (3, 12):
        # Inlined: no frame of its own, and its variable joins the caller's locals.
        assert names == ["comprehension", "comprehension"]
    else:
        assert names == ["comprehension", "<listcomp>", "<listcomp>", "comprehension"]
        assert records[1]["user_code_call_site"]["call_frame_id"] == records[0]["frame_id"]
    assert records[-1]["arg"] == [0, 2]


def test_clock_before_epoch_fails_the_event(host):
    state = {}

    def body():
        _orvo_testing.set_clock_before_epoch(True)
        try:
            inner(1)
        except RuntimeError as e:
            state["error"] = str(e)
        finally:
            _orvo_testing.set_clock_before_epoch(False)
        return "after"

    host_profiler, _ = host.run(body, module=_orvo_testing)
    assert state["error"] == "System time is before unix epoch"
    records = host.save(host_profiler)
    assert not frame_records(records, "inner")
    assert records[-1]["co_name"] == "body" and records[-1]["arg"] == "after"


class Cart:
    def __init__(self):
        self.items = []

    def add(self, item):
        self.items.append(item)
        return len(self.items)

    @property
    def size(self):
        return len(self.items)

    def __repr__(self):
        return "Cart(%d)" % len(getattr(self, "items", ()))


def mixed_workload():
    cart = Cart()
    cart.add(outer())
    drive_generator()
    catches()
    comprehension()
    return cart.size


def normalised(records):
    """Records without timestamps, with each frame id replaced by its order of first appearance."""
    names = {}

    def name(frame_id):
        return None if frame_id is None else names.setdefault(frame_id, "id%d" % len(names))

    out = []
    for r in records:
        r = dict(r)
        r.pop("timestamp", None)
        r["frame_id"] = name(r["frame_id"])
        if "resumes" in r:
            r["resumes"] = name(r["resumes"])
        if r.get("user_code_call_site") is not None:
            r["user_code_call_site"] = dict(
                r["user_code_call_site"], call_frame_id=name(r["user_code_call_site"]["call_frame_id"])
            )
        out.append(r)
    return out


def test_native_records_match_the_pure_python_twin(host):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "bench"))
    try:
        from reference import ReferenceProfiler
    finally:
        sys.path.pop(0)
    # Objects by their type alone: their reprs carry addresses.
    host.serialize.dump_json = lambda v: json.dumps(plain(v), default=lambda o: type(o).__name__)
    native = host.record(mixed_workload)
    twin = ReferenceProfiler(host.profiler())
    sys.setprofile(twin.profile)
    try:
        mixed_workload()
    finally:
        sys.setprofile(None)
    # The twin, a Python profile function, cannot see the exception an unwind carries; the core reads
    # it from sys.monitoring where the interpreter has that (3.12 and later).
    for record in native:
        if record.get("type") == "frame_exit":
            record.pop("exception_type", None)
            record.pop("message", None)
    assert normalised(native) == normalised([json.loads(text) for text in twin.frames_of_interest])


LOCALS_LEFT_BEHIND = """
import json
import weakref


class Obj(object):
    pass


def callee():
    return 1


def takes(x):
    seen = weakref.ref(x)
    del x
    callee()
    return seen() is None


def holds():
    x = Obj()
    seen = weakref.ref(x)
    callee()
    del x
    return seen() is None


def resumed():
    x = Obj()
    seen = weakref.ref(x)
    yield
    del x
    yield seen() is None


def own_locals():
    snapshot = locals()
    later = 1
    return sorted(snapshot), later


generator = resumed()
next(generator)
print(json.dumps({"argument": takes(Obj()), "callers local": holds(), "after a resume": next(generator),
                  "locals()": own_locals()}))
"""


def test_reading_locals_leaves_no_reference_and_no_change_behind(tmp_path):
    """Reading a frame's locals keeps none of its values alive once the program drops them (a
    `del`'d argument, a local of a caller, a local after a resume), and leaves the dict the program's
    own locals() returned as it was: the program prints what it prints untraced."""
    from support.e2e import run_python, stored_traces

    (tmp_path / "prog.py").write_text(LOCALS_LEFT_BEHIND)
    untraced = run_python(["prog.py"], tmp_path)
    traced = run_python(["-m", "orvo", "run", "--db", "t.sqlite3", "prog.py"], tmp_path)
    assert traced.returncode == untraced.returncode == 0, traced.stderr
    assert json.loads(traced.stdout) == json.loads(untraced.stdout)
    if sys.version_info >= (3, 11):  # earlier, the caller's stack holds the argument during the call
        assert json.loads(traced.stdout)["argument"] is True
    (trace,) = stored_traces(tmp_path / "t.sqlite3")
    calls = {r["co_name"]: r for r in trace["frames_of_interest"] if r.get("event") == "call"}
    assert set(calls["takes"]["locals"]) == {"x"}  # still read in full
    assert calls["own_locals"]["locals"] == {}
