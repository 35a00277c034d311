"""orvo's SQL durations against django-debug-toolbar's, on the same queries in one run.

The bench app (bench/workloads/_django.py, the requests of django_requests.py) answers its requests
through Django's test client with debug-toolbar's SQL tracking on its connection throughout: it times
each statement around the cursor's `execute`, as its SQL panel does. Requests alternate between traced
by orvo's middleware and not traced. For each ORM query orvo stored ("sql_end"), the ratio is orvo's
duration over debug-toolbar's for the same statement: in the same request (both measured while orvo
traces), and against the same request untraced (what the program takes without orvo). With
--corrected, orvo's durations are also given less its own calibrated per-record cost, as
`orvo show --corrected` prints them. Prints; never asserts.

    python bench/sql_durations.py [--requests N]

Run with a Python that has orvo, Django and django-debug-toolbar installed (the bench venvs of
`bench/compare.py --setup` have them).
"""

import argparse
import os
import statistics
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

TARGET = 1.5  # orvo's SQL duration over debug-toolbar's, at most


class Statements:
    """debug-toolbar's logger: what its cursor wrapper records, kept in order."""

    def __init__(self):
        self.durations = []

    def record(self, **kwargs):
        self.durations.append((kwargs["raw_sql"], kwargs["duration"] / 1000.0))

    def take(self):
        taken, self.durations = self.durations, []
        return taken


def orvo_queries(db_path):
    """Per stored trace, oldest first: the (sql, duration, corrected duration) of its ORM queries."""
    from orvo import calibration, calltree, db

    traces = []
    for summary in db.list_traces(db_path):
        document = db.load_trace(db_path, summary.trace_id)
        cost = calibration.record_cost(document)
        tree = calltree.build(calltree.records_of(document))
        calibration.correct([tree], cost)
        queries = []
        for node, _ in calltree.walk(tree):
            if node.kind == "span" and node.key == "sql" and not node.record.get("raw"):
                fields = node.end_record or {}
                sql = fields.get("sql") or node.record.get("sql")
                queries.append((sql, node.measured_duration, node.duration if cost is not None else None))
        traces.append(queries)
    return traces


def ratios(orvo, toolbar):
    """orvo's durations over debug-toolbar's, statement by statement, where the two are the same SQL."""
    out = []
    for (sql, mine), (their_sql, theirs) in zip(orvo, toolbar):
        if mine is not None and theirs and sql == their_sql:
            out.append(mine / theirs)
    return out


def median(values):
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--requests", type=int, default=300, help="requests traced (as many untraced)")
    args = parser.parse_args()
    from workloads import _django, django_requests

    reason = _django.available()
    if reason:
        sys.exit(reason)
    work = tempfile.mkdtemp(prefix="orvo-sql-durations-")
    db_path = os.path.join(work, "traces.sqlite3")
    os.environ["ORVO_DB_PATH"] = db_path
    # The shop's settings with debug-toolbar's app added, which its SQL tracking needs.
    with open(os.path.join(work, "toolbar_settings.py"), "w") as f:
        f.write(
            "from %s import *  # noqa\nINSTALLED_APPS = INSTALLED_APPS + ['django.contrib.staticfiles', 'debug_toolbar']\nSTATIC_URL = '/static/'\n"
            % _django.SETTINGS
        )
    sys.path.insert(0, work)
    runner, databases, client, _ = django_requests.setup("orvo", 1.0, "toolbar_settings")
    from debug_toolbar.panels.sql.tracking import wrap_cursor
    from django.conf import settings
    from django.db import connection

    wrap_cursor(connection)
    toolbar = Statements()
    connection._djdt_logger = toolbar
    traced, untraced = [], []
    try:
        paths = [p for p in django_requests.PATHS if p != "/closed/"]
        for n in range(args.requests):
            path = paths[n % len(paths)]
            settings.ORVO_ENABLED = False
            client.get(path)
            untraced.append(toolbar.take())
            settings.ORVO_ENABLED = True
            client.get(path)
            traced.append(toolbar.take())
    finally:
        connection._djdt_logger = None
        django_requests.teardown((runner, databases, client, 0))
    stored = orvo_queries(db_path)
    if len(stored) != len(traced):
        sys.exit("%d traces stored for %d traced requests" % (len(stored), len(traced)))

    rows = []
    for label, pick in (("orvo", 1), ("orvo, corrected", 2)):
        same = [
            r for queries, theirs in zip(stored, traced) for r in ratios([(q[0], q[pick]) for q in queries], theirs)
        ]
        plain = [
            r for queries, theirs in zip(stored, untraced) for r in ratios([(q[0], q[pick]) for q in queries], theirs)
        ]
        rows.append((label, len(same), median(same), median(plain)))
    toolbar_traced = [d for s in traced for _, d in s]
    toolbar_plain = [d for s in untraced for _, d in s]
    print("SQL durations, orvo over debug-toolbar, same queries (median of per-statement ratios)")
    print(
        "  %d requests traced, %d untraced; debug-toolbar's median: %.1f us traced, %.1f us untraced"
        % (len(traced), len(untraced), median(toolbar_traced) * 1e6, median(toolbar_plain) * 1e6)
    )
    print("  %-18s %10s %22s %26s" % ("", "statements", "vs same request", "vs request untraced"))
    for label, count, same, plain in rows:
        print("  %-18s %10d %21.2fx %25.2fx" % (label, count, same, plain))
    met = rows[0][2] <= TARGET
    print(
        "target: orvo's SQL duration <= %.1fx debug-toolbar's on the same queries: %.2fx  %s"
        % (TARGET, rows[0][2], "met" if met else "MISSED")
    )


if __name__ == "__main__":
    main()
