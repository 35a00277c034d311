"""What `orvo show` prints for calls that used to come out twice or meaningless: one line per HTTP
request, class bodies without the interpreter's return value, imports marked, inserts with their SQL."""

import importlib
import sys

import pytest

from orvo import calltree
from orvo.profiler import Profiler
from orvo.render.labels import Style
from orvo.render.tree import tree_lines
from support.e2e import local_http_server, of_type, stored_traces
from test_middleware_e2e import shop  # noqa: F401 - fixture


class Utf8:
    encoding = "utf-8"


def traced(tmp_path, func, *args, include=()):
    """Runs func traced into a fresh database; returns its stored trace and the lines `orvo show` prints."""
    db = tmp_path / "traces.sqlite3"
    profiler = Profiler(db, include_frames=include)
    profiler.start()
    try:
        func(*args)
    finally:
        profiler.stop()
    profiler.save()
    # Not the traces of threads started meanwhile (a local server's handler thread).
    [trace] = [t for t in stored_traces(db) if t["trace_id"] == profiler.trace_id]
    return trace, list(tree_lines(calltree.build(calltree.records_of(trace)), Style(Utf8())))


@pytest.fixture
def server_url(monkeypatch):
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    with local_http_server(b"hello") as url:
        yield url


def fetch_with_requests(url):
    import requests

    return requests.get(url, timeout=10).status_code


def fetch_with_urllib3(url):
    import urllib3

    return urllib3.PoolManager().request("GET", url, timeout=10).status


@pytest.mark.parametrize("fetch, library", [(fetch_with_requests, "requests"), (fetch_with_urllib3, "urllib3")])
def test_one_http_request_is_one_line_with_its_status(tmp_path, server_url, fetch, library):
    trace, lines = traced(tmp_path, fetch, server_url)
    [line] = [line for line in lines if "HTTP GET" in line]
    assert server_url in line and "\u2192 200" in line
    assert ("(via urllib3)" in line) == (library == "requests")
    # Both layers' records stay in the trace; only the tree folds them into one span.
    libraries = [r["library"] for r in of_type(trace, "http_request_start")]
    assert libraries == (["requests", "urllib3"] if library == "requests" else ["urllib3"])


def define_classes():
    class WithCell:
        def name(self):
            return super().__repr__()  # the class body gets a __class__ cell

    class Plain:
        size = 1

    return WithCell, Plain


def test_class_bodies_show_no_return_value(tmp_path):
    _, lines = traced(tmp_path, define_classes)
    bodies = [line.lstrip("\u251c\u2514\u2500 ") for line in lines[1:]]
    # Before 3.11 a class body's code carries no qualified name: the line has its bare name.
    assert [line.split()[0] for line in bodies] == ["class", "class"]
    assert [line.split()[1].rpartition(".")[2] for line in bodies] == ["WithCell", "Plain"]
    for line in bodies:
        assert "\u2192" not in line and "cell" not in line


def test_module_bodies_are_marked_as_imports(tmp_path, monkeypatch):
    (tmp_path / "noise_fresh_module.py").write_text("VALUE = 42\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "noise_fresh_module", raising=False)
    _, lines = traced(tmp_path, importlib.import_module, "noise_fresh_module", include=["noise_fresh_module"])
    [line] = [line for line in lines if "noise_fresh_module.py" in line]
    assert line.startswith("import ")


def test_insert_shows_its_statement_and_parameters(tmp_path, shop):  # noqa: F811 - fixture
    from shop.models import Item

    trace, lines = traced(tmp_path, lambda: Item.objects.create(name="mug", price_cents=900, stock=1))
    Item.objects.filter(name="mug").delete()
    [line] = [line for line in lines if "INSERT" in line]
    assert 'INSERT INTO "shop_item" ("name", "price_cents", "stock") VALUES (%s, %s, %s)' in line
    assert '["mug",900,1]' in line
    [start] = of_type(trace, "sql_start")
    assert start["rows"] == 1
