"""The monitoring engine (CPython 3.12 on) records exactly what the profile function records: the same
programs and the sample Django suite traced by each, their documents compared record by record, ids and
times aside; and how the engine is chosen, refused and shares sys.monitoring with other tools."""

import re
import sys
import textwrap

import pytest

from support.e2e import CALLS_PROGRAM, TESTS, run_python, stored_traces
from support.host import run_apart

HAS_MONITORING = sys.version_info >= (3, 12)
needs_monitoring = pytest.mark.skipif(not HAS_MONITORING, reason="sys.monitoring is CPython 3.12+")

PROGRAMS = {
    "calls": CALLS_PROGRAM,
    "exceptions": """
class Odd(Exception):
    def __init__(self, thing):
        super().__init__(thing)

def inner(n):
    if n == 1:
        raise ValueError("bad %d" % n)
    if n == 2:
        raise Odd(object())
    return n

def middle(n):
    return inner(n) + 1

def again(n):
    try:
        middle(n)
    except ValueError:
        raise

def main():
    for n in range(3):
        try:
            again(n)
        except Exception as exc:
            type(exc)
    try:
        [1 / x for x in (1, 0)]
    except ZeroDivisionError:
        pass

main()
""",
    "generators": """
def numbers(n):
    for i in range(n):
        got = yield i
        if got:
            yield got * 10

def relay(n):
    yield from numbers(n)
    return "done"

def failing():
    yield 1
    raise KeyError("k")

def main():
    total = sum(relay(3))
    g = numbers(3)
    next(g)
    total += g.send(4)
    try:
        g.throw(RuntimeError("thrown"))
    except RuntimeError:
        pass
    h = numbers(5)
    next(h)
    h.close()
    try:
        list(failing())
    except KeyError:
        pass
    squares = [x * x for x in range(3)]
    return total, squares

main()
""",
    "async": """
import asyncio

async def leaf(n):
    await asyncio.sleep(0)
    return n * 2

async def ticks(n):
    for i in range(n):
        await asyncio.sleep(0)
        yield i

async def broken():
    await asyncio.sleep(0)
    raise ValueError("async")

async def main():
    values = [await leaf(i) for i in range(2)]
    values += [i async for i in ticks(2)]
    values += await asyncio.gather(leaf(5), leaf(6))
    try:
        await broken()
    except ValueError:
        pass
    return values

asyncio.run(main())
""",
    "threads": """
import threading

def work(n):
    return sum(range(n))

class Worker(threading.Thread):
    def run(self):
        self.result = work(10)

def main():
    plain = threading.Thread(target=work, args=(5,), name="plain")
    custom = Worker(name="custom")
    for t in (plain, custom):
        t.start()
        t.join()
    return custom.result

main()
""",
    "library": """
import logging
import sqlite3

log = logging.getLogger("prog")

class Account:
    def __init__(self, name, password):
        self.name = name
        self.password = password

    def describe(self, verbose=False):
        log.warning("describing %s", self.name)
        return "%s%s" % (self.name, "!" if verbose else "")

def main():
    logging.basicConfig()
    account = Account("ann", "hunter2")
    text = account.describe(verbose=True)
    db = sqlite3.connect(":memory:")
    db.execute("create table t (x)")
    db.close()
    squared = list(map(lambda v: v * v, range(3)))
    return text, squared

main()
""",
}

ID = re.compile(r"\b(trc|frm)_[0-9A-Z]{26}\b")
# What differs between two runs of the same program under any engine.
VOLATILE_KEYS = {
    "timestamp",
    "start_time",
    "end_time",
    "duration",
    "duration_ms",
    "pid",
    "thread_id",
    "_ident",
    "_native_id",
}


def normalised(trace):
    """The records of a trace with its ids numbered in order of first appearance and its times left out."""
    names = {}

    def rename(match):
        return names.setdefault(match.group(0), "%s_%d" % (match.group(1), len(names)))

    def walk(value):
        if isinstance(value, dict):
            return {k: walk(v) for k, v in value.items() if k not in VOLATILE_KEYS}
        if isinstance(value, list):
            return [walk(v) for v in value]
        if isinstance(value, str):
            return ID.sub(rename, value)
        return value

    # orvo's own frames, recorded where orvo is installed outside site-packages (an editable
    # install), show the profiler object with its engine: left out.
    records = [r for r in trace["frames_of_interest"] if not str(r.get("qualname")).startswith("orvo.")]
    return walk(records)


def first_record(trace):
    """What keys a test's trace: its start record (the test's id), its ids and times aside."""
    return repr(normalised(trace)[:1])


def traces_by_key(db_path, key):
    traces = {}
    for trace in stored_traces(db_path):
        traces.setdefault(key(trace), []).append(normalised(trace))
    return {k: sorted(v, key=repr) for k, v in traces.items()}


def assert_same_records(profile, monitoring):
    assert sorted(profile) == sorted(monitoring)
    for key in profile:
        assert len(profile[key]) == len(monitoring[key]), key
        for ours, theirs in zip(profile[key], monitoring[key]):
            for index, (a, b) in enumerate(zip(ours, theirs)):
                assert a == b, (key, index)
            assert len(ours) == len(theirs), key


def run_program(tmp_path, source, engine):
    directory = tmp_path / engine
    directory.mkdir()
    (directory / "prog.py").write_text(textwrap.dedent(source))
    db_path = str(directory / "traces.sqlite3")
    result = run_python(["-m", "orvo", "run", "--db", db_path, "prog.py"], cwd=directory, env={"ORVO_ENGINE": engine})
    assert result.returncode == 0, result.stderr
    return traces_by_key(db_path, lambda t: "")  # the main thread's trace and each thread's


@needs_monitoring
@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_both_engines_record_the_same(tmp_path, program):
    profile = run_program(tmp_path, PROGRAMS[program], "profile")
    monitoring = run_program(tmp_path, PROGRAMS[program], "monitoring")
    assert sum(len(r) for traces in profile.values() for r in traces) > 4
    assert_same_records(profile, monitoring)


def test_threads_program_records_every_thread(tmp_path):
    # The differential table is only as good as what it holds: the threads' traces are there.
    [traces] = run_program(tmp_path, PROGRAMS["threads"], "profile").values()
    assert len(traces) == 3


def manage_test(tmp_path, engine):
    db_path = tmp_path / ("%s.sqlite3" % engine)
    env = {"ORVO_DB_PATH": None, "SHOP_DB_PATH": None, "DJANGO_SETTINGS_MODULE": None, "ORVO_ENGINE": engine}
    result = run_python(
        ["manage.py", "test", "shop", "--orvo", "--orvo-db", str(db_path)], cwd=TESTS / "django_project", env=env
    )
    assert result.returncode == 0, result.stderr
    return traces_by_key(db_path, first_record)


MONITORING_NEEDS_3_12 = "orvo: the monitoring engine needs CPython 3.12 or later"


@pytest.mark.parametrize(
    "engine, error",
    [
        ("bogus", "the engine setting must be one of profile, monitoring, not 'bogus'"),
        ("monitoring", None if HAS_MONITORING else MONITORING_NEEDS_3_12),
    ],
)
def test_the_django_setting_chooses_the_engine(tmp_path, engine, error):
    check_django_engine(tmp_path, engine, [], 1, error)


@pytest.mark.parametrize(
    "option, status, error",
    [
        ("profile", 0, None),
        ("monitoring", 0, None) if HAS_MONITORING else ("monitoring", 1, MONITORING_NEEDS_3_12),
        ("bogus", 2, "manage.py test: error: argument --orvo-engine: invalid choice: 'bogus'"),
    ],
    ids=["profile", "monitoring", "bogus"],
)
def test_the_django_option_chooses_the_engine(tmp_path, option, status, error):
    check_django_engine(tmp_path, None, ["--orvo-engine", option], status, error)


def check_django_engine(tmp_path, setting, args, status, error):
    """The sample Django project's tests run traced, the engine set to `setting` in its settings (None:
    not set) and by `args`: they are stored, or the run ends with `status` and `error` in one line."""
    env = {
        "ORVO_DB_PATH": None,
        "SHOP_DB_PATH": None,
        "DJANGO_SETTINGS_MODULE": None,
        "ORVO_ENGINE": None,
        "SHOP_ORVO_ENGINE": setting,
    }
    result = run_python(
        ["manage.py", "test", "shop", "--orvo", "--orvo-db", str(tmp_path / "t.sqlite3")] + args,
        cwd=TESTS / "django_project",
        env=env,
    )
    if error is None:
        assert result.returncode == 0, result.stderr
        assert stored_traces(tmp_path / "t.sqlite3")
    else:
        assert result.returncode == status, result.stderr
        assert result.stderr.strip().splitlines()[-1].startswith(error)
        assert "Traceback" not in result.stderr


@needs_monitoring
def test_django_suite_is_recorded_the_same_by_both_engines(tmp_path):
    profile = manage_test(tmp_path, "profile")
    monitoring = manage_test(tmp_path, "monitoring")
    assert len(profile) >= 5
    assert_same_records(profile, monitoring)


def pytest_run(tmp_path, engine, how):
    db_path = tmp_path / ("%s-%s.sqlite3" % (engine, how))
    chosen = {"option": ["--orvo-engine=" + engine], "ini": ["-o", "orvo_engine=" + engine]}[how]
    result = run_python(
        ["-m", "pytest", "-p", "no:cacheprovider", "-p", "no:django", "-q", "--orvo", "--orvo-db=" + str(db_path)]
        + chosen,
        cwd=TESTS / "pytest_project",
        env={"ORVO_ENGINE": None},
    )
    # check_shapes.py holds failing tests on purpose: the outcome is the same either way.
    assert result.returncode in (0, 1), result.stderr
    return traces_by_key(db_path, first_record)


@needs_monitoring
@pytest.mark.parametrize("how", ["option", "ini"])
def test_pytest_run_is_recorded_the_same_by_both_engines(tmp_path, how):
    profile = pytest_run(tmp_path, "profile", how)
    monitoring = pytest_run(tmp_path, "monitoring", how)
    assert len(profile) >= 3
    assert_same_records(profile, monitoring)


@pytest.mark.skipif(HAS_MONITORING, reason="the engine is refused before CPython 3.12 only")
def test_pytest_option_is_refused_before_3_12_in_one_line(tmp_path):
    result = run_python(
        [
            "-m",
            "pytest",
            "-p",
            "no:cacheprovider",
            "-p",
            "no:django",
            "-q",
            "--orvo",
            "--orvo-db=" + str(tmp_path / "t.sqlite3"),
            "--orvo-engine=monitoring",
        ],
        cwd=TESTS / "pytest_project",
    )
    assert result.returncode == 4, result.stderr
    assert "ERROR: orvo: the monitoring engine needs CPython 3.12 or later" in result.stderr
    assert "Traceback" not in result.stderr


MONITORING_SCRIPT = """
import cProfile, sys
from orvo.profiler import Profiler
from orvo import db

def probe():
    return 1

def run(**filters):
    p = Profiler(sys.argv[1], engine="monitoring", **filters)
    with p:
        assert sys.getprofile() is None  # the profile function is left alone
        probe()
    [trace] = [db.load_trace(sys.argv[1], p.trace_id)]
    return [r["event"] for r in trace["frames_of_interest"] if r.get("co_name") == "probe"]

profiler = cProfile.Profile()  # holds sys.monitoring's PROFILER_ID beside orvo's tool
profiler.enable()
# Switched off under filters that ignore it, recorded again under filters that do not.
ignored = run(ignore_frames=[__file__])
probe()
recorded = run()
profiler.disable()
print(ignored, recorded)
"""


@needs_monitoring
def test_filters_that_change_bring_disabled_code_back(tmp_path):
    (tmp_path / "prog.py").write_text(MONITORING_SCRIPT)
    result = run_python(["prog.py", str(tmp_path / "t.sqlite3")], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[-2] == "[] ['call', 'return']"


@needs_monitoring
def test_code_never_recorded_is_switched_off_where_it_runs(tmp_path):
    (tmp_path / "ignored_mod.py").write_text("def f():\n    return 1\n")
    (tmp_path / "recorded_mod.py").write_text("def g():\n    return 2\n")
    told = run_apart(
        """
        sys.path.insert(0, %r)
        import orvo._orvo_testing as core
        import ignored_mod, recorded_mod
        host = Host()
        host.config = {"filters": {"include_frames": [], "ignore_frames": ["<", "ignored_mod"]}}
        core.register_monitoring(host)
        def told(function):
            before = core.monitoring_events_told()
            for _ in range(50):
                function()
            return core.monitoring_events_told() - before
        print(told(ignored_mod.f), told(recorded_mod.g))
        core.stop_monitoring()
    """
        % str(tmp_path)
    )
    # The ignored function's call and return are told once, then switched off (DISABLE); the recorded
    # one's, which the frame may decide, every time.
    assert told.split() == ["2", "100"]


NESTED_SCRIPT = """
import sys
from orvo.profiler import Profiler
from orvo import db

def before(): pass
def inside(): pass
def after(): pass

outer = Profiler(sys.argv[1], engine=sys.argv[2])
inner = Profiler(sys.argv[1], engine=sys.argv[3])
with outer:
    before()
    with inner:
        inside()
    after()
for p in (outer, inner):
    trace = db.load_trace(sys.argv[1], p.trace_id)
    print(",".join(r["co_name"] for r in trace["frames_of_interest"]
                   if r.get("event") == "call" and r["co_name"] in ("before", "inside", "after")))
print(sys.getprofile())
"""


@needs_monitoring
@pytest.mark.parametrize(
    "outer, inner", [("monitoring", "profile"), ("profile", "monitoring"), ("monitoring", "monitoring")]
)
def test_a_profiler_inside_another_gives_the_thread_back_whatever_the_engines(tmp_path, outer, inner):
    (tmp_path / "prog.py").write_text(NESTED_SCRIPT)
    result = run_python(["prog.py", str(tmp_path / "t.sqlite3"), outer, inner], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["before,after", "inside", "None"]


@needs_monitoring
def test_no_free_tool_id_is_a_clear_error(tmp_path):
    script = """
import sys
from orvo.profiler import Profiler
for tool in range(6):
    if sys.monitoring.get_tool(tool) is None:
        sys.monitoring.use_tool_id(tool, "other")
try:
    Profiler(sys.argv[1], engine="monitoring").start()
except RuntimeError as exc:
    print(exc)
"""
    (tmp_path / "prog.py").write_text(script)
    result = run_python(["prog.py", str(tmp_path / "t.sqlite3")], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert "sys.monitoring tool id" in result.stdout


@pytest.mark.skipif(HAS_MONITORING, reason="the engine is refused before CPython 3.12 only")
@pytest.mark.parametrize("where", ["env", "argument"])
def test_monitoring_is_refused_before_3_12(monkeypatch, tmp_path, where):
    from orvo.profiler import Profiler

    monkeypatch.setenv("ORVO_ENGINE", "monitoring")
    with pytest.raises(RuntimeError, match=r"^orvo: the monitoring engine needs CPython 3\.12 or later"):
        if where == "env":
            Profiler(str(tmp_path / "t.sqlite3"))
        else:
            Profiler(str(tmp_path / "t.sqlite3"), engine="monitoring")


@pytest.mark.parametrize("value, error", [("Profile", None), ("", None), ("other", ValueError)])
def test_engine_names(monkeypatch, value, error):
    from orvo import settings

    monkeypatch.setattr(settings, "ENGINE", None)
    monkeypatch.setenv("ORVO_ENGINE", value)
    if error:
        with pytest.raises(error, match="ORVO_ENGINE must be one of profile, monitoring"):
            settings.engine()
    else:
        assert settings.engine() == "profile"
