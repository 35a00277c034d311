"""The SQL columns of a saved trace (count, seconds, repeats, N+1) as a save computes them, against the
way before: its call tree built whole over the json module's reading and `show`'s tally taken over it,
side by side in one run, on the 200-record test trace of bench/list_load.py with 20 queries. Prints the
median of rounds for each; never asserts.

    python bench/save_sql_columns.py [--rounds N]

Run with a Python that has orvo installed.
"""

import argparse
import json
import statistics
import time

from orvo import calltree, summary
from orvo.analysis import Tally
from orvo.db import row, stream

T0 = 1700000000.0


def document(sql):
    """bench/list_load.py's test trace: 99 frames, a query sent from one in five."""
    records = [{"type": "start_test", "nodeid": "tests/test_shop.py::test_1", "timestamp": T0}]
    for k in range(99):
        stamp = T0 + k * 0.001
        frame = {
            "path": "app.py:1",
            "co_name": "f",
            "qualname": "f",
            "frame_id": "frm_%d" % k,
            "arg": None,
            "locals": {"k": k},
            "timestamp": stamp,
            "type": "frame",
            "user_code_call_site": None,
        }
        records.append(dict(frame, event="call"))
        if sql and k % 5 == 0:
            for event, kind in (("call", "sql_start"), ("return", "sql_end")):
                records.append(
                    {
                        "type": kind,
                        "event": event,
                        "sql": "SELECT * FROM item WHERE id = %s",
                        "params": [k],
                        "duration": 0.0001,
                        "timestamp": stamp,
                    }
                )
        records.append(dict(frame, event="return", arg=k))
    records.append(
        {
            "type": "end_test",
            "nodeid": "tests/test_shop.py::test_1",
            "outcome": "passed",
            "duration": 0.1,
            "timestamp": T0 + 1,
        }
    )
    return json.dumps(
        {
            "command_line_args": ["pytest"],
            "current_commit_sha": None,
            "frames_of_interest": records,
            "meta": {},
            "timestamp": T0,
            "trace_id": "trc_1",
        },
        separators=(",", ":"),
    )


def before(text):
    """The columns as the save computed them before: the json module's reading, the whole tree, the tally."""
    tally = Tally()
    for child in calltree.build(json.loads(text)["frames_of_interest"]).children:
        tally.add_tree(child)
    return {
        "sql_count": tally.queries,
        "sql_seconds": tally.sql_seconds,
        "sql_duplicates": tally.duplicates(),
        "n_plus_one": len(tally.n_plus_one()),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=2000, help="computations timed in a round")
    args = parser.parse_args()
    text = document(True)
    assert before(text) == row.sql_of_text(text)
    records = stream.loads(text)["frames_of_interest"]
    ways = [
        ("before: json + tree + tally", lambda: before(text)),
        ("now: the save's columns", lambda: row.sql_of_text(text)),
        ("  of which the reading", lambda: stream.loads(text)),
        ("  of which the stack and tally", lambda: summary.sql_of(records)),
    ]
    times = {name: [] for name, _ in ways}
    for _ in range(args.rounds):
        for name, way in ways:  # the ways in turn, each round
            started = time.perf_counter()
            for _ in range(args.calls):
                way()
            times[name].append((time.perf_counter() - started) / args.calls)
    base = statistics.median(times[ways[0][0]])
    print(
        "The SQL columns of a 200-record test trace with 20 queries (%d bytes), median of %d rounds:"
        % (len(text), args.rounds)
    )
    for name, _ in ways:
        took = statistics.median(times[name])
        print("  %-32s %6.3f ms  %5.2fx" % (name, took * 1e3, took / base))


if __name__ == "__main__":
    main()
