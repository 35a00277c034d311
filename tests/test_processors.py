"""orvo.processors: the records of library entry points, from fake frames and a few real ones."""

import json
import logging
import sys
import types
import unittest
import urllib.request

import pytest

from orvo import processors, settings
from orvo.serialize import dump_json

MASK = settings.MASK


class Code(object):
    def __init__(self, co_name, co_filename="/lib/python3/site-packages/lib/module.py"):
        self.co_name = co_name
        self.co_filename = co_filename


class Frame(object):
    """Just what processors read of a frame."""

    def __init__(self, co_name="f", f_locals=None, f_back=None, filename=None, lineno=1):
        self.f_code = Code(co_name, filename) if filename else Code(co_name)
        self.f_locals = f_locals if f_locals is not None else {}
        self.f_back = f_back
        self.f_lineno = lineno


class Obj(object):
    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def both(processor, frame, result=None):
    """The call record and the return record of one function run."""
    return processor.process(frame, "call", None, []), processor.process(frame, "return", result, [])


def stored(record):
    """The record as the core would store it."""
    return json.loads(dump_json(record))


def test_twelve_processors_in_fixed_positions():
    made = processors.default_processors()
    assert [type(p) for p in made] == list(processors.PROCESSOR_CLASSES)
    assert len(made) == 12
    assert "klass" in vars(made[3]) and made[3].klass is None
    assert "klass" not in vars(made[9]) and type(made[9]).klass is None


class ExplodingLocals(object):
    @property
    def f_locals(self):
        raise RuntimeError("no locals")

    f_code = Code("stopTest")
    f_back = None


@pytest.mark.parametrize(
    "position, event, expected_type",
    [
        (0, "call", "request_start"),
        (0, "return", "request_end"),
        (1, "call", "template"),
        (2, "return", "task_enqueue"),
        (3, "call", "task_run"),
        (4, "call", "http_request_start"),
        (5, "return", "http_request_end"),
        (6, "call", "http_request_start"),
        (7, "call", "exception"),
        (8, "return", "log"),
        (9, "call", "sql_start"),
        (9, "return", "sql_end"),
        (10, "call", "end_test"),  # the hook's name still decides the boundary
        (11, "call", "test"),  # neither hook name: no boundary
    ],
)
def test_a_failing_processor_returns_a_record_with_type_and_error(position, event, expected_type):
    processor = processors.default_processors()[position]
    record = processor.process(ExplodingLocals(), event, None, [])
    assert record["type"] == expected_type
    assert "RuntimeError: no locals" in record["error"]
    stored(record)


def test_request_start_and_end_with_status_and_duration():
    request = Obj(method="GET", path="/items/", META={"QUERY_STRING": "page=2&token=abc"})
    frame = Frame("get_response", {"request": request})
    start, end = both(processors.DjangoRequestProcessor(), frame, Obj(status_code=404))
    assert (start["type"], start["method"], start["path"]) == ("request_start", "GET", "/items/")
    assert start["query_string"] == "page=2&token=" + MASK
    assert (end["type"], end["status"], end["path"]) == ("request_end", 404, "/items/")
    assert end["duration"] >= 0
    assert isinstance(end["timestamp"], float)


def test_a_return_without_its_call_has_no_duration():
    frame = Frame("get_response", {"request": Obj(method="POST", path="/", META={})})
    record = processors.DjangoRequestProcessor().process(frame, "return", None, [])
    assert record["duration"] is None and record["status"] is None and record["method"] == "POST"


def test_template_name_and_context_keys():
    template = Obj(name="shop/list.html", origin=Obj(name="/app/templates/shop/list.html"))
    frame = Frame("render", {"self": Obj(template=template), "context": {"items": [], "user": 1, 3: "x"}})
    start, end = both(processors.TemplateProcessor(), frame, "<html>")
    assert (start["template"], start["context_keys"]) == ("shop/list.html", ["items", "user"])
    assert end["event"] == "return" and end["duration"] >= 0


def test_celery_task_and_signature():
    task = Obj(name="shop.tasks.send_mail")
    frame = Frame("apply_async", {"self": task, "args": (1,), "kwargs": {"to": "a@b", "password": "pw"}, "options": {}})
    start, end = both(processors.CeleryProcessor(), frame, Obj(id="task-1"))
    assert start["task"] == "shop.tasks.send_mail" and start["args"] == (1,)
    assert start["kwargs"] == {"to": "a@b", "password": MASK}
    assert end["task_id"] == "task-1"

    class Signature(dict):
        pass

    signature = Signature(task="shop.tasks.report", args=[2], kwargs={"api_key": "k"})
    record = processors.CeleryProcessor().process(Frame("apply_async", {"self": signature}), "call", None, [])
    assert (record["task"], record["args"], record["kwargs"]) == ("shop.tasks.report", [2], {"api_key": MASK})


def test_huey_task_run():
    processor = processors.HueyProcessor()
    task = Obj(name="resize", id="t1", args=(3,), kwargs={"secret": "s"}, retries=0)
    start, end = both(processor, Frame("execute", {"self": task}), 42)
    assert (start["task"], start["task_id"], start["args"], start["kwargs"]) == ("resize", "t1", (3,), {"secret": MASK})
    assert end["duration"] >= 0


class PreparedRequest(object):
    method = "POST"
    url = "https://user:pw@api.example.com/v1/items?api_key=K&q=shoes"
    headers = {"Authorization": "Bearer T", "Cookie": "c=1", "X-CSRFToken": "x", "Accept": "*/*"}


def test_requests_send_masks_headers_and_url():
    frame = Frame("send", {"self": object(), "request": PreparedRequest()})
    start, end = both(processors.RequestsProcessor(), frame, Obj(status_code=201))
    assert start["type"] == "http_request_start" and start["method"] == "POST"
    assert start["url"] == "https://user:%s@api.example.com/v1/items?api_key=%s&q=shoes" % (MASK, MASK)
    assert start["headers"] == {"Authorization": MASK, "Cookie": MASK, "X-CSRFToken": MASK, "Accept": "*/*"}
    assert (end["type"], end["status"]) == ("http_request_end", 201)
    assert "Bearer" not in json.dumps(stored(end))


def test_urllib_do_open_with_a_real_request():
    req = urllib.request.Request("http://example.com/x?token=t", headers={"Authorization": "Basic z"}, method="PUT")
    req.add_unredirected_header("Cookie", "sid=1")
    start, end = both(processors.UrllibProcessor(), Frame("do_open", {"req": req}), Obj(status=200))
    assert (start["method"], start["url"]) == ("PUT", "http://example.com/x?token=" + MASK)
    assert start["headers"] == {"Authorization": MASK, "Cookie": MASK}
    assert end["status"] == 200


def test_urllib3_urlopen_builds_the_full_url():
    pool = Obj(scheme="https", host="api.example.com", port=8443)
    frame = Frame("urlopen", {"self": pool, "method": "GET", "url": "/v1?x=1", "headers": {"authorization": "a"}})
    start, end = both(processors.Urllib3Processor(), frame, Obj(status=503))
    assert start["url"] == "https://api.example.com:8443/v1?x=1"
    assert start["headers"] == {"authorization": MASK}
    assert end["status"] == 503


def test_http_bytes_headers_are_decoded():
    frame = Frame("urlopen", {"method": b"GET", "url": "http://h/", "headers": [(b"Cookie", b"a"), (b"Accept", b"b")]})
    record = processors.Urllib3Processor().process(frame, "call", None, [])
    assert record["method"] == "GET" and record["headers"] == {"Cookie": MASK, "Accept": "b"}


def test_django_uncaught_exception():
    try:
        raise KeyError("missing")
    except KeyError:
        exc_info = sys.exc_info()
    frame = Frame("handle_uncaught_exception", {"request": Obj(path="/boom"), "exc_info": exc_info})
    record = processors.DjangoExceptionProcessor().process(frame, "call", None, [])
    assert (record["type"], record["exception_type"], record["message"]) == ("exception", "KeyError", "'missing'")
    assert "Traceback (most recent call last)" in record["traceback"] and record["path"] == "/boom"


class QuerySet(object):
    """Evaluating it would run a query."""

    def _run(self, *args):
        raise AssertionError("query ran")

    __str__ = __repr__ = __iter__ = __len__ = _run


QuerySet.__module__ = "django.db.models.query"


def log_frame(msg, args, record=None, exc_info=None, level=logging.WARNING):
    caller = Frame("view", filename="/app/shop/views.py", lineno=33)
    inner = Frame("warning", f_back=caller, filename="/usr/lib/python3.11/logging/__init__.py")
    f_locals = {"self": logging.getLogger("shop"), "level": level, "msg": msg, "args": args, "exc_info": exc_info}
    if record is not None:
        f_locals["record"] = record
    return Frame("_log", f_locals, f_back=inner, filename="/usr/lib/python3.11/logging/__init__.py")


@pytest.mark.parametrize(
    "msg, args, message",
    [
        ("plain", (), "plain"),
        ("%s items for %s", (3, "bob"), "3 items for bob"),
        ("%(n)d left", ({"n": 2},), "2 left"),
        ("lazy %s", (QuerySet(),), "lazy <QuerySet (not evaluated)>"),
        ("bad %d", ("x",), 'bad %d ["x"]'),
    ],
)
def test_log_message_is_formatted_without_running_the_programs_code(msg, args, message):
    record = processors.LoggingProcessor().process(log_frame(msg, args), "return", None, [])
    assert (record["type"], record["logger"], record["level"], record["levelno"]) == ("log", "shop", "WARNING", 30)
    assert record["message"] == message
    assert record["location"] == "/app/shop/views.py:33"


def test_log_message_taken_from_the_formatted_record():
    log_record = logging.LogRecord("shop", logging.INFO, "p", 1, "x %s", (QuerySet(),), None)
    log_record.message = "x as the handler printed it"
    record = processors.LoggingProcessor().process(log_frame("x %s", (QuerySet(),), log_record), "return", None, [])
    assert record["message"] == "x as the handler printed it"


def test_log_with_exc_info():
    error = ValueError("bad value")
    record = processors.LoggingProcessor().process(log_frame("failed", (), exc_info=error), "return", None, [])
    assert record["exception"] == "ValueError: bad value"


class Compiler(object):
    def __init__(self, compiled, using="default"):
        self.compiled = compiled
        self.using = using

    def as_sql(self):
        if isinstance(self.compiled, Exception):
            raise self.compiled
        return self.compiled


@pytest.mark.parametrize(
    "sql, params, shown",
    [
        ('SELECT "u"."id" FROM "u" WHERE "u"."name" = %s', ("bob",), ["bob"]),
        ('SELECT 1 FROM "auth_user" WHERE "auth_user"."password" = %s AND "id" = %s', ("h", 3), [MASK, 3]),
        ('UPDATE "t" SET "api_token" = %s, "n" = %s WHERE "id" IN (%s, %s)', ("k", 1, 2, 3), [MASK, 1, 2, 3]),
        ('SELECT 1 FROM "s" WHERE "session_key" IN (%s, %s)', ("a", "b"), [MASK, MASK]),
        ("SELECT '100%%s' FROM t WHERE token_count > %s", (5,), [MASK]),
    ],
)
def test_sql_params_of_secret_columns_are_masked(sql, params, shown):
    frame = Frame("execute_sql", {"self": Compiler((sql, params)), "result_type": "multi"})
    start, end = both(processors.DjangoSqlProcessor(), frame)
    assert (start["type"], start["sql"], start["params"], start["database"]) == ("sql_start", sql, shown, "default")
    assert (end["type"], end["sql"], end["params"]) == ("sql_end", sql, shown)
    assert end["duration"] >= 0


def test_sql_insert_statements_map_columns_to_params():
    sql = 'INSERT INTO "auth_user" ("username", "password") VALUES (%s, %s), (%s, %s)'
    frame = Frame("execute_sql", {"self": Compiler([(sql, ("a", "p1", "b", "p2"))])})
    record = processors.DjangoSqlProcessor().process(frame, "call", None, [])
    assert record["sql"] == sql and record["params"] == [["a", MASK, "b", MASK]]


def test_sql_insert_compiler_is_described_without_running_as_sql():
    # as_sql() of an insert runs the fields' pre_save hooks: the tracer must not.
    class SQLInsertCompiler:
        using = "default"

        def __init__(self):
            field = types.SimpleNamespace(column="username")
            meta = types.SimpleNamespace(db_table="auth_user")
            self.query = types.SimpleNamespace(model=types.SimpleNamespace(_meta=meta), fields=[field], objs=[1, 2])

        def as_sql(self):
            raise AssertionError("as_sql must not run for inserts")

    frame = Frame("execute_sql", {"self": SQLInsertCompiler()})
    record = processors.DjangoSqlProcessor().process(frame, "call", None, [])
    assert record["sql"] == "INSERT INTO auth_user (username) VALUES (...)"
    assert (record["rows"], record["params"]) == (2, None) and "error" not in record


def test_sql_as_sql_failure_is_caught():
    class EmptyResultSet(Exception):
        pass

    frame = Frame("execute_sql", {"self": Compiler(EmptyResultSet())})
    record = processors.DjangoSqlProcessor().process(frame, "call", None, [])
    assert record["type"] == "sql_start" and record["sql"] is None and "EmptyResultSet" in record["error"]


class Sample(unittest.TestCase):
    __test__ = False  # run by the tests below, not collected

    def test_ok(self):
        pass

    def test_fails(self):
        self.fail("nope")

    def test_errors(self):
        raise RuntimeError("crash")

    @unittest.skip("later")
    def test_skipped(self):
        pass

    def test_sub(self):
        with self.subTest(i=1):
            self.fail("sub")


def startTest(self, test):  # noqa: N802 - a real frame named like unittest's hook
    return sys._getframe()


def stopTest(self, test):  # noqa: N802
    return sys._getframe()


@pytest.mark.parametrize(
    "name, outcome",
    [
        ("test_ok", "passed"),
        ("test_fails", "failed"),
        ("test_errors", "error"),
        ("test_skipped", "skipped"),
        ("test_sub", "failed"),
    ],
)
def test_unittest_boundaries_and_outcome_with_real_frames(name, outcome):
    result = unittest.TestResult()
    test = Sample(name)
    processor = processors.UnittestProcessor()
    start = processor.process(startTest(result, test), "call", None, [])
    test.run(result)
    end = processor.process(stopTest(result, test), "call", None, [])
    assert (start["type"], start["test_id"], start["runner"]) == ("start_test", test.id(), "unittest")
    assert (end["type"], end["test_id"], end["outcome"]) == ("end_test", test.id(), outcome)
    assert end["duration"] >= 0
    assert ("details" in end) == (outcome in ("failed", "error", "skipped"))


def test_pytest_boundaries():
    processor = processors.PytestProcessor()
    location = ("tests/test_x.py", 9, "test_y")
    start = processor.process(
        Frame("pytest_runtest_logstart", {"nodeid": "tests/test_x.py::test_y", "location": location}), "call", None, []
    )
    end = processor.process(
        Frame("pytest_runtest_logfinish", {"nodeid": "tests/test_x.py::test_y", "location": location}), "call", None, []
    )
    assert (start["type"], start["nodeid"]) == ("start_test", "tests/test_x.py::test_y")
    assert start["location"] == {"file": "tests/test_x.py", "line": 9, "name": "test_y"}
    assert end["type"] == "end_test" and end["duration"] >= 0


def pytest_runtest_logstart(nodeid, location):
    return sys._getframe()


def test_pytest_boundary_from_a_real_frame():
    frame = pytest_runtest_logstart("a.py::t", ("a.py", 1, "t"))
    record = processors.PytestProcessor().process(frame, "call", None, [])
    assert record["type"] == "start_test" and record["nodeid"] == "a.py::t"


def test_calls_and_returns_are_paired_per_frame():
    processor = processors.DjangoSqlProcessor()
    outer = Frame("execute_sql", {"self": Compiler(("SELECT 1", ()))})
    inner = Frame("execute_sql", {"self": Compiler(("SELECT 2", ()))})
    processor.process(outer, "call", None, [])
    processor.process(inner, "call", None, [])
    inner_end = processor.process(inner, "return", None, [])
    outer_end = processor.process(outer, "return", None, [])
    assert (inner_end["sql"], outer_end["sql"]) == ("SELECT 2", "SELECT 1")
    assert outer_end["duration"] >= inner_end["duration"] >= 0
    assert processor.process(outer, "return", None, [])["duration"] is None


@pytest.mark.parametrize(
    "processor, f_locals",
    [
        (processors.DjangoRequestProcessor, {"request": Obj(method="GET", path="/", META={"QUERY_STRING": "a=1"})}),
        (processors.TemplateProcessor, {"self": Obj(template=Obj(name="t.html")), "context": {"a": 1}}),
        (processors.DjangoSqlProcessor, {"self": Compiler(("SELECT 1", ()))}),
    ],
)
def test_a_timed_call_holds_the_library_call_not_the_processors_work(monkeypatch, processor, f_locals):
    # A clock that only the library call and orvo's own work move: reading the wall clock for a record's
    # timestamp stands for all that orvo does at the call and at the return.
    from orvo.processors import base

    now = [0.0]

    def orvo_work():
        now[0] += 100.0
        return now[0]

    monkeypatch.setattr(base, "_clock", lambda: now[0])
    monkeypatch.setattr(base, "_now", orvo_work)
    timed, frame = processor(), Frame("f", f_locals)
    timed.process(frame, "call", None, [])
    now[0] += 1.0  # the library call
    assert timed.process(frame, "return", Obj(status_code=200), [])["duration"] == 1.0


@pytest.mark.parametrize("position", range(len(processors.PROCESSOR_CLASSES)))
def test_every_record_passes_the_serializer_as_strict_json(position):
    processor = processors.default_processors()[position]
    f_locals = {
        "self": QuerySet(),
        "request": QuerySet(),
        "req": QuerySet(),
        "test": QuerySet(),
        "nodeid": "n",
        "exc_info": None,
        "msg": "m",
        "args": (),
        "level": 20,
        "context": None,
    }
    for event in ("call", "return"):
        record = processor.process(Frame("startTest", f_locals), event, QuerySet(), [])
        assert isinstance(record["type"], str)
        text = dump_json(record)
        json.loads(text, parse_constant=lambda c: pytest.fail("constant " + c))
