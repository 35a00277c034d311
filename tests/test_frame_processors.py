"""The frame-processor stage: what a processor is given, what joins the trace, and failures."""

import pytest

from support.host import dump_json, frame_records


@pytest.fixture
def send(make_function):
    """A function the requests row hands to processor 4; it returns its argument or raises it."""
    return make_function(
        "requests/sessions.py", "send", "value", "if isinstance(value, BaseException):\n    raise value\nreturn value"
    )


def test_processor_gets_frame_event_arg_and_an_empty_list(host, send):
    def body():
        send("sent")
        try:
            send(KeyError("k"))
        except KeyError:
            pass

    records = host.record(body)
    calls = host.calls
    assert [(c.position, c.event, c.arg) for c in calls] == [
        (4, "call", None),
        (4, "return", "sent"),
        (4, "call", None),
        (4, "return", None),
    ]
    for c in calls:
        assert c.frame.f_code is send.__code__
        assert type(c.event) is str
        # body is recorded and open, so it is the one call in progress.
        assert len(c.call_frames) == 1
    # Each processor call appends its result: no frame record of send.
    assert frame_records(records, "send") == []
    assert [r["event"] for r in records if r["type"] == "processor"] == ["call", "return", "call", "return"]


def test_no_recorded_call_in_progress_gives_an_empty_list(host, send):
    host.record(send, 1)
    assert [c.call_frames for c in host.calls] == [[], []]


def level_two(send):
    return send(2)


def level_one(send):
    return level_two(send)


def test_call_frames_list_is_bottom_first_and_names_the_recorded_ids(host, send):
    records = host.record(level_one, send)
    ids = {r["co_name"]: r["frame_id"] for r in frame_records(records) if r["event"] == "call"}
    for c in host.calls:
        assert type(c.call_frames) is list
        assert all(type(pair) is tuple and len(pair) == 2 and type(pair[1]) is str for pair in c.call_frames)
        assert [(f.f_code.co_name, i) for f, i in c.call_frames] == [
            ("level_one", ids["level_one"]),
            ("level_two", ids["level_two"]),
        ]
    # The list is made afresh for every call.
    assert host.calls[0].call_frames is not host.calls[1].call_frames


def after_processor(send):
    send(1)
    return level_two(str)


def test_processor_events_neither_push_nor_pop_the_stack(host, send):
    records = host.record(after_processor, send)
    (outer_call,) = [r for r in frame_records(records, "after_processor") if r["event"] == "call"]
    (level_call,) = [r for r in frame_records(records, "level_two") if r["event"] == "call"]
    assert level_call["user_code_call_site"]["call_frame_id"] == outer_call["frame_id"]


class RefusesLookups:
    def __getitem__(self, key):
        raise AssertionError("subscripted")

    def __repr__(self):
        return "RefusesLookups()"


def answering(result):
    return lambda call: result


@pytest.mark.parametrize(
    "answer, stored",
    [
        (answering(None), [None, None]),
        (answering(3), [3, 3]),
        (answering("text"), ["text", "text"]),
        (answering([1, {"a": None}]), [[1, {"a": None}]] * 2),
        (answering({"type": "anything", "n": 1.5}), [{"type": "anything", "n": 1.5}] * 2),
        # Without one trace per test no result is looked into.
        (
            lambda call: {"no": "type"} if call.event == "call" else RefusesLookups(),
            [{"no": "type"}, "RefusesLookups()"],
        ),
    ],
    ids=["None", "int", "str", "list", "dict", "not subscripted without one trace per test"],
)
def test_result_joins_the_trace_as_one_element(host, send, answer, stored):
    host.answers[4] = answer
    assert host.record(send, 0) == stored


class WithoutProcess:
    pass


def without_process(host, processors):
    processors[4] = WithoutProcess()


def raise_in_process(call):
    raise LookupError("processor broke")


def raising_process(host, processors):
    host.answers[4] = raise_in_process


def refused_result(host, processors):
    host.answers[4] = lambda call: {"refuse": True}

    def dump(value):
        if isinstance(value, dict) and value.get("refuse"):
            raise ValueError("serializer broke")
        return dump_json(value)

    host.serialize.dump_json = dump


def four_processors(host, processors):
    del processors[4:]


@pytest.mark.parametrize(
    "breakage, error, message",
    [
        (without_process, AttributeError, "process"),
        (raising_process, LookupError, "processor broke"),
        (refused_result, ValueError, "serializer broke"),
        (four_processors, IndexError, "_default_include_frames has no frame processor at position 4: it holds 4"),
    ],
    ids=["no process", "process raises", "serializer fails", "too few processors"],
)
def test_failing_processor_fails_the_event_and_appends_nothing(host, send, make_function, breakage, error, message):
    processors = host.processors()
    breakage(host, processors)
    render = make_function("django/template/backends/django.py", "render")
    outcome = {}

    def body():
        try:
            send(1)
        except error as e:
            outcome["error"] = str(e)
        # The borrow was given back: the next events are handled as usual, a processor's too.
        level_two(str)
        return render()

    records = host.record(body, processors=processors)
    assert message in outcome["error"]
    assert [(r["co_name"], r["type"], r["event"]) for r in records] == [
        ("body", "frame", "call"),
        ("level_two", "frame", "call"),
        ("level_two", "frame", "return"),
        ("render", "processor", "call"),
        ("render", "processor", "return"),
        ("body", "frame", "return"),
    ]
