"""Test traces record how each test ended, under every runner, and setup that belongs to no single test is
stored apart: real pytest (with pytest-xdist and pytest-django), `manage.py test` and `orvo run -m unittest`."""

import shutil

import pytest

from orvo.processors.testing import DETAILS_LIMIT, short_details
from orvo.settings import MASK
from support.e2e import TESTS, frames_named, of_type, per_test_traces, run_python, stored_traces

SECRET = "hunter2-in-a-message"

PYTEST_TESTS = (
    """
import pytest

SECRET = "%s"


def session_resource():
    return "resource"


def class_resource():
    return "class resource"


@pytest.fixture(scope="session")
def shared():
    return session_resource()


@pytest.fixture
def broken():
    raise RuntimeError("fixture broke")


@pytest.fixture
def breaks_after():
    yield
    raise RuntimeError("teardown broke")


def test_passes(shared):
    assert shared == "resource"


def test_fails():
    password = SECRET
    assert "password=" + password == "", "first line\\nsecond line"


def test_long_message():
    raise ValueError("x" * 2000)


def test_skips():
    pytest.skip("nothing to see")


@pytest.mark.xfail(reason="known bug")
def test_xfails():
    assert False


@pytest.mark.xfail(reason="fixed since")
def test_xpasses():
    pass


def test_setup_error(broken):
    pass


def test_teardown_error(breaks_after):
    pass


@pytest.mark.xfail(reason="fixed since, but its teardown breaks")
def test_xpasses_then_teardown_breaks(breaks_after):
    pass


@pytest.fixture(scope="class")
def grouped():
    return class_resource()


@pytest.mark.usefixtures("grouped")
class TestGrouped:
    def test_first(self):
        pass

    def test_second(self):
        pass
"""
    % SECRET
)

PYTEST_OUTCOMES = {
    "test_outcomes.py::test_passes": ("passed", None),
    "test_outcomes.py::test_fails": ("failed", "AssertionError: first line"),
    "test_outcomes.py::test_long_message": ("failed", "ValueError: xxx"),
    "test_outcomes.py::test_skips": ("skipped", "Skipped: nothing to see"),
    "test_outcomes.py::test_xfails": ("xfailed", "assert False"),
    "test_outcomes.py::test_xpasses": ("xpassed", "fixed since"),
    "test_outcomes.py::test_setup_error": ("error", "RuntimeError: fixture broke"),
    "test_outcomes.py::test_teardown_error": ("error", "RuntimeError: teardown broke"),
    # The teardown's failure is what the test ended with; under xfail pytest counts it as one.
    "test_outcomes.py::test_xpasses_then_teardown_breaks": ("xfailed", "RuntimeError: teardown broke"),
    "test_outcomes.py::TestGrouped::test_first": ("passed", None),
    "test_outcomes.py::TestGrouped::test_second": ("passed", None),
    "session setup": ("passed", None),
    "class setup test_outcomes.py::TestGrouped": ("passed", None),
}


def end_of(trace):
    return trace["frames_of_interest"][-1]


def ends_by_name(traces):
    return {end.get("nodeid") or end.get("test_id"): end for end in map(end_of, traces)}


def run_pytest(project, *args, django=False):
    env = {"ORVO_DB_PATH": None, "PYTEST_ADDOPTS": None, "DJANGO_SETTINGS_MODULE": None}
    plugins = [] if django else ["-p", "no:django"]  # its session fixtures would make a setup trace more
    # An editable install's import hook draws a warning that would change the summary line.
    quiet = ["-W", "ignore::pytest.PytestAssertRewriteWarning"]
    return run_python(
        ["-m", "pytest", "-p", "no:cacheprovider", "-q"] + quiet + plugins + list(args), cwd=project, env=env
    )


@pytest.fixture
def pytest_project(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "test_outcomes.py").write_text(PYTEST_TESTS)
    return project


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "xdist"])
def test_pytest_records_each_outcome_and_keeps_setup_apart(pytest_project, tmp_path, workers):
    db = tmp_path / "traces.sqlite3"
    result = run_pytest(pytest_project, "--orvo", "--orvo-db={}".format(db), *workers)
    summary = result.stdout.strip().splitlines()[-1]
    assert "2 failed, 4 passed, 1 skipped, 2 xfailed, 2 xpassed, 2 errors" in summary, result.stdout
    traces = stored_traces(db)
    assert "orvo: {} traces stored in {}".format(len(traces), db) in result.stdout
    if not workers:  # with xdist, each worker sets up the session and the class it meets
        per_test_traces(db, result.stdout, len(PYTEST_OUTCOMES))
    ends = ends_by_name(traces)
    assert sorted(ends) == sorted(PYTEST_OUTCOMES)

    for name, (outcome, details) in PYTEST_OUTCOMES.items():
        end = ends[name]
        assert end["outcome"] == outcome, name
        assert end.get("details") == details or (details and end["details"].startswith(details)), (name, end)
    # The failure's message is masked, and a long one is cut where it says so.
    assert SECRET not in str(list(ends.values()))
    long_details = ends["test_outcomes.py::test_long_message"]["details"]
    assert ends["test_outcomes.py::test_long_message"]["outcome"] == "failed"
    assert long_details.endswith("(%d more characters)" % (len("ValueError: ") + 2000 - DETAILS_LIMIT))

    # The session and the class fixtures are in the setup traces, not in the first test's.
    by_name = {end_of(t).get("nodeid"): t for t in traces}
    assert frames_named(by_name["session setup"], "session_resource")
    assert end_of(by_name["session setup"])["setup"] == "session"
    assert frames_named(by_name["class setup test_outcomes.py::TestGrouped"], "class_resource")
    for trace in traces:
        if "setup" not in end_of(trace):
            assert not frames_named(trace, "session_resource") and not frames_named(trace, "class_resource")


UNITTEST_TESTS = (
    """
import unittest


def class_resource():
    return "class resource"


def class_cleanup():
    return "cleaned"


class Outcomes(unittest.TestCase):
    def test_passes(self):
        pass

    def test_fails(self):
        self.assertEqual("token=%s", "", "first line\\nsecond line")

    def test_errors(self):
        raise RuntimeError("crash")

    @unittest.skip("later")
    def test_skipped(self):
        pass

    @unittest.expectedFailure
    def test_xfails(self):
        raise ValueError("known")

    @unittest.expectedFailure
    def test_xpasses(self):
        pass


@unittest.skip("whole class")
class Skipped(unittest.TestCase):
    def test_in_skipped_class(self):
        pass


class WithClassSetup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.resource = class_resource()

    @classmethod
    def tearDownClass(cls):
        class_cleanup()

    def test_uses_resource(self):
        self.assertEqual(self.resource, "class resource")


class BrokenClassSetup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise RuntimeError("no resource")

    def test_never_runs(self):
        pass
"""
    % SECRET
)

UNITTEST_OUTCOMES = {
    "Outcomes.test_passes": ("passed", None),
    "Outcomes.test_fails": ("failed", "AssertionError: 'token=%s' != ''" % MASK),
    "Outcomes.test_errors": ("error", "RuntimeError: crash"),
    "Outcomes.test_skipped": ("skipped", "later"),
    "Outcomes.test_xfails": ("xfailed", "ValueError: known"),
    "Outcomes.test_xpasses": ("xpassed", None),
    "Skipped.test_in_skipped_class": ("skipped", "whole class"),
    "WithClassSetup.test_uses_resource": ("passed", None),
}
CLASS_FIXTURES = {
    "class setup shop.test_outcomes.WithClassSetup": ("passed", None),
    "class teardown shop.test_outcomes.WithClassSetup": ("passed", None),
    "class setup shop.test_outcomes.BrokenClassSetup": ("error", "RuntimeError: no resource"),
}


def manage_test(tmp_path, db):
    project = tmp_path / "django_project"
    shutil.copytree(str(TESTS / "django_project"), str(project), ignore=shutil.ignore_patterns("__pycache__"))
    (project / "shop" / "test_outcomes.py").write_text(UNITTEST_TESTS)
    env = {"ORVO_DB_PATH": None, "SHOP_DB_PATH": None, "DJANGO_SETTINGS_MODULE": None}
    result = run_python(
        ["manage.py", "test", "shop.test_outcomes", "--orvo", "--orvo-db", str(db)], cwd=project, env=env
    )
    return result, "shop.test_outcomes.", CLASS_FIXTURES


def orvo_run_unittest(tmp_path, db):
    (tmp_path / "test_outcomes.py").write_text(UNITTEST_TESTS)
    result = run_python(
        ["-m", "orvo", "run", "--db", str(db), "--per-test", "-m", "unittest", "test_outcomes"],
        cwd=tmp_path,
        env={"ORVO_DB_PATH": None},
    )
    return result, "test_outcomes.", {}


@pytest.mark.parametrize("runner", [manage_test, orvo_run_unittest], ids=["manage.py test", "orvo run"])
def test_unittest_records_each_outcome_in_a_trace_per_test(tmp_path, runner):
    db = tmp_path / "traces.sqlite3"
    result, prefix, fixtures = runner(tmp_path, db)
    assert result.returncode == 1, result.stderr  # the failing tests
    expected = dict({prefix + name: outcome for name, outcome in UNITTEST_OUTCOMES.items()}, **fixtures)
    if runner is manage_test:
        traces = per_test_traces(db, result.stderr, len(expected))
    else:
        traces = stored_traces(db)
        assert "orvo: {} traces stored in".format(len(traces)) in result.stderr
    ends = ends_by_name(traces)
    # Every test has a trace of its own, skipped ones too (Python 3.12.1 skips them without startTest).
    assert {name: (end["outcome"], end.get("details")) for name, end in ends.items()} == expected
    assert SECRET not in str(list(ends.values()))
    if fixtures:
        setup = ends["class setup shop.test_outcomes.WithClassSetup"]
        assert of_type({"frames_of_interest": [setup]}, "end_test")
        [setup_trace] = [t for t in traces if end_of(t) is setup]
        assert frames_named(setup_trace, "class_resource")
        [teardown_trace] = [t for t in traces if end_of(t).get("test_id", "").startswith("class teardown")]
        assert frames_named(teardown_trace, "class_cleanup")


PYTEST_DJANGO_TESTS = """
import pytest

from shop.models import Item


@pytest.mark.django_db
def test_first():
    assert Item.objects.count() == 0


@pytest.mark.django_db
def test_second():
    Item.objects.create(name="kettle", price_cents=2500, stock=3)
    assert Item.objects.count() == 1
"""


# How the tests are traced: by the plugin, or by `orvo run --per-test` (the core records, the plugin
# does not trace); -W error: no warning of orvo's own ends the run.
TRACED_BY = {
    "--orvo": lambda db: ["-m", "pytest", "-W", "error", "--orvo", "--orvo-db={}".format(db)],
    "orvo run --per-test": lambda db: [
        "-m",
        "orvo",
        "run",
        "--db",
        str(db),
        "--per-test",
        "-m",
        "pytest",
        "-W",
        "error",
    ],
}


def run_traced(how, project, db, *args):
    env = {"ORVO_DB_PATH": None, "PYTEST_ADDOPTS": None, "DJANGO_SETTINGS_MODULE": None}
    return run_python(TRACED_BY[how](db) + ["-p", "no:cacheprovider", "-q"] + list(args), cwd=project, env=env)


@pytest.mark.parametrize("how", list(TRACED_BY))
def test_pytest_django_database_setup_is_a_session_setup_trace(tmp_path, how):
    project = tmp_path / "django_project"
    shutil.copytree(str(TESTS / "django_project"), str(project), ignore=shutil.ignore_patterns("__pycache__"))
    (project / "test_with_db.py").write_text(PYTEST_DJANGO_TESTS)
    db = tmp_path / "traces.sqlite3"
    result = run_traced(how, project, db, "--ds=sampleproject.settings", "test_with_db.py")
    assert "2 passed" in result.stdout, result.stdout + result.stderr
    # pytest-django's environment, then the test database, set up for the first test; the database's
    # teardown after the last.
    traces = per_test_traces(db, result.stdout + result.stderr, 5)
    names = [end_of(t)["nodeid"] for t in traces]
    assert names == [
        "session setup",
        "session setup",
        "test_with_db.py::test_first",
        "test_with_db.py::test_second",
        "session teardown",
    ]

    def migrations(trace):
        return [r for r in of_type(trace, "sql_start") if "django_migrations" in (r.get("sql") or "")]

    # The migrations that make the test database are in a setup trace, not in the first test's.
    assert migrations(traces[1]) and not migrations(traces[2]) and not migrations(traces[3])
    assert of_type(traces[2], "sql_start") and of_type(traces[3], "sql_start")


UNITTEST_CLASS = """
import unittest


def pause(seconds):
    return seconds


class TestStock(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        pause("class set up")

    @classmethod
    def tearDownClass(cls):
        pause("class torn down")

    def test_one(self):
        pause("one")

    def test_two(self):
        pause("two")


class TestPlain(unittest.TestCase):
    def test_three(self):
        pause("three")


def test_after():
    pause("after")
"""


@pytest.mark.parametrize("how", list(TRACED_BY))
def test_a_unittest_classs_teardown_is_a_trace_of_its_own(tmp_path, how):
    project = tmp_path / "project"
    project.mkdir()
    (project / "test_stock.py").write_text(UNITTEST_CLASS)
    db = tmp_path / "traces.sqlite3"
    result = run_traced(how, project, db, "-p", "no:django", "test_stock.py")
    assert "4 passed" in result.stdout, result.stdout + result.stderr
    traces = per_test_traces(db, result.stdout + result.stderr, 6)
    pauses = [[r["locals"]["seconds"] for r in frames_named(t, "pause", "call")] for t in traces]
    names = [end_of(t)["nodeid"] for t in traces]
    # As the Django runner does: the class's setUpClass and tearDownClass each in a trace of its own,
    # none for a class without them.
    assert list(zip(names, pauses)) == [
        ("class setup test_stock.py::TestStock", ["class set up"]),
        ("test_stock.py::TestStock::test_one", ["one"]),
        ("test_stock.py::TestStock::test_two", ["two"]),
        ("class teardown test_stock.py::TestStock", ["class torn down"]),
        ("test_stock.py::TestPlain::test_three", ["three"]),
        ("test_stock.py::test_after", ["after"]),
    ]
    assert [end_of(t)["outcome"] for t in traces] == ["passed"] * 6


def test_orvo_run_per_test_with_pytest(pytest_project, tmp_path):
    db = tmp_path / "traces.sqlite3"
    result = run_python(
        [
            "-m",
            "orvo",
            "run",
            "--db",
            str(db),
            "--per-test",
            "-m",
            "pytest",
            "-p",
            "no:cacheprovider",
            "-p",
            "no:django",
            "-q",
            "-k",
            "test_passes or test_fails or test_skips",
        ],
        cwd=pytest_project,
        env={"ORVO_DB_PATH": None},
    )
    assert result.returncode == 1, result.stdout + result.stderr
    traces = stored_traces(db)
    assert "orvo: {} traces stored in".format(len(traces)) in result.stderr
    ends = ends_by_name(traces)
    wanted = {
        name: PYTEST_OUTCOMES[name]
        for name in ("test_outcomes.py::test_passes", "test_outcomes.py::test_fails", "test_outcomes.py::test_skips")
    }
    wanted["session setup"] = ("passed", None)  # its session fixture, in a setup trace as under --orvo
    assert {name: (end["outcome"], end.get("details")) for name, end in ends.items()} == wanted


@pytest.mark.parametrize(
    "text, expected",
    [
        ("AssertionError: one\ntwo", "AssertionError: one"),
        ("  padded  ", "padded"),
        ("", ""),
        ("x" * (DETAILS_LIMIT + 5), "x" * DETAILS_LIMIT + "... (5 more characters)"),
        ("ValueError: password=%s" % SECRET, "ValueError: password=" + MASK),
        ("AssertionError: 'token=%s' != ''" % SECRET, "AssertionError: 'token=%s' != ''" % MASK),
        (None, None),
    ],
)
def test_short_details(text, expected):
    assert short_details(text) == expected


def test_a_failing_class_teardown_is_the_teardown_traces_error(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "test_stock.py").write_text(UNITTEST_CLASS.replace('pause("class torn down")', 'raise OSError("gone")'))
    db = tmp_path / "traces.sqlite3"
    result = run_traced("--orvo", project, db, "-p", "no:django", "test_stock.py")
    assert "4 passed, 1 error" in result.stdout, result.stdout + result.stderr
    ends = ends_by_name(stored_traces(db))
    assert ends["test_stock.py::TestStock::test_two"]["outcome"] == "passed"
    assert (
        ends["class teardown test_stock.py::TestStock"]["outcome"],
        ends["class teardown test_stock.py::TestStock"]["details"],
    ) == ("error", "OSError: gone")
