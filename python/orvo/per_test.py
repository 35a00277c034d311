"""One stored trace per test: the tracing life cycle shared by the pytest plugin and the Django test runner."""

import logging
import os

log = logging.getLogger("orvo")

# The core keeps every record of a registration; a fresh one every this many tests bounds memory.
DEFAULT_RESTART_EVERY = 50


class PerTestTracer:
    """Traces a test run on the thread that runs the tests.

    The core itself opens a trace at each test start and stores it at the test end; this object
    only registers, renews the registration between tests and counts what was stored.
    """

    def __init__(self, db_path=None, restart_every=DEFAULT_RESTART_EVERY):
        from orvo import settings

        self.db_path = os.path.abspath(db_path or settings.db_path_from_env())
        self.restart_every = max(0, int(restart_every or 0))
        self.stored = 0
        self.not_stored = 0
        self.first_error = None
        self.profiler = None
        self._since_restart = 0

    def start(self):
        """Registers on the calling thread; tests must run on this same thread."""
        from orvo.profiler import Profiler

        profiler = Profiler(self.db_path, one_trace_per_test=True)
        profiler.start()
        self.profiler = profiler

    def test_ended(self, error=None):
        """Called between tests, after the core has handled a test's end (`error`: why it was not stored)."""
        if self.profiler is None:
            return
        if error is None:
            self.stored += 1
        else:
            self.not_stored += 1
            self.note_error(error)
        self._since_restart += 1
        if self.restart_every and self._since_restart >= self.restart_every:
            self._since_restart = 0
            try:
                self.profiler.restart()
            except Exception as exc:  # tracing must not take the test run down
                self.note_error(exc)
                log.warning("orvo: tracing stopped, could not renew the registration: %s", exc)
                self.stop()

    def note_error(self, error):
        if self.first_error is None:
            self.first_error = "{}: {}".format(type(error).__name__, error)

    def stop(self):
        """Stops recording on this thread and drops the registration's records."""
        profiler, self.profiler = self.profiler, None
        if profiler is not None:
            profiler.stop()

    def counts(self):
        """What this tracer stored, for a process that reports for several (pytest-xdist's controller)."""
        return {"db_path": self.db_path, "stored": self.stored, "not_stored": self.not_stored,
                "first_error": self.first_error}

    def add_counts(self, counts):
        self.stored += counts["stored"]
        self.not_stored += counts["not_stored"]
        if self.first_error is None:
            self.first_error = counts["first_error"]

    def summary(self):
        return "orvo: {} traces stored in {}".format(self.stored, self.db_path)

    def failure_note(self):
        if self.first_error is None:
            return None
        return "orvo: tracing failed ({} tests not stored); first error: {}".format(self.not_stored, self.first_error)
