"""The suite's leak-check mode, off unless asked for: ORVO_LEAKCHECK=1 in the environment, or pytest's --leakcheck.

Each test that stands on the fake host (the `host` fixture, which every test that records through the native
module uses, directly or through `clean_thread`) then runs several times over before its reported run, its own
fixtures made anew each time, and fails when what the interpreter holds grew after every one of the measured runs
by more than it grows when only the test's fixtures are made and dropped (pytest keeps a few objects for each run
of a test whose fixtures stand on one of wider scope). What is counted: the total reference count on a debug build
(sys.gettotalrefcount), else the objects the collector tracks. A cache that fills once grows in the first runs
only, which are not measured.
"""

import gc
import os
import sys

import pytest
from _pytest.runner import runtestprotocol

WARMUPS = 2
MEASURED = 3
# What a measured run may add beyond the fixtures' own growth. A leak of the core keeps at least a record, a frame
# or a value for each recorded event.
TOLERANCE = 4


def pytest_addoption(parser):
    parser.addoption(
        "--leakcheck",
        action="store_true",
        default=os.environ.get("ORVO_LEAKCHECK") == "1",
        help="run each test of the native module several times and fail it when the interpreter's holdings grow "
        "with every run (also ORVO_LEAKCHECK=1)",
    )


def _measure():
    """What is counted, and how: the total reference count on a debug build; else the objects the collector tracks,
    which hold steady from one run of a sound test to the next (the allocator's blocks move by a few each run)."""
    if hasattr(sys, "gettotalrefcount"):
        return "references", sys.gettotalrefcount
    return "objects the collector tracks", lambda: len(gc.get_objects())


def _settled(count):
    for _ in range(3):
        gc.collect()
    return count()


def _fixtures_only(**fixtures):
    """The test's body while the growth of its fixtures alone is measured."""


def _growth(item, count, runs, body=None):
    """What each of `runs` runs of the test added, or None when one failed. The runs keep the fixtures of wider
    scope (nextitem is the test's parent)."""
    counts = [_settled(count)]
    obj = item.obj
    if body is not None:
        item.obj = body
    try:
        for _ in range(runs):
            if any(report.failed for report in runtestprotocol(item, nextitem=item.parent, log=False)):
                return None
            counts.append(_settled(count))
    finally:
        item.obj = obj
    return [after - before for before, after in zip(counts, counts[1:])]


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if not item.config.getoption("leakcheck") or "host" not in getattr(item, "fixturenames", ()):
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    name, count = _measure()
    # A run that fails ends the runs before the reported one, which then shows the failure.
    grown = _growth(item, count, WARMUPS) and _growth(item, count, MEASURED, _fixtures_only)
    added = grown and _growth(item, count, MEASURED)
    reports = runtestprotocol(item, nextitem=nextitem, log=False)
    if added and min(added) > max(grown) + TOLERANCE:
        for report in reports:
            if report.when == "call" and report.passed:
                report.outcome = "failed"
                report.longrepr = "leak check: each of %d runs added %s to the %s (the fixtures alone: %s)" % (
                    MEASURED,
                    ", ".join(map(str, added)),
                    name,
                    ", ".join(map(str, grown)),
                )
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
