"""A recorded event with the real host, save included, counted in instructions (callgrind).

instructions.py counts a recorded event with a stand-in serializer and no save; this script runs
the real Profiler (its native value walk, masking, the SQLite store in a temporary directory) on
calls of a method with four small locals, at two sizes, and prints what one more record costs:
in all, in the profile callback and in the save. The difference of the two sizes leaves out what
a run pays once (imports, the first decisions, the schema). Every run has the same hash seed.

valgrind runs no openat2: there the frame path takes realpath's way, which costs more
instructions than the exact walk does outside valgrind (see docs/performance.md).

Run: python bench/saved_event_instructions.py [PYTHON ...]   (each needs orvo installed)
"""

import os
import sys
from concurrent.futures import ThreadPoolExecutor

from instructions import collected, version

WORKLOAD = r"""
import os, sys, tempfile
from orvo.profiler import Profiler


class Thing:
    def method(self, x, items, name):
        total = x + len(items)
        return total


def run(n):
    thing, items = Thing(), list(range(10))
    for _ in range(n):
        thing.method(5, items, "abc")


run(100)
profiler = Profiler(os.path.join(tempfile.mkdtemp(), "db.sqlite3"))
with profiler:  # warm: the schema, the per-code decisions, the host's state
    run(100)
with profiler:
    run(int(sys.argv[1]))
"""

# Two records a call (its call and its return).
SIZES = (2000, 6000)
# What each count takes in: the whole run, the profile callback, the save.
PARTS = {"all": None, "callback": "orvo::profile(*", "save": "orvo::save_in_db*"}


def count(python, calls, part):
    options = [] if PARTS[part] is None else ["--toggle-collect=" + PARTS[part]]
    return collected(python, WORKLOAD, [str(calls)], options, "%d calls, %s" % (calls, part))


def main():
    pythons = sys.argv[1:] or [sys.executable]
    jobs = [(p, n, part) for p in pythons for n in SIZES for part in PARTS]
    with ThreadPoolExecutor(max_workers=max(1, (os.cpu_count() or 2) // 2)) as pool:
        counts = dict(zip(jobs, pool.map(lambda job: count(*job), jobs)))
    records = 2 * (SIZES[1] - SIZES[0])
    print("instructions per recorded event, save included (a method with four small locals, the real host)")
    print("%-8s %10s %10s %10s" % ("python", "all", "callback", "save"))
    for p in pythons:
        per = {part: (counts[(p, SIZES[1], part)] - counts[(p, SIZES[0], part)]) / records for part in PARTS}
        print("%-8s %10.0f %10.0f %10.0f" % (version(p), per["all"], per["callback"], per["save"]))


if __name__ == "__main__":
    main()
