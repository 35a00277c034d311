"""The suite's leak-check mode, off unless asked for: ORVO_LEAKCHECK=1 in the environment, or pytest's --leakcheck.

Each test that stands on the fake host (the `host` fixture, which every test that records through the native
module uses, directly or through `clean_thread`) then runs several times over before its reported run, its own
fixtures made anew each time; the test fails when what the interpreter holds grew, by more than a little, after
every one of the measured runs: the total reference count on a debug build (sys.gettotalrefcount), else the objects
the collector tracks. A cache that fills once grows in the first runs only, which are not measured.
"""

import gc
import os
import sys

import pytest
from _pytest.runner import runtestprotocol

WARMUPS = 2
MEASURED = 3
# What a run may add and still count as steady: pytest keeps a few objects for each run of a test whose fixtures
# stand on one of wider scope (a finalizer and the requests it holds: six for tmp_path). A leak of the core keeps
# at least a record, a frame or a value for each recorded event.
TOLERANCE = 16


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


def _grew_every_run(counts):
    return all(after - before > TOLERANCE for before, after in zip(counts, counts[1:]))


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    if not item.config.getoption("leakcheck") or "host" not in getattr(item, "fixturenames", ()):
        return None
    item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
    name, count = _measure()
    counts = []
    passed = True
    # The runs before the reported one keep the fixtures of wider scope (nextitem is the test's parent). One that
    # fails ends them: the reported run then shows the failure.
    for run in range(WARMUPS + MEASURED):
        if any(report.failed for report in runtestprotocol(item, nextitem=item.parent, log=False)):
            passed = False
            break
        if run >= WARMUPS - 1:
            counts.append(_settled(count))
    reports = runtestprotocol(item, nextitem=nextitem, log=False)
    if passed and _grew_every_run(counts):
        for report in reports:
            if report.when == "call" and report.passed:
                report.outcome = "failed"
                report.longrepr = "leak check: the %s grew with each of %d runs: %s" % (
                    name,
                    MEASURED,
                    " -> ".join(str(c) for c in counts),
                )
    for report in reports:
        item.ihook.pytest_runtest_logreport(report=report)
    item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
    return True
