"""pytest plugin: with --orvo (or ini `orvo = true`) every test is traced and stored as its own trace.

Each test's end record carries its outcome, from the test's reports. Fixtures of a wider scope than the
function (a session's database, a module's or a class's setup) that a test's setup sets up are stored as
a setup trace of their own, whose end record says so ("session setup", "class setup check_x.py::TestX"),
not in that test's trace. Their teardown (a fixture's code after its yield, a unittest class's
tearDownClass), which pytest runs in the teardown of the last test that needs them, goes to a teardown
trace of its own too ("class teardown check_x.py::TestX"), after that test's trace. The same holds
under `orvo run --per-test -m pytest`, where the plugin does not trace but the core records.
"""

import inspect
import sys
from typing import Any, List, Set

import pytest

from orvo import otlp_send, settings, sql_capture
from orvo.per_test import DEFAULT_RESTART_EVERY, PerTestTracer, add_options, overrides
from orvo.profiler import thread_is_recorded
from orvo.processors.testing import pytest_outcomes, short_details

# The tracer of the running test loop; the hooks below take no config, so it lives here.
_tracer = None
# The test in its setup phase, and the setup trace open within it: [description, scope, own start record].
_item: List[Any] = [None]
_setup: List[Any] = [None, None, False]
# Set by the boundary hooks' bodies: a hook call that failed before its body ran failed in the tracer.
_entered = [False]
# The teardown traces to make: their descriptions. The one open in the last test's teardown: [its
# description, its scope, the test's node id].
_with_teardown: Set[str] = set()
_teardown: List[Any] = [None, None, None]
_report_key = pytest.StashKey[object]()  # the PerTestTracer, or why tracing did not start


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
    note = "; write it as --orvo-db=PATH, else pytest may take an existing PATH for a test path"
    add_options(group.addoption, "pytest", {"--orvo-db": note})
    parser.addini("orvo", type="bool", default=False, help="trace every test, as --orvo")
    parser.addini("orvo_db", default="", help="database the traces go to, as --orvo-db")
    parser.addini(
        "orvo_restart_every",
        default=str(DEFAULT_RESTART_EVERY),
        help="renew the registration every N tests, as --orvo-restart-every",
    )
    parser.addini("orvo_keep", default="", help="traces kept at the end of a run, as --orvo-keep")
    parser.addini(
        "orvo_secret_patterns",
        type="linelist",
        default=[],
        help="names whose values traces mask, besides the default ones (one pattern a line)",
    )
    parser.addini("orvo_engine", default="", help="the engine, as --orvo-engine")
    parser.addini(
        "orvo_db_synchronous",
        default="",
        help="NORMAL (a saved trace survives a crash) or FULL (a power loss too), as $ORVO_DB_SYNCHRONOUS",
    )


def pytest_configure(config):
    settings.add_secret_patterns(config.getini("orvo_secret_patterns"))
    settings.set_db_synchronous(config.getini("orvo_db_synchronous"))
    if _wanted(config):
        try:
            settings.set_engine(config.getoption("orvo_engine") or config.getini("orvo_engine"))
        except (ValueError, RuntimeError) as exc:
            raise pytest.UsageError(str(exc)) from None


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
    return PerTestTracer(
        db_path, restart_every=every, keep=config.getoption("orvo_keep"), keep_setting=config.getini("orvo_keep")
    )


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
    otlp_send.deferred = True  # (OpenTelemetry export) stderr is captured: the summary tells of a failure
    try:
        yield
    finally:
        _tracer = None
        tracer.stop()
        if hasattr(config, "workeroutput"):  # a pytest-xdist worker: the controller prints the counts
            config.workeroutput["orvo"] = tracer.counts()
            config.workeroutput["orvo_otlp_failure"] = otlp_send.failure
        else:
            tracer.apply_retention()


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logstart(nodeid, location):
    """A test starts: the core sees this call and opens the test's trace."""
    _entered[0] = True
    if _tracer is not None:
        sql_capture.start()  # statements run past the ORM, until the test's end


def _test_finished(nodeid, location):
    """A test ended: the core sees the boundary call and stores the test's trace, or the teardown trace
    that followed it; then, between tests, renew."""
    _entered[0] = True
    label, scope, test = _teardown
    error = None
    try:
        if label is not None and test == nodeid:
            # The test's trace was stored when its teardown trace began; its teardown's report tells how
            # that ended.
            _teardown[:] = [None, None, None]
            pytest_outcomes[label] = pytest_outcomes.pop(nodeid, ("passed", None))
            _Boundary.pytest_runtest_logfinish(label, None, setup_scope=scope)
            pytest_outcomes.pop(label, None)
        else:
            _Boundary.pytest_runtest_logfinish(nodeid, location)
    except Exception as exc:
        if _tracer is None:
            raise
        error = exc
    finally:
        pytest_outcomes.pop(nodeid, None)  # the end record has taken it
    if _tracer is not None:
        sql_capture.stop()  # the core took the test's statements into its end record
        _tracer.test_ended(error=error)


# The hook under its name, its code under another: the core sees the boundary inside it, which a test
# whose teardown trace took its place does not call.
pytest_runtest_logfinish = pytest.hookimpl(tryfirst=True)(_test_finished)


def _recording():
    """Whether tests are traced: by this plugin, or by `orvo run` (whose core then records)."""
    return _tracer is not None or thread_is_recorded()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    """Before the test's teardown: each wider scope it ends whose fixtures have a teardown gets a
    finalizer, which runs first of that scope's, to open the scope's teardown trace."""
    if _with_teardown and _recording():
        try:
            chain = nextitem.listchain() if nextitem is not None else []
            for scope in ("class", "module", "package", "session"):
                node = _scope_node(scope, item)
                label = _fixture_label("teardown", scope, item)
                if node is not None and node not in chain and label in _with_teardown:
                    _with_teardown.discard(label)
                    node.addfinalizer(lambda label=label, scope=scope: _open_teardown(item, label, scope))
        except Exception as exc:  # tracing must not fail the teardown
            _noted(exc)
    yield


def _open_teardown(item, label, scope):
    """A scope's teardown begins: the test's trace is stored (or the teardown trace before, of a
    narrower scope), and a trace of the teardown opens."""
    before, before_scope, _ = _teardown
    try:
        if before is None:
            _Boundary.pytest_runtest_logfinish(item.nodeid, item.location)
            pytest_outcomes.pop(item.nodeid, None)
        else:
            pytest_outcomes.setdefault(before, ("passed", None))
            _Boundary.pytest_runtest_logfinish(before, None, setup_scope=before_scope)
            pytest_outcomes.pop(before, None)
        if _tracer is not None:
            _tracer.test_ended()
        _Boundary.pytest_runtest_logstart(label, None, setup_scope=scope)
        _teardown[:] = [label, scope, item.nodeid]
    except Exception as exc:  # tracing must not fail the teardown
        _teardown[:] = [None, None, None]
        if _tracer is not None:
            _tracer.test_ended(error=exc)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    _item[0] = item  # until the setup's report
    _setup[:] = [None, None, False]


@pytest.hookimpl(hookwrapper=True)
def pytest_fixture_setup(fixturedef, request):
    """In a test's setup: a fixture of a wider scope goes to a setup trace, the test's own fixtures
    to the test's trace."""
    item = _item[0]
    label = finalizers = None
    if item is not None and _recording():
        try:
            scope = fixturedef.scope
            label = _fixture_label("setup", scope, item) if _sets_up(fixturedef, item) else None
            finalizers = _finalizer_count(fixturedef)
            if label != _setup[0]:
                switching = _setup[0] is not None
                if switching:
                    _close_setup(_tracer, item, resume=label is None)
                if label is not None:
                    _open_setup(_tracer, label, scope, own_start=switching)
        except Exception as exc:  # tracing must not fail the fixture
            _noted(exc)
    yield
    if label is not None:
        try:
            if _tears_down(fixturedef, item, finalizers):
                _with_teardown.add(_fixture_label("teardown", fixturedef.scope, item))
        except Exception as exc:
            _noted(exc)


def _noted(exc):
    if _tracer is not None:
        _tracer.note_error(exc)


def pytest_runtest_logreport(report):
    if _tracer is None and not thread_is_recorded():  # neither --orvo nor, say, `orvo run --per-test`
        return
    try:
        phase = _phase_outcome(report)
    except Exception as exc:  # a report of unknown shape: the outcome is unknown, the run goes on
        phase = ("unknown", short_details("%s: %s" % (type(exc).__name__, exc)))
    if report.when == "setup" and _item[0] is not None:
        if _setup[0] is not None:
            pytest_outcomes[_setup[0]] = phase
            _close_setup(_tracer, _item[0], resume=True)
        _item[0] = None
    nodeid = report.nodeid
    previous = pytest_outcomes.get(nodeid)
    # The first phase that did not pass tells the outcome; a failing teardown turns a pass into an error.
    if previous is None or (previous[0] in ("passed", "xpassed") and phase[0] != "passed"):
        pytest_outcomes[nodeid] = phase


def _phase_outcome(report):
    """(outcome, details) of one phase's report, in the words of pytest's summary."""
    xfail = getattr(report, "wasxfail", None)
    if report.outcome == "skipped":
        if xfail is not None:
            return "xfailed", _crash_message(report.longrepr) or short_details(xfail)
        return "skipped", _crash_message(report.longrepr)
    if report.outcome == "failed":
        return ("failed" if report.when == "call" else "error"), _crash_message(report.longrepr)
    if xfail is not None and report.when == "call":
        return "xpassed", short_details(xfail)
    return "passed", None


def _crash_message(longrepr):
    """The exception's type and first line (or a skip's reason) from what pytest made of it."""
    if type(longrepr) is tuple and len(longrepr) == 3:  # a skip: (path, line, "Skipped: reason")
        return short_details(longrepr[2])
    if type(longrepr) is str:
        return short_details(longrepr)
    crash = getattr(longrepr, "reprcrash", None)
    message = getattr(crash, "message", None)
    return short_details(message) if type(message) is str else None


# --- setup traces ----------------------------------------------------------------------------------

_SCOPE_NODES = {"package": "Package", "module": "Module", "class": "Class"}


def _scope_node(scope, item):
    """The node of the item's that a fixture of this scope belongs to, or None for the item's own."""
    if scope == "session":
        return item.session
    node_class = getattr(pytest, _SCOPE_NODES.get(scope, ""), None)
    return item.getparent(node_class) if node_class is not None else None


def _fixture_label(what, scope, item):
    """The description of a setup or teardown trace (`what`) for a fixture of this scope, or None if
    the fixture is the item's own (of function scope, or of a class scope without a class)."""
    node = _scope_node(scope, item)
    if node is None:
        return None
    return "session {}".format(what) if scope == "session" else "{} {} {}".format(scope, what, node.nodeid)


# The fixture pytest gives a unittest class, which calls its setUpClass and tearDownClass.
_UNITTEST_CLASS_FIXTURE = "_unittest_setUpClass_fixture_"


def _sets_up(fixturedef, item):
    """Whether a fixture has code to run at its setup: any but a unittest class's fixture, which has
    when the class has a setUpClass of its own (as the Django runner tells)."""
    if str(getattr(fixturedef, "argname", "")).startswith(_UNITTEST_CLASS_FIXTURE):
        cls = getattr(item, "cls", None)
        return cls is not None and overrides(cls, "setUpClass")
    return True


def _finalizer_count(fixturedef):
    """The finalizers a fixture holds (pytest's own list), None where pytest keeps none it can be read from."""
    finalizers = getattr(fixturedef, "_finalizers", None)
    return len(finalizers) if type(finalizers) is list else None


def _tears_down(fixturedef, item, before):
    """Whether a fixture, just set up, has code to run at its teardown: it added a finalizer (a yield
    fixture's rest, `request.addfinalizer`) to the `before` it held, or yields (read from its code's
    flags: nothing of it runs). A unittest class's fixture has when the class has a tearDownClass of
    its own."""
    if str(getattr(fixturedef, "argname", "")).startswith(_UNITTEST_CLASS_FIXTURE):
        cls = getattr(item, "cls", None)
        return cls is not None and overrides(cls, "tearDownClass")
    after = _finalizer_count(fixturedef)
    if before is not None and after is not None and after > before:
        return True
    func = getattr(fixturedef, "func", None)
    return inspect.isgeneratorfunction(func) or inspect.isasyncgenfunction(func)


class _Boundary:
    """The boundaries of a setup trace: the core tells them, as it tells a test's, by the hooks' code
    names in this file (these are no hooks of pytest's)."""

    @staticmethod
    def pytest_runtest_logstart(nodeid, location, setup_scope=None):
        pass

    @staticmethod
    def pytest_runtest_logfinish(nodeid, location, setup_scope=None, test=None):
        pass


def _open_setup(tracer, label, scope, own_start):
    """A setup trace. Opened from the test's trace (just started, or started again), it takes that trace
    so far, which holds the test's few records before the setup (its setup hooks, say), lest they be
    lost: its end record tells it apart. Right after another setup trace, it starts a trace of its own."""
    if own_start:
        try:
            _Boundary.pytest_runtest_logstart(label, None, setup_scope=scope)
        except Exception as exc:
            _noted(exc)
    _setup[:] = [label, scope, own_start]


def _close_setup(tracer, item, resume):
    """Stores the open setup trace; with `resume`, the test's own trace starts again."""
    label, scope, own_start = _setup
    _setup[:] = [None, None, False]
    pytest_outcomes.setdefault(label, ("passed", None))
    try:
        _Boundary.pytest_runtest_logfinish(label, None, setup_scope=scope, test=None if own_start else item.nodeid)
    except Exception as exc:
        if tracer is not None:
            tracer.test_ended(error=exc)
    else:
        if tracer is not None:
            tracer.test_ended()
    pytest_outcomes.pop(label, None)
    if resume:
        try:
            _Boundary.pytest_runtest_logstart(item.nodeid, item.location)
        except Exception as exc:
            _noted(exc)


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


@pytest.hookimpl(optionalhook=True)
def pytest_testnodedown(node, error):
    """pytest-xdist's controller: a worker is done; add up what it stored."""
    counts = getattr(node, "workeroutput", {}).get("orvo")
    if counts is None:
        return
    otlp_send.failure = otlp_send.failure or node.workeroutput.get("orvo_otlp_failure")
    config = node.config
    total = config.stash.get(_report_key, None)
    if not isinstance(total, PerTestTracer):
        total = config.stash[_report_key] = PerTestTracer(counts["db_path"])
    total.add_counts(counts)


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
    if otlp_send.failure:
        terminalreporter.write_line(otlp_send.failure, yellow=True)
