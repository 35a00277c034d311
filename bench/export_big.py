"""`orvo export --format chrome` of a trace of a million records: its time and the peak memory of the
exporting process, next to what an export that held the whole trace in memory took.

    python bench/export_big.py [--records N] [--keep DIR]

The trace is synthetic, in the core's record format: nested frames with locals and return values,
SQL spans and log lines, stored through orvo.db into a SQLite file in a temporary folder."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

# Measured on the same trace before the export read records one at a time.
BEFORE = {"seconds": 17.0, "peak_mb": 1800.0}
T0 = 1700000000.0


def records(count):
    """`count` records: groups of a view calling two helpers, one of which runs a query and logs."""
    made = 0
    frame = 0
    at = T0

    def frame_record(name, event, frame_id, arg, site):
        nonlocal at
        at += 0.000004
        return {"path": "app/views.py:%d" % (10 + frame % 50), "co_name": name, "qualname": "views." + name,
                "event": event, "frame_id": frame_id, "arg": arg,
                "locals": {"request": "<WSGIRequest: GET '/items/%d'>" % frame, "page": frame % 7} if event == "call" else {},
                "timestamp": at, "type": "frame", "user_code_call_site": site}

    while made < count:
        frame += 1
        view = "frm_%026d" % frame
        yield frame_record("list_items", "call", view, None, None)
        for helper in ("load", "render"):
            frame += 1
            inner = "frm_%026d" % frame
            yield frame_record(helper, "call", inner, None, {"call_frame_id": view, "line_number": 12})
            if helper == "load":
                at += 0.000002
                yield {"type": "sql_start", "event": "call", "sql": 'SELECT * FROM "item" WHERE id = %s', "params": [frame], "timestamp": at}
                at += 0.00001
                yield {"type": "sql_end", "event": "return", "sql": 'SELECT * FROM "item" WHERE id = %s', "params": [frame],
                       "duration": 0.00001, "timestamp": at}
                yield {"type": "log", "event": "return", "level": "INFO", "logger": "shop", "message": "loaded %d" % frame,
                       "location": "app/views.py:20", "timestamp": at}
            yield frame_record(helper, "return", inner, [frame, "item-%d" % frame], None)
        yield frame_record("list_items", "return", view, {"status": 200, "items": frame % 13}, None)
        made += 9


def document_text(count):
    head = {"command_line_args": ["manage.py", "runserver"], "current_commit_sha": "c0ffee" * 6 + "beef"}
    tail = {"meta": {"version": "0.1.0", "use_frame_boundaries": True}, "timestamp": T0, "trace_id": "trc_01BIG"}
    dump = json.JSONEncoder(separators=(",", ":")).encode
    return "".join([dump(head)[:-1], ',"frames_of_interest":[', ",".join(dump(r) for r in records(count)), "],",
                    dump(tail)[1:]])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--keep", metavar="DIR", help="make the database in DIR and keep it")
    parser.add_argument("--make", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        from orvo import db

        text = document_text(args.records)
        print("trace: %d records, %.0f MB of JSON" % (args.records, len(text) / 1e6))
        db.save_invocation_in_sqlite(args.make, "trc_01BIG", text, True)
        return
    folder = args.keep or tempfile.mkdtemp(prefix="orvo-export-bench-")
    path = os.path.join(folder, "big.sqlite3")
    if not os.path.exists(path):
        # Made in a process of its own: a child forked from a process holding the whole text would
        # count that text in its own peak RSS.
        subprocess.run([sys.executable, __file__, "--make", path, "--records", str(args.records)], check=True)
    out = os.path.join(folder, "big.json")
    started = time.perf_counter()
    child = subprocess.Popen([sys.executable, "-m", "orvo", "export", "--db", path, "trc_01BIG", "--format", "chrome",
                              "-o", out])
    # The export's own figures: the process that made the trace is a child too.
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode:
        sys.exit("export failed with status %d" % child.returncode)
    peak_mb = usage.ru_maxrss / 1024.0
    print("export: %.1f s, peak RSS %.0f MB, %.0f MB written" % (seconds, peak_mb, os.path.getsize(out) / 1e6))
    print("before: %.1f s, peak RSS %.0f MB" % (BEFORE["seconds"], BEFORE["peak_mb"]))
    if not args.keep:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
