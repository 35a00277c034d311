"""The trace viewer: `orvo serve` and `orvo export --format html`, in a real headless Chromium and over plain HTTP."""

import contextlib
import http.client
import json
import shutil
import sqlite3
import textwrap
import urllib.parse

import pytest

from support.browser import headless_chromium, orvo_serve, token_cookie, traced_page, with_token
from support.e2e import local_http_server, run_python, stored_traces

PROGRAM = textwrap.dedent("""
    import logging
    import sys
    import urllib.request

    logging.basicConfig(level=logging.INFO)
    log = logging.getLogger("shop")


    def price_of(item, count):
        unit = {"apple": 3, "pear": 5}[item]
        return unit * count


    def checkout(cart):
        total = 0
        for item, count in cart:
            total += price_of(item, count)
        log.info("checkout total %s", total)
        note = "paid\\x1b[31m in full\\u202e"
        return {"total": total, "note": note, "html": "<script>alert(1)</script>"}


    def fetch(url):
        with urllib.request.urlopen(url) as response:
            return response.read()


    checkout([("apple", 2), ("pear", 1)])
    fetch(sys.argv[1])
""")

HOSTILE = "<script>alert(1)</script>"


@pytest.fixture(scope="module")
def traced(tmp_path_factory):
    """A real trace: the program above run under `orvo run` into a SQLite file."""
    work = tmp_path_factory.mktemp("web")
    (work / "shop.py").write_text(PROGRAM)
    db_path = work / "traces.sqlite3"
    with local_http_server(b"stock") as url:
        done = run_python(["-m", "orvo", "run", "--db", str(db_path), "shop.py", url + "stock?item=pear"], work)
    assert done.returncode == 0, done.stderr
    (trace,) = stored_traces(db_path)
    return work, db_path, trace["trace_id"]


@pytest.fixture(scope="module")
def server(traced):
    work, db_path, _ = traced
    with orvo_serve(db_path, work) as url:
        yield url


def request(url, method="GET", host=None, cookie=True):
    """One request on its own connection: (status, headers, body). `cookie`: True for the one that
    brings the server's token, else the Cookie header to send, if any."""
    split = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(split.hostname, split.port, timeout=30)
    try:
        connection.putrequest(method, split.path + ("?" + split.query if split.query else ""), skip_host=True)
        connection.putheader("Host", host or split.netloc)
        cookie = token_cookie(url) if cookie is True else cookie
        if cookie:
            connection.putheader("Cookie", cookie)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE", "HEAD", "PROPFIND"])
def test_every_method_but_get_is_refused(server, method):
    status, headers, _ = request(server + "api/traces", method)
    assert status == 405
    assert headers["Allow"] == "GET"


@pytest.mark.parametrize("host", ["evil.example", "evil.example:%(port)s", "127.0.0.1:1", "0.0.0.0:%(port)s"])
def test_a_foreign_host_header_is_refused(server, host):
    port = urllib.parse.urlsplit(server).port
    status, _, body = request(server + "api/traces", host=host % {"port": port})
    assert status == 403
    assert b"trace" not in body


@pytest.mark.parametrize("path", ["", "static/app.js", "api/traces"])
def test_security_headers(server, path):
    status, headers, _ = request(server + path)
    assert status == 200
    assert headers["Content-Security-Policy"].startswith("default-src 'self'")
    assert headers["X-Content-Type-Options"] == "nosniff"


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "example.com"])
def test_serve_listens_on_loopback_only(tmp_path, host):
    done = run_python(
        ["-m", "orvo", "serve", "--db", str(tmp_path / "t.sqlite3"), "--port", "0", "--host", host],
        tmp_path,
        timeout=60,
    )
    assert done.returncode == 1
    assert done.stderr == "orvo: orvo serve listens on 127.0.0.1 only, not on %s\n" % host


def test_a_damaged_trace_is_an_error_the_server_survives(traced, tmp_path):
    work, db_path, trace_id = traced
    damaged = tmp_path / "damaged.sqlite3"
    shutil.copyfile(str(db_path), str(damaged))
    connection = sqlite3.connect(str(damaged))
    with connection:
        connection.execute("UPDATE traces SET document = ? WHERE trace_id = ?", ('{"frames_of_interest": [', trace_id))
    connection.close()
    with orvo_serve(damaged, work) as url:
        status, _, body = request(url + "api/trace/" + trace_id)
        assert status == 500
        message = json.loads(body)["error"]
        assert message and "\n" not in message
        assert request(url + "api/traces")[0] == 200


def test_the_page_has_no_inline_script(server):
    _, _, body = request(server)
    assert b'<script src="/static/app.js"' in body
    assert body.count(b"<script") == 1


def test_endpoints_serve_the_tree_in_slices(traced, server):
    _, _, trace_id = traced
    base = server + "api/trace/" + trace_id
    summary = json.loads(request(base)[2])
    assert summary["trace_id"] == trace_id and summary["nodes"] > 3
    roots = json.loads(request(base + "/children?node=-1")[2])
    (checkout,) = [n for n in roots["nodes"] if n["name"] == "__main__.checkout"]
    page = json.loads(request(base + "/children?node=%d&limit=1" % checkout["id"])[2])
    assert page["total"] == checkout["children"] == 3 and len(page["nodes"]) == 1
    rest = json.loads(request(base + "/children?node=%d&offset=1" % checkout["id"])[2])
    assert [n["name"] for n in page["nodes"] + rest["nodes"]] == [
        "__main__.price_of",
        "__main__.price_of",
        "log INFO shop: checkout total 11  (shop.py:19)",
    ]
    logs = json.loads(request(base + "/panels")[2])["log"]
    assert [r["message"] for r in logs["records"]] == ["checkout total 11"]
    for missing in ("99999", "-1"):
        status, _, body = request(base + "/node/" + missing)
        assert status == 404 and b"no node" in body
    assert request(server + "api/trace/nosuchtrace")[0] == 404


def test_the_list_filters(traced, server):
    _, _, trace_id = traced
    listed = lambda query: json.loads(request(server + "api/traces?" + query)[2])["traces"]  # noqa: E731
    assert [t["trace_id"] for t in listed("q=shop.py")] == [trace_id]
    assert listed("q=nothing-like-it") == []
    assert [t["trace_id"] for t in listed("since=1d&limit=5")] == [trace_id]
    assert listed("since=2999-01-01") == []
    assert request(server + "api/traces?since=yesterday")[0] == 400


def test_the_hostile_return_value_is_json_text(traced, server):
    _, _, trace_id = traced
    base = server + "api/trace/" + trace_id
    roots = json.loads(request(base + "/children?node=-1")[2])
    (checkout,) = [n for n in roots["nodes"] if n["name"] == "__main__.checkout"]
    status, headers, body = request(base + "/node/%d" % checkout["id"])
    assert headers["Content-Type"] == "application/json"
    assert b"<script>" not in body  # no markup, even for a client that ignored the type
    assert json.loads(body)["return_value"]["html"] == HOSTILE


def wait_for(driver, condition, timeout=30):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout).until(lambda d: condition(d))


def wait_loaded(driver):
    """Until the trace page has the whole trace: a large one is read while the page shows its first nodes."""
    wait_for(
        driver, lambda d: d.execute_script("const l = document.getElementById('loading'); return !!l && l.hidden;")
    )


def node_named(driver, name):
    """The tree node shown with this name, if one is on screen (looked for in one round trip)."""
    return driver.execute_script(
        "for (const node of document.querySelectorAll('.node')) {"
        "  const label = node.querySelector(':scope > .row .name');"
        "  if (label.textContent === arguments[0] && label.offsetParent !== null) return node;"
        "}"
        "return null;",
        name,
    )


def check_trace_page(driver):
    """On a trace's page: open checkout, select it, see its locals and return value as text, search a frame."""
    from selenium.webdriver.common.by import By

    wait_loaded(driver)
    checkout = wait_for(driver, lambda d: node_named(d, "__main__.checkout"))
    row = checkout.find_element(By.CSS_SELECTOR, ":scope > .row")
    assert row.find_element(By.CSS_SELECTOR, ".ret").text.startswith('\u2192 {"total":11,')
    assert row.find_element(By.CSS_SELECTOR, ".took").text.endswith(" ms")
    assert node_named(driver, "__main__.price_of") is None  # not opened yet
    checkout.find_element(By.CSS_SELECTOR, ":scope > .row .toggle").click()
    wait_for(driver, lambda d: node_named(d, "__main__.price_of"))
    checkout.find_element(By.CSS_SELECTOR, ":scope > .row .label").click()
    locals_table = wait_for(driver, lambda d: d.find_elements(By.ID, "locals"))[0]
    text = locals_table.text
    assert "total" in text and "11" in text and "cart" in text
    # Control characters are shown, not obeyed: ESC escaped in the JSON, the right-to-left mark by the page.
    assert '"paid\\u001b[31m in full\\u202e"' in text
    returned = driver.find_element(By.ID, "return-value").text
    assert HOSTILE in returned
    assert driver.execute_script("return document.querySelectorAll('#app script').length") == 0
    # Search reveals a frame nested in a closed node: the tree opens to it and selects it.
    checkout.find_element(By.CSS_SELECTOR, ":scope > .row .toggle").click()
    wait_for(driver, lambda d: node_named(d, "__main__.price_of") is None)
    driver.find_element(By.ID, "search").send_keys("price_of\n")
    found = wait_for(driver, lambda d: node_named(d, "__main__.price_of"))
    assert "match" in found.get_attribute("class") and "selected" in found.get_attribute("class")
    wait_for(driver, lambda d: d.find_element(By.ID, "detail-name").text == "__main__.price_of")
    assert "unit" in driver.find_element(By.ID, "locals").text
    # The log panel lists the message; clicking it reveals the log node.
    driver.find_element(By.CSS_SELECTOR, "[data-tab=log]").click()
    item = wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#side-body .item"))[0]
    assert "checkout total 11" in item.text
    item.click()
    wait_for(driver, lambda d: d.find_element(By.ID, "detail-name").text.startswith("log INFO shop"))
    driver.find_element(By.CSS_SELECTOR, "[data-tab=http]").click()
    (item,) = wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#side-body .item"))
    assert "200" in item.text and "/stock?item=pear" in item.text


def test_in_the_browser_list_trace_and_tree(traced, server):
    from selenium.webdriver.common.by import By

    _, _, trace_id = traced
    with headless_chromium() as driver:
        driver.get(with_token(server))
        link = wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "a.trace-link"))[0]
        assert link.get_attribute("title") == trace_id
        assert link.text.startswith("shop.py http://127.0.0.1:")  # a script's trace: its command line
        link.click()
        check_trace_page(driver)
        errors = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []


MANY_CALLS = textwrap.dedent("""
    def step(i):
        return i


    def last_one():
        return "found"


    def loop():
        for i in range(450):
            step(i)
        last_one()


    loop()
""")


@pytest.mark.parametrize("where", ["serve", "export"])
def test_in_the_browser_search_pages_through_many_children(tmp_path, where):
    """A frame past the first pages of its parent's children: search fetches the pages up to it."""
    from selenium.webdriver.common.by import By

    with contextlib.ExitStack() as stack:
        driver = traced_page(stack, tmp_path, "many.py", MANY_CALLS, where)
        wait_for(driver, lambda d: node_named(d, "__main__.loop"))
        driver.find_element(By.ID, "search").send_keys("last_one\n")
        found = wait_for(driver, lambda d: node_named(d, "__main__.last_one"))
        assert "selected" in found.get_attribute("class")
        assert driver.execute_script("return window.orvoRows()") == 1 + 451  # loop, and its children
        assert "found" in driver.find_element(By.ID, "return-value").text


def test_in_the_browser_the_html_export(traced):
    work, db_path, trace_id = traced
    out = work / "trace.html"
    done = run_python(
        ["-m", "orvo", "export", "--db", str(db_path), "--format", "html", "-o", str(out), trace_id], work
    )
    assert done.returncode == 0, done.stderr
    page = out.read_text(encoding="utf-8")
    assert HOSTILE not in page and "\\u003cscript>alert(1)\\u003c/script>" in page.replace("\\u003e", ">")
    assert "/static/" not in page  # nothing fetched: one file
    with headless_chromium() as driver:
        driver.get(out.as_uri())
        check_trace_page(driver)


def test_a_large_export_says_what_it_left_out():
    from orvo.web.page_file import embedded_data
    from orvo.web.view import TraceView

    records = []
    for i in range(50):
        records.append(
            {
                "type": "frame",
                "event": "call",
                "frame_id": "f%d" % i,
                "co_name": "f",
                "qualname": "f",
                "path": "a.py:1",
                "arg": None,
                "locals": {"i": i},
                "timestamp": float(i),
            }
        )
        records.append(
            {
                "type": "frame",
                "event": "return",
                "frame_id": "f%d" % i,
                "co_name": "f",
                "qualname": "f",
                "path": "a.py:2",
                "arg": i,
                "locals": {"i": i},
                "timestamp": i + 0.5,
            }
        )
    data = embedded_data(TraceView({"trace_id": "t", "frames_of_interest": records}), max_nodes=10)
    assert data["summary"]["embedded"] == 10 and data["summary"]["left_out"] == 40
    assert data["roots"] == list(range(10))


SQL_CASES = [
    ("SELECT * FROM t WHERE id = 5", "SELECT * FROM t WHERE id = ?"),
    ("SELECT * FROM t WHERE id = %s", "SELECT * FROM t WHERE id = ?"),
    ("SELECT * FROM t WHERE name = 'o''brien'  AND x > -1.5e3", "SELECT * FROM t WHERE name = ? AND x > ?"),
    ("SELECT * FROM t WHERE id IN (1, 2, 3)", "SELECT * FROM t WHERE id IN (...)"),
    ("SELECT * FROM t WHERE id IN (%s, %s)", "SELECT * FROM t WHERE id IN (...)"),
    ("SELECT c1, t2.x FROM t2", "SELECT c1, t2.x FROM t2"),
]


@pytest.mark.parametrize("sql,shape", SQL_CASES)
def test_sql_shape(sql, shape):
    from orvo.analysis import sql_shape

    assert sql_shape(sql) == shape


# A Django app on a SQLite file with three rows; %s takes more settings.
ORM_SETUP = textwrap.dedent("""
    import django
    from django.conf import settings

    settings.configure(%s
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": "app.sqlite3"}},
        INSTALLED_APPS=["django.contrib.contenttypes"],
    )
    django.setup()
    from django.db import connection
    from django.contrib.contenttypes.models import ContentType

    with connection.schema_editor() as editor:
        editor.create_model(ContentType)
    ContentType.objects.bulk_create([ContentType(app_label="shop", model=m) for m in ("a", "b", "c")])
""")

ORM_PROGRAM = ORM_SETUP % "" + textwrap.dedent("""


    def load_each(ids):
        found = []
        for i in ids:
            found.append(ContentType.objects.filter(pk=i).first())
        return found


    def count_twice():
        return [ContentType.objects.count(), ContentType.objects.count()]


    load_each([1, 2, 3])
    count_twice()
""")


def test_sql_panel_flags_duplicates_and_n_plus_one(tmp_path):
    """Django queries on a real SQLite file: the same query twice is a duplicate, one query per id a similar set."""
    from selenium.webdriver.common.by import By

    (tmp_path / "orm.py").write_text(ORM_PROGRAM)
    db_path = tmp_path / "traces.sqlite3"
    done = run_python(["-m", "orvo", "run", "--db", str(db_path), "orm.py"], tmp_path)
    assert done.returncode == 0, done.stderr
    (trace,) = stored_traces(db_path)
    out = tmp_path / "orm.html"
    done = run_python(
        ["-m", "orvo", "export", "--db", str(db_path), "--format", "html", "-o", str(out), trace["trace_id"]], tmp_path
    )
    assert done.returncode == 0, done.stderr
    with headless_chromium() as driver:
        driver.get(out.as_uri())
        wait_for(driver, lambda d: node_named(d, "__main__.load_each"))
        driver.find_element(By.CSS_SELECTOR, "[data-tab=sql]").click()
        items = wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#side-body .item"))
        by_site = {}
        for item in items:
            badges = [b.text for b in item.find_elements(By.CSS_SELECTOR, ".badge")]
            site = item.find_element(By.CSS_SELECTOR, ".meta").text
            by_site.setdefault(site.split()[-2] if "__main__" in site else None, []).append(badges)
        assert by_site["__main__.load_each"] == [["similar \u00d73"]] * 3
        assert by_site["__main__.count_twice"] == [["duplicate \u00d72", "similar \u00d72"]] * 2
        summary = driver.find_element(By.ID, "sql-summary").text
        assert summary.startswith("6 queries, ") and summary.endswith(" in all, 2 duplicated, 5 similar")
        # Search reads the whole SQL, past what the tree's label shows of it.
        driver.find_element(By.ID, "search").send_keys('"id" ASC LIMIT 1\n')
        wait_for(driver, lambda d: d.find_element(By.ID, "found").text.startswith("3 found"))
        wait_for(driver, lambda d: d.find_element(By.ID, "detail-name").text.startswith("SQL "))
    from orvo.web.view import TraceView

    assert TraceView(trace).search('"id" ASC LIMIT 1')["total"] == 3
