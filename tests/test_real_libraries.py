"""Real library code reaching its frame processor with the right events."""

import io
import logging
import re
import unittest
import urllib.request

import pytest

from support.host import frame_records
from support.e2e import local_http_server, set_up_django


def seen(host, position=None):
    return [(c.position, c.co_name, c.event) for c in host.calls if position in (None, c.position)]


@pytest.fixture(scope="module")
def server_url():
    with local_http_server(b"hello") as url:
        yield url


@pytest.fixture(autouse=True)
def no_proxies(monkeypatch):
    for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)


def test_logging_hands_the_return_of_log_to_processor_8(host):
    logger = logging.getLogger("orvo.capture.test")
    logger.setLevel(logging.INFO)
    logger.propagate = False
    logger.addHandler(logging.NullHandler())
    host.record(logger.warning, "hello %s", "there")
    assert seen(host) == [(8, "_log", "return")]
    assert host.calls[0].frame.f_locals["msg"] == "hello %s"


def fetch_with_urllib(url):
    with urllib.request.urlopen(url, timeout=10) as response:
        return response.read()


def test_urllib_request_reaches_processor_5(host, server_url):
    records = host.record(fetch_with_urllib, server_url)
    assert seen(host) == [(5, "do_open", "call"), (5, "do_open", "return")]
    assert host.calls[1].arg.status == 200
    assert frame_records(records, "fetch_with_urllib")[-1]["arg"] == repr(b"hello")


def fetch_with_requests(url):
    import requests

    return requests.get(url, timeout=10).text


def test_requests_reaches_processor_4_around_urllib3s_processor_6(host, server_url):
    host.record(fetch_with_requests, server_url)
    assert seen(host) == [(4, "send", "call"), (6, "urlopen", "call"), (6, "urlopen", "return"), (4, "send", "return")]
    # Processor frames are never on the stack of calls in progress.
    assert [f.f_code.co_name for f, _ in host.calls[1].call_frames] == ["fetch_with_requests"]


def fetch_with_urllib3(url):
    import urllib3

    return urllib3.PoolManager().request("GET", url, timeout=10).data


def test_urllib3_reaches_processor_6(host, server_url):
    host.record(fetch_with_urllib3, server_url)
    assert seen(host) == [(6, "urlopen", "call"), (6, "urlopen", "return")]


def helper(n):
    return n * 2


def sample_suite():
    # Made here so that pytest does not collect it.
    class Sample(unittest.TestCase):
        def test_one(self):
            helper(1)

        def test_two(self):
            helper(2)

    return unittest.defaultTestLoader.loadTestsFromTestCase(Sample)


def test_unittest_run_stores_one_trace_per_test(host):
    host.answers[10] = lambda call: {
        "type": "start_test" if call.co_name == "startTest" else "end_test",
        "test": call.frame.f_locals["test"].id(),
    }
    suite = sample_suite()
    runner = unittest.TextTestRunner(stream=io.StringIO())
    _, result = host.run(runner.run, suite, one_trace_per_test=True)
    assert result.wasSuccessful()
    assert seen(host) == [(10, "startTest", "call"), (10, "stopTest", "call")] * 2
    first, second = host.storage.saved
    assert first.trace_id != second.trace_id
    for saved, name in ((first, "test_one"), (second, "test_two")):
        records = saved.records
        assert [r["type"] for r in (records[0], records[-1])] == ["start_test", "end_test"]
        assert records[0]["test"].endswith(name)
        assert [(r["co_name"], r["event"]) for r in frame_records(records)] == [
            (name, "call"),
            ("helper", "call"),
            ("helper", "return"),
            (name, "return"),
        ]


@pytest.fixture(scope="module")
def django_db():
    set_up_django()
    from django.contrib.contenttypes.models import ContentType
    from django.db import connection

    with connection.schema_editor() as editor:
        editor.create_model(ContentType)
    yield ContentType
    with connection.schema_editor() as editor:
        editor.delete_model(ContentType)


@pytest.fixture
def content_types(django_db):
    """The table, left empty again after the test, which can then run once more in the same process."""
    yield django_db
    django_db.objects.all().delete()


def queries(model):
    model.objects.create(app_label="shop", model="cart")
    updated = model.objects.filter(app_label="shop").update(model="basket")
    return updated, [m.model for m in model.objects.all()]


def test_django_sql_reaches_processor_9_but_not_for_the_update_compilers_own_code(host, content_types):
    from django.db.models.sql.compiler import SQLCompiler, SQLInsertCompiler, SQLUpdateCompiler

    processors = host.processors()
    records = host.record(queries, content_types, processors=processors)
    assert frame_records(records, "queries")[-1]["arg"] == [1, ["basket"]]
    assert type(processors[9]).klass is SQLUpdateCompiler
    calls = [c for c in host.calls if c.event == "call"]
    assert all(c.position == 9 for c in host.calls)
    codes = [c.frame.f_code for c in calls]
    assert SQLUpdateCompiler.execute_sql.__code__ not in codes
    # insert, then the update's work done by SQLCompiler.execute_sql, then the select
    kinds = [(type(c.frame.f_locals["self"]).__name__, c.frame.f_code) for c in calls]
    assert kinds[0] == ("SQLInsertCompiler", SQLInsertCompiler.execute_sql.__code__)
    assert ("SQLUpdateCompiler", SQLCompiler.execute_sql.__code__) in kinds
    assert kinds[-1] == ("SQLCompiler", SQLCompiler.execute_sql.__code__)
    assert len(host.calls) == 2 * len(calls)


@pytest.fixture(scope="module")
def inherited_models(django_db):
    """A model and one that inherits from it, each with a table: an update of the parent's field through
    the child makes Django's update compiler send a SELECT of its own first."""
    from django.db import connection, models

    class Place(models.Model):
        name = models.CharField(max_length=50)

        class Meta:
            app_label = "contenttypes"

    class Restaurant(Place):
        serves_tea = models.BooleanField(default=False)

        class Meta:
            app_label = "contenttypes"

    with connection.schema_editor() as editor:
        editor.create_model(Place)
        editor.create_model(Restaurant)
    yield Restaurant
    with connection.schema_editor() as editor:
        editor.delete_model(Restaurant)
        editor.delete_model(Place)


def update_through_the_child(model):
    model.objects.create(name="corner", serves_tea=False)
    return model.objects.filter(name="corner").update(name="square", serves_tea=True)


def test_compiling_an_update_for_the_trace_sends_no_query_of_its_own(inherited_models, tmp_path):
    from django.db import connection
    from django.test.utils import CaptureQueriesContext

    from orvo.processors.django import DjangoSqlProcessor
    from orvo.profiler import Profiler
    from support.e2e import of_type, stored_traces

    def sent(traced):
        with CaptureQueriesContext(connection) as captured:
            if traced:
                with Profiler(str(tmp_path / "traces.sqlite3"), include_frames=[__file__]):
                    assert update_through_the_child(inherited_models) == 1
            else:
                assert update_through_the_child(inherited_models) == 1
        inherited_models.objects.all().delete()
        return [re.sub(r"\d+", "N", q["sql"]) for q in captured.captured_queries]  # ids differ

    with pytest.MonkeyPatch.context() as patch:
        # The core caches Django's SQLUpdateCompiler on the SQL processor's class; other tests expect it unset.
        patch.setattr(DjangoSqlProcessor, "klass", DjangoSqlProcessor.klass)
        untraced, traced = sent(False), sent(True)
    assert traced == untraced
    [trace] = stored_traces(tmp_path / "traces.sqlite3")
    updates = [r for r in of_type(trace, "sql_start", "sql_end") if str(r.get("sql")).startswith("UPDATE")]
    # Described from the query at the call, the statement itself read at the return.
    assert [r["sql"].split(" SET ")[0] for r in updates] == [
        "UPDATE contenttypes_restaurant",
        'UPDATE "contenttypes_restaurant"',
        "UPDATE contenttypes_place",
        'UPDATE "contenttypes_place"',
    ]


def render_template(name):
    from django.template import engines

    return engines["django"].from_string("Hello {{ name }}").render({"name": name})


def test_django_templates_reach_processor_1(host, django_db):
    host.record(render_template, "orvo")
    assert seen(host) == [(1, "render", "call"), (1, "render", "return")]
    assert host.calls[1].arg == "Hello orvo"


def add(a, b):
    return a + b


def test_huey_task_execution_reaches_processor_3(host):
    from huey import api as huey_api

    huey = huey_api.MemoryHuey("orvo-capture", immediate=True)
    task = huey.task()(add)

    def run_task():
        return task(1, 2).get()

    processors = host.processors()
    records = host.record(run_task, processors=processors)
    assert processors[3].klass is huey_api.Task
    # Huey.execute (self is the queue, not a task) is not handed over.
    assert seen(host) == [(3, "execute", "call"), (3, "execute", "return")]
    assert isinstance(host.calls[0].frame.f_locals["self"], huey_api.Task)
    run_call, add_call = [r for r in frame_records(records) if r["event"] == "call"]
    assert (run_call["co_name"], add_call["co_name"]) == ("run_task", "add")
    assert add_call["user_code_call_site"]["call_frame_id"] == run_call["frame_id"]
    assert frame_records(records, "run_task")[-1]["arg"] == 3
