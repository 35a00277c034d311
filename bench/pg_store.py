"""The PostgreSQL store beside the SQLite file, side by side in one run, on a throwaway server on loopback
(tests/support/postgres.py: Debian's postgresql, fsync off as in the tests):
- a traced test's save: the median time of saving a per-test trace document, into each store;
- 32 processes saving at once: saves per second into each store;
- the listing over 100,000 stored traces: the time of its first page (`orvo traces --limit 50`'s rows, and
  the viewer's list page of 100), on each store.
Prints; never asserts.

    python bench/pg_store.py [--records N] [--saves N] [--traces N]

Run from the checkout, with psycopg installed."""

import argparse
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, "python")  # run from the checkout
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from orvo import db  # noqa: E402
from orvo.db import list_columns, list_query  # noqa: E402
from support.postgres import Server  # noqa: E402

WRITERS = 32
LISTED = ", ".join(list_columns.NAMES)


def test_document(trace_id, records):
    """A per-test trace as the core lays it out: its boundary records, and frames between."""
    frames = [{"type": "test_start", "test_id": "tests/test_app.py::test_%s" % trace_id, "timestamp": 1.0}]
    for i in range(records):
        frames.append(
            {
                "type": "frame",
                "event": "call" if i % 2 == 0 else "return",
                "path": "app/views.py:%d" % i,
                "co_name": "handler_%d" % (i % 7),
                "frame_id": "frm_%020d" % (i // 2),
                "locals": {"n": i, "name": "alice"},
                "arg": None,
                "timestamp": 1.0 + i * 1e-5,
            }
        )
    frames.append(
        {
            "type": "test_end",
            "test_id": "tests/test_app.py::test_%s" % trace_id,
            "outcome": "passed",
            "duration": 0.01,
            "timestamp": 2.0,
        }
    )
    return json.dumps(
        {
            "command_line_args": ["pytest", "--orvo"],
            "current_commit_sha": None,
            "frames_of_interest": frames,
            "timestamp": 1.0,
            "trace_id": trace_id,
        },
        separators=(",", ":"),
    )


def _ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def one_save(stores, records, saves):
    print("A traced test's save (%d records), median of %d:" % (records, saves))
    medians = {}
    for name, store in stores:
        db.save_invocation_in_sqlite(store, "warm", test_document("warm", records), True)
        times = []
        for i in range(saves):
            trace_id = "one-%s-%d" % (name, i)
            text = test_document(trace_id, records)
            started = time.perf_counter()
            db.save_invocation_in_sqlite(store, trace_id, text, True)
            times.append(time.perf_counter() - started)
        medians[name] = statistics.median(times)
        print("  %-10s %s" % (name, _ms(medians[name])))
    print("  PostgreSQL adds %s per test over SQLite" % _ms(medians["postgresql"] - medians["sqlite"]))


def _writer(store, number, saves, records, folder, ready, go):
    os.chdir(folder)
    texts = [("w%02d-%03d" % (number, i), None) for i in range(saves)]
    texts = [(t, test_document(t, records)) for t, _ in texts]
    db.save_invocation_in_sqlite(store, "warm-%d" % number, texts[0][1], True)
    ready.release()
    go.wait()
    for trace_id, text in texts:
        db.save_invocation_in_sqlite(store, trace_id, text, True)


def concurrent(stores, records, saves, folder):
    print("%d processes saving %d traces each at once:" % (WRITERS, saves))
    context = multiprocessing.get_context("spawn")
    for name, store in stores:
        ready, go = context.Semaphore(0), context.Event()
        workers = [
            context.Process(target=_writer, args=(store, n, saves, records, folder, ready, go)) for n in range(WRITERS)
        ]
        for worker in workers:
            worker.start()
        for _ in workers:
            ready.acquire()
        started = time.perf_counter()
        go.set()
        for worker in workers:
            worker.join()
        elapsed = time.perf_counter() - started
        failed = sum(1 for worker in workers if worker.exitcode != 0)
        print(
            "  %-10s %7.0f saves/s%s"
            % (name, WRITERS * saves / elapsed, "  (%d writers failed)" % failed if failed else "")
        )


def fill(name, store, server, database, count):
    """`count` copies of one stored trace, each its own id and time, added in one statement."""
    db.save_invocation_in_sqlite(store, "template", test_document("template", 50), True)
    columns = "created_at, saved_at, command_line, commit_sha, record_count, byte_size, document, encoding, summary"
    copied = "command_line, commit_sha, record_count, byte_size, document, encoding, summary, " + LISTED
    columns += ", " + LISTED
    if name == "sqlite":
        connection = db.connect(store)
        connection.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
            " INSERT INTO traces (trace_id, %s) SELECT printf('fill%%07d', i), created_at + i, saved_at + i,"
            " %s FROM n, traces WHERE trace_id = 'template'" % (columns, copied),
            (count,),
        )
        connection.close()
    else:
        server.admin(
            "INSERT INTO traces (trace_id, %s) SELECT 'fill' || lpad(i::text, 7, '0'), created_at + i, saved_at + i,"
            " %s FROM generate_series(1, %d) AS i, traces WHERE trace_id = 'template'; ANALYZE traces"
            % (columns, copied, count),
            database,
        )


def listing(stores, server, databases, count):
    print("The listing over %d stored traces, first page (best of 5):" % count)
    for name, store in stores:
        fill(name, store, server, databases.get(name), count)
        best_rows = best_page = float("inf")
        for _ in range(5):
            started = time.perf_counter()
            with db.reading(store) as connection:
                rows = list_query.page(connection, list_query.ListQuery(limit=50))["rows"]
            best_rows = min(best_rows, time.perf_counter() - started)
            connection = db.connect(store)
            started = time.perf_counter()
            page = list_query.page(connection, list_query.ListQuery(limit=100))
            best_page = min(best_page, time.perf_counter() - started)
            connection.close()
        assert len(rows) == 50 and len(page["rows"]) == 100 and page["total"] > count
        print("  %-10s traces --limit 50: %s   viewer page of 100: %s" % (name, _ms(best_rows), _ms(best_page)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--records", type=int, default=200, help="records in a test's trace (default 200)")
    parser.add_argument("--saves", type=int, default=200, help="saves timed, and saves of each writer (default 200)")
    parser.add_argument("--traces", type=int, default=100000, help="traces stored for the listing (default 100000)")
    args = parser.parse_args()
    server = Server()
    folder = tempfile.mkdtemp(prefix="orvo-bench-pg-")
    try:

        def stores(label):
            databases = {"postgresql": server.new_database()}
            return (
                [
                    ("sqlite", os.path.join(folder, label + ".sqlite3")),
                    ("postgresql", server.url(databases["postgresql"])),
                ],
                databases,
            )

        one_save(stores("one")[0], args.records, args.saves)
        concurrent(stores("many")[0], args.records, max(1, args.saves // 4), folder)
        chosen, databases = stores("list")
        listing(chosen, server, databases, args.traces)
    finally:
        server.close()


if __name__ == "__main__":
    main()
