"""The pytest plugin, run on a small project in a subprocess: one stored trace per test, off unless asked."""

import json
import os
import re
import shutil

import pytest

from support.e2e import TESTS, assert_called_from, frames_named, per_test_traces, run_python, stored_traces

PROJECT = TESTS / "pytest_project"
# check_shapes.py has six tests (one fails on purpose, one skips); shapes.py two doctests.
OUTCOME = "1 failed, 6 passed, 1 skipped"
ITEMS = 8
# The doctests' session-wide `doctest_namespace` fixture, set up for the first doctest.
SETUP_TRACES = 1


@pytest.fixture
def project(tmp_path):
    target = tmp_path / "project"
    shutil.copytree(str(PROJECT), str(target), ignore=shutil.ignore_patterns("__pycache__", ".pytest_cache"))
    return target


def run_pytest(project, *args, env=None):
    env = dict({"ORVO_DB_PATH": None, "PYTEST_ADDOPTS": None}, **(env or {}))
    return run_python(
        ["-m", "pytest", "-p", "no:cacheprovider", "-p", "no:django", "-q"] + list(args), cwd=project, env=env
    )


def outcome_of(result):
    assert "INTERNALERROR" not in result.stdout + result.stderr, result.stdout + result.stderr
    return result.stdout.strip().splitlines()[-1]


WAYS_TO_ASK = {
    "entry point": (["--orvo"], {}),
    "-p without autoload": (["-p", "orvo.pytest_plugin", "--orvo"], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}),
    "-p with autoload": (["-p", "orvo.pytest_plugin", "--orvo"], {}),
    "ini option": (["-o", "orvo=true"], {}),
}


@pytest.mark.parametrize("how", sorted(WAYS_TO_ASK))
def test_every_test_is_stored_as_its_own_trace(project, tmp_path, how):
    args, env = WAYS_TO_ASK[how]
    db = tmp_path / "traces.sqlite3"
    # A fresh registration every 3 tests: some traces come from a renewed registration.
    result = run_pytest(
        project, "--doctest-modules", "--orvo-db={}".format(db), "--orvo-restart-every", "3", *args, env=env
    )
    assert OUTCOME in outcome_of(result), result.stdout
    traces = per_test_traces(db, result.stdout, ITEMS + SETUP_TRACES)
    assert [t["frames_of_interest"][-1]["nodeid"] for t in traces].count("session setup") == SETUP_TRACES

    # A test's trace holds its fixture's setup and the code it calls, linked to their callers.
    [area_trace] = [t for t in traces if frames_named(t, "test_area")]
    assert_called_from(area_trace, "make_square", "square")
    assert_called_from(area_trace, "area", "test_area")
    assert not frames_named(area_trace, "perimeter")
    # The failing and the skipped test are stored too.
    assert [t for t in traces if frames_named(t, "test_fails_on_purpose")]
    assert [t for t in traces if frames_named(t, "test_skipped")]
    # The doctests run under tracing; their own "<doctest ...>" code stays out, what they call is in.
    doctest_traces = [
        t
        for t in traces
        if "setup" not in t["frames_of_interest"][-1]
        and not any(r["co_name"].startswith("test_") for r in t["frames_of_interest"] if r["type"] == "frame")
    ]
    assert len(doctest_traces) == 2
    assert all(frames_named(t, "area") for t in doctest_traces)
    assert not [r for t in traces for r in frames_named(t, "doubled")]


@pytest.mark.parametrize(
    "args", [[], ["-p", "orvo.pytest_plugin"], ["-o", "orvo=false"]], ids=["entry point", "-p", "ini false"]
)
def test_off_unless_asked(project, tmp_path, args):
    db = tmp_path / "traces.sqlite3"
    result = run_pytest(project, "--orvo-db={}".format(db), *args)
    assert "1 failed, 4 passed, 1 skipped" in outcome_of(result)
    assert "orvo:" not in result.stdout
    assert not db.exists()


def test_unwritable_database_does_not_end_the_run(project, tmp_path):
    db = tmp_path / "a directory"
    db.mkdir()
    result = run_pytest(project, "--orvo", "--orvo-db={}".format(db))
    assert result.returncode == 1  # the test failing on purpose, not an internal error
    assert "1 failed, 4 passed, 1 skipped" in outcome_of(result)
    assert "orvo: 0 traces stored in {}".format(db) in result.stdout
    assert "orvo: tracing failed (6 tests not stored)" in result.stdout


GENERATED_TESTS = """
import os
import pytest

def helper(text, i):
    return len(text) + i

def work(text):
    total = 0
    for i in range(20):
        total += helper(text, i)
    return total

@pytest.mark.parametrize("n", range(int(os.environ["GENERATED_TESTS"])))
def test_generated(n):
    text = "x" * 200 + str(n)
    assert work(text) > 0
"""

PEAK_RSS_CONFTEST = """
import os
import resource

def pytest_unconfigure(config):
    with open(os.environ["PEAK_RSS_FILE"], "w") as out:
        out.write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024))
"""


@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="the address sanitizer holds freed memory back, so peak RSS tells nothing",
)
def test_memory_stays_flat_over_a_long_suite(tmp_path):
    pytest.importorskip("resource")
    suite = tmp_path / "suite"
    suite.mkdir()
    (suite / "test_generated.py").write_text(GENERATED_TESTS)
    (suite / "conftest.py").write_text(PEAK_RSS_CONFTEST)

    def peak_rss(tests, *args):
        rss_file = tmp_path / "rss-{}-{}".format(tests, len(args))
        result = run_pytest(suite, *args, env={"GENERATED_TESTS": str(tests), "PEAK_RSS_FILE": str(rss_file)})
        assert "{} passed".format(tests) in outcome_of(result), result.stdout[-2000:]
        return int(rss_file.read_text())

    db = tmp_path / "traces.sqlite3"
    traced = {n: peak_rss(n, "--orvo", "--orvo-db={}".format(db)) for n in (500, 2000)}
    plain = {n: peak_rss(n) for n in (500, 2000)}
    traces = stored_traces(db)
    assert len(traces) == 2500

    # What the last 1500 tests recorded, counted as stored text: the core holds at least that much in
    # memory if it never lets a registration go.
    per_test = len(json.dumps(traces[-1]["frames_of_interest"]))
    unbounded_growth = 1500 * per_test
    growth = (traced[2000] - traced[500]) - (plain[2000] - plain[500])
    assert growth < unbounded_growth / 3, (traced, plain, per_test)


@pytest.mark.parametrize("from_env", [True, False], ids=["ORVO_DB_PATH", "default"])
def test_database_without_orvo_db(project, tmp_path, from_env):
    db = tmp_path / "env.sqlite3" if from_env else project / ".orvo" / "db.sqlite3"
    env = {"ORVO_DB_PATH": str(db)} if from_env else {}
    result = run_pytest(project, "--orvo", "-k", "area or perimeter", env=env)
    assert re.search(r"^orvo: 2 traces stored in {}$".format(re.escape(str(db))), result.stdout, re.M)
    assert len(stored_traces(db)) == 2


TAKES_THE_PROFILE_FUNCTION = """
import sys

SEEN = []


def own_profile(frame, event, arg):
    if event == "call":
        SEEN.append(frame.f_code.co_name)


def helper(n):
    return n


def test_before():
    assert helper(1) == 1


def test_profiles_itself():
    helper(2)
    sys.setprofile(own_profile)
    helper(3)
    sys.setprofile(None)
    assert "helper" in SEEN


def test_after():
    assert helper(4) == 4


def test_keeps_its_own():
    sys.setprofile(own_profile)
    helper(5)


def test_last():
    # The function the test before left is still the program's, and still works.
    assert sys.getprofile() is own_profile
    del SEEN[:]
    helper(6)
    sys.setprofile(None)
    assert SEEN == ["helper"]
"""


def test_a_test_that_takes_the_profile_function(tmp_path):
    # A test that sets a profile function of its own (pytest-profiling's cProfile does, before CPython
    # 3.12) cuts its trace short, which says so; the next tests are traced again once the function
    # is gone. One that leaves its function there keeps it: the tests after it are not traced.
    (tmp_path / "test_profiles.py").write_text(TAKES_THE_PROFILE_FUNCTION)
    db = tmp_path / "traces.sqlite3"
    result = run_pytest(tmp_path, "--orvo", "--orvo-db={}".format(db), "test_profiles.py")
    assert outcome_of(result).startswith("5 passed"), result.stdout
    assert (
        "orvo: 2 tests put a profile function of their own in orvo's place (sys.setprofile, or a profiler such "
        "as cProfile before CPython 3.12); their traces stop there, and the tests after the last of them were "
        "not traced: its function was still there"
    ) in result.stdout
    by_test = {t["frames_of_interest"][0]["nodeid"]: t for t in stored_traces(db)}
    assert sorted(by_test) == [
        "test_profiles.py::" + name
        for name in ("test_after", "test_before", "test_keeps_its_own", "test_profiles_itself")
    ]
    cut = by_test["test_profiles.py::test_profiles_itself"]
    assert cut["profile_function_replaced"] is True
    assert [r["locals"]["n"] for r in frames_named(cut, "helper", "call")] == [2]
    assert "profile_function_replaced" not in by_test["test_profiles.py::test_after"]
    assert [r["locals"]["n"] for r in frames_named(by_test["test_profiles.py::test_after"], "helper", "call")] == [4]
    assert by_test["test_profiles.py::test_keeps_its_own"]["profile_function_replaced"] is True
