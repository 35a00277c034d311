"""The pytest plugin named in a conftest's `pytest_plugins` as well as loaded by its entry point or by -p:
pytest runs it once, in a real pytest run in a subprocess."""

import pytest

from support.e2e import frames_named, per_test_traces, run_python

CONFTEST = 'pytest_plugins = ["orvo.pytest_plugin"]\n'
TESTS = """
def double(x):
    return 2 * x


def test_double():
    assert double(2) == 4


def test_double_of_zero():
    assert double(0) == 0
"""

# How the plugin is loaded besides the conftest: extra arguments, environment.
ALSO_LOADED_BY = {
    "the entry point": ([], {}),
    "-p and the entry point": (["-p", "orvo.pytest_plugin"], {}),
    "nothing else (autoload off)": ([], {"PYTEST_DISABLE_PLUGIN_AUTOLOAD": "1"}),
}


@pytest.mark.parametrize("how", sorted(ALSO_LOADED_BY))
def test_a_conftest_that_names_the_plugin_gets_it_once(tmp_path, how):
    args, env = ALSO_LOADED_BY[how]
    project = tmp_path / "project"
    project.mkdir()
    (project / "conftest.py").write_text(CONFTEST)
    (project / "test_double.py").write_text(TESTS)
    db = tmp_path / "traces.sqlite3"
    env = dict({"ORVO_DB_PATH": None, "PYTEST_ADDOPTS": None}, **env)
    result = run_python(
        ["-m", "pytest", "-p", "no:cacheprovider", "-p", "no:django", "-q", *args, "--orvo", "--orvo-db={}".format(db)],
        cwd=project,
        env=env,
    )
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "already registered" not in output and "INTERNALERROR" not in output, output
    assert "2 passed" in result.stdout, output
    # One plugin, so each test is stored once, with its own frames.
    traces = per_test_traces(db, result.stdout, 2)
    assert all(frames_named(t, "double") for t in traces)
