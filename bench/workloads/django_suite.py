"""The sample Django project's test suite, one trace per test under orvo (its test runner's road)."""

import os
import unittest

from workloads import _django

TITLE = "Django test suite, one trace per test"
# orvo's test runner registers orvo itself and stores each test as it ends.
ORVO = {"driver": "workload"}
available = _django.available


def setup(tool, scale):
    workdir = os.path.dirname(os.environ["ORVO_DB_PATH"])
    _django.start_django(False, workdir)
    if tool.startswith("orvo"):
        runner = _django.test_runner(orvo=True, orvo_db=os.environ["ORVO_DB_PATH"])
    else:
        runner = _django.test_runner()
    runner.setup_test_environment()
    # The suite is small: repeat it (fresh test instances each time) so one run lasts long enough to time.
    repeats = max(1, int(round(40 * scale)))
    suite = unittest.TestSuite(runner.build_suite(["shop"]) for _ in range(repeats))
    databases = runner.setup_databases()
    return runner, suite, databases


def run(state):
    runner, suite, _ = state
    result = runner.run_suite(suite)
    if not result.wasSuccessful():
        raise RuntimeError(
            "the sample suite failed: %d failures, %d errors" % (len(result.failures), len(result.errors))
        )


def teardown(state):
    runner, _, databases = state
    runner.teardown_databases(databases)
    runner.teardown_test_environment()
