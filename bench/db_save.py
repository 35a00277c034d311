"""Cost of orvo.db.save_invocation_in_sqlite: per save and per record, for small and large traces, in WAL mode
into a database that exists already (as every save after a project's first does)."""

import json
import os
import statistics
import sys
import tempfile
import time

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
        "arg": None if event == "call" else {"items": [1, 2, 3], "name": "alice", "ok": True},
        "locals": {"self": {"type": "object", "class": "Views"}, "request": {"path": "/items", "method": "GET"}, "n": i},
        "timestamp": 1700000000.0 + i * 1e-5,
        "type": "frame",
        "user_code_call_site": {"call_frame_id": "frm_01HZX%021d" % (i // 2 - 1), "line_number": 12} if i else None,
    }


def document_text(trace_id, records):
    document = {
        "command_line_args": ["manage.py", "test", "--parallel", "1"],
        "current_commit_sha": "ab" * 20,
        "frames_of_interest": [frame_record(i) for i in range(records)],
        "meta": {"version": "0.1.0", "use_frame_boundaries": True},
        "timestamp": 1700000000.0,
        "trace_id": trace_id,
    }
    return json.dumps(document, ensure_ascii=False, separators=(",", ":"))


def measure(records, saves):
    folder = tempfile.mkdtemp(prefix="orvo-bench-db-")
    path = os.path.join(folder, "db.sqlite3")
    db.connect(path, wal_mode=True).close()
    texts = [document_text("trc_%026d" % i, records) for i in range(saves)]
    times = []
    for i, text in enumerate(texts):
        start = time.perf_counter()
        db.save_invocation_in_sqlite(path, "trc_%026d" % i, text, True)
        times.append(time.perf_counter() - start)
    summary_times = []
    for i, text in enumerate(texts[: max(saves // 4, 1)]):
        start = time.perf_counter()
        db._row_of("trc_%026d" % i, text)
        summary_times.append(time.perf_counter() - start)
    size = len(texts[0].encode("utf-8"))
    return statistics.median(times), statistics.median(summary_times), size


def main():
    print("%8s %8s %10s %12s %14s %12s" % ("records", "KB", "save", "per record", "of which row", "MB/s"))
    for records, saves in ((10, 400), (200, 200), (5000, 20), (50000, 5)):
        save, row, size = measure(records, saves)
        print(
            "%8d %8.1f %8.3fms %10.2fus %12.3fms %12.1f"
            % (records, size / 1024, save * 1e3, save / records * 1e6, row * 1e3, size / save / 1e6)
        )


if __name__ == "__main__":
    main()
