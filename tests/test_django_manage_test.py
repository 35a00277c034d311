"""`manage.py test` of the sample shop in a subprocess: with --orvo, one stored trace per test (unittest road)."""

from support.e2e import TESTS, assert_called_from, frames_named, of_type, per_test_traces, run_python, stored_traces

PROJECT = TESTS / "django_project"
TESTS_IN_SHOP = 5
# ShopViewTests's setUpClass and tearDownClass (Django's class-wide transaction and setUpTestData).
CLASS_FIXTURE_TRACES = 2


def manage_test(*args, env=None):
    env = dict({"ORVO_DB_PATH": None, "SHOP_DB_PATH": None, "DJANGO_SETTINGS_MODULE": None}, **(env or {}))
    return run_python(["manage.py", "test", "shop", "-v", "2"] + list(args), cwd=PROJECT, env=env)


def trace_of(traces, test_name):
    [trace] = [t for t in traces if frames_named(t, test_name, "call")]
    return trace


def test_one_trace_per_test(tmp_path):
    db = tmp_path / "traces.sqlite3"
    # A fresh registration every 2 tests: the renewal happens between tests.
    result = manage_test("--orvo", "--orvo-db", str(db), "--orvo-restart-every", "2")
    assert result.returncode == 0, result.stderr
    assert "Ran {} tests".format(TESTS_IN_SHOP) in result.stderr
    traces = per_test_traces(db, result.stderr, TESTS_IN_SHOP + CLASS_FIXTURE_TRACES)
    # The test data made by setUpTestData is in the class's setup trace, its SQL with it.
    [setup] = [t for t in traces if t["frames_of_interest"][-1]["test_id"] == "class setup shop.tests.ShopViewTests"]
    assert frames_named(setup, "setUpTestData") and of_type(setup, "sql_start")
    assert not frames_named(trace_of(traces, "test_item_list_shows_items"), "setUpTestData")

    # Plain unittest tests: the code under test, linked to the test method.
    assert_called_from(trace_of(traces, "test_sums_price_times_stock"), "stock_value", "test_sums_price_times_stock")
    # Django tests: requests made with the test client join the test's trace (the middleware leaves
    # the test's tracer in place), with their SQL, template and log records.
    listing = trace_of(traces, "test_item_list_shows_items")
    assert of_type(listing, "request_start") and of_type(listing, "request_end")
    assert_called_from(listing, "stock_value", "item_list")
    assert of_type(listing, "sql_start") and of_type(listing, "template") and of_type(listing, "log")
    assert of_type(trace_of(traces, "test_restock_updates_low_stock_only"), "sql_start")
    assert of_type(trace_of(traces, "test_closed_shop_answers_500"), "exception")
    # Each test's trace holds only its own test.
    assert not frames_named(listing, "restock")


def test_without_orvo_only_requests_are_traced(tmp_path):
    db = tmp_path / "traces.sqlite3"
    result = manage_test(env={"ORVO_DB_PATH": str(db)})
    assert result.returncode == 0, result.stderr
    assert "orvo:" not in result.stderr
    traces = stored_traces(db)
    # The three tests that use the test client, traced by the middleware alone.
    assert len(traces) == 3
    assert all(t["frames_of_interest"][0]["type"] == "request_start" for t in traces)
    assert not [t for t in traces if of_type(t, "start_test")]


def test_unwritable_database_does_not_end_the_run(tmp_path):
    result = manage_test("--orvo", "--orvo-db", str(tmp_path))  # a directory: every save fails
    assert result.returncode == 0, result.stderr
    assert "Ran {} tests".format(TESTS_IN_SHOP) in result.stderr
    assert "orvo: 0 traces stored in {}".format(tmp_path) in result.stderr
    assert "orvo: tracing failed ({} tests not stored)".format(TESTS_IN_SHOP + CLASS_FIXTURE_TRACES) in result.stderr
