"""Cost of orvo.db.save_invocation_in_sqlite: time per save, and what the save holds in memory beyond the
document's text, for small and large traces, in WAL mode into a database that exists already (as every save
after a project's first does). The documents are laid out as the core writes them."""

import json
import os
import statistics
import sys
import tempfile
import time
import tracemalloc

sys.path.insert(0, "python")
from orvo import db  # noqa: E402


def frame_record(i):
    event = "call" if i % 2 == 0 else "return"
    return {
        "path": "app/views.py:%d" % (10 + i % 50),
        "co_name": "handler_%d" % (i % 7),
        "qualname": "Views.handler_%d" % (i % 7),
        "event": event,
        "frame_id": "frm_01HZX%021d" % (i // 2),
        "locals": {"self": {"type": "object", "class": "Views"}, "request": {"path": "/items", "method": "GET"}, "n": i},
        "arg": None if event == "call" else {"items": [1, 2, 3], "name": "alice", "ok": True},
        "timestamp": 1700000000.0 + i * 1e-5,
        "type": "frame",
        "user_code_call_site": {"call_frame_id": "frm_01HZX%021d" % (i // 2 - 1), "line_number": 12} if i else None,
    }


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def document_text(trace_id, records):
    # Key by key as the core writes it: records joined as they are held, then the meta object.
    meta = {"record_count": records, "first_timestamp": 1700000000.0} if records else {"record_count": 0}
    meta.update(version="0.1.0", use_frame_boundaries=True)
    return "".join((
        '{"command_line_args":', compact(["manage.py", "test", "--parallel", "1"]),
        ',"current_commit_sha":', compact("ab" * 20),
        ',"frames_of_interest":[', ",".join(compact(frame_record(i)) for i in range(records)),
        '],"meta":', compact(meta),
        ',"timestamp":1700000000.0,"trace_id":', compact(trace_id), "}",
    ))


def database():
    path = os.path.join(tempfile.mkdtemp(prefix="orvo-bench-db-"), "db.sqlite3")
    db.connect(path, wal_mode=True).close()
    return path


def save_time(records, saves):
    path = database()
    texts = [document_text("trc_%026d" % i, records) for i in range(saves)]
    times = []
    for i, text in enumerate(texts):
        start = time.perf_counter()
        db.save_invocation_in_sqlite(path, "trc_%026d" % i, text, True)
        times.append(time.perf_counter() - start)
    return statistics.median(times), len(texts[0].encode("utf-8"))


def save_peak(records):
    """Peak of the memory Python allocates during one save, beyond the text handed over (SQLite's own
    buffers are not counted)."""
    path = database()
    text = document_text("trc_peak", records)
    db.save_invocation_in_sqlite(path, "trc_warm", document_text("trc_warm", 12), True)
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    db.save_invocation_in_sqlite(path, "trc_peak", text, True)
    peak = tracemalloc.get_traced_memory()[1] - before
    tracemalloc.stop()
    return peak, len(text)


def main():
    print("%8s %10s %12s %12s %10s" % ("records", "MB", "save", "per record", "MB/s"))
    for records, saves in ((12, 400), (5000, 20), (100000, 5)):
        save, size = save_time(records, saves)
        print("%8d %10.2f %10.3fms %10.2fus %10.1f"
              % (records, size / 1e6, save * 1e3, save / records * 1e6, size / save / 1e6))
    peak, size = save_peak(250000)
    print("peak Python memory of saving a %.0f MB document: %.1f MB beyond its text (%.2fx the text)"
          % (size / 1e6, peak / 1e6, peak / size))


if __name__ == "__main__":
    main()
