"""How a recorded frame left: a plain return adds nothing, an exception or a suspension (yield, await)
adds a frame_exit record after the return record, a resumption a frame_resume record; `orvo show`
marks each and draws a generator or coroutine as one node. A script traced by `orvo run`, on every
interpreter. From 3.12, where sys.monitoring tells the exception, an exception exit also names its
type and, when reading it runs none of the program's code, its message."""

import json
import sys
import weakref

import pytest

from orvo import calltree
from orvo.render import labels
from support.code import replace_code, source_file
from support.e2e import of_type, trace_script
from support.host import host_profiler, recording
from support.leakcheck import assert_settles
from test_cli import run_cli

# The interpreters that tell the exception which unwinds a frame.
MONITORED = sys.version_info >= (3, 12)
DIVISION = ["ZeroDivisionError", "division by zero"] if MONITORED else []

SCRIPT = """
import asyncio


def divide(n):
    return n / 0


def middle(n):
    return divide(n) + 1


def counter():
    yield 1
    yield 2
    yield 3


def ticks():
    yield "a"
    yield "b"


PAUSED = []


def nothing():
    pass


def handled():
    try:
        1 / 0
    except ZeroDivisionError:
        pass
    return "recovered"


async def work(n):
    await asyncio.sleep(0)
    await asyncio.sleep(0)
    return n * 10


async def gathered():
    return await asyncio.gather(work(1), work(2))


def main():
    try:
        middle(4)
    except ZeroDivisionError:
        pass
    for _ in counter():
        pass
    t = ticks()
    next(t)
    next(t)
    PAUSED.append(t)  # left suspended
    nothing()
    handled()
    asyncio.run(gathered())


main()
"""

KEYS = ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "timestamp", "type", "user_code_call_site"]


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    return trace_script(tmp_path_factory.mktemp("exits"), SCRIPT)


def exits_of(records, co_name):
    """For each return record of `co_name`: its arg and the "how" of the exit record after it, or None;
    every exit record names the frame of the return record just before it."""
    out = []
    for index, record in enumerate(records):
        if record.get("type") == "frame" and record["co_name"] == co_name and record["event"] == "return":
            following = records[index + 1] if index + 1 < len(records) else {}
            how = None
            if following.get("type") == "frame_exit":
                assert following["frame_id"] == record["frame_id"]
                how = following["how"]
            out.append((record["arg"], how))
    return out


@pytest.mark.parametrize(
    "co_name, exits",
    [
        ("divide", [(None, "exception")]),
        ("middle", [(None, "exception")]),
        ("counter", [(1, "yield"), (2, "yield"), (3, "yield"), (None, None)]),
        ("ticks", [("a", "yield"), ("b", "yield")]),
        ("nothing", [(None, None)]),
        ("handled", [("recovered", None)]),
        ("work", [(None, "await")] * 4 + [(10, None), (20, None)]),
    ],
)
def test_each_exit_is_told_apart(traced, co_name, exits):
    records = traced[1]["frames_of_interest"]
    got = exits_of(records, co_name)
    if co_name == "work":  # two coroutines interleaved: the order of their returns is the event loop's
        got = sorted(got, key=lambda e: (e[1] is None, e[0] or 0))
    assert got == exits


def test_frame_records_keep_their_keys_and_new_records_name_recorded_frames(traced):
    records = traced[1]["frames_of_interest"]
    frames = [r for r in records if r.get("type") == "frame"]
    assert all(list(r) == KEYS for r in frames)
    ids = [r["frame_id"] for r in frames]
    exits = [r for r in records if r.get("type") == "frame_exit"]
    exception_keys = ["exception_type", "message"] if MONITORED else []
    assert all(
        list(r) == ["type", "frame_id", "how"] + (exception_keys if r["how"] == "exception" else [])
        and r["frame_id"] in ids
        for r in exits
    )
    assert [[r.get("exception_type"), r.get("message")] for r in exits if r["how"] == "exception"] == [
        DIVISION or [None, None]
    ] * 2
    # Each resumption follows its call record and names the id of the frame's suspension before it.
    for index, record in enumerate(records):
        if record.get("type") == "frame_resume":
            call = records[index - 1]
            assert (call["event"], call["frame_id"]) == ("call", record["frame_id"])
            assert record["resumes"] in ids[: ids.index(record["frame_id"])]
    resumed = [records[i - 1]["co_name"] for i, r in enumerate(records) if r.get("type") == "frame_resume"]
    assert sorted(resumed) == ["counter"] * 3 + ["gathered"] + ["ticks"] + ["work"] * 4


def test_show_marks_each_exit_and_draws_one_node_per_generator(traced, capsys):
    path, trace = traced
    code, out, err = run_cli(capsys, "show", "--db", path, trace["trace_id"])
    assert code == 0 and err == "", err
    lines = out.split("\n\n", 1)[1].splitlines()

    def line_of(name):
        found = [line for line in lines if name in line]
        assert len(found) == 1, (name, lines)
        return found[0]

    raised = "\u2717 " + (": ".join(DIVISION) if MONITORED else "raised")
    assert line_of(".divide(").endswith(raised)
    assert line_of(".middle(").endswith(raised)
    assert "(resumed 3 times)" in line_of(".counter(") and line_of(".counter(").endswith("(resumed 3 times)")
    assert line_of(".ticks(").endswith('(resumed 1 time)  \u23f8 yielded "b"')
    assert line_of(".nothing(").endswith("ms")
    assert line_of(".handled(").endswith('\u2192 "recovered"')
    assert "(resumed 1 time)" in line_of(".gathered(") and line_of(".gathered(").endswith("\u2192 [10,20]")
    works = [line for line in lines if ".work(" in line]
    assert len(works) == 2 and all("(resumed 2 times)" in w for w in works)
    assert sorted(w.rsplit(" ", 1)[1] for w in works) == ["10", "20"]


@pytest.mark.parametrize(
    "exit_record, shown",
    [
        (
            {"how": "exception", "exception_type": "ZeroDivisionError", "message": "division by zero"},
            "\u2717 ZeroDivisionError: division by zero",
        ),
        ({"how": "exception", "exception_type": "builtins.KeyError"}, "\u2717 builtins.KeyError"),
        ({"how": "exception"}, "\u2717 raised"),
        ({"how": "yield"}, "\u23f8 yielded 7"),
        ({"how": "await"}, "\u23f8 awaiting"),
        (None, "\u2192 7"),
    ],
)
def test_outcome_of_each_exit(exit_record, shown):
    call = {"type": "frame", "event": "call", "frame_id": "f1", "co_name": "f", "timestamp": 1.0}
    records = [call, dict(call, event="return", arg=7, timestamp=2.0)]
    if exit_record is not None:
        records.append(dict(exit_record, type="frame_exit", frame_id="f1"))
    [node] = calltree.build(records).children
    assert labels.outcome(node, labels.Style(UTF8)) == shown


class UTF8:
    encoding = "utf-8"


EXCEPTIONS_SCRIPT = """
import cProfile
import json
import sys


class Shown(Exception):
    def __str__(self):
        CALLED.append("__str__")
        return "shown"


class Opaque:
    def __repr__(self):
        CALLED.append("__repr__")
        return "opaque"


CALLED = []


def secret():
    raise RuntimeError("login with password=hunter2 failed")


def own_str():
    raise Shown("never read")


def opaque_argument():
    raise ValueError(Opaque())


def long_message():
    raise ValueError("x" * 600)


def raised_then_handled():
    try:
        own_str()
    except Shown:
        pass
    return 1 / 0


def beside_cprofile():
    # Before 3.12 cProfile takes the profile function over: there it stays off.
    profile = cProfile.Profile() if hasattr(sys, "monitoring") else None
    if profile:
        profile.enable()
    try:
        secret()
    finally:
        if profile:
            profile.disable()


def main():
    for case in (secret, own_str, opaque_argument, long_message, raised_then_handled, beside_cprofile):
        try:
            case()
        except Exception:
            pass
    library = json.JSONDecoder.raw_decode.__code__
    local = [sys.monitoring.get_local_events(tool, library) for tool in range(6)] if hasattr(sys, "monitoring") else []
    with open("observed.json", "w") as out:
        json.dump({"called": CALLED, "library_local_events": local}, out)


main()
"""


@pytest.fixture(scope="module")
def traced_exceptions(tmp_path_factory):
    directory = tmp_path_factory.mktemp("exceptions")
    path, trace = trace_script(directory, EXCEPTIONS_SCRIPT)
    return trace, json.loads((directory / "observed.json").read_text())


def exception_exits(trace, co_name):
    """(exception_type, message) of each exception exit of `co_name`'s frames; None where a key is absent."""
    ids = {r["frame_id"] for r in of_type(trace, "frame") if r["co_name"] == co_name}
    return [
        (r.get("exception_type"), r.get("message"))
        for r in of_type(trace, "frame_exit")
        if r["frame_id"] in ids and r["how"] == "exception"
    ]


@pytest.mark.parametrize(
    "co_name, exits",
    [
        ("secret", [("RuntimeError", "login with password=******** failed")] * 2),
        ("own_str", [("Shown", None)] * 2),
        ("opaque_argument", [("ValueError", None)]),
        ("long_message", [("ValueError", "x" * 500 + "\u2026")]),
        ("raised_then_handled", [("ZeroDivisionError", "division by zero")]),
        ("beside_cprofile", [("RuntimeError", "login with password=******** failed")]),
    ],
)
def test_exception_exits_name_the_exception_without_running_its_code(traced_exceptions, co_name, exits):
    trace, observed = traced_exceptions
    if not MONITORED:  # the exit says "exception" alone
        exits = [(None, None)] * len(exits)
    assert exception_exits(trace, co_name) == exits
    assert observed["called"] == []


def test_excluded_code_gets_no_monitoring_events(traced_exceptions):
    trace, observed = traced_exceptions
    assert not [r for r in of_type(trace, "frame") if "json" in r["path"]]
    assert observed["library_local_events"] == ([0] * 6 if MONITORED else [])


class Boom(Exception):
    pass


def raising(payload):
    raise Boom(payload)


raising.__code__ = replace_code(raising.__code__, co_filename=source_file("/app/views.py"))


def call_raising(payload):
    """Whether the exception is gone as soon as the program lets it go, while this frame still runs."""
    try:
        raising(payload)
    except Boom as caught:
        ref = weakref.ref(caught)
    return ref() is None


@pytest.mark.usefixtures("clean_thread")
def test_a_recorded_unwind_keeps_no_exception_alive(host):
    import orvo._orvo as native

    payload = host_profiler  # any object: its count shows whether an exception still holds it
    with recording(native, host_profiler(include=["/app/"])) as registered:
        assert call_raising(payload)
        assert_settles(lambda: call_raising(payload), payload, host.serialize.dump_json, runs=100, bytes_per_run=1024)
    registered.save_request_in_db()
    exits = exception_exits(host.storage.last_document, "raising")
    assert len(exits) > 100 and set(exits) == {("Boom", None) if MONITORED else (None, None)}


def test_export_shows_exception_exits_as_instants_and_links_resumptions(traced, capsys):
    path, trace = traced
    code, out, err = run_cli(capsys, "export", "--db", path, "--format", "chrome", trace["trace_id"])
    assert code == 0, err
    events = json.loads(out)["traceEvents"]
    raised = [e for e in events if e["ph"] == "i" and e["args"].get("how") == "exception"]
    assert len(raised) == 2  # divide, then middle
    assert not [e for e in events if e["ph"] == "i" and e["args"].get("how") in ("yield", "await")]
    # Each resumption is an arrow from the slice the frame left suspended to the one it goes on in.
    starts = {e["id"]: e for e in events if e.get("cat") == "resume" and e["ph"] == "s"}
    ends = {e["id"]: e for e in events if e.get("cat") == "resume" and e["ph"] == "f"}
    resumes = of_type(trace, "frame_resume")
    assert len(starts) == len(ends) == len(resumes) == 3 + 1 + 1 + 2 * 2  # counter, ticks, gathered, work x2
    assert all(starts[i]["ts"] <= ends[i]["ts"] for i in starts)
