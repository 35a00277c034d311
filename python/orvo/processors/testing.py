"""Processors for test runners: the start and end of each unittest or pytest test."""

from __future__ import annotations

from typing import Any, Dict, Optional, Tuple

from orvo.processors.base import FrameProcessor, LabelParts, get, locals_of
from orvo.serialize import safe_text
from orvo.sql_capture import with_raw_sql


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
    """10: unittest's `TestResult.startTest` / `stopTest`: a test's boundaries."""

    hooks = {"startTest": "start_test", "stopTest": "end_test"}

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        test = f_locals.get("test")
        kind = self.record_type(frame, event)
        test_id = _test_id(test)
        record: Dict[str, Any] = {"type": kind, "event": event, "test_id": test_id, "runner": "unittest"}
        if kind == "start_test":
            self.begin(id(test))
        elif kind == "end_test":
            record["duration"] = self.finish(id(test))[0]
            outcome, details = _test_outcome(f_locals.get("self"), test)
            record["outcome"] = outcome
            if details is not None:
                record["details"] = details
            with_raw_sql(record)
        return record


def _test_id(test: Any) -> str:
    method = get(test, "id")
    try:
        value = method() if callable(method) else None
        return value if type(value) is str else safe_text(test)
    except Exception:
        return safe_text(test)


# Lists of a unittest result, worst outcome first.
_OUTCOMES = (
    ("errors", "error"),
    ("failures", "failed"),
    ("unexpectedSuccesses", "unexpected_success"),
    ("expectedFailures", "expected_failure"),
    ("skipped", "skipped"),
)


def _test_outcome(result: Any, test: Any) -> Tuple[str, Optional[str]]:
    for attribute, outcome in _OUTCOMES:
        entries = get(result, attribute)
        if type(entries) is not list:
            continue
        for entry in reversed(entries[-50:]):
            subject, detail = (entry[0], entry[1]) if type(entry) is tuple and len(entry) == 2 else (entry, None)
            if subject is test or get(subject, "test_case") is test:
                return outcome, detail if type(detail) is str else None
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
        if kind == "start_test":
            self.begin(nodeid)
        elif kind == "end_test":
            record["duration"] = self.finish(nodeid)[0]
            outcome = _pytest_outcome(frame, nodeid)
            if outcome is not None:
                record["outcome"] = outcome
            with_raw_sql(record)
        return record


def _pytest_outcome(frame: Any, nodeid: Any) -> Optional[str]:
    # The plug-in keeps each running test's outcome, from its reports, in a dict of its module.
    module = get(frame, "f_globals")
    outcomes = module.get("test_outcomes") if type(module) is dict else None
    if type(outcomes) is not dict or type(nodeid) is not str:
        return None
    outcome = outcomes.get(nodeid)
    return outcome if type(outcome) is str else None
