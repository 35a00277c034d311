"""About a million orvo records, for peak memory: 500,000 small calls, each a call and a return record.

VizTracer keeps one event per call (arguments and return value in it), so it holds 500,000 events,
within its default ring buffer. The size is fixed: --scale does not change it.
"""

TITLE = "1M records (500,000 small calls)"
CALLS = 500_000
# All of them kept: past the default bound of record text per trace (256 MiB) orvo would drop some.
ORVO = {"max_trace_bytes": 1 << 30}


def step(i, total):
    doubled = i * 2
    return total + doubled


def setup(tool, scale):
    return CALLS


def run(calls):
    total = 0
    for i in range(calls):
        total = step(i, total)
    return total
