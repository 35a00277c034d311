"""Raw SQL through the middleware: statements run past the ORM are recorded once, under the call that ran
them, with secret parameters masked; the ORM's own queries are not recorded twice."""

import pytest

from orvo import calltree
from orvo.render.labels import Style
from orvo.render.tree import tree_lines
from support.e2e import of_type, stored_traces
from test_middleware_e2e import shop  # noqa: F401 - fixture


class Utf8:
    encoding = "utf-8"


def raw_view(request):
    from django.db import connection, transaction

    from shop.models import Item

    names = [item.name for item in Item.objects.order_by("name")]
    with transaction.atomic():
        with connection.cursor() as cursor:
            cursor.execute("CREATE TABLE IF NOT EXISTS account (name TEXT, password TEXT)")
            cursor.execute("INSERT INTO account (name, password) VALUES (%s, %s)", ["ann", "hunter2-secret"])
            cursor.execute("SELECT count(*) FROM account")
            cursor.fetchone()
            cursor.execute("DROP TABLE account")
    from django.http import JsonResponse

    return JsonResponse({"names": names})


@pytest.fixture
def request_trace(shop, tmp_path):  # noqa: F811 - fixture
    from django.test import RequestFactory
    from django.test.utils import override_settings

    from orvo.middleware import OrvoMiddleware

    db = tmp_path / "traces.sqlite3"
    with override_settings(ORVO_ENABLED=True, ORVO_DB_PATH=str(db), ORVO_SECRET_PATTERNS=()):
        response = OrvoMiddleware(raw_view)(RequestFactory().get("/raw/"))
    assert response.status_code == 200
    [trace] = stored_traces(db)
    return trace


def test_raw_statements_are_recorded_once_with_secrets_masked(request_trace):
    [end] = of_type(request_trace, "request_end")
    statements = [s["sql"] for s in end["raw_sql"]]
    assert "INSERT INTO account (name, password) VALUES (%s, %s)" in statements
    assert "SELECT count(*) FROM account" in statements
    assert any(s.startswith("SAVEPOINT") or s == "BEGIN" for s in statements)  # the transaction's own
    # The ORM's query is recorded by its compiler only.
    assert not [s for s in statements if "shop_item" in s]
    assert len(of_type(request_trace, "sql_start")) == 1
    [insert] = [s for s in end["raw_sql"] if s["sql"].startswith("INSERT")]
    assert insert["params"][0] == "ann" and insert["params"][1] != "hunter2-secret"
    assert "hunter2" not in str(request_trace)


def test_show_puts_raw_statements_under_the_view(request_trace):
    lines = list(tree_lines(calltree.build(calltree.records_of(request_trace)), Style(Utf8())))
    raw = [i for i, line in enumerate(lines) if "raw SQL" in line]
    assert len(raw) >= 4
    [view] = [i for i, line in enumerate(lines) if "test_raw_sql.raw_view(" in line]
    depth = len(lines[view]) - len(lines[view].lstrip("\u2502\u251c\u2514\u2500 "))
    for i in raw:
        assert i > view and len(lines[i]) - len(lines[i].lstrip("\u2502\u251c\u2514\u2500 ")) > depth
