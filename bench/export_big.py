"""`orvo show` and `orvo export --format chrome` of a trace of a million records, each in a process of its
own, side by side in one run: time to the first line, total time and peak memory, next to reading the
records alone (the floor both stand on) and, with --whole, to show as it was when it built the whole
tree first.

    python bench/export_big.py [--records N] [--one-test] [--keep DIR] [--whole] [--before DIR] [--rounds N]

Each round runs every command once, in turn; the table shows each figure's median over the rounds,
since on a busy machine one run's figures swing by a quarter.

--before DIR runs the reading, show and export of another checkout too (DIR holds its `orvo` package,
e.g. the `python` folder of `git archive REV python | tar -x -C /tmp/old`), in the same run.

The trace is synthetic, in the core's record format: nested frames with locals and return values,
SQL spans and log lines, stored through orvo.db into a SQLite file in a temporary folder. With
--one-test all of them run inside one test, as in the trace of a long test: one top-level node."""

from __future__ import annotations

import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

T0 = 1700000000.0


# Frame ids as the core makes them: "frm_" and a ULID (a millisecond time and random bits, in base32).
_BASE32 = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def _frame_id(at, draw):
    stamp = int(at * 1000)
    time_part = "".join(_BASE32[(stamp >> shift) & 31] for shift in range(45, -1, -5))
    return "frm_" + time_part + "".join(_BASE32[(draw >> shift) & 31] for shift in range(75, -1, -5))


def records(count):
    """`count` records: groups of a view calling two helpers, one of which runs a query and logs."""
    made = 0
    frame = 0
    at = T0
    draw = random.Random(0).getrandbits

    def frame_record(name, event, frame_id, arg, site):
        nonlocal at
        at += 0.000004
        return {
            "path": "app/views.py:%d" % (10 + frame % 50),
            "co_name": name,
            "qualname": "views." + name,
            "event": event,
            "frame_id": frame_id,
            "arg": arg,
            "locals": {"request": "<WSGIRequest: GET '/items/%d'>" % frame, "page": frame % 7}
            if event == "call"
            else {},
            "timestamp": at,
            "type": "frame",
            "user_code_call_site": site,
        }

    while made < count:
        frame += 1
        view = _frame_id(at, draw(80))
        yield frame_record("list_items", "call", view, None, None)
        for helper in ("load", "render"):
            frame += 1
            inner = _frame_id(at, draw(80))
            yield frame_record(helper, "call", inner, None, {"call_frame_id": view, "line_number": 12})
            if helper == "load":
                at += 0.000002
                yield {
                    "type": "sql_start",
                    "event": "call",
                    "sql": 'SELECT * FROM "item" WHERE id = %s',
                    "params": [frame],
                    "timestamp": at,
                }
                at += 0.00001
                yield {
                    "type": "sql_end",
                    "event": "return",
                    "sql": 'SELECT * FROM "item" WHERE id = %s',
                    "params": [frame],
                    "duration": 0.00001,
                    "timestamp": at,
                }
                yield {
                    "type": "log",
                    "event": "return",
                    "level": "INFO",
                    "logger": "shop",
                    "message": "loaded %d" % frame,
                    "location": "app/views.py:20",
                    "timestamp": at,
                }
            yield frame_record(helper, "return", inner, [frame, "item-%d" % frame], None)
        yield frame_record("list_items", "return", view, {"status": 200, "items": frame % 13}, None)
        made += 9


def document_text(count, one_test=False):
    head = {"command_line_args": ["manage.py", "runserver"], "current_commit_sha": "c0ffee" * 6 + "beef"}
    tail = {"meta": {"version": "0.1.0", "use_frame_boundaries": True}, "timestamp": T0, "trace_id": "trc_01BIG"}
    dump = json.JSONEncoder(separators=(",", ":")).encode
    made = records(count)
    if one_test:
        test = {"type": "start_test", "event": "call", "nodeid": "tests/test_shop.py::test_all", "timestamp": T0}
        made = (
            [test] + list(made) + [{"type": "end_test", "event": "return", "outcome": "passed", "timestamp": T0 + 10}]
        )
    return "".join([dump(head)[:-1], ',"frames_of_interest":[', ",".join(dump(r) for r in made), "],", dump(tail)[1:]])


# What each measured process runs (python -c), given the database as argv[1].
READ_ONLY = """
import sys
from orvo import db
for _ in db.iter_records(sys.argv[1], "trc_01BIG"):
    pass
"""
SHOW_WHOLE = """
import sys
from orvo import calltree, db
from orvo.cli.output import printable
from orvo.render.labels import Style, header
from orvo.render.tree import tree_lines
document = db.load_trace(sys.argv[1], "trc_01BIG")
out = sys.stdout
for line in header(document, len(calltree.records_of(document))):
    out.write(printable(line) + "\\n")
out.write("\\n")
style = Style(out)
for line in tree_lines(calltree.build(calltree.records_of(document)), style):
    out.write(printable(line) + "\\n")
"""


def measure(argv, env=None):
    """(seconds to the first line on stdout, seconds in all, CPU seconds, peak RSS in MB) of one process."""
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    first = None
    for _ in iter(lambda: child.stdout.read(65536), b""):
        if first is None:
            first = time.perf_counter() - started
    err = child.stderr.read()
    # The process's own figures: the one that made the trace is a child of this one too.
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status):
        sys.exit("%s failed: %s" % (" ".join(argv[:4]), err.decode(errors="replace")))
    return first, seconds, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def _median(values):
    known = sorted(v for v in values if v is not None)
    return known[len(known) // 2] if known else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--one-test", action="store_true", help="all the records inside one test")
    parser.add_argument("--keep", metavar="DIR", help="make the database in DIR and keep it")
    parser.add_argument("--whole", action="store_true", help="also show the old way: the whole tree built first")
    parser.add_argument("--before", metavar="DIR", help="also show and export with the orvo package in DIR")
    parser.add_argument("--rounds", type=int, default=1, help="times each command runs, in turn")
    parser.add_argument("--make", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        from orvo import db

        text = document_text(args.records, args.one_test)
        print("trace: %d records, %.0f MB of JSON" % (args.records, len(text) / 1e6))
        db.save_invocation_in_sqlite(args.make, "trc_01BIG", text, True)
        return
    folder = args.keep or tempfile.mkdtemp(prefix="orvo-export-bench-")
    path = os.path.join(folder, "big.sqlite3")
    if not os.path.exists(path):
        # Made in a process of its own: a child forked from a process holding the whole text would
        # count that text in its own peak RSS.
        subprocess.run(
            [sys.executable, __file__, "--make", path, "--records", str(args.records)] + ["--one-test"] * args.one_test,
            check=True,
        )
    out = os.path.join(folder, "big.json")
    orvo = [sys.executable, "-m", "orvo"]
    runs = [
        ("reading the records alone", [sys.executable, "-c", READ_ONLY, path]),
        ("show", orvo + ["show", "--db", path, "trc_01BIG"]),
        ("show --depth 1", orvo + ["show", "--db", path, "trc_01BIG", "--depth", "1"]),
        ("export --format chrome", orvo + ["export", "--db", path, "trc_01BIG", "--format", "chrome", "-o", out]),
    ]
    runs = [(title, argv, None) for title, argv in runs]
    if args.whole:
        runs.append(("show, whole tree first", [sys.executable, "-c", SHOW_WHOLE, path], None))
    if args.before:
        before = dict(os.environ, PYTHONPATH=os.path.abspath(args.before))
        runs.extend(("before: " + title, argv, before) for title, argv, _ in runs[:4])
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())
    # CPU time is the steadier figure on a busy machine; "x read" divides it by the reading's.
    print("%-34s %12s %9s %9s %8s %10s" % ("", "first line", "total", "CPU", "x read", "peak RSS"))
    figures = [[measure(argv, env) for _, argv, env in runs] for _ in range(max(args.rounds, 1))]
    floor = None
    for index, (title, _, _) in enumerate(runs):
        first, seconds, cpu, peak_mb = [_median([round_[index][i] for round_ in figures]) for i in range(4)]
        floor = floor or cpu
        print(
            "%-34s %12s %8.1fs %8.1fs %7.2fx %7.0f MB"
            % (title, "%.2fs" % first if first is not None else "-", seconds, cpu, cpu / floor, peak_mb)
        )
    print("export wrote %.0f MB" % (os.path.getsize(out) / 1e6))
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    if not args.keep:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
