"""The list of stored traces, the way before its columns were stored and the way now, side by side in one
run: `orvo serve`'s list under one request and under 10 and 50 at once over 20,000 traces (p50, p99),
the save of a test's trace (its list columns are computed then), and the first page of `orvo traces` over 100,000 traces on SQLite and on PostgreSQL (a throwaway server
on loopback, tests/support/postgres.py).

    python bench/list_load.py --before DIR [--traces N] [--many N] [--rounds N] [--no-postgres]

Run with the Python of a venv that has this checkout's orvo installed (and psycopg). DIR is the `python`
folder of an orvo from before (`git archive REV python | tar -x -C /tmp/old`), given
this install's native modules where it has none. Each way makes its own stores (the orvo before cannot
read the newer schema): its traces saved by it, requests with SQL (an N+1 in one of ten), tests (one in
five failed) and scripts; the 100,000 are copies, in SQL, of such saved traces. Each server and each
`orvo traces` runs in a process of its own; the clients are threads of this one. Prints; never asserts."""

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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from serve_load import Server, at_once, get, quantile, with_native  # noqa: E402

T0 = 1700000000.0

# Run with a way's orvo (argv: store, count, copies): `count` traces saved, then copied in SQL to `copies`.
MAKE = r"""
import json, sys
from orvo import db
store, count, copies = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
T0 = 1700000000.0


def document(i):
    stamp = T0 + i
    records = []
    kind = i % 3
    if kind == 0:
        records.append({"type": "request_start", "event": "call", "method": "GET", "path": "/items/%d" % (i % 50),
                        "query_string": "", "timestamp": stamp})
    elif kind == 1:
        records.append({"type": "start_test", "nodeid": "tests/test_shop.py::test_%d" % (i % 200), "timestamp": stamp})
    records.append({"type": "frame", "event": "call", "frame_id": "frm_%d" % i, "co_name": "view", "qualname": "view",
                    "path": "app.py:1", "arg": None, "locals": {"i": i}, "timestamp": stamp + 0.001,
                    "user_code_call_site": None})
    for q in range(3 if i % 10 == 0 else 1 if kind == 0 else 0):
        sql = "SELECT * FROM item WHERE id = %s"
        records.append({"type": "sql_start", "event": "call", "sql": sql, "params": [q], "timestamp": stamp + 0.002})
        records.append({"type": "sql_end", "event": "return", "sql": sql, "params": [q], "duration": 0.0004,
                        "timestamp": stamp + 0.003})
    records.append({"type": "frame", "event": "return", "frame_id": "frm_%d" % i, "co_name": "view",
                    "qualname": "view", "path": "app.py:9", "arg": i, "locals": {"i": i}, "timestamp": stamp + 0.004,
                    "user_code_call_site": None})
    if kind == 0:
        records.append({"type": "request_end", "event": "return", "method": "GET", "path": "/items/%d" % (i % 50),
                        "status": 500 if i % 97 == 0 else 200, "duration": 0.005 + (i % 7) * 0.01,
                        "timestamp": stamp + 0.005})
    elif kind == 1:
        records.append({"type": "end_test", "nodeid": "tests/test_shop.py::test_%d" % (i % 200),
                        "outcome": "failed" if i % 5 == 0 else "passed", "duration": 0.01 * (i % 13),
                        "timestamp": stamp + 0.005})
    return {"command_line_args": ["pytest"] if kind == 1 else ["manage.py", "runserver"],
            "current_commit_sha": "%040x" % (i % 4), "frames_of_interest": records,
            "meta": {"version": "0.1.0"}, "timestamp": stamp, "trace_id": "trc_%026d" % i}


for i in range(count):
    text = json.dumps(document(i), separators=(",", ":"))
    db.save_invocation_in_sqlite(store, "trc_%026d" % i, text, True)
if copies > count:
    connection = db.connect(store)
    columns = [row[1] for row in connection.execute("PRAGMA table_info(traces)") if row[1] not in ("trace_id", "rowid")]
    moved = ", ".join("%s + n * %d" % (c, count) if c in ("created_at", "saved_at") else c for c in columns)
    rounds = copies // count - 1
    if store.startswith("postgresql"):
        connection.raw.execute(
            "INSERT INTO traces (trace_id, %s) SELECT trace_id || '_' || n, %s FROM traces,"
            " generate_series(1, %d) AS n; ANALYZE traces" % (", ".join(columns), moved, rounds))
    else:
        connection.execute(
            "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < ?)"
            " INSERT INTO traces (trace_id, %s) SELECT trace_id || '_' || n, %s FROM r, traces"
            % (", ".join(columns), moved), (rounds,))
        connection.execute("ANALYZE")
    connection.close()
"""

# Run with a way's orvo (argv: store, rounds): `orvo traces --limit 50` in this process, timed each round.
TRACES = r"""
import contextlib, io, json, sys, time
from orvo.cli import main
store, rounds = sys.argv[1], int(sys.argv[2])
times = []
for _ in range(rounds):
    out = io.StringIO()
    started = time.perf_counter()
    with contextlib.redirect_stdout(out):
        code = main(["traces", "--db", store, "--limit", "50"])
    times.append(time.perf_counter() - started)
    assert code in (0, None) and len(out.getvalue().splitlines()) == 51, out.getvalue()[-500:]
print(json.dumps(times))
"""


# Run with a way's orvo (argv: folder, saves): the median save of a 200-record test trace, without SQL and
# with 20 queries (the list's SQL columns are read from the records of the second), into a WAL database.
SAVE = r"""
import json, os, statistics, sys, time
from orvo import db
folder, saves = sys.argv[1], int(sys.argv[2])
T0 = 1700000000.0


def document(i, sql):
    records = [{"type": "start_test", "nodeid": "tests/test_shop.py::test_%d" % i, "timestamp": T0}]
    for k in range(99):
        stamp = T0 + k * 0.001
        frame = {"path": "app.py:1", "co_name": "f", "qualname": "f", "frame_id": "frm_%d" % k, "arg": None,
                 "locals": {"k": k}, "timestamp": stamp, "type": "frame", "user_code_call_site": None}
        records.append(dict(frame, event="call"))
        if sql and k % 5 == 0:
            for event, kind in (("call", "sql_start"), ("return", "sql_end")):
                records.append({"type": kind, "event": event, "sql": "SELECT * FROM item WHERE id = %s",
                                "params": [k], "duration": 0.0001, "timestamp": stamp})
        records.append(dict(frame, event="return", arg=k))
    records.append({"type": "end_test", "nodeid": "tests/test_shop.py::test_%d" % i, "outcome": "passed",
                    "duration": 0.1, "timestamp": T0 + 1})
    return json.dumps({"command_line_args": ["pytest"], "current_commit_sha": None, "frames_of_interest": records,
                       "meta": {}, "timestamp": T0, "trace_id": "trc_%d" % i}, separators=(",", ":"))


path = os.path.join(folder, "save-%d.sqlite3" % os.getpid())
db.save_invocation_in_sqlite(path, "first", document(0, False), True)
found = []
for sql in (False, True):
    texts = [document(i, sql) for i in range(saves)]
    times = []
    for i, text in enumerate(texts):
        started = time.perf_counter()
        db.save_invocation_in_sqlite(path, "trc_%d_%d" % (i, sql), text, True)
        times.append(time.perf_counter() - started)
    found.append(statistics.median(times))
print(json.dumps(found))
"""


def run(code, pythonpath, *args):
    env = dict(os.environ, PYTHONPATH=pythonpath) if pythonpath else None
    done = subprocess.run(
        [sys.executable, "-c", code] + [str(a) for a in args], env=env, capture_output=True, text=True
    )
    if done.returncode != 0:
        raise SystemExit(done.stderr[-3000:])
    return done.stdout


def _ms(seconds):
    if seconds < 0.01:
        return "%.2f ms" % (seconds * 1000)
    return "%.1f ms" % (seconds * 1000) if seconds < 1 else "%.2f s" % seconds


def serve_figures(store, pythonpath, clients_list, rounds):
    """{label: (p50, p99, failed)} of the list's default page, one client and `clients` at once."""
    server = Server(store, pythonpath)
    try:
        get(server.port, "/api/traces")  # the first request opens what the server keeps open
        figures = {}
        for clients in clients_list:
            times, failed = [], 0
            for _ in range(rounds):
                these, bad = at_once(clients, lambda i, port=server.port: [get(port, "/api/traces")])
                times += these
                failed += bad
            times.sort()
            figures[clients] = (quantile(times, 0.5), quantile(times, 0.99), failed)
        return figures
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", metavar="DIR", required=True, help="the python folder of an orvo from before")
    parser.add_argument("--traces", type=int, default=20000, help="traces the server lists (default 20,000)")
    parser.add_argument("--many", type=int, default=100000, help="traces `orvo traces` lists (default 100,000)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-postgres", action="store_true")
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="orvo-bench-list-")
    pg = None
    try:
        # Now: the orvo installed where this runs (as serve_load.py's).
        ways = [("before", with_native(os.path.abspath(args.before), scratch)), ("now", None)]
        print("load average before: %.1f %.1f %.1f" % os.getloadavg())
        print("\n`orvo serve`'s list (its first page of 100), over %d traces:" % args.traces)
        print("  %-8s %-22s %-22s %-22s" % ("", "1 request", "10 at once p50 / p99", "50 at once p50 / p99"))
        for name, pythonpath in ways:
            store = os.path.join(scratch, "%s-list.sqlite3" % name)
            run(MAKE, pythonpath, store, args.traces, 0)
            figures = serve_figures(store, pythonpath, (1, 10, 50), args.rounds)
            cells = ["%s" % _ms(figures[1][0])] + [
                "%s / %s" % (_ms(figures[c][0]), _ms(figures[c][1])) for c in (10, 50)
            ]
            failed = sum(f[2] for f in figures.values())
            print("  %-8s %-22s %-22s %-22s%s" % tuple([name] + cells + ["  (%d failed)" % failed if failed else ""]))
        print("\nA save of a 200-record test trace, median (of %d rounds, the ways in turn):" % args.rounds)
        saved = {name: [] for name, _ in ways}
        for _ in range(args.rounds):
            for name, pythonpath in ways:
                saved[name].append(json.loads(run(SAVE, pythonpath, scratch, 300)))
        for name, _ in ways:
            plain, with_sql = (statistics.median(r[i] for r in saved[name]) for i in (0, 1))
            print("  %-8s without SQL %s   with 20 queries %s" % (name, _ms(plain), _ms(with_sql)))
        stores = [("SQLite", None)]
        if not args.no_postgres:
            from support.postgres import Server as Postgres

            pg = Postgres()
            stores.append(("PostgreSQL", pg))
        print("\n`orvo traces --limit 50` over %d traces, in its process (median of 5, and the slowest):" % args.many)
        for label, server in stores:
            for name, pythonpath in ways:
                store = (
                    server.url(server.new_database())
                    if server is not None
                    else os.path.join(scratch, "%s-many.sqlite3" % name)
                )
                run(MAKE, pythonpath, store, 1000, args.many)
                times = json.loads(run(TRACES, pythonpath, store, 5))
                print("  %-10s %-8s %s   (slowest %s)" % (label, name, _ms(statistics.median(times)), _ms(max(times))))
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    finally:
        if pg is not None:
            pg.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    started = time.perf_counter()
    main()
    print("(%.0f s in all)" % (time.perf_counter() - started))
