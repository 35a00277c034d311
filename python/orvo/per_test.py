"""One stored trace per test: the tracing life cycle shared by the pytest plugin and the Django test runner."""

import logging
import os
import sys
import time
from typing import Any, Callable, Dict, NamedTuple, Optional

from orvo import settings

from orvo.db import spool

log = logging.getLogger("orvo")

# The core lets a test's records go when the next test starts; a fresh registration every this many
# tests also bounds what else a registration collects (frame ids, cached routes).
DEFAULT_RESTART_EVERY = 50


class Option(NamedTuple):
    """An option of a traced test run, as both the pytest plugin and the Django test runner take it:
    its help names each one's own setting where `{setting}` stands."""

    flag: str
    help: str
    pytest: str  # the setting of pytest's ini file
    django: str  # the setting of Django's settings module
    arguments: Dict[str, Any]  # argparse's add_argument's others: metavar, type, action, choices


OPTIONS = (
    Option(
        "--orvo",
        "trace every test and store it as its own trace (or set {setting})",
        "orvo = true in the ini file",
        "ORVO_TRACE_TESTS = True in the settings",
        {"action": "store_true"},
    ),
    Option(
        "--orvo-db",
        "database the traces go to, a SQLite file or a postgresql:// URL (default: {setting}, $ORVO_DB_URL, "
        "$ORVO_DB_PATH or %s)" % settings.DEFAULT_DB_PATH,
        "ini orvo_db",
        "the ORVO_DB_URL or ORVO_DB_PATH setting",
        {"metavar": "PATH"},
    ),
    Option(
        "--orvo-restart-every",
        "renew the registration every N tests to bound memory (0: never; default: {setting} or %d)"
        % DEFAULT_RESTART_EVERY,
        "ini orvo_restart_every",
        "the ORVO_RESTART_EVERY setting",
        {"metavar": "N", "type": int},
    ),
    Option(
        "--orvo-keep",
        "at the end, keep only the newest N traces besides this run's (0: keep all; default: $ORVO_KEEP, "
        "{setting} or %d)" % settings.DEFAULT_KEEP_TRACES,
        "ini orvo_keep",
        "the ORVO_KEEP setting",
        {"metavar": "N", "type": int},
    ),
    Option(
        "--orvo-engine",
        "what tells orvo of the calls: profile or monitoring (CPython 3.12+; default: {setting}, "
        "$ORVO_ENGINE or profile)",
        "ini orvo_engine",
        "the ORVO_ENGINE setting",
        {"metavar": "NAME", "choices": settings.ENGINES},
    ),
)


def add_options(add: Callable[..., Any], host: str, notes: Optional[Dict[str, str]] = None) -> None:
    """Adds OPTIONS with `add` (argparse's add_argument, pytest's addoption), each help naming the
    settings of `host` ("pytest" or "django") and ending with its note in `notes`, if any."""
    for option in OPTIONS:
        text = option.help.format(setting=getattr(option, host)) + (notes or {}).get(option.flag, "")
        add(option.flag, help=text, **option.arguments)


def overrides(cls, name):
    """Whether a unittest class defines its own `name` (setUpClass, tearDownClass), read from the
    classes' own dictionaries: no code of the program runs."""
    import unittest

    for klass in cls.__mro__:
        if name in klass.__dict__:
            return klass.__dict__[name] is not unittest.TestCase.__dict__.get(name)
    return False


class PerTestTracer:
    """Traces a test run on the thread that runs the tests.

    The core itself opens a trace at each test start and stores it at the test end; this object
    only registers, renews the registration between tests and counts what was stored.
    """

    def __init__(self, db_path=None, restart_every=DEFAULT_RESTART_EVERY, keep=None, keep_setting=None):
        from orvo.db.location import absolute

        self.db_path = absolute(db_path or settings.db_path_from_env())
        self.restart_every = max(0, int(restart_every or 0))
        # Traces left in the database at the end: `keep` (an option), $ORVO_KEEP, `keep_setting` (ini or
        # settings file) or the default; 0 keeps everything.
        self.keep, self.retention_error = retention(keep, keep_setting)
        self.started_at = None
        self.removed = 0
        self.stored = 0
        self.not_stored = 0
        # Of the tests stored, those a PostgreSQL store could not take, kept in the spool instead, and where.
        self.spooled = 0
        self.spool_path = None
        self._spool_mark = 0
        self.first_error = None
        # Tests that put a profile function of their own in orvo's place, and those whose own was still
        # there when they ended, after which nothing more was traced.
        self.replaced = 0
        self.left_to_the_program = False
        self.profiler = None
        self._since_restart = 0

    def start(self):
        """Registers on the calling thread; tests must run on this same thread."""
        from orvo.profiler import Profiler

        self.started_at = time.time()
        self._spool_mark = spool.kept_count()
        profiler = Profiler(self.db_path, one_trace_per_test=True)
        profiler.start()
        self.profiler = profiler

    def test_ended(self, error=None):
        """Called between tests, after the core has handled a test's end (`error`: why it was not stored)."""
        if self.profiler is None:
            return
        if self.profiler.replaced_here():
            self._take_back()
            return
        if error is None:
            self._count_stored()
        else:
            self.not_stored += 1
            self.note_error(error)
        self._since_restart += 1
        self._store_threads()
        self._spool_mark = spool.kept_count()
        if self.restart_every and self._since_restart >= self.restart_every:
            self._since_restart = 0
            try:
                self.profiler.restart()
            except Exception as exc:  # tracing must not take the test run down
                self.note_error(exc)
                log.warning("orvo: tracing stopped, could not renew the registration: %s", exc)
                self.stop()

    def _take_back(self):
        """The test that just ended put a profile function of its own in orvo's place (sys.setprofile, or
        a profiler such as cProfile before CPython 3.12), so the core never saw its end: what it recorded
        of the test is stored, marked as cut short. If the program's function is gone by now, orvo
        registers again for the next tests; if it is still there, it is left alone, and so is the rest
        of the run."""
        self.replaced += 1
        profiler = self.profiler
        assert profiler is not None
        program_still_profiles = sys.getprofile() is not None
        try:
            profiler.stop()  # which leaves the program's function where it is
            profiler.save()
            self._count_stored()
        except Exception as exc:  # tracing must not take the test run down
            self.not_stored += 1
            self.note_error(exc)
        self._store_threads()
        self._spool_mark = spool.kept_count()
        if program_still_profiles:
            self.left_to_the_program = True
            self.profiler = None
            return
        try:
            profiler.restart()
        except Exception as exc:
            self.note_error(exc)
            self.profiler = None

    def _count_stored(self):
        """A test's trace was saved: into the store, or (the store out of reach) into the spool."""
        self.stored += 1
        if spool.kept_count() > self._spool_mark:
            self.spooled += 1
            self.spool_path = spool.path()

    def _store_threads(self):
        # Threads started during the tests, that have ended; those still running are stored when they end.
        from orvo import threads

        threads.collect(self.profiler)

    def note_error(self, error):
        if self.first_error is None:
            self.first_error = "{}: {}".format(type(error).__name__, error)

    def stop(self):
        """Stops recording on this thread and drops the registration's records."""
        if self.profiler is not None:
            self._store_threads()
        profiler, self.profiler = self.profiler, None
        if profiler is not None:
            profiler.stop()

    def apply_retention(self):
        """After the run: removes all but the newest `keep` traces, never those this run stored."""
        if not self.keep or self.started_at is None:
            return
        from orvo import query

        try:
            self.removed = query.retain(self.db_path, self.keep, self.started_at)
        except Exception as exc:  # tracing must not take the test run down
            self.retention_error = "could not remove older traces: {}: {}".format(type(exc).__name__, exc)

    def counts(self):
        """What this tracer stored, for a process that reports for several (pytest-xdist's controller)."""
        return {
            "db_path": self.db_path,
            "stored": self.stored,
            "not_stored": self.not_stored,
            "spooled": self.spooled,
            "spool_path": self.spool_path,
            "first_error": self.first_error,
        }

    def add_counts(self, counts):
        self.stored += counts["stored"]
        self.not_stored += counts["not_stored"]
        self.spooled += counts["spooled"]
        self.spool_path = self.spool_path or counts["spool_path"]
        if self.first_error is None:
            self.first_error = counts["first_error"]

    def summary(self):
        from orvo.db.location import shown

        if self.spooled:
            where = self.spool_path or spool.path()
            text = (
                "orvo: {} traces saved: {} stored in {}, {} spooled in {} (the store was out of reach); "
                "`orvo push --to {}` run in {} sends them"
            ).format(
                self.stored,
                self.stored - self.spooled,
                shown(self.db_path),
                self.spooled,
                where,
                shown(self.db_path),
                os.path.dirname(os.path.dirname(where)),
            )
        else:
            text = "orvo: {} traces stored in {}".format(self.stored, shown(self.db_path))
        if self.removed:
            text += "; {} older traces removed (keeping the newest {})".format(self.removed, self.keep)
        return text

    def failure_note(self):
        notes = [note for note in (self._tracing_note(), self._replaced_note(), self._retention_note()) if note]
        return "\n".join(notes) if notes else None

    def _retention_note(self):
        if self.retention_error is None:
            return None
        return "orvo: retention: {}".format(self.retention_error)

    def _replaced_note(self):
        if not self.replaced:
            return None
        note = (
            "orvo: {} tests put a profile function of their own in orvo's place (sys.setprofile, or a profiler "
            "such as cProfile before CPython 3.12); their traces stop there"
        ).format(self.replaced)
        if self.left_to_the_program:
            return note + ", and the tests after the last of them were not traced: its function was still there"
        return note + ", and orvo traced the next tests again"

    def _tracing_note(self):
        if self.first_error is None:
            return None
        return "orvo: tracing failed ({} tests not stored); first error: {}".format(self.not_stored, self.first_error)


def retention(explicit=None, configured=None):
    """(traces to keep, why a value given was not taken or None): `explicit`, else $ORVO_KEEP, else
    `configured`, else the default."""
    sources = (("--orvo-keep", explicit), ("ORVO_KEEP", os.environ.get("ORVO_KEEP")), ("orvo_keep", configured))
    for source, value in sources:
        if value is None or str(value).strip() == "":
            continue
        try:
            keep = int(value)
        except (TypeError, ValueError):
            keep = -1
        if keep >= 0:
            return keep, None
        return settings.DEFAULT_KEEP_TRACES, "{} must be a count of traces, not {!r}; kept the newest {}".format(
            source, value, settings.DEFAULT_KEEP_TRACES
        )
    return settings.DEFAULT_KEEP_TRACES, None
