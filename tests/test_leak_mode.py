"""The suite's leak-check mode (support/leak_mode.py), in a pytest run of its own over a test that leaks and one that
does not."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

CONFTEST = """
import pytest
from support.leak_mode import pytest_addoption, pytest_runtest_protocol  # noqa: F401

@pytest.fixture
def host():
    yield object()
"""

CASES = """
KEPT = []

def test_keeps_what_it_makes(host):
    KEPT.extend([{"record": i}] for i in range(50))

def test_keeps_nothing(host):
    made = [[{"record": i}] for i in range(50)]
    assert len(made) == 50

RUNS = []

def test_without_the_host_runs_once():
    RUNS.append(1)
    assert len(RUNS) == 1
"""


def run(tmp_path, *options, env=None):
    (tmp_path / "conftest.py").write_text(CONFTEST)
    (tmp_path / "test_cases.py").write_text(CASES)
    environ = dict(os.environ, PYTHONPATH=HERE)
    environ.pop("ORVO_LEAKCHECK", None)
    environ.update(env or {})
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-p", "no:xdist", "-rA", *options, str(tmp_path)],
        cwd=str(tmp_path),
        env=environ,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        universal_newlines=True,
        timeout=120,
    ).stdout


@pytest.mark.parametrize(
    "options, env",
    [
        pytest.param(("--leakcheck",), None, id="option"),
        pytest.param((), {"ORVO_LEAKCHECK": "1"}, id="environment"),
    ],
)
def test_a_test_that_keeps_objects_each_run_fails(tmp_path, options, env):
    out = run(tmp_path, *options, env=env)
    assert "FAILED test_cases.py::test_keeps_what_it_makes" in out, out
    assert "leak check: each of 3 runs added" in out
    assert "PASSED test_cases.py::test_keeps_nothing" in out
    assert "PASSED test_cases.py::test_without_the_host_runs_once" in out


def test_off_unless_asked_for(tmp_path):
    out = run(tmp_path)
    assert "3 passed" in out, out
