"""Hostile hosts: each gets its documented exception or fallback, and leaves nothing held behind."""

import json
import os
import sys

import pytest

import orvo._orvo as native
from support.code import function_from, source_file
from support.host import PROCESSOR_COUNT, HostProfiler, dump_json, frame_records, host_profiler, recording
from support.hostile import HostError, LyingLength, Unprintable, raiser
from support.leakcheck import assert_settles

HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.usefixtures("clean_thread")


class FailingMidway(list):
    """A sequence whose iteration gives its first `good` items, then raises."""

    def __init__(self, items, good):
        super().__init__(items)
        self.good = good

    def __iter__(self):
        for i, item in enumerate(list.__iter__(self)):
            if i == self.good:
                raise HostError("midway")
            yield item


class Mapping:
    """A mapping whose __getitem__ runs `effect` (once) before answering from `items`."""

    def __init__(self, items, effect=None):
        self.items, self.effect = items, effect

    def keys(self):
        return list(self.items)

    def __getitem__(self, key):
        effect, self.effect = self.effect, None
        if effect is not None:
            effect(key)
        return self.items[key]

    def __setitem__(self, key, value):
        self.items[key] = value


class Processor:
    def __init__(self, process=None):
        self.klass = None
        if process is not None:
            self.process = process

    def process(self, frame, event, arg, call_frames):
        return {"type": "processor", "event": event}


class Bare:
    klass = None


def processors(process=None):
    """One processor per position, calling `process`; "missing" gives processors without a process method."""
    if process == "missing":
        return [Bare() for _ in range(PROCESSOR_COUNT)]
    return [Processor(process) for _ in range(PROCESSOR_COUNT)]


def app_profiler(include="/app/", **attributes):
    """A host profiler that records the probes and none of the tests' own frames."""
    return host_profiler(include=[include], ignore=[HERE], **attributes)


def other_host():
    return app_profiler()


def send():
    """A call that the library rules hand to processor 4, in both events."""
    return function_from("/requests/sessions.py", "send")


def records_of(host, orvo_profiler):
    host.storage.calls.clear()
    orvo_profiler.save_request_in_db()
    records = host.storage.last_document["frames_of_interest"]
    host.storage.calls.clear()
    return records


def record_through_processors(host, process, call=None):
    """Registers with `process` at every position, runs one processor event pair, returns the object."""
    profiler = app_profiler(_default_include_frames=processors(process))
    with recording(native, profiler) as registered:
        if call is None:
            send()()
        else:
            call()
    return registered


def record_view(host, *args):
    """Records one call and return of a view under the host's serializer; returns the object."""
    with recording(native, app_profiler()) as registered:
        function_from("/app/views.py", "view")(*args)
    return registered


# Each case sets up its hostile host (changes go through `mp`, undone before
# the soundness check), checks the documented outcome and returns the native
# profilers it made, whose borrow must be free afterwards.


def registration_fails(error, make):
    def case(host, mp):
        profiler = make()
        previous = sys.getprofile()
        with pytest.raises(error):
            native.register_profiler(profiler)
        assert sys.getprofile() is previous
        return []

    return case


def include_fails_midway():
    return HostProfiler(config={"filters": {"include_frames": FailingMidway(["/a/", "/b/", "/c/"], 2)}})


def processors_fail_midway():
    return HostProfiler(_default_include_frames=FailingMidway(processors(), 5))


def raising_attribute(name, error):
    cls = type("Raising", (HostProfiler,), {name: property(lambda self: (_ for _ in ()).throw(error))})
    return cls()


def processors_length_raises(host, mp):
    registered = record_through_processors(host, None, call=lambda: None)
    assert records_of(host, registered) == []
    profiler = HostProfiler(_default_include_frames=LyingLength(processors()))
    with recording(native, profiler) as registered:
        pass
    return [registered]


def filters_lookup_registers_another(host, mp):
    inner = other_host()
    profiler = HostProfiler(config=Mapping({"filters": {}}, lambda key: native.register_profiler(inner)))
    with recording(native, profiler) as registered:
        assert sys.getprofile() is registered
    assert inner.native_profiler is not registered
    return [registered, inner.native_profiler]


def filters_lookup_stops_recording(host, mp):
    profiler = HostProfiler(config=Mapping({"filters": {}}, lambda key: native.register_noop_profiler()))
    with recording(native, profiler) as registered:
        assert sys.getprofile() is registered
    return [registered]


def filters_lookup_deletes_db_path(host, mp):
    profiler = HostProfiler()
    profiler.config = Mapping({"filters": {}}, lambda key: delattr(profiler, "db_path"))
    with pytest.raises(AttributeError, match="db_path"):
        native.register_profiler(profiler)
    return []


def event_fails(error, run, match=None):
    """The event raises `error` into the traced code; the profiler records on afterwards."""

    def case(host, mp):
        with recording(native, app_profiler()) as registered:
            with pytest.raises(error, match=match):
                run(host, mp)
            mp.undo()
            function_from("/app/after.py", "after")()
        assert [r["co_name"] for r in frame_records(records_of(host, registered))][-2:] == ["after", "after"]
        return [registered]

    return case


def module_named_unprintably(host, mp):
    # Recorded with no name: the module name's own __str__ is never called.
    class Shown(Unprintable):
        calls = 0

        def __str__(self):
            Shown.calls += 1
            return super().__str__()

    code = compile("x = 1\n", source_file("/app/unprintable.py"), "exec")
    with recording(native, app_profiler()) as registered:
        exec(code, {"__name__": Shown()})
    records = [r for r in frame_records(records_of(host, registered)) if r["co_name"] == "<module>"]
    assert Shown.calls == 0 and records and all(r["qualname"] is None for r in records)
    return [registered]


def class_body_locals_switch_profiler(host, mp):
    # The serializer reads the class body's own mapping, whose lookup
    # installs another profiler in the middle of the event.
    mp.setattr(host.serialize, "dump_json", dump_json)
    inner = other_host()

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            return Mapping({"__module__": "app", "__qualname__": name}, lambda key: native.register_profiler(inner))

        def __new__(mcs, name, bases, namespace):
            return super().__new__(mcs, name, bases, dict(namespace.items))

    source = "class Shape(metaclass=Meta):\n    pass\n"
    outer = app_profiler()
    with recording(native, outer) as registered:
        exec(compile(source, source_file("/app/shapes.py"), "exec"), {"Meta": Meta, "__name__": "app"})
        assert sys.getprofile() is inner.native_profiler
    assert "Shape" in [r["co_name"] for r in records_of(host, registered)]
    return [registered, inner.native_profiler]


def class_body_locals_raise(host, mp):
    # Only the serializer reads "x": the body sets it, and the qualified-name
    # guesses of older interpreters look up other names.
    mp.setattr(host.serialize, "dump_json", dump_json)

    class Failing(Mapping):
        def __getitem__(self, key):
            if key == "x":
                raise HostError(key)
            return self.items[key]

    class Meta(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            return Failing({})

    exec(
        compile("class Shape(metaclass=Meta):\n    x = 1\n", source_file("/app/shapes.py"), "exec"),
        {"Meta": Meta, "__name__": "app"},
    )


def serializer(answer):
    def run(host, mp):
        mp.setattr(host.serialize, "dump_json", answer)
        function_from("/app/views.py", "view")()

    return run


def nested(depth):
    return "[" * depth + "]" * depth


def huge_serializer_text(host, mp):
    text = json.dumps("x" * (10 << 20))
    mp.setattr(host.serialize, "dump_json", lambda value: text)
    registered = record_view(host)
    records = frame_records(records_of(host, registered))
    assert [len(r["locals"]) for r in records] == [10 << 20] * 2
    return [registered]


def serializer_text_127_deep(host, mp):
    mp.setattr(host.serialize, "dump_json", lambda value: nested(127))
    registered = record_view(host)
    assert len(frame_records(records_of(host, registered))) == 2
    return [registered]


def escaped_surrogate_pair(host, mp):
    mp.setattr(host.serialize, "dump_json", lambda value: '"\\ud83d\\ude00 \\u00e9"')
    registered = record_view(host)
    assert {r["arg"] for r in frame_records(records_of(host, registered))} == {"\U0001f600 é"}
    return [registered]


def processor_rejected(host, mp):
    mp.setattr(host.serialize, "dump_json", json.dumps)
    registered = None
    with pytest.raises(TypeError, match="not JSON serializable"):
        registered = record_through_processors(host, lambda *args: object())
    return [] if registered is None else [registered]


def processor_fails(error, process, match=None):
    def case(host, mp):
        profiler = app_profiler(_default_include_frames=processors(process))
        with recording(native, profiler) as registered:
            with pytest.raises(error, match=match):
                send()()
        assert records_of(host, registered) == []
        return [registered]

    return case


def processor_registers_another(host, mp):
    mp.setattr(host.serialize, "dump_json", dump_json)
    inner = other_host()
    state = {}

    def process(frame, event, arg, call_frames):
        if not state:
            native.register_profiler(inner)
            state["inner"] = inner.native_profiler
        return {"type": "processor", "event": event}

    registered = record_through_processors(host, process)
    # The call went to the first profiler; its return to the one installed meanwhile.
    assert [r["event"] for r in records_of(host, registered)] == ["call"]
    assert sys.getprofile() is None
    return [registered, state["inner"]]


def processor_drops_its_profiler(host, mp):
    # Every reference but the callback's own goes away inside the event.
    profiler = app_profiler()
    seen = []

    def process(frame, event, arg, call_frames):
        del profiler.native_profiler
        native.register_noop_profiler()
        seen.append(event)
        return {"type": "processor"}

    profiler._default_include_frames = processors(process)
    native.register_profiler(profiler)
    try:
        send()()
    finally:
        native.register_noop_profiler()
    assert seen == ["call"] and not hasattr(profiler, "native_profiler")
    return []


def processor_saves_its_own_profiler(host, mp):
    profiler = app_profiler()
    process = lambda *args: profiler.native_profiler.save_request_in_db()  # noqa: E731
    profiler._default_include_frames = processors(process)
    with recording(native, profiler) as registered:
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            send()()
    assert records_of(host, registered) == []
    return [registered]


def save_fails(error, change, match=None):
    def case(host, mp):
        registered = record_view(host, 1)
        reference = records_of(host, registered)
        change(host, mp)
        with pytest.raises(error, match=match):
            registered.save_request_in_db()
        assert host.storage.calls == []
        mp.undo()
        assert records_of(host, registered) == reference
        return [registered]

    return case


def save_works(change, check=None):
    def case(host, mp):
        registered = record_view(host, 1)
        change(host, mp, registered)
        host.storage.calls.clear()
        registered.save_request_in_db()
        if check is not None:
            check(host)
        return [registered]

    return case


def argv(value):
    return lambda host, mp, *_: mp.setattr(sys, "argv", value)


def storage(function):
    return lambda host, mp, *_: mp.setattr(host.db, "save_invocation_in_sqlite", function)


def register_during_save(host, registered):
    host.during_save = other_host()
    native.register_profiler(host.during_save)


def wal_mapping_case(effect, check):
    def case(host, mp):
        config = Mapping({"filters": {"include_frames": ["/app/"]}, "wal_mode": False})
        with recording(native, HostProfiler(config=config)) as registered:
            function_from("/app/views.py", "view")()
        host.storage.calls.clear()
        config.effect = lambda key: effect(host, registered) if key == "wal_mode" else None
        try:
            registered.save_request_in_db()
        finally:
            native.register_noop_profiler()
        check(host)
        return [registered]

    return case


def argv_kept(host):
    assert host.storage.last_document["command_line_args"] == ["manage.py", "test"]


def one_save(host):
    assert len(host.storage.calls) == 1


def two_identical_saves(host):
    (first, _), (second, _) = host.storage.calls
    assert first == second


def storage_drops_the_profiler(host, mp):
    profiler = app_profiler()
    with recording(native, profiler):
        function_from("/app/views.py", "view")()

    def drop(*args):
        del profiler.native_profiler

    mp.setattr(host.storage, "during", drop)
    profiler.native_profiler.save_request_in_db()
    assert len(host.storage.calls) == 1 and not hasattr(profiler, "native_profiler")
    return []


SERIALIZER_FAULT = "could not be loaded"

CASES = [
    # Registration.
    ("include iteration fails midway", registration_fails(HostError, include_fails_midway)),
    ("processors iteration fails midway", registration_fails(HostError, processors_fail_midway)),
    (
        "attribute raises SystemExit",
        registration_fails(SystemExit, lambda: raising_attribute("trace_id", SystemExit(3))),
    ),
    (
        "db_path str() raises KeyboardInterrupt",
        registration_fails(
            KeyboardInterrupt,
            lambda: HostProfiler(
                db_path=type("K", (), {"__str__": lambda self: (_ for _ in ()).throw(KeyboardInterrupt())})()
            ),
        ),
    ),
    ("processors length raises", processors_length_raises),
    ("filters lookup registers another profiler", filters_lookup_registers_another),
    ("filters lookup stops recording", filters_lookup_stops_recording),
    ("filters lookup deletes db_path", filters_lookup_deletes_db_path),
    # Events and the serializer.
    ("module name part unprintable", module_named_unprintably),
    ("class body locals switch the profiler", class_body_locals_switch_profiler),
    ("class body locals raise", event_fails(HostError, class_body_locals_raise, "^x$")),
    ("serializer text 10 MB", huge_serializer_text),
    ("serializer text 127 deep", serializer_text_127_deep),
    ("serializer text 128 deep", event_fails(ValueError, serializer(lambda v: nested(128)), "recursion limit")),
    ("serializer text with a lone surrogate", event_fails(UnicodeEncodeError, serializer(lambda v: '"\udc80"'))),
    (
        "serializer text escaping a lone surrogate",
        event_fails(ValueError, serializer(lambda v: '"\\udc80"'), SERIALIZER_FAULT),
    ),
    (
        "serializer text escaping a reversed pair",
        event_fails(ValueError, serializer(lambda v: '"\\ude00\\ud83d"'), SERIALIZER_FAULT),
    ),
    ("serializer text escaping a surrogate pair", escaped_surrogate_pair),
    ("serializer returns bytes", event_fails(TypeError, serializer(lambda v: b"{}"), "'bytes'.*'PyString'")),
    ("serializer raises KeyboardInterrupt", event_fails(KeyboardInterrupt, serializer(raiser(KeyboardInterrupt)))),
    # Frame processors.
    ("processor result rejected by the serializer", processor_rejected),
    ("processor raises", processor_fails(HostError, raiser(HostError, "process"), "^process$")),
    ("processor without process", processor_fails(AttributeError, "missing", "process")),
    ("processor registers another profiler", processor_registers_another),
    ("processor drops its profiler", processor_drops_its_profiler),
    ("processor saves its own profiler", processor_saves_its_own_profiler),
    # Saves.
    ("argv length raises", save_works(argv(LyingLength(["manage.py", "test"])), argv_kept)),
    ("argv iteration fails midway", save_fails(HostError, argv(FailingMidway(["a", "b", "c"], 1)), "^midway$")),
    ("storage raises", save_fails(HostError, storage(raiser(HostError, "disk")), "^disk$")),
    ("storage raises KeyboardInterrupt", save_fails(KeyboardInterrupt, storage(raiser(KeyboardInterrupt)))),
    (
        "wal_mode lookup saves again",
        wal_mapping_case(lambda host, registered: registered.save_request_in_db(), two_identical_saves),
    ),
    ("wal_mode lookup registers a profiler", wal_mapping_case(register_during_save, one_save)),
    ("storage drops the profiler", storage_drops_the_profiler),
]

# Cases too slow to repeat a hundred times, or whose leak check shows nothing new.
NOT_REPEATED = {"serializer text 10 MB"}


def assert_sound(host, made):
    """A normal registration records and saves; the objects the case made are free to save."""
    sound = function_from("/app/sound.py", "sound")
    with recording(native, app_profiler("/app/sound")) as registered:
        sound(1)
    assert [(r["co_name"], r["event"]) for r in frame_records(records_of(host, registered))] == [
        ("sound", "call"),
        ("sound", "return"),
    ]
    for orvo_profiler in made:
        orvo_profiler.save_request_in_db()


@pytest.mark.parametrize("case", [c[1] for c in CASES], ids=[c[0] for c in CASES])
def test_hostile_host(clean_thread, host, case):
    with pytest.MonkeyPatch.context() as mp:
        made = case(host, mp)
    assert_sound(host, made)


@pytest.mark.parametrize(
    "case", [c[1] for c in CASES if c[0] not in NOT_REPEATED], ids=[c[0] for c in CASES if c[0] not in NOT_REPEATED]
)
def test_hostile_host_settles(clean_thread, host, case):
    def run():
        with pytest.MonkeyPatch.context() as mp:
            case(host, mp)
        native.register_noop_profiler()
        host.storage.calls.clear()

    assert_settles(run, host.storage, host.serialize.dump_json, runs=60, warmup=10, bytes_per_run=256)
