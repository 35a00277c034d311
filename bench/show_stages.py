"""Where `orvo show` of a big trace spends its time, stage by stage, each stage in a process of its own:
reading the records alone; + the call tree (calltree.top_level); + the summary's tally; + the lines;
then `orvo show` whole, writing to /dev/null. With --before DIR, the same stages of another checkout's `orvo` package
too (e.g. the `python` folder of `git archive main python | tar -x -C /tmp/old`), side by side in one
run; each figure is the median over --rounds rounds, each round running every stage once, in turn.

    python bench/show_stages.py --db PATH [--trace ID] [--before DIR] [--rounds N]

Make a trace of a million records with `python bench/export_big.py --keep DIR --rounds 1`."""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

# What each measured process runs (python -c), given the database and the trace id as argv[1:3]. Each
# stage does what the one before it does, and one step more.
STAGE = """
import sys
from orvo import calltree, db
from orvo.analysis import Tally
from orvo.render.labels import Style
from orvo.render.tree import forest_lines

stage = int(sys.argv[3])
records = db.iter_records(sys.argv[1], sys.argv[2], {})
if stage == 0:
    for _ in records:
        pass
    sys.exit(0)
tops = calltree.top_level(records)
if stage >= 2:
    tally = Tally()

    def tallied(tops):
        for top in tops:
            tally.add_tree(top)
            yield top

    tops = tallied(tops)
if stage < 3:
    for _ in tops:
        pass
    sys.exit(0)
for _ in forest_lines(tops, Style(open("/dev/null", "w", encoding="utf-8"))):
    pass
"""

# The last stage: `orvo show` itself, its output to /dev/null.
SHOW = """
import sys
from orvo.cli import main
sys.stdout = open("/dev/null", "w", encoding="utf-8")
sys.exit(main(["show", "--db", sys.argv[1], sys.argv[2]]))
"""

STAGES = ("reading alone", "+ call tree", "+ tally", "+ lines", "orvo show")


def measure(argv, env):
    """(wall seconds, CPU seconds) of one process."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, env=env)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status):
        sys.exit("%s failed" % " ".join(argv[-3:]))
    return seconds, usage.ru_utime + usage.ru_stime


def _median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--db", required=True)
    parser.add_argument("--trace", default="trc_01BIG")
    parser.add_argument("--before", metavar="DIR", help="also the stages of the orvo package in DIR")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    checkouts = [("this", None)]
    if args.before:
        checkouts.insert(0, ("before", dict(os.environ, PYTHONPATH=os.path.abspath(args.before))))
    runs = [(name, stage, env) for name, env in checkouts for stage in range(len(STAGES))]
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())
    figures = [
        [
            measure(
                [sys.executable, "-c", SHOW if stage == len(STAGES) - 1 else STAGE, args.db, args.trace, str(stage)],
                env,
            )
            for _, stage, env in runs
        ]
        for _ in range(max(args.rounds, 1))
    ]
    medians = [(_median([r[i][0] for r in figures]), _median([r[i][1] for r in figures])) for i in range(len(runs))]
    names = [name for name, _ in checkouts]
    print(
        "%-16s" % ""
        + "".join("%22s" % ("%s: wall / CPU" % name) for name in names)
        + ("%10s" % "ratio" if len(names) == 2 else "")
    )
    for stage, title in enumerate(STAGES):
        row = [medians[index * len(STAGES) + stage] for index in range(len(names))]
        text = "%-16s" % title + "".join("%21s " % ("%.2fs / %.2fs" % figure) for figure in row)
        if len(row) == 2:
            text += "%9.2fx" % (row[0][1] / row[1][1])
        print(text)
    for index, name in enumerate(names):
        base = medians[index * len(STAGES)][1]
        print("%s: after reading, %.2fs CPU" % (name, medians[index * len(STAGES) + len(STAGES) - 1][1] - base))
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
