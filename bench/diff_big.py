"""`orvo diff` of two traces of 100,000 records each: its time and peak memory, next to `orvo show` of
one of them in the same run (both read the traces and build their call trees; diff does so twice).

    python bench/diff_big.py [--records N] [--keep DIR]

The traces are export_big.py's synthetic ones (a view calling two helpers, one of which runs a query
and logs); in B every 50th helper returns another value and every 100th view calls one more helper."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from export_big import records

IDS = ("trc_01DIFFA", "trc_01DIFFB")


def changed(count):
    """The records of trace B: A's, with some results changed and some calls added."""
    views = 0
    for record in records(count):
        if record.get("type") == "frame" and record["co_name"] == "render" and record["event"] == "return":
            if int(record["frame_id"][4:]) % 50 == 0:
                record = dict(record, arg=["changed"])
        yield record
        if record.get("type") == "frame" and record["co_name"] == "list_items" and record["event"] == "call":
            views += 1
            if views % 100 == 0:
                extra = "frm_X%025d" % views
                site = {"call_frame_id": record["frame_id"], "line_number": 13}
                for event in ("call", "return"):
                    yield dict(
                        record,
                        co_name="audit",
                        qualname="views.audit",
                        event=event,
                        frame_id=extra,
                        arg=None,
                        locals={},
                        user_code_call_site=site if event == "call" else None,
                    )


def document_text(trace_id, frames):
    head = {"command_line_args": ["manage.py", "runserver"]}
    tail = {"meta": {"version": "0.1.0", "use_frame_boundaries": True}, "timestamp": 1700000000.0, "trace_id": trace_id}
    dump = json.JSONEncoder(separators=(",", ":")).encode
    return "".join(
        [dump(head)[:-1], ',"frames_of_interest":[', ",".join(dump(r) for r in frames), "],", dump(tail)[1:]]
    )


def measured(command):
    """(seconds, peak RSS in MB) of a command, its output thrown away."""
    started = time.perf_counter()
    with open(os.devnull, "w") as sink:
        child = subprocess.Popen(command, stdout=sink)
        _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) not in (0, 1):
        sys.exit("%s failed with status %d" % (" ".join(command), os.waitstatus_to_exitcode(status)))
    return seconds, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=100000)
    parser.add_argument("--keep", metavar="DIR", help="make the database in DIR and keep it")
    parser.add_argument("--make", metavar="PATH", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.make:
        from orvo import db

        for trace_id, frames in zip(IDS, (records(args.records), changed(args.records))):
            db.save_invocation_in_sqlite(args.make, trace_id, document_text(trace_id, frames), True)
        return
    folder = args.keep or tempfile.mkdtemp(prefix="orvo-diff-bench-")
    path = os.path.join(folder, "big.sqlite3")
    if not os.path.exists(path):
        # Made in a process of its own, so that the measured ones are the commands alone.
        subprocess.run([sys.executable, __file__, "--make", path, "--records", str(args.records)], check=True)
    orvo = [sys.executable, "-m", "orvo"]
    show = measured(orvo + ["show", "--db", path, IDS[0]])
    text = measured(orvo + ["diff", "--db", path, IDS[0], IDS[1]])
    as_json = measured(orvo + ["diff", "--db", path, "--format", "json", IDS[0], IDS[1]])
    print("%d records a trace" % args.records)
    print("%-22s %8s %10s %14s" % ("", "seconds", "peak MB", "time / show"))
    for name, (seconds, peak) in (("show A", show), ("diff A B", text), ("diff A B --format json", as_json)):
        print("%-22s %8.2f %10.0f %13.2fx" % (name, seconds, peak, seconds / show[0]))
    if not args.keep:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
