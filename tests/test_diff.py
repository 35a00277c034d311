"""`orvo diff` on real traces: small programs run twice under orvo (the second time changed, as at a later
commit) into a real SQLite file, then compared through the command line, as text and as JSON."""

import http.server
import json
import textwrap
import threading

import pytest

from support.e2e import CALLS_PROGRAM, run_python, stored_traces

BASE = CALLS_PROGRAM

RAISING = """
def leaf(n):
    if n == RAISE_AT:
        raise ValueError("negative")
    return n * 2


def branch(n):
    try:
        return leaf(n) + leaf(n + 1)
    except ValueError:
        return -1


def main():
    found = []
    for i in range(3):
        found.append(branch(i))
    return found


main()
"""

AUDITED = BASE.replace("    return total\n", "    audit(total)\n    return total\n").replace(
    "\n\nmain()\n",
    """

def audit(total):
    return total


main()
""",
)

LOGGING = """
import logging

logging.getLogger("shop").addHandler(logging.NullHandler())
logging.getLogger("shop").propagate = False


def restock(name):
    logging.getLogger("shop").warning("restocking %s", name)
    if LOW:
        logging.getLogger("shop").error("stock low \\x1b[2J for %s", name)


restock("tea")
"""

SECRET = """
def login(n):
    return {"password": "hunter2-%d" % n, "attempt": n}


login(N)
"""

LONG = """
def label(n):
    return "order " + "x" * 80 + " total %d" % n


label(N)
"""

DEEP = """
import sys

sys.setrecursionlimit(5000)


def down(n):
    return down(n - 1) if n else BOTTOM


down(400)
"""


def defined(source, **names):
    """`source` with NAME = value lines put before it."""
    return "".join("%s = %r\n" % item for item in names.items()) + source


def entry_with(entries, **fields):
    """The entry of `entries` that has all these fields."""
    found = [entry for entry in entries if all(entry.get(k) == v for k, v in fields.items())]
    assert len(found) == 1, (fields, entries)
    return found[0]


@pytest.fixture
def traced(tmp_path):
    """Runs each source in turn as prog.py under `orvo run` into one database; the ids of their traces (not
    of their threads'), in order."""
    db = tmp_path / "traces.sqlite3"

    def traced(*sources, env=None):
        ids = []
        for source in sources:
            (tmp_path / "prog.py").write_text(source)
            done = run_python(["-m", "orvo", "run", "--db", str(db), "prog.py"], tmp_path, env=env)
            assert done.returncode == 0, done.stderr
            ids.append([t for t in stored_traces(db) if not t.get("parent_trace_id")][-1]["trace_id"])
        return ids

    return traced


@pytest.fixture
def orvo_diff(tmp_path):
    """Runs `orvo diff --db DB ARGS`; the finished process."""
    db = tmp_path / "traces.sqlite3"

    def orvo_diff(*args):
        return run_python(["-m", "orvo", "diff", "--db", str(db)] + list(args), tmp_path)

    return orvo_diff


def compared(orvo_diff, *args):
    """The text report and the JSON one of `orvo diff ARGS`, each checked to have exited 0."""
    text, as_json = orvo_diff(*args), orvo_diff("--format", "json", *args)
    for done in (text, as_json):
        assert done.returncode == 0 and not done.stderr, done.stderr
    return text.stdout, json.loads(as_json.stdout)


# (source in A, source in B, the section of the JSON report that holds the difference, fields of its
# entry, a line of the text report, whether the other section of calls and results is empty)
CASES = {
    "added call": (
        BASE,
        AUDITED,
        "calls",
        {"path": ["__main__.main"], "name": "__main__.audit", "calls": {"a": 0, "b": 1}},
        "  \u2514\u2500 + __main__.audit  called once in B, not in A",
        True,
    ),
    "removed call": (
        AUDITED,
        BASE,
        "calls",
        {"path": ["__main__.main"], "name": "__main__.audit", "calls": {"a": 1, "b": 0}},
        "  \u2514\u2500 - __main__.audit  called once in A, not in B",
        True,
    ),
    "added in a loop": (
        BASE,
        AUDITED.replace("    return leaf(n) + leaf(n + 1)", "    audit(n)\n    return leaf(n) + leaf(n + 1)").replace(
            "    audit(total)\n", ""
        ),
        "calls",
        {"path": ["__main__.main", "__main__.branch#3"], "name": "__main__.audit"},
        "  \u2514\u2500 __main__.branch#1, #2, #3 (3 calls)",
        True,
    ),
    "called more often": (
        BASE,
        BASE.replace("range(3)", "range(5)"),
        "calls",
        {
            "path": ["__main__.main"],
            "name": "__main__.branch",
            "calls": {"a": 3, "b": 5},
            "unmatched_frames": {"a": 0, "b": 6},
        },
        "~ __main__.branch  called 3\u00d7 in A, 5\u00d7 in B  (+4 calls below)",
        False,
    ),
    "return value changed": (
        BASE,
        BASE.replace("n * 2", "n * 3"),
        "returns",
        {
            "path": ["__main__.main", "__main__.branch#1", "__main__.leaf#2"],
            "change": "value",
            "a": {"how": "return", "value": 2},
            "b": {"how": "return", "value": 3},
        },
        "\u2500 __main__.leaf#2  was \u2192 2, now \u2192 3",
        True,
    ),
    "a value of another type": (
        defined(SECRET, N=1),
        defined(SECRET, N=1).replace('"attempt": n', '"attempt": True'),
        "returns",
        {"path": ["__main__.login"], "change": "value"},
        "__main__.login  returned value changed: .attempt was 1, now true",
        True,
    ),
    "exception appears": (
        defined(RAISING, RAISE_AT=-1),
        defined(RAISING, RAISE_AT=2),
        "returns",
        {
            "path": ["__main__.main", "__main__.branch#2", "__main__.leaf#2"],
            "change": "raises",
            "a": {"how": "return", "value": 4},
        },
        "__main__.leaf#2  was \u2192 4, now \u2717 ",
        False,
    ),
    "exception gone": (
        defined(RAISING, RAISE_AT=2),
        defined(RAISING, RAISE_AT=-1),
        "returns",
        {
            "path": ["__main__.main", "__main__.branch#2", "__main__.leaf#2"],
            "change": "no_longer_raises",
            "b": {"how": "return", "value": 4},
        },
        ", now \u2192 4",
        False,
    ),
    "a long value changed at its end": (
        defined(LONG, N=1),
        defined(LONG, N=2),
        "returns",
        {"path": ["__main__.label"], "change": "value"},
        '\u2192 \u2026xxxxx total 1", now \u2192 \u2026xxxxx total 2"',
        True,
    ),
    "deep path": (
        defined(DEEP, BOTTOM=0),
        defined(DEEP, BOTTOM=1),
        "returns",
        {"path": ["__main__.down"] * 401, "change": "value"},
        "was \u2192 0, now \u2192 1",
        True,
    ),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_change_is_found_where_it_was_made(traced, orvo_diff, case):
    source_a, source_b, section, fields, line, alone = CASES[case]
    id_a, id_b = traced(source_a, source_b)
    text, found = compared(orvo_diff, id_a, id_b)
    assert found["differs"] is True
    assert (found["a"]["trace_id"], found["b"]["trace_id"]) == (id_a, id_b)
    entry_with(found[section], **fields)
    assert any(line in shown for shown in text.splitlines()), text
    # Only what changed is reported: the other sections say nothing.
    [other] = {"calls", "returns"} - {section}
    assert (found[other] == []) is alone, found[other]
    assert found["sql"]["shapes"] == [] and found["http"]["requests"] == [] and found["error_logs"]["new"] == []
    assert "SQL" not in text and "HTTP" not in text and "error logs" not in text


def test_a_call_made_once_more_among_others_is_the_one_left_over(traced, orvo_diff):
    # The calls of a name are aligned by their arguments, as a text diff aligns lines: branch(7),
    # made in the middle, is left over; branch(1) is still compared with branch(1), and branch(2)
    # with branch(9), in its place. Only those and main's total return something else.
    id_a, id_b = traced(BASE.replace("range(3)", "range(4)"), BASE.replace("range(3)", "(0, 7, 1, 9, 3)"))
    text, found = compared(orvo_diff, id_a, id_b)
    assert found["calls"] == [
        {
            "path": ["__main__.main"],
            "name": "__main__.branch",
            "calls": {"a": 4, "b": 5},
            "unmatched_frames": {"a": 0, "b": 3},
        }
    ]
    branch = ["__main__.main", "__main__.branch#4"]
    assert [entry["path"] for entry in found["returns"]] == [
        ["__main__.main"],
        branch,
        branch + ["__main__.leaf#1"],
        branch + ["__main__.leaf#2"],
    ]
    assert "~ __main__.branch  called 4\u00d7 in A, 5\u00d7 in B  (+2 calls below)" in text, text


def test_identical_runs_have_no_differences(traced, orvo_diff):
    id_a, id_b = traced(BASE, BASE)
    text, found = compared(orvo_diff, id_a, id_b)
    assert found["differs"] is False
    assert [found[k] for k in ("calls", "returns", "outcome", "status")] == [[], [], None, None]
    assert text.splitlines()[5:] == ["no differences"], text
    assert orvo_diff("--exit-code", id_a, id_b).returncode == 0


def test_exit_status_tells_a_difference_only_when_asked(traced, orvo_diff):
    id_a, id_b = traced(BASE, AUDITED)
    assert orvo_diff(id_a, id_b).returncode == 0
    assert orvo_diff("--exit-code", id_a, id_b).returncode == 1
    assert orvo_diff("--exit-code", "--format", "json", id_a, id_b).returncode == 1


def test_summary_comes_first_then_a_tree_of_the_changed_calls(traced, orvo_diff):
    id_a, id_b = traced(defined(RAISING, RAISE_AT=-1), defined(RAISING, RAISE_AT=2))
    text, found = compared(orvo_diff, id_a, id_b)
    lines = text.splitlines()
    assert lines[0].startswith("A  %s  prog.py" % id_a) and lines[2].startswith("B  %s  prog.py" % id_b)
    assert lines[5] == (
        "calls: 1 made a different number of times, %d results changed (2 now raise)" % len(found["returns"])
    )
    # branch(2): its first leaf raises, so the second is never called.
    called = lines[lines.index("calls added, removed, or made a different number of times:") + 1 :]
    assert called[:4] == [
        "  __main__.main",
        "  \u2514\u2500 __main__.branch#3",
        "     \u2514\u2500 ~ __main__.leaf  called 2\u00d7 in A, once in B",
        "",
    ]
    raised = entry_with(found["returns"], path=["__main__.main", "__main__.branch#2", "__main__.leaf#2"])
    assert raised["b"]["how"] == "exception"
    if raised["b"]["type"] is not None:  # where the interpreter tells the profiler (3.12 and later)
        assert raised["b"] == {"how": "exception", "type": "ValueError", "message": "negative"}
        assert "now \u2717 ValueError: negative" in text


def test_limit_caps_each_section_and_says_what_it_left_out(traced, orvo_diff):
    id_a, id_b = traced(BASE, BASE.replace("n * 2", "n * 3"))
    text, found = compared(orvo_diff, "--limit", "2", id_a, id_b)
    assert len(found["returns"]) > 2  # JSON has them all
    assert (
        "(%d more results not listed: --limit 0 lists all, --format json gives all)" % (len(found["returns"]) - 2)
        in text
    )
    everything = orvo_diff("--limit", "0", id_a, id_b).stdout
    assert "not listed" not in everything and everything.count(", now \u2192") == len(found["returns"])


def test_recorded_text_is_escaped_and_secrets_stay_masked(traced, orvo_diff):
    id_a, id_b = traced(defined(LOGGING, LOW=False), defined(LOGGING, LOW=True))
    text, found = compared(orvo_diff, id_a, id_b)
    [logged] = found["error_logs"]["new"]
    assert (logged["level"], logged["logger"], logged["message"], logged["count"]) == (
        "ERROR",
        "shop",
        "stock low \x1b[2J for tea",
        1,
    )
    assert "\x1b" not in text
    assert "  + ERROR shop: stock low \\x1b[2J for tea  (prog.py:" in text
    assert found["error_logs"]["gone"] == [] and "1 new error log" in text

    id_a, id_b = traced(defined(SECRET, N=1), defined(SECRET, N=2))
    done = [orvo_diff(*args, id_a, id_b) for args in ((), ("--format", "json"))]
    assert json.loads(done[1].stdout)["returns"][0]["path"] == ["__main__.login"]
    assert all("hunter2" not in d.stdout for d in done)


def test_one_id_is_compared_with_the_run_before_it(traced, orvo_diff):
    first, second, third = traced(BASE, AUDITED, BASE)
    _, found = compared(orvo_diff, third[:-4])  # a unique beginning will do
    assert (found["a"]["trace_id"], found["b"]["trace_id"]) == (second, third)
    _, found = compared(orvo_diff, second)
    assert (found["a"]["trace_id"], found["b"]["trace_id"]) == (first, second)


@pytest.mark.parametrize(
    "args, message",
    [
        (["trc_nope"], "no trace 'trc_nope' in "),
        (["FIRST", "trc_nope"], "no trace 'trc_nope' in "),
        (["trc_"], "trace id 'trc_' is ambiguous: several traces begin with it"),
        (["FIRST"], "no earlier trace of prog.py to compare trace FIRST with"),
        (["--last", "nothing-of-the-kind"], "no test or request whose name contains 'nothing-of-the-kind' in "),
        (["--last", "x", "FIRST"], "--last chooses both traces: give no trace id with it"),
        ([], "give two trace ids, one (to compare it with the trace before it), or --last TEXT"),
        (["--limit", "-1", "FIRST", "FIRST"], "--limit must be 0 or more"),
    ],
)
def test_a_bad_choice_is_one_line_and_status_2(traced, orvo_diff, args, message):
    first, _ = traced(BASE, BASE)
    done = orvo_diff(*[first if a == "FIRST" else a for a in args])
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith("orvo: " + message.replace("FIRST", first)), done.stderr
    assert done.stderr.count("\n") == 1


def test_json_structure(traced, orvo_diff):
    id_a, id_b = traced(BASE, AUDITED.replace("n * 2", "n * 3"))
    _, found = compared(orvo_diff, id_a, id_b)
    assert set(found) == {
        "format",
        "a",
        "b",
        "differs",
        "outcome",
        "status",
        "calls",
        "returns",
        "sql",
        "http",
        "error_logs",
        "threads",
    }
    assert found["format"] == 1
    assert set(found["a"]) == {
        "trace_id",
        "what",
        "kind",
        "test_id",
        "outcome",
        "method",
        "path",
        "status",
        "command_line",
        "thread_name",
        "commit",
        "started",
        "records",
        "dropped_records",
        "record_cost",
    }
    assert found["a"]["what"] == "prog.py" and found["a"]["records"] > 0 and found["a"]["dropped_records"] == 0
    assert set(found["sql"]) == {"count", "seconds", "shapes", "new_n_plus_one", "gone_n_plus_one"}
    assert found["sql"]["count"] == {"a": 0, "b": 0} and found["sql"]["seconds"] == {"a": None, "b": None}
    assert set(found["http"]) == {"count", "requests", "status_changes"}
    assert set(found["error_logs"]) == {"new", "gone"}
    assert found["threads"] == {"compared": [], "only_a": [], "only_b": []}
    [call] = found["calls"]
    assert call == {
        "path": ["__main__.main"],
        "name": "__main__.audit",
        "calls": {"a": 0, "b": 1},
        "unmatched_frames": {"a": 0, "b": 1},
    }
    assert entry_with(found["returns"], path=["__main__.main", "__main__.branch#1", "__main__.leaf#2"]) == {
        "path": ["__main__.main", "__main__.branch#1", "__main__.leaf#2"],
        "change": "value",
        "a": {"how": "return", "value": 2},
        "b": {"how": "return", "value": 3},
    }


THREADED = """
import threading


def work(n):
    return n * FACTOR


def main():
    thread = threading.Thread(target=work, args=(2,), name="worker")
    thread.start()
    thread.join()


main()
"""


def test_threads_are_compared_by_name(traced, orvo_diff):
    id_a, id_b = traced(defined(THREADED, FACTOR=2), defined(THREADED, FACTOR=3))
    text, found = compared(orvo_diff, id_a, id_b)
    assert found["returns"] == [] and found["calls"] == []
    [thread] = found["threads"]["compared"]
    assert thread["name"] == "worker" and thread["diff"]["differs"]
    entry_with(
        thread["diff"]["returns"],
        path=["__main__.work"],
        a={"how": "return", "value": 4},
        b={"how": "return", "value": 6},
    )
    assert "thread worker: 1 result changed" in text and "  __main__.work  was \u2192 4, now \u2192 6" in text
    assert found["differs"] and found["a"]["trace_id"] == id_a

    # A thread with no namesake on the other side is listed, not compared.
    [id_c] = traced(defined(THREADED, FACTOR=3).replace('name="worker"', 'name="helper"'))
    text, found = compared(orvo_diff, id_b, id_c)
    assert found["differs"] and found["threads"]["compared"] == []
    assert [t["name"] for t in found["threads"]["only_a"]] == ["worker"]
    assert [t["name"] for t in found["threads"]["only_b"]] == ["helper"]
    assert text.splitlines()[5] == "2 threads not compared"
    assert text.splitlines()[-3:] == [
        "threads not compared (no thread of that name in the other trace):",
        "  only in A: thread worker (%s)" % found["threads"]["only_a"][0]["trace_id"],
        "  only in B: thread helper (%s)" % found["threads"]["only_b"][0]["trace_id"],
    ]


def test_records_dropped_at_the_size_cap_are_said_not_compared(traced, orvo_diff):
    program = "def leaf(n):\n    return n\n\n\ndef main():\n    return [leaf(i) for i in range(50)]\n\n\nmain()\n"
    [id_a] = traced(program, env={"ORVO_MAX_TRACE_BYTES": "3000"})
    [id_b] = traced(program)
    text, found = compared(orvo_diff, id_a, id_b)
    assert found["a"]["dropped_records"] > 0 and found["b"]["dropped_records"] == 0
    assert text.splitlines()[2] == (
        "   %d records dropped (the trace reached its size cap): what they held is not "
        "compared" % found["a"]["dropped_records"]
    )
    assert entry_with(found["calls"], name="__main__.leaf")["calls"]["b"] == 50


class _Supplier(http.server.BaseHTTPRequestHandler):
    status = 200

    def do_GET(self):
        self.send_response(type(self).status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


@pytest.fixture
def supplier(monkeypatch):
    """A local HTTP server whose answers' status the test sets; its base URL."""
    for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    handler = type("Handler", (_Supplier,), {})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:%d/" % server.server_address[1], handler
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


FETCHING = """
import urllib.error
import urllib.request


def fetch(url):
    try:
        return urllib.request.urlopen(url, timeout=10).status
    except urllib.error.HTTPError as error:
        return error.code


def main():
    return [fetch(URL + path) for path in PATHS]


main()
"""


def test_http_new_call_and_changed_status(traced, orvo_diff, supplier):
    url, handler = supplier
    id_a = traced(defined(FETCHING, URL=url, PATHS=["stock"]))[0]
    handler.status = 503
    id_b = traced(defined(FETCHING, URL=url, PATHS=["stock", "prices"]))[0]
    text, found = compared(orvo_diff, id_a, id_b)
    http = found["http"]
    assert http["count"] == {"a": 1, "b": 2}
    assert http["requests"] == [{"method": "GET", "url": url + "prices", "a": 0, "b": 1}]
    assert http["status_changes"] == [{"method": "GET", "url": url + "stock", "a": 200, "b": 503, "count": 1}]
    assert "HTTP: 1 request in A, 2 in B" in text
    assert "  + GET %sprices  0 -> 1" % url in text
    assert "  status 200 -> 503  GET %sstock  (once)" % url in text
    assert "HTTP 1 -> 2 requests, 1 HTTP status changed" in text


# A Django project in one file: an item list served through orvo's middleware, one trace per request.
DJANGO_VIEW = textwrap.dedent("""
    import logging
    import django
    from django.conf import settings

    settings.configure(
        DEBUG=True, ALLOWED_HOSTS=["testserver"], ROOT_URLCONF=__name__, SECRET_KEY="x" * 50,
        DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": "app.sqlite3"}},
        INSTALLED_APPS=["django.contrib.contenttypes"],
        MIDDLEWARE=["orvo.middleware.OrvoMiddleware"], ORVO_DB_PATH="traces.sqlite3",
    )
    django.setup()
    from django.contrib.contenttypes.models import ContentType
    from django.db import connection
    from django.http import JsonResponse
    from django.test import Client
    from django.urls import path


    def items(request):
        ids = [1, 2, 3]
        if EACH:
            found = []
            for i in ids:
                found.append(ContentType.objects.filter(pk=i).first())
        else:
            found = list(ContentType.objects.filter(pk__in=ids))
        if len(found) != len(set(found)):
            logging.getLogger("shop").error("duplicate items")
        return JsonResponse({"items": [f.model for f in found]})


    urlpatterns = [path("items/", items)]

    if not ContentType._meta.db_table in connection.introspection.table_names():
        with connection.schema_editor() as editor:
            editor.create_model(ContentType)
        ContentType.objects.bulk_create([ContentType(app_label="shop", model=m) for m in ("a", "b", "c")])
    assert Client().get("/items/").status_code == 200
""")


def test_django_view_n_plus_one_introduced(tmp_path, orvo_diff):
    for each in (False, True):
        (tmp_path / "site.py").write_text(defined(DJANGO_VIEW, EACH=each))
        done = run_python(["site.py"], tmp_path)
        assert done.returncode == 0, done.stderr
    text, found = compared(orvo_diff, "--last", "/items")
    assert found["a"]["what"] == "GET /items/  -> 200" and found["b"]["what"] == "GET /items/  -> 200"
    sql = found["sql"]
    assert sql["count"] == {"a": 1, "b": 3}
    [added, gone] = sorted(sql["shapes"], key=lambda entry: entry["a"])
    assert (added["a"], added["b"], gone["a"], gone["b"]) == (0, 3, 1, 0)
    assert '"django_content_type"."id" = ?' in added["shape"] and "IN (...)" in gone["shape"]
    [pattern] = sql["new_n_plus_one"]
    assert pattern["shape"] == added["shape"] and pattern["count"] == 3 and pattern["caller"] == "__main__.items"
    assert sql["gone_n_plus_one"] == []
    lines = text.splitlines()
    assert lines[5] == "SQL 1 -> 3 queries, 1 new N+1 query"
    section = lines[lines.index("") + 3 :]  # after the summary
    assert section[0].startswith("SQL: 1 query in A, 3 in B (+2); ")
    assert section[1].startswith('  + SELECT \u2026 FROM "django_content_type" WHERE "django_content_type"."id" = ? ')
    assert section[1].endswith("  0 -> 3")
    assert (
        section[2] == '  - SELECT \u2026 FROM "django_content_type" WHERE "django_content_type"."id" IN (...)  1 -> 0'
    )
    assert section[3].startswith('  new N+1 in B: SELECT \u2026 FROM "django_content_type" WHERE ')
    assert section[3].endswith(" sent 3\u00d7 from __main__.items site.py:%s" % pattern["site"].rsplit(":", 1)[1])
    assert len(section) == 4  # nothing else changed: no calls, results, HTTP or logs
    # The same request again, unchanged: no differences, chosen by the path alone.
    done = run_python(["site.py"], tmp_path)
    assert done.returncode == 0, done.stderr
    text, found = compared(orvo_diff, "--last", "/items/")
    assert found["differs"] is False and "no differences" in text


CHECKOUT = """
def total(prices):
    return sum(prices) + SHIPPING


def test_total():
    assert total([2, 4]) == 7


def test_empty():
    assert total([]) == 1
"""


def test_pytest_test_that_starts_failing(tmp_path, orvo_diff):
    """Two pytest runs of a test file, the second after a change that fails one test: --last picks that
    test's two traces by its node id."""
    env = {"ORVO_DB_PATH": None, "PYTEST_ADDOPTS": None}
    for shipping in (1, 2):
        (tmp_path / "test_checkout.py").write_text(defined(CHECKOUT, SHIPPING=shipping))
        run_python(
            [
                "-m",
                "pytest",
                "-p",
                "no:cacheprovider",
                "-p",
                "no:django",
                "-q",
                "--orvo",
                "--orvo-db=traces.sqlite3",
                "test_checkout.py",
            ],
            tmp_path,
            env=env,
        )
    text, found = compared(orvo_diff, "--last", "test_checkout.py::test_total")
    assert found["a"]["test_id"] == found["b"]["test_id"] == "test_checkout.py::test_total"
    assert found["outcome"] == {"a": "passed", "b": "failed"}
    entry_with(
        found["returns"],
        path=["test_checkout.test_total", "test_checkout.total"],
        a={"how": "return", "value": 7},
        b={"how": "return", "value": 8},
    )
    lines = text.splitlines()
    assert lines[0].endswith("test test_checkout.py::test_total  passed")
    assert lines[2].endswith("test test_checkout.py::test_total  failed")
    assert lines[5].startswith("outcome passed -> failed, ")
    assert "test outcome: passed in A, failed in B" in lines
    # The other test, by a unique part of its id.
    _, other = compared(orvo_diff, "--last", "::test_empty")
    assert other["b"]["test_id"] == "test_checkout.py::test_empty" and other["outcome"] == {
        "a": "passed",
        "b": "failed",
    }
    # Two different tests can be compared too, but the report says what they are.
    text, _ = compared(orvo_diff, found["b"]["trace_id"], other["b"]["trace_id"])
    assert (
        text.splitlines()[4] == "   (A and B are not runs of the same test, request or command: compared all the same)"
    )
