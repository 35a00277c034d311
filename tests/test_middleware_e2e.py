"""The Django middleware on the sample shop, driven by Django's test client: one stored trace per request."""

import logging
import sys
import time

import pytest

from support.e2e import (
    TESTS,
    assert_called_from,
    frames_named,
    local_http_server,
    of_type,
    set_up_django,
    shown_path,
    stored_traces,
)

PROJECT = TESTS / "django_project"


# What the shop needs of the sample project's settings; the rest (the database above all) stays as whoever
# set Django up in this process left it.
PROJECT_SETTINGS = ("DEBUG", "ALLOWED_HOSTS", "INSTALLED_APPS", "MIDDLEWARE", "ROOT_URLCONF", "TEMPLATES")


@pytest.fixture(scope="module")
def shop():
    """The sample shop in this process, on the default database, with its table made for the module."""
    settings = set_up_django()
    from django.core.exceptions import ImproperlyConfigured
    from django.db import connection
    from django.test.utils import override_settings

    from orvo.profiler import Profiler

    with pytest.MonkeyPatch.context() as patch:
        patch.syspath_prepend(str(PROJECT))
        # The core caches Django's SQLUpdateCompiler on the SQL processor's class; other tests expect it unset.
        sql_processor_class = type(Profiler()._default_include_frames[9])
        patch.setattr(sql_processor_class, "klass", sql_processor_class.klass)
        from sampleproject import settings as project

        try:
            settings.SECRET_KEY
        except ImproperlyConfigured:  # Django's error reporting needs one; overriding it could not be undone
            settings.SECRET_KEY = project.SECRET_KEY
        shop_logger = logging.getLogger("shop")
        level = shop_logger.level
        shop_logger.setLevel(logging.INFO)  # as the project's LOGGING has it
        try:
            with override_settings(**{name: getattr(project, name) for name in PROJECT_SETTINGS}):
                from shop.models import Item

                with connection.schema_editor() as editor:
                    editor.create_model(Item)
                Item.objects.create(name="kettle", price_cents=2500, stock=3)
                Item.objects.create(name="teapot", price_cents=1800, stock=12)
                yield
                with connection.schema_editor() as editor:
                    editor.delete_model(Item)
        finally:
            shop_logger.setLevel(level)


@pytest.fixture
def supplier(monkeypatch):
    """A local HTTP server standing in for the shop's supplier, reached without any proxy."""
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)
    with local_http_server(b"kettle:40") as url:
        yield url + "stock"


@pytest.fixture
def get(shop, tmp_path):
    """GET a path of the shop with tracing into a fresh database; returns the response and the stored traces."""
    from django.test import Client
    from django.test.utils import override_settings

    db = tmp_path / "traces.sqlite3"

    def get(path, **settings):
        settings = dict({"ORVO_ENABLED": True, "ORVO_DB_PATH": str(db)}, **settings)
        with override_settings(**settings):
            response = Client(raise_request_exception=False).get(path)
        return response, stored_traces(db)

    return get


def request_trace(traces):
    [trace] = traces
    records = trace["frames_of_interest"]
    assert records[0]["type"] == "request_start"
    assert records[-1]["type"] == "request_end"
    return trace


def test_listing_records_view_sql_template_and_log(get):
    response, traces = get("/items/")
    assert response.status_code == 200
    assert b"kettle (3 left)" in response.content
    trace = request_trace(traces)
    assert trace["trace_id"].startswith("trc_")

    [call] = frames_named(trace, "item_list", "call")
    [ret] = frames_named(trace, "item_list", "return")
    assert call["path"].startswith(shown_path(PROJECT / "shop" / "views.py") + ":")
    assert call["frame_id"] == ret["frame_id"]
    assert_called_from(trace, "stock_value", "item_list")
    # Model code that the template calls is application code too.
    assert len(frames_named(trace, "label", "call")) == 2
    assert of_type(trace, "sql_start") and of_type(trace, "sql_end")
    assert of_type(trace, "template")
    assert of_type(trace, "log")
    # Django's own code stays out.
    assert not [r for r in of_type(trace, "frame") if "site-packages" in r["path"]]
    assert sys.getprofile() is None


def test_an_async_views_code_is_in_its_requests_traces(get, tmp_path):
    # Under WSGI Django runs an async view on an event loop in a thread of its own: that thread's trace
    # is stored linked to the request's once the thread ends, and holds the view's frames, one node
    # across its await.
    import gc
    import threading

    from orvo import threads

    before = set(threading.enumerate())
    response, _ = get("/quote/")
    assert response.json() == {"quote": 4300}
    gc.collect()  # the loop's executor ends its thread once it is collected
    for thread in set(threading.enumerate()) - before:
        thread.join(timeout=30)
    assert threads.store_ended() == []
    traces = stored_traces(tmp_path / "traces.sqlite3")
    [trace] = [t for t in traces if "parent_trace_id" not in t]
    request_trace([trace])
    linked = [t for t in traces if t.get("parent_trace_id") == trace["trace_id"]]
    both = [trace] + linked
    assert [len(frames_named(t, "quote", "call")) for t in both if frames_named(t, "quote", "call")] == [2]
    assert sum(len(frames_named(t, "_sum_prices", "call")) for t in both) == 1
    [view] = [t for t in both if frames_named(t, "quote", "call")]
    assert [r["how"] for r in of_type(view, "frame_exit")] == ["await"]  # suspended at the await, then returned


@pytest.fixture
def stock_kept(shop):
    """Puts every item's stock back after the test: the module's tests share the shop's table."""
    from shop.models import Item

    before = dict(Item.objects.values_list("pk", "stock"))
    yield
    for pk, stock in before.items():
        Item.objects.filter(pk=pk).update(stock=stock)


def test_update_is_recorded_as_sql(get, stock_kept):
    response, traces = get("/restock/1/")
    assert response.json() == {"updated": 1}
    trace = request_trace(traces)
    assert frames_named(trace, "restock", "call")
    assert len(of_type(trace, "sql_start")) == 1
    assert len(of_type(trace, "sql_end")) == 1


def test_a_querys_duration_is_its_statement_at_the_driver(get, monkeypatch):
    # What the compiler does around the statement (compiling the query, fetching its rows) and orvo's own
    # work on the call's records are outside a query's duration: the statement's execute is in it.
    from django.db.backends.sqlite3.base import SQLiteCursorWrapper
    from django.db.models.sql.compiler import SQLCompiler

    compile_query, execute = SQLCompiler.as_sql, SQLiteCursorWrapper.execute

    def slow_compile(self, *args, **kwargs):
        time.sleep(0.3)
        return compile_query(self, *args, **kwargs)

    def slow_execute(self, *args, **kwargs):
        time.sleep(0.05)
        return execute(self, *args, **kwargs)

    monkeypatch.setattr(SQLCompiler, "as_sql", slow_compile)
    monkeypatch.setattr(SQLiteCursorWrapper, "execute", slow_execute)
    response, traces = get("/items/")
    assert response.status_code == 200
    [end] = of_type(request_trace(traces), "sql_end")
    assert end["duration_of"] == "statements"
    assert 0.05 <= end["duration"] < 0.3


def test_outgoing_http_call_is_recorded(get, supplier):
    response, traces = get("/supplier/", SHOP_UPSTREAM_URL=supplier)
    assert response.json() == {"supplier": "kettle:40"}
    # The supplier's handler thread starts while the request records: its trace, once stored, is linked.
    [trace] = [t for t in traces if "parent_trace_id" not in t]
    assert all(t["parent_trace_id"] == trace["trace_id"] for t in traces if t is not trace)
    request_trace([trace])
    assert of_type(trace, "http_request_start")
    assert of_type(trace, "http_request_end")


def test_uncaught_exception_is_recorded(get):
    response, traces = get("/closed/")
    assert response.status_code == 500
    trace = request_trace(traces)
    assert frames_named(trace, "closed", "call")
    assert of_type(trace, "exception")


def test_each_request_is_its_own_trace(get):
    get("/items/")
    _, traces = get("/restock/0/")
    assert len(traces) == 2
    assert len({t["trace_id"] for t in traces}) == 2
    for trace in traces:
        request_trace([trace])
    assert sorted(len(frames_named(t, "item_list")) for t in traces) == [0, 2]


def test_disabled_stores_nothing(get):
    response, traces = get("/items/", ORVO_ENABLED=False)
    assert response.status_code == 200
    assert traces == []


def test_storage_failure_does_not_break_the_request(get, tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="orvo")
    response, _ = get("/items/", ORVO_DB_PATH=str(tmp_path))  # a directory: the save fails
    assert response.status_code == 200
    assert b"kettle" in response.content
    assert "could not store the trace" in caplog.text
    assert sys.getprofile() is None


def test_thread_already_profiled_is_left_alone(get):
    # The pytest plugin tracing a test, for one: the middleware must not take over or stop its profiler.
    seen = []

    def outer_profiler(frame, event, arg):
        seen.append(frame.f_code.co_name)

    sys.setprofile(outer_profiler)
    try:
        response, traces = get("/items/")
        still_installed = sys.getprofile()
    finally:
        sys.setprofile(None)
    assert response.status_code == 200
    assert still_installed is outer_profiler
    assert "item_list" in seen
    assert traces == []
