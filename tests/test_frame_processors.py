"""The frame-processor stage: what a processor is given, what joins the trace, and failures."""

import pytest

from support.host import dump_json, frame_records


@pytest.fixture
def send(make_function):
    """A function the requests row hands to processor 4; it returns its argument or raises it."""
    return make_function("requests/sessions.py", "send", "value",
                         "if isinstance(value, BaseException):\n    raise value\nreturn value")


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
        (4, "call", None), (4, "return", "sent"), (4, "call", None), (4, "return", None)]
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
            ("level_one", ids["level_one"]), ("level_two", ids["level_two"])]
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


@pytest.mark.parametrize("result, stored", [
    (None, None),
    (3, 3),
    ("text", "text"),
    ([1, {"a": None}], [1, {"a": None}]),
    ({"type": "anything", "n": 1.5}, {"type": "anything", "n": 1.5}),
])
def test_result_joins_the_trace_as_one_element(host, send, result, stored):
    host.answers[4] = lambda call: result
    records = host.record(send, 0)
    assert records == [stored, stored]


class RefusesLookups:
    def __getitem__(self, key):
        raise AssertionError("subscripted")

    def __repr__(self):
        return "RefusesLookups()"


def test_results_are_not_subscripted_without_one_trace_per_test(host, send):
    host.answers[4] = lambda call: {"no": "type"} if call.event == "call" else RefusesLookups()
    assert host.record(send, 0) == [{"no": "type"}, "RefusesLookups()"]


def raise_in_process(call):
    raise LookupError("processor broke")


class WithoutProcess:
    pass


@pytest.mark.parametrize("breakage, error, message", [
    ("no process", AttributeError, "process"),
    ("process raises", LookupError, "processor broke"),
    ("serializer fails", ValueError, "serializer broke"),
])
def test_failing_processor_fails_the_event_and_appends_nothing(host, send, breakage, error, message):
    processors = host.processors()
    if breakage == "no process":
        processors[4] = WithoutProcess()
    elif breakage == "process raises":
        host.answers[4] = raise_in_process
    else:
        host.answers[4] = lambda call: {"refuse": True}

        def dump(value):
            if isinstance(value, dict) and value.get("refuse"):
                raise ValueError("serializer broke")
            return dump_json(value)

        host.serialize.dump_json = dump
    outcome = {}

    def body():
        try:
            send(1)
        except error as e:
            outcome["error"] = str(e)
        # The borrow was given back: the next event is handled as usual.
        return level_two(str)

    records = host.record(body, processors=processors)
    assert message in outcome["error"]
    assert [r for r in records if r.get("type") != "frame"] == []
    assert [(r["co_name"], r["event"]) for r in records] == [
        ("body", "call"), ("level_two", "call"), ("level_two", "return"), ("body", "return")]


def test_too_few_processors_fail_the_events_that_need_a_missing_one(host, send, make_function):
    processors = host.processors()[:4]
    render = make_function("django/template/backends/django.py", "render")
    outcome = {}

    def body():
        try:
            send(1)
        except IndexError as e:
            outcome["error"] = str(e)
        return render()

    records = host.record(body, processors=processors)
    assert outcome["error"] == "_default_include_frames has no frame processor at position 4: it holds 4"
    assert [r.get("co_name") for r in records] == ["body", "render", "render", "body"]
    assert [r["type"] for r in records] == ["frame", "processor", "processor", "frame"]
