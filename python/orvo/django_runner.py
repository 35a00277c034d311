"""Django test runner: `manage.py test --orvo` stores every test as its own trace.

A test class's setUpClass (with Django's setUpTestData) and tearDownClass belong to no single test:
each is stored as a trace of its own, whose test id is "class setup shop.tests.ItemTests" or "class
teardown shop.tests.ItemTests".
"""

import contextlib
import sys
import unittest

from django.conf import settings
from django.test.runner import DiscoverRunner

from orvo import settings as orvo_settings
from orvo import sql_capture
from orvo.per_test import DEFAULT_RESTART_EVERY, PerTestTracer, add_options, overrides


class OrvoTestRunner(DiscoverRunner):
    """Set TEST_RUNNER = "orvo.django_runner.OrvoTestRunner"; trace with --orvo (or ORVO_TRACE_TESTS = True)."""

    def __init__(self, orvo=False, orvo_db=None, orvo_restart_every=None, orvo_keep=None, orvo_engine=None, **kwargs):
        super().__init__(**kwargs)
        self.orvo = bool(orvo or getattr(settings, "ORVO_TRACE_TESTS", False))
        self.orvo_db = orvo_db or getattr(settings, "ORVO_DB_URL", None) or getattr(settings, "ORVO_DB_PATH", None)
        if orvo_restart_every is None:
            orvo_restart_every = getattr(settings, "ORVO_RESTART_EVERY", DEFAULT_RESTART_EVERY)
        self.orvo_restart_every = orvo_restart_every
        orvo_settings.add_secret_patterns(getattr(settings, "ORVO_SECRET_PATTERNS", ()))
        orvo_settings.set_db_synchronous(getattr(settings, "ORVO_DB_SYNCHRONOUS", None))
        if self.orvo:
            try:
                orvo_settings.set_engine(orvo_engine or getattr(settings, "ORVO_ENGINE", None))
            except (ValueError, RuntimeError) as exc:
                raise SystemExit(str(exc)) from None
        self.orvo_keep = orvo_keep
        self._tracer = None
        if self.orvo and self.parallel > 1:  # type: ignore[has-type]
            # Tests in worker processes would escape the tracer of this thread.
            sys.stderr.write("orvo: tracing runs the tests in one process (--parallel ignored)\n")
            self.parallel = 1

    @classmethod
    def add_arguments(cls, parser):
        super().add_arguments(parser)
        add_options(parser.add_argument, "django")

    def build_suite(self, *args, **kwargs):
        suite = super().build_suite(*args, **kwargs)
        if not self.orvo:
            return suite
        # The built suite is flat: its own run sets up and tears down each class, so it is the one
        # whose class fixtures get traces of their own. Made here, not as the runner's test_suite,
        # because Django before 4 tells nested suites from tests by the top suite's class.
        return _traced_suite_class(type(suite), self)(list(suite))

    def get_resultclass(self):
        base = super().get_resultclass()
        if not self.orvo:
            return base
        return _traced_result_class(base or unittest.TextTestResult, self)

    def run_suite(self, suite, **kwargs):
        if not self.orvo:
            return super().run_suite(suite, **kwargs)
        tracer = PerTestTracer(
            self.orvo_db,
            restart_every=self.orvo_restart_every,
            keep=self.orvo_keep,
            keep_setting=getattr(settings, "ORVO_KEEP", None),
        )
        try:
            tracer.start()  # this thread runs the tests
        except Exception as exc:
            tracer.note_error(exc)
        else:
            self._tracer = tracer
        try:
            return super().run_suite(suite, **kwargs)
        finally:
            self._tracer = None
            tracer.stop()
            tracer.apply_retention()
            for line in (tracer.summary(), tracer.failure_note()):
                if line:
                    sys.stderr.write(line + "\n")


def _traced_result_class(base, runner):
    class OrvoTestResult(base):  # type: ignore[valid-type,misc]
        # The core sees unittest's own startTest/stopTest; a failure there (an unwritable database, say)
        # is counted and reported instead of ending the run.

        def startTest(self, test):
            try:
                super().startTest(test)
            except Exception as exc:
                if runner._tracer is None:
                    raise
                runner._tracer.note_error(exc)
            if runner._tracer is not None:
                sql_capture.start()  # statements run past the ORM, until the test's end

        def stopTest(self, test):
            tracer = runner._tracer
            try:
                super().stopTest(test)  # the core takes the test's statements into its end record
            except Exception as exc:
                if tracer is None:
                    raise
                tracer.test_ended(error=exc)
            else:
                if tracer is not None:
                    tracer.test_ended()  # between tests: may renew the registration
            finally:
                if tracer is not None:
                    sql_capture.stop()

    OrvoTestResult.__name__ = OrvoTestResult.__qualname__ = "Orvo" + base.__name__
    return OrvoTestResult


class _ClassFixture:
    """Stands, in a trace of its own, for a class's setup or teardown: its test id is the description."""

    def __init__(self, description):
        self.description = description

    def id(self):
        return self.description


def _traced_suite_class(base, runner):
    class OrvoTestSuite(base):  # type: ignore[valid-type,misc]
        # unittest runs setUpClass and tearDownClass between one test's stopTest and the next one's
        # startTest; each gets a trace of its own, opened and stored through a result of its own.

        def _handleClassSetUp(self, test, result):
            cls = test.__class__
            if (
                cls is getattr(result, "_previousTestClass", None)
                or getattr(result, "_moduleSetUpFailed", False)
                or getattr(cls, "__unittest_skip__", False)
                or not overrides(cls, "setUpClass")
            ):
                return super()._handleClassSetUp(test, result)
            with _class_fixture_trace(runner, "class setup", cls, result):
                return super()._handleClassSetUp(test, result)

        def _tearDownPreviousClass(self, test, result):
            cls = getattr(result, "_previousTestClass", None)
            if (
                cls is None
                or cls is getattr(test, "__class__", None)
                or getattr(cls, "_classSetupFailed", False)
                or getattr(result, "_moduleSetUpFailed", False)
                or getattr(cls, "__unittest_skip__", False)
                or not overrides(cls, "tearDownClass")
            ):
                return super()._tearDownPreviousClass(test, result)
            with _class_fixture_trace(runner, "class teardown", cls, result):
                return super()._tearDownPreviousClass(test, result)

    OrvoTestSuite.__name__ = OrvoTestSuite.__qualname__ = "Orvo" + base.__name__
    return OrvoTestSuite


# The lists of a result whose new entries, while a class fixture runs, are the fixture's outcome.
_FIXTURE_OUTCOMES = ("errors", "skipped")


@contextlib.contextmanager
def _class_fixture_trace(runner, what, cls, result):
    """A trace of its own for a class fixture, opened and stored through a result of its own."""
    tracer = runner._tracer
    if tracer is None:
        yield
        return
    fixture = _ClassFixture("{} {}.{}".format(what, cls.__module__, cls.__qualname__))
    own = unittest.TestResult()
    seen = {name: len(getattr(result, name, ())) for name in _FIXTURE_OUTCOMES}
    try:
        own.startTest(fixture)  # type: ignore[arg-type]  # the core opens the trace
    except Exception as exc:
        tracer.note_error(exc)
    try:
        yield
    finally:
        for name, count in seen.items():
            added = getattr(result, name, [])[count:]
            getattr(own, name).extend((fixture, entry[1]) for entry in added if type(entry) is tuple)
        try:
            own.stopTest(fixture)  # type: ignore[arg-type]  # the core stores the trace
        except Exception as exc:
            tracer.test_ended(error=exc)
        else:
            tracer.test_ended()
