"""`orvo grep` over a store of 1,000 traces holding 100 MB of trace text, side by side in one run with
reading every record of every trace (what a search that does not test the text first has to do).

    python bench/grep_store.py [--traces N] [--megabytes M] [--keep DIR] [--rounds N]

The store is synthetic, in the core's record format (frames with locals and return values, SQL
spans, log lines), saved through orvo.db as orvo saves traces (compressed). Three searches: a
function's name that four traces hold, an SQL text that one holds, and a value that none holds.
Each `orvo grep` runs in a process of its own, as a user runs it; the table shows medians."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

T0 = 1700000000.0


def trace(index, size):
    """One trace of about `size` bytes of text: requests of a view that calls a helper, which queries."""
    records = []
    at = T0 + index
    frame = 0
    length = 0
    while length < size:
        frame += 1
        view, helper = "frm_%08d%018d" % (index, 2 * frame), "frm_%08d%018d" % (index, 2 * frame + 1)
        name = "rare_view_%d" % index if index % 333 == 0 and frame == 1 else "list_items"
        group = [
            {
                "path": "shop/views.py:12",
                "co_name": name,
                "qualname": "views." + name,
                "event": "call",
                "frame_id": view,
                "arg": None,
                "locals": {"request": "<WSGIRequest: GET '/items/%d'>" % frame, "page": frame % 7},
                "timestamp": at,
                "type": "frame",
                "user_code_call_site": None,
            },
            {
                "path": "shop/models.py:40",
                "co_name": "load",
                "qualname": "models.load",
                "event": "call",
                "frame_id": helper,
                "arg": None,
                "locals": {"limit": 20, "owner": "user-%d" % (frame % 50)},
                "timestamp": at + 0.0001,
                "type": "frame",
                "user_code_call_site": {"call_frame_id": view, "line_number": 14},
            },
            {
                "type": "sql_start",
                "event": "call",
                "sql": 'SELECT "shop_item"."id", "shop_item"."name" FROM "shop_item"'
                ' WHERE "shop_item"."owner_id" = %s LIMIT 20',
                "params": [frame % 50],
                "database": "default",
                "timestamp": at + 0.0002,
            },
            {"type": "sql_end", "event": "return", "duration": 0.0003, "timestamp": at + 0.0005},
            {
                "path": "shop/models.py:48",
                "co_name": "load",
                "qualname": "models.load",
                "event": "return",
                "frame_id": helper,
                "arg": [{"id": i, "name": "item %d" % i} for i in range(3)],
                "locals": {"limit": 20},
                "timestamp": at + 0.0006,
                "type": "frame",
                "user_code_call_site": None,
            },
            {
                "type": "log",
                "event": "return",
                "level": "INFO",
                "logger": "shop",
                "message": "listed page %d" % frame,
                "location": "shop/views.py:20",
                "timestamp": at + 0.0007,
            },
            {
                "path": "shop/views.py:22",
                "co_name": name,
                "qualname": "views." + name,
                "event": "return",
                "frame_id": view,
                "arg": "<HttpResponse status_code=200>",
                "locals": {},
                "timestamp": at + 0.0008,
                "type": "frame",
                "user_code_call_site": None,
            },
        ]
        if index == 500 and frame == 3:
            group[2]["sql"] = 'UPDATE "shop_stock" SET "count" = "count" - 1'
        records += group
        length += sum(len(json.dumps(r)) for r in group)
        at += 0.001
    trace_id = "trc_01BENCH%020d" % index
    return trace_id, {
        "command_line_args": ["manage.py", "runserver"],
        "current_commit_sha": "c0ffee" * 6 + "beef",
        "frames_of_interest": records,
        "meta": {"version": "bench"},
        "timestamp": T0 + index,
        "trace_id": trace_id,
    }


def build(path, count, total):
    from orvo import db

    text = 0
    for index in range(count):
        trace_id, document = trace(index, total // count)
        body = json.dumps(document, separators=(",", ":"))
        text += len(body)
        db.save_invocation_in_sqlite(path, trace_id, body, True)
    return text


def grep_time(path, pattern):
    started = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-m", "orvo", "grep", "--db", path, "-m", "0", pattern], capture_output=True, text=True
    )
    seconds = time.perf_counter() - started
    if done.returncode not in (0, 1):
        raise SystemExit(done.stderr)
    return seconds, len(done.stdout.splitlines())


def every_record_time(path, pattern):
    """The search without the text test: every trace read record by record."""
    import re

    from orvo import db, search

    compiled = re.compile(pattern)
    started = time.perf_counter()
    found = sum(
        1 for row in db.list_traces(path) for _ in search.matches(db.iter_records(path, row.trace_id), compiled)
    )
    return time.perf_counter() - started, found


SEARCHES = [
    ("a function four traces hold", "rare_view_"),
    ("SQL one trace holds", r'UPDATE "shop_stock"'),
    ("a value no trace holds", "no such value anywhere"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traces", type=int, default=1000)
    parser.add_argument("--megabytes", type=int, default=100, help="trace text in all, in MB")
    parser.add_argument("--keep", metavar="DIR", help="build the store in DIR and keep it (reused when there)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="orvo-grep-bench-")
    path = os.path.join(folder, "traces.sqlite3")
    try:
        if not os.path.exists(path):
            os.makedirs(folder, exist_ok=True)
            started = time.perf_counter()
            text = build(path, args.traces, args.megabytes * 1000 * 1000)
            print(
                "built %d traces, %.0f MB of text, in %.1f s" % (args.traces, text / 1e6, time.perf_counter() - started)
            )
        print("store: %s, %.1f MB on disk" % (path, os.path.getsize(path) / 1e6))
        print()
        print("%-30s %12s %8s %16s %8s %8s" % ("search", "orvo grep", "lines", "every record", "found", "ratio"))
        for title, pattern in SEARCHES:
            grep = [grep_time(path, pattern) for _ in range(args.rounds)]
            full = [every_record_time(path, pattern) for _ in range(max(1, args.rounds // 3))]
            fast, slow = statistics.median(g[0] for g in grep), statistics.median(f[0] for f in full)
            print("%-30s %10.2f s %8d %14.2f s %8d %7.1fx" % (title, fast, grep[0][1], slow, full[0][1], slow / fast))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
