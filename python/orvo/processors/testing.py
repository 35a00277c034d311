"""Processors for test runners: the start and end of each unittest or pytest test, with its outcome.

The end record of a test carries "outcome" (passed, failed, error, skipped, xfailed or xpassed, the same
words for both runners) and, unless the test passed, "details": the exception's type and first line or
the skip's reason, masked and bounded.
"""

from __future__ import annotations

import unittest
from typing import Any, Dict, Optional, Tuple

from orvo.masking import mask_text
from orvo.processors.base import FrameProcessor, LabelParts, get, locals_of
from orvo.serialize import safe_text
from orvo.sql_capture import with_raw_sql

DETAILS_LIMIT = 500

# Outcomes of pytest tests (and of setup traces) by node id: orvo's pytest plug-in notes them from the
# reports, before the end hook is called; the end record takes them out.
pytest_outcomes: Dict[str, Tuple[str, Optional[str]]] = {}


def short_details(text: Any) -> Optional[str]:
    """The first line of a message, secrets masked, at most DETAILS_LIMIT characters (a cut is marked)."""
    if type(text) is not str:
        return None
    lines = text.strip().splitlines()
    line = mask_text(lines[0].strip() if lines else "")
    if len(line) > DETAILS_LIMIT:
        line = "%s... (%d more characters)" % (line[:DETAILS_LIMIT], len(line) - DETAILS_LIMIT)
    return line


def exception_line(traceback_text: str) -> str:
    """The "Type: message" line of a formatted traceback: the first line after its last frame."""
    lines = traceback_text.rstrip("\n").split("\n")
    frames = [i for i, line in enumerate(lines) if line.startswith("  File ")]
    i = frames[-1] + 1 if frames else 0
    while i < len(lines) and lines[i].startswith("    "):  # the frame's source line and markers
        i += 1
    return lines[i] if i < len(lines) else lines[-1]


class _TestBoundaryProcessor(FrameProcessor):
    """A runner's hook at a test's start or end; which one is told by the hook's code name."""

    types = ("test", "test")  # only when the hook cannot be told: marks no boundary
    hooks: Dict[str, str] = {}

    def record_type(self, frame: Any, event: str) -> str:
        return self.hooks.get(frame.f_code.co_name, "test")

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        name = fields.get("test_id") or fields.get("nodeid")
        return "test %s" % (name,), fields.get("outcome")


class UnittestProcessor(_TestBoundaryProcessor):
    """10: unittest's `TestResult.startTest` / `stopTest` / `addSkip`: a test's boundaries."""

    # addSkip starts the trace of a skipped test that unittest runs without startTest (Python 3.12.1).
    hooks = {"startTest": "start_test", "stopTest": "end_test", "addSkip": "skip"}

    def __init__(self) -> None:
        super().__init__()
        self._open: Optional[int] = None  # id() of the test between its start and its end

    def record_type(self, frame: Any, event: str) -> str:
        kind = super().record_type(frame, event)
        if kind == "skip" and self._open is None and isinstance(locals_of(frame).get("test"), unittest.TestCase):
            return "start_test"
        return kind

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        test = f_locals.get("test")
        kind = self.record_type(frame, event)
        record: Dict[str, Any] = {"type": kind, "event": event, "test_id": _test_id(test), "runner": "unittest"}
        if kind == "start_test":
            self._open = id(test)
            self.begin(id(test))
        elif kind == "end_test":
            self._open = None
            record["duration"] = self.finish(id(test))[0]
            outcome, details = _test_outcome(f_locals.get("self"), test)
            record["outcome"] = outcome
            if details is not None:
                record["details"] = details
            with_raw_sql(record)
        elif kind == "skip":
            record["details"] = short_details(f_locals.get("reason"))
        return record


def _test_id(test: Any) -> str:
    method = get(test, "id")
    try:
        value = method() if callable(method) else None
        return value if type(value) is str else safe_text(test)
    except Exception:
        return safe_text(test)


# Lists of a unittest result, worst outcome first, and whether their entries hold a traceback.
_OUTCOMES = (
    ("errors", "error", True),
    ("failures", "failed", True),
    ("unexpectedSuccesses", "xpassed", False),
    ("expectedFailures", "xfailed", True),
    ("skipped", "skipped", False),
)


def _test_outcome(result: Any, test: Any) -> Tuple[str, Optional[str]]:
    for attribute, outcome, traceback in _OUTCOMES:
        entries = get(result, attribute)
        if type(entries) is not list:
            continue
        for entry in reversed(entries[-50:]):
            subject, detail = (entry[0], entry[1]) if type(entry) is tuple and len(entry) == 2 else (entry, None)
            if subject is test or get(subject, "test_case") is test:
                if type(detail) is not str:
                    return outcome, None
                return outcome, short_details(exception_line(detail) if traceback else detail)
    return "passed", None


class PytestProcessor(_TestBoundaryProcessor):
    """11: orvo's pytest plug-in hooks `pytest_runtest_logstart` / `logfinish`."""

    hooks = {"pytest_runtest_logstart": "start_test", "pytest_runtest_logfinish": "end_test"}

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        kind = self.record_type(frame, event)
        nodeid = f_locals.get("nodeid")
        record: Dict[str, Any] = {"type": kind, "event": event, "nodeid": nodeid, "runner": "pytest"}
        location = f_locals.get("location")
        if type(location) is tuple and len(location) == 3:
            record["location"] = {"file": location[0], "line": location[1], "name": location[2]}
        setup = f_locals.get("setup_scope")
        if type(setup) is str:  # setup that belongs to no single test (the plug-in's own boundaries)
            record["setup"] = setup
        if kind == "start_test":
            self.begin(nodeid)
        elif kind == "end_test":
            duration = self.finish(nodeid)[0]
            test = f_locals.get("test")  # a setup trace that began as this test's
            record["duration"] = self.finish(test)[0] if duration is None and type(test) is str else duration
            found = pytest_outcomes.pop(nodeid, None) if type(nodeid) is str else None
            if found is not None:
                record["outcome"] = found[0]
                if found[1] is not None:
                    record["details"] = found[1]
            with_raw_sql(record)
        return record
