"""pytest plugin: with --orvo (or ini `orvo = true`) every test is traced and stored as its own trace."""

import sys

import pytest

from orvo import settings, sql_capture
from orvo.per_test import DEFAULT_RESTART_EVERY, PerTestTracer
from orvo.settings import DEFAULT_KEEP_TRACES

# The tracer of the running test loop; the hooks below take no config, so it lives here.
_tracer = None
# Set by the boundary hooks' bodies: a hook call that failed before its body ran failed in the tracer.
_entered = [False]
_report_key = pytest.StashKey[object]()  # the PerTestTracer, or why tracing did not start
# The outcome of each running test by node id, from its reports; the core reads it when the test ends.
test_outcomes = {}  # type: dict


def pytest_addhooks(pluginmanager):
    # This module is one plugin under two names: "orvo", its entry point, and its module name, which
    # `-p orvo.pytest_plugin` and a conftest's `pytest_plugins` use. pytest refuses to register a module
    # twice, so once it is registered under one name the other is blocked.
    registered = pluginmanager.get_name(sys.modules[__name__])
    other = __name__ if registered == "orvo" else "orvo"
    if not pluginmanager.is_blocked(other):
        pluginmanager.set_blocked(other)


def pytest_addoption(parser):
    group = parser.getgroup("orvo", "orvo tracing")
    group.addoption("--orvo", action="store_true", default=False,
                    help="trace every test and store it as its own trace")
    group.addoption("--orvo-db", metavar="PATH", default=None,
                    help="database the traces go to (default: $ORVO_DB_PATH or .orvo/db.sqlite3); write it as "
                         "--orvo-db=PATH, else pytest may take an existing PATH for a test path")
    group.addoption("--orvo-restart-every", metavar="N", type=int, default=None,
                    help="renew the registration every N tests to bound memory (0: never; default {})".format(
                        DEFAULT_RESTART_EVERY))
    group.addoption("--orvo-keep", metavar="N", type=int, default=None,
                    help="at the end, keep only the newest N traces in the database, besides this run's "
                         "(0: keep all; default $ORVO_KEEP or {})".format(DEFAULT_KEEP_TRACES))
    parser.addini("orvo", type="bool", default=False, help="trace every test, as --orvo")
    parser.addini("orvo_db", default="", help="database the traces go to, as --orvo-db")
    parser.addini("orvo_restart_every", default=str(DEFAULT_RESTART_EVERY),
                  help="renew the registration every N tests, as --orvo-restart-every")
    parser.addini("orvo_keep", default="", help="traces kept at the end of a run, as --orvo-keep")
    parser.addini("orvo_secret_patterns", type="linelist", default=[],
                  help="names whose values traces mask, besides the default ones (one pattern a line)")


def pytest_configure(config):
    settings.add_secret_patterns(config.getini("orvo_secret_patterns"))


def _wanted(config):
    return bool(config.getoption("orvo") or config.getini("orvo"))


def _xdist_controller(config):
    # The controller replays the workers' reports; the workers trace the tests themselves.
    return config.pluginmanager.hasplugin("dsession")


def _tracer_for(config):
    db_path = config.getoption("orvo_db") or config.getini("orvo_db") or None
    every = config.getoption("orvo_restart_every")
    if every is None:
        every = int(config.getini("orvo_restart_every") or 0)
    return PerTestTracer(db_path, restart_every=every, keep=config.getoption("orvo_keep"),
                         keep_setting=config.getini("orvo_keep"))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtestloop(session):
    global _tracer
    config = session.config
    if not _wanted(config) or config.option.collectonly or _xdist_controller(config):
        yield
        return
    try:
        tracer = _tracer_for(config)
        config.stash[_report_key] = tracer
        tracer.start()  # on the main thread, which runs the tests
    except Exception as exc:  # tracing must not take the test run down
        config.stash[_report_key] = "orvo: tracing failed to start: {}: {}".format(type(exc).__name__, exc)
        yield
        return
    _tracer = tracer
    try:
        yield
    finally:
        _tracer = None
        tracer.stop()
        tracer.apply_retention()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logstart(nodeid, location):
    """A test starts: the core sees this call and opens the test's trace."""
    _entered[0] = True
    if _tracer is not None:
        sql_capture.start()  # statements run past the ORM, until the test's end


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logfinish(nodeid, location):
    """A test ended: the core sees this call and stores the test's trace; then, between tests, renew."""
    _entered[0] = True
    test_outcomes.pop(nodeid, None)
    if _tracer is not None:
        sql_capture.stop()  # the core took the test's statements into its end record
        _tracer.test_ended()


# Worst first: a test's outcome is the worst of its phases'.
_OUTCOME_RANK = ("error", "failed", "xpassed", "xfailed", "skipped", "passed")


def pytest_runtest_logreport(report):
    if _tracer is None:
        return
    if report.when == "call":
        outcome = report.outcome
        if hasattr(report, "wasxfail"):
            outcome = "xpassed" if outcome == "passed" else "xfailed" if outcome == "skipped" else outcome
    else:
        outcome = "error" if report.failed else ("xfailed" if hasattr(report, "wasxfail") else report.outcome)
    before = test_outcomes.get(report.nodeid)
    if before is None or _rank(outcome) < _rank(before):
        test_outcomes[report.nodeid] = outcome


def _rank(outcome):
    return _OUTCOME_RANK.index(outcome) if outcome in _OUTCOME_RANK else len(_OUTCOME_RANK)


def _boundary_guard(hook_name):
    """A wrapper that keeps a tracer failure at a test boundary (say, an unwritable database) from
    ending the whole run: the failure is counted and reported at the end instead."""

    def guard(nodeid, location):
        _entered[0] = False
        outcome = yield
        tracer = _tracer
        if outcome.excinfo is not None and not _entered[0] and tracer is not None:
            if hook_name == "pytest_runtest_logfinish":
                tracer.test_ended(error=outcome.excinfo[1])
            else:
                tracer.note_error(outcome.excinfo[1])
            outcome.force_result([])

    try:
        return pytest.hookimpl(hookwrapper=True, specname=hook_name)(guard)
    except TypeError:  # pluggy without `specname`: no guard
        return None


# Named so that pytest reads them as hooks, yet unlike the boundary hooks themselves.
pytest_orvo_guard_logstart = _boundary_guard("pytest_runtest_logstart")
pytest_orvo_guard_logfinish = _boundary_guard("pytest_runtest_logfinish")
if pytest_orvo_guard_logstart is None:
    del pytest_orvo_guard_logstart, pytest_orvo_guard_logfinish


def pytest_terminal_summary(terminalreporter, config):
    report = config.stash.get(_report_key, None)
    if report is None:
        return
    if isinstance(report, str):
        terminalreporter.write_line(report, yellow=True)
        return
    terminalreporter.write_line(report.summary())
    note = report.failure_note()
    if note:
        terminalreporter.write_line(note, yellow=True)
