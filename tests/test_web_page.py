"""What the page shows, in a real headless Chromium: a trace at parity with `show` (the mark of a frame an
exception ended, the threads it started, arguments, resumptions, dropped records, frame ids, the header),
and the list of traces saying what each one is."""

import contextlib
import textwrap
import time
import urllib.error
import urllib.request

import pytest

from support.browser import headless_chromium, orvo_serve, token_cookie, with_token
from support.e2e import run, run_python, stored_traces
from test_web import ORM_PROGRAM, ORM_SETUP, node_named, wait_for, wait_loaded

PARITY = textwrap.dedent("""
    import threading


    def boom(n):
        raise ValueError("bad %d" % n)


    def work(n):
        return n * 2


    def main(items):
        try:
            boom(3)
        except ValueError:
            pass
        worker = threading.Thread(target=work, args=(5,), name="worker-1")
        worker.start()
        worker.join()


    def countdown(n):
        while n:
            yield n
            n -= 1


    def step(i):
        return i


    main(["a"])
    list(countdown(2))
    for i in range(400):
        step(i)
""")


@pytest.fixture(scope="module")
def parity(tmp_path_factory):
    """The program above under `orvo run`, its trace capped so that the loop at its end is cut, and
    what `show` prints of it."""
    work = tmp_path_factory.mktemp("parity")
    (work / "prog.py").write_text(PARITY)
    db_path = work / "traces.sqlite3"
    done = run_python(
        ["-m", "orvo", "run", "--db", str(db_path), "prog.py"], work, env={"ORVO_MAX_TRACE_BYTES": "20000"}
    )
    assert done.returncode == 0, done.stderr
    (main,) = [t for t in stored_traces(db_path) if not t.get("parent_trace_id")]
    shown = run_python(["-m", "orvo", "show", "--db", str(db_path), main["trace_id"]], work)
    assert shown.returncode == 0, shown.stderr
    return work, db_path, main, shown.stdout.splitlines()


def opened(url):
    """The address a user opens: a served page's with the token its server printed (its answer sets
    the cookie that later requests bring); an exported file's as it is."""
    return with_token(url) if url.startswith("http") else url


def trace_page(stack, where, db_path, cwd, trace_id):
    """The address of a trace's page: served by `orvo serve` (in `stack`), or an HTML export's file, its
    linked traces in it (orvo.web.page_file.stored_page)."""
    if where == "serve":
        return stack.enter_context(orvo_serve(db_path, cwd)) + "trace?id=" + trace_id
    out = cwd / "trace.html"
    done = run_python(
        [
            "-c",
            "import sys; from orvo.web.page_file import stored_page;"
            "open(sys.argv[2], 'w').writelines(stored_page(sys.argv[1], sys.argv[3]))",
            str(db_path),
            str(out),
            trace_id,
        ],
        cwd,
    )
    assert done.returncode == 0, done.stderr
    return out.as_uri()


def shown_line(lines, name):
    (line,) = [line for line in lines if name + "(" in line]
    return line


def text_of(driver, selector):
    """The text of the element `selector` finds, "" while there is none."""
    return driver.execute_script(
        "const e = document.querySelector(arguments[0]); return e ? e.textContent : '';", selector
    )


@pytest.mark.parametrize("where", ["serve", "export"])
def test_in_the_browser_a_trace_shows_what_show_shows(parity, where):
    from selenium.webdriver.common.by import By

    work, db_path, main, lines = parity
    trace_id = main["trace_id"]
    with contextlib.ExitStack() as stack:
        driver = stack.enter_context(headless_chromium())
        driver.get(opened(trace_page(stack, where, db_path, work, trace_id)))
        wait_loaded(driver)
        main_row = wait_for(driver, lambda d: node_named(d, "__main__.main"))
        # The header, line for line as `show` prints it: no list joined by commas.
        header = lines[: lines.index("")]
        assert len(header) >= 3 and "records dropped" in header[-1]
        assert text_of(driver, "#summary").split("\n")[: len(header)] == header
        assert "records dropped" in text_of(driver, "#dropped")
        # Arguments, and a generator's resumptions, on the row.
        assert main_row.find_element(By.CSS_SELECTOR, ":scope > .row .args").text == '(items=["a"])'
        resumed = node_named(driver, "__main__.countdown").find_element(By.CSS_SELECTOR, ":scope > .row .resumed")
        assert resumed.text in shown_line(lines, "__main__.countdown") and resumed.text.startswith("(resumed 2 times")
        # A frame an exception ended: the cross and what `show` says after it, not "null".
        main_row.find_element(By.CSS_SELECTOR, ":scope > .row .toggle").click()
        boom = wait_for(driver, lambda d: node_named(d, "__main__.boom"))
        mark = boom.find_element(By.CSS_SELECTOR, ":scope > .row .ret").text
        assert mark.startswith("\u2717 ") and shown_line(lines, "__main__.boom").endswith("  " + mark)
        boom.find_element(By.CSS_SELECTOR, ":scope > .row .label").click()
        wait_for(driver, lambda d: d.find_element(By.ID, "detail-name").text == "__main__.boom")
        assert driver.find_element(By.ID, "return-value").text == mark
        assert "null" not in driver.find_element(By.ID, "side-body").text
        # The frame's id, which `show --frame` takes.
        frame_id = driver.find_element(By.ID, "frame-id").text.split()[-1]
        framed = run_python(["-m", "orvo", "show", "--db", str(db_path), trace_id, "--frame", frame_id], work)
        assert framed.returncode == 0 and "frame %s  __main__.boom" % frame_id in framed.stdout
        # The thread it started, a node after the trace's own, named by its thread; search reaches into it.
        (thread,) = [t for t in stored_traces(db_path) if t.get("parent_trace_id") == trace_id]
        heading = "thread worker-1 (%s)" % thread["trace_id"]
        assert heading in lines
        assert node_named(driver, heading) is not None
        assert node_named(driver, "__main__.work") is None
        driver.find_element(By.ID, "search").send_keys("__main__.work\n")
        found = wait_for(driver, lambda d: node_named(d, "__main__.work"))
        assert "selected" in found.get_attribute("class")
        assert found.find_element(By.CSS_SELECTOR, ":scope > .row .ret").text == "\u2192 10"
        assert [e for e in driver.get_log("browser") if e["level"] == "SEVERE"] == []


DRIVE_CLIENT = (
    ORM_SETUP
    % """
        DEBUG=False, ALLOWED_HOSTS=["testserver"], ROOT_URLCONF=__name__, SECRET_KEY="page tests",
        MIDDLEWARE=["orvo.middleware.OrvoMiddleware"], ORVO_DB_PATH="traces.sqlite3","""
    + textwrap.dedent("""
    import time

    from django.http import HttpResponse
    from django.test import Client
    from django.urls import path


    def items(request):
        names = [ContentType.objects.filter(pk=i).first().model for i in (1, 2, 3)]
        return HttpResponse(" ".join(names))


    def one(request):
        return HttpResponse(str(ContentType.objects.count()))


    def slow(request):
        time.sleep(0.3)
        return HttpResponse("late")


    def broken(request):
        raise RuntimeError("broken view")


    def greeting():
        return "hello"


    async def hello(request):
        return HttpResponse(greeting())


    urlpatterns = [path("items/", items), path("one/", one), path("slow/", slow), path("broken/", broken),
                   path("hello/", hello)]
    client = Client(raise_request_exception=False)
    for url in ("/items/", "/one/", "/slow/", "/broken/", "/hello/"):
        client.get(url)
""")
)

THREADED = textwrap.dedent("""
    import threading


    def work():
        return 1


    worker = threading.Thread(target=work, name="mailer")
    worker.start()
    worker.join()
""")


TESTS = textwrap.dedent("""
    def test_ok():
        assert 1


    def test_fails():
        assert 0
""")


@pytest.fixture(scope="module")
def listed(tmp_path_factory):
    """Requests through Django's test client, the orvo middleware tracing each, a script that starts a
    thread and a test run, a trace per test, all in a git repository with one commit."""
    work = tmp_path_factory.mktemp("listed")
    (work / "drive_client.py").write_text(DRIVE_CLIENT)
    (work / "threaded.py").write_text(THREADED)
    (work / "test_shop.py").write_text(TESTS)
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com"]
    for command in (["init", "-q"], ["add", "."], ["commit", "-q", "-m", "start"]):
        assert run(git + command, work).returncode == 0
    commit = run(["git", "rev-parse", "HEAD"], work).stdout.strip()
    db_path = work / "traces.sqlite3"
    done = run_python(["drive_client.py"], work)
    assert done.returncode == 0, done.stderr
    done = run_python(["-m", "orvo", "run", "--db", str(db_path), "threaded.py"], work)
    assert done.returncode == 0, done.stderr
    done = run_python(
        [
            "-m",
            "orvo",
            "run",
            "--db",
            str(db_path),
            "--per-test",
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "-p",
            "no:django",
            "test_shop.py",
        ],
        work,
    )
    assert done.returncode == 1, done.stdout + done.stderr
    with orvo_serve(db_path, work) as url:
        yield url, commit, db_path


def table(driver):
    """The list as the user reads it: one dict per row, by column heading."""
    return driver.execute_script(
        "const heads = [...document.querySelectorAll('#traces thead th')].map(th => th.dataset.sort);"
        "return [...document.querySelectorAll('#traces tbody tr')].map(tr => Object.fromEntries("
        "  [...tr.children].map((td, i) => [heads[i], (td.querySelector('a.trace-link') || td).textContent])));"
    )


LOADED = (
    "return !document.getElementById('list-loading') && !document.getElementById('list-pending')"
    " && !!document.querySelector('#traces, .notice')"
)


def list_page(driver, url, query=""):
    driver.get(opened(url + query))
    wait_for(driver, lambda d: d.execute_script(LOADED))
    # A thread's row is named by its thread once its records have been read (the page asks again
    # until then): what a user sees when the list has settled.
    wait_for(driver, lambda d: all(r["what"] != "thread ?" for r in table(d)))
    return table(driver)


def by_css(selector):
    from selenium.webdriver.common.by import By

    return By.CSS_SELECTOR, selector


ROWS = {
    "GET /items/": {"status": "200", "sql": "3", "flag": "N+1 \u00d71"},
    "GET /one/": {"status": "200", "sql": "1", "flag": ""},
    "GET /slow/": {"status": "200", "sql": "0", "flag": ""},
    "GET /broken/": {"status": "500", "sql": "0", "flag": ""},
    "GET /hello/": {"status": "200", "sql": "0", "flag": ""},
    "thread mailer": {"status": "", "sql": "0", "flag": ""},
    "threaded.py": {"status": "", "sql": "0", "flag": ""},
    "test_shop.py::test_ok": {"status": "passed", "sql": "0", "flag": ""},
    "test_shop.py::test_fails": {"status": "failed", "sql": "0", "flag": ""},
}


def test_in_the_browser_the_list_says_what_each_trace_is(listed):
    url, commit, _ = listed
    with headless_chromium() as driver:
        rows = list_page(driver, url)
        # An async view runs in a thread of the server's executor: its trace is linked to the request's.
        executors = [r["what"] for r in rows if r["what"].startswith("thread ThreadPoolExecutor")]
        assert len(executors) == 1, [r["what"] for r in rows]
        rows = [r for r in rows if r["what"] != executors[0]]
        assert {r["what"]: {k: r[k] for k in ("status", "sql", "flag")} for r in rows} == ROWS
        for row in rows:
            assert row["started"] and row["duration"].endswith(("ms", " s"))
            assert row["commit"] == commit[:10]
        (items,) = [r for r in rows if r["what"] == "GET /items/"]
        assert items["sql_time"].endswith("ms")
        # Sorted by a column: its heading's link, and again for the other way.
        driver.find_element(*by_css("th[data-sort=sql] a")).click()
        wait_for(driver, lambda d: "sort=sql" in d.current_url and d.execute_script(LOADED))
        assert [r["sql"] for r in table(driver)][:2] == ["3", "1"]
        driver.find_element(*by_css("th[data-sort=sql] a")).click()
        wait_for(driver, lambda d: "order=asc" in d.current_url and d.execute_script(LOADED))
        assert [r["sql"] for r in table(driver)][-2:] == ["1", "3"]


@pytest.mark.parametrize(
    "query,shown",
    [
        ("?failed=1", ["GET /broken/", "test_shop.py::test_fails"]),
        ("?slower=250", ["GET /slow/"]),
        ("?n_plus_one=1", ["GET /items/"]),
        ("?commit=%(commit)s&q=test_shop", sorted(r for r in ROWS if r.startswith("test_shop"))),
        ("?commit=0000000", []),
        ("?sort=duration&limit=1", ["GET /slow/"]),
    ],
)
def test_in_the_browser_the_list_filters(listed, query, shown):
    url, commit, _ = listed
    with headless_chromium() as driver:
        rows = list_page(driver, url, query % {"commit": commit[:8]})
        assert sorted(r["what"] for r in rows) == shown
        if not shown:
            assert driver.find_element(*by_css(".notice")).text == "No trace matches."


def test_a_sort_the_list_does_not_know_is_refused(listed):
    url, _, _ = listed
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(
            urllib.request.Request(url + "api/traces?sort=nothing", headers={"Cookie": token_cookie(url)})
        )
    assert refused.value.code == 400


WIDE = textwrap.dedent("""
    def step(i):
        return i


    def loop():
        for i in range(50000):
            step(i)


    loop()
""")


def unstale(action, tries=10):
    """`action()`, tried again while what it found was replaced meanwhile (a row drawn again)."""
    from selenium.common.exceptions import StaleElementReferenceException

    for _ in range(tries - 1):
        try:
            return action()
        except StaleElementReferenceException:
            time.sleep(0.05)
    return action()


def test_in_the_browser_a_node_of_50000_children(tmp_path):
    """Its children open a page at a time into rows of which only those in view are in the document, and
    any one of them is a number away."""
    from selenium.webdriver.common.by import By

    (tmp_path / "wide.py").write_text(WIDE)
    db_path = tmp_path / "traces.sqlite3"
    done = run_python(["-m", "orvo", "run", "--db", str(db_path), "wide.py"], tmp_path)
    assert done.returncode == 0, done.stderr
    (trace,) = stored_traces(db_path)
    with orvo_serve(db_path, tmp_path) as url, headless_chromium() as driver:
        driver.get(opened(url + "trace?id=" + trace["trace_id"]))
        wait_loaded(driver)
        # The rows in view are drawn again as the page scrolls or reads on: an element found may be
        # replaced before it is clicked, and is found again.
        unstale(
            lambda: (
                wait_for(driver, lambda d: node_named(d, "__main__.loop"))
                .find_element(By.CSS_SELECTOR, ":scope > .row .toggle")
                .click()
            )
        )
        for pressed in range(1, 11):
            # Scrolled to the end of the rows, where the button is.
            def more(rows=1 + pressed * 200 + 1):
                return wait_for(
                    driver,
                    lambda d: d.execute_script(
                        "const tree = document.getElementById('tree'); tree.scrollTop = tree.scrollHeight;"
                        "return window.orvoRows() === arguments[0] && document.querySelector('button.more')",
                        rows,
                    ),
                )

            assert unstale(lambda: more().text) == "show more (%d left)" % (50000 - pressed * 200)
            unstale(lambda: more().click())
        wait_for(driver, lambda d: d.execute_script("return window.orvoRows()") == 1 + 2200 + 1)
        assert len(driver.find_elements(By.CSS_SELECTOR, "#tree .vrow")) < 150
        # The 49,999th child, by its number.
        unstale(
            lambda: (
                wait_for(
                    driver,
                    lambda d: (
                        d.execute_script("document.getElementById('tree').scrollTop = 0;")
                        or node_named(d, "__main__.loop")
                    ),
                )
                .find_element(By.CSS_SELECTOR, ":scope > .row .label")
                .click()
            )
        )
        box = wait_for(driver, lambda d: d.find_elements(By.ID, "jump-to"))[0]
        assert driver.find_element(By.CSS_SELECTOR, "form.jump").text.startswith("50000 children")
        box.send_keys("49999\n")
        wait_for(driver, lambda d: text_of(d, "#detail-name") == "__main__.step")
        selected = driver.find_element(By.CSS_SELECTOR, ".node.selected")
        assert selected.find_element(By.CSS_SELECTOR, ".args").text == "(i=49999)"
        assert selected.find_element(By.CSS_SELECTOR, ".ret").text == "\u2192 49999"
        earlier = driver.find_element(By.XPATH, "//button[starts-with(., 'show earlier')]")
        assert earlier.text == "show earlier (49999 before)"
        earlier.click()
        wait_for(driver, lambda d: text_of(d, "#tree button.more") == "show earlier (49799 before)")
        assert (
            driver.execute_script("return window.orvoRows()") == 1 + 1 + 200 + 1
        )  # loop, the button, 200 earlier children, the one jumped to


@pytest.mark.parametrize("where", ["serve", "export"])
def test_in_the_browser_the_profile_and_the_flame_graph(tmp_path, where):
    from selenium.webdriver.common.by import By

    (tmp_path / "orm.py").write_text(ORM_PROGRAM)
    db_path = tmp_path / "traces.sqlite3"
    done = run_python(["-m", "orvo", "run", "--db", str(db_path), "orm.py"], tmp_path)
    assert done.returncode == 0, done.stderr
    (trace,) = stored_traces(db_path)
    with contextlib.ExitStack() as stack:
        driver = stack.enter_context(headless_chromium())
        driver.get(opened(trace_page(stack, where, db_path, tmp_path, trace["trace_id"])))
        wait_loaded(driver)
        wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "[data-tab=profile]"))[0].click()
        wait_for(driver, lambda d: d.find_elements(By.ID, "profile"))
        driver.find_element(By.CSS_SELECTOR, "#profile th[data-sort=sql] a").click()
        wait_for(driver, lambda d: "\u25be" in text_of(d, "#profile th[data-sort=sql]"))
        rows = driver.execute_script(
            "return [...document.querySelectorAll('#profile tbody tr')].map(tr => [...tr.children].map(td => td.textContent));"
        )
        assert [r[0] for r in rows[:2]] == ["__main__.load_each", "__main__.count_twice"]
        (load_each, count_twice) = rows[:2]
        assert (load_each[1], load_each[4], count_twice[1], count_twice[4]) == ("1", "3", "1", "2")
        assert load_each[2].endswith("ms") and load_each[3].endswith("ms")
        driver.find_element(By.CSS_SELECTOR, "[data-tab=flame]").click()
        boxes = wait_for(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#flame .box"))
        drawn = {box.text: box for box in boxes if box.text}
        assert {"__main__.load_each", "__main__.count_twice"} <= set(drawn)
        top = drawn["__main__.load_each"]
        assert top.get_attribute("title").endswith("1 call") and top.size["width"] > 0
        top.click()
        wait_for(driver, lambda d: text_of(d, "#found").startswith("1 found"))
        wait_for(driver, lambda d: text_of(d, "#detail-name") == "__main__.load_each")


FLAKY = textwrap.dedent("""
    import os


    def test_flaky():
        assert os.environ["RUN"] != "2"
""")


def test_in_the_browser_a_test_s_history(tmp_path):
    """A test run three times, failing the second: a run a point of the chart and a row, two of them a
    diff apart."""
    from selenium.webdriver.common.by import By

    (tmp_path / "test_flaky.py").write_text(FLAKY)
    db_path = tmp_path / "traces.sqlite3"
    for run_number in (1, 2, 3):
        done = run_python(
            [
                "-m",
                "orvo",
                "run",
                "--db",
                str(db_path),
                "--per-test",
                "-m",
                "pytest",
                "-q",
                "-p",
                "no:cacheprovider",
                "-p",
                "no:django",
                "test_flaky.py",
            ],
            tmp_path,
            env={"RUN": str(run_number)},
        )
        assert done.returncode == (1 if run_number == 2 else 0), done.stdout + done.stderr
    runs = sorted(stored_traces(db_path), key=lambda t: t["timestamp"])
    with orvo_serve(db_path, tmp_path) as url, headless_chromium() as driver:
        list_page(driver, url)
        driver.find_element(By.CSS_SELECTOR, "a.history-link").click()
        wait_for(driver, lambda d: d.find_elements(By.ID, "runs"))
        assert text_of(driver, "h3.history-title") == "test_flaky.py::test_flaky: 3 runs"
        dots = driver.find_elements(By.CSS_SELECTOR, "#history-chart circle")
        assert [d.get_attribute("data-trace") for d in dots] == [t["trace_id"] for t in runs]
        assert [d.get_attribute("class") for d in dots] == ["run", "run failed", "run"]
        statuses = [td.text for td in driver.find_elements(By.CSS_SELECTOR, "#runs td.status")]
        assert statuses == ["passed", "failed", "passed"]
        ticks = driver.find_elements(By.CSS_SELECTOR, "#runs input[type=checkbox]")
        ticks[0].click()
        ticks[1].click()
        command = driver.find_element(By.ID, "diff-command").text
        assert command == "orvo diff %s %s" % (runs[0]["trace_id"], runs[1]["trace_id"])
    done = run_python(["-m", "orvo"] + command.split()[1:] + ["--db", str(db_path)], tmp_path)
    assert done.returncode == 0, done.stderr


def test_in_the_browser_an_async_view_s_own_code(listed):
    """The request's trace shows the thread the view ran in, and search finds the view's calls there."""
    from selenium.webdriver.common.by import By

    url, _, _ = listed
    with headless_chromium() as driver:
        list_page(driver, url)
        driver.find_element(By.XPATH, "//a[@class='trace-link' and .='GET /hello/']").click()
        wait_loaded(driver)
        wait_for(
            driver,
            lambda d: d.execute_script(
                "return [...document.querySelectorAll('.node .name')].some(n => n.textContent.startsWith('thread ThreadPoolExecutor'))"
            ),
        )
        driver.find_element(By.ID, "search").send_keys("greeting\n")
        found = wait_for(driver, lambda d: node_named(d, "__main__.greeting"))
        assert found.find_element(By.CSS_SELECTOR, ".ret").text == '\u2192 "hello"'
        wait_for(driver, lambda d: text_of(d, "#detail-name") == "__main__.greeting")
