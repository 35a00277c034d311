"""Cost of orvo.db.save_invocation_in_sqlite, with documents stored compressed (as orvo does) and as text
(orvo.db.stored.ENCODING None, as orvo did before), side by side in one run: the codecs on a trace document;
the time of a save and the bytes stored per record, for small and large traces; and the peak memory of
saving a large document, as a multiple of the document's size. Saves go in WAL mode into a database
that exists already, as every save after a project's first does. The documents are laid out as the
core writes them. Prints; never asserts.

    python bench/db_save.py [--peak-records N] [--quick] [--codecs-on DB ...]

Run from the checkout, with zstandard installed (lz4, if installed, joins the codecs)."""

import argparse
import ctypes
import functools
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import zlib

sys.path.insert(0, "python")  # run from the checkout
from orvo import db  # noqa: E402
from orvo.db import stored  # noqa: E402

# The storage modes compared: (name, orvo.db.stored.ENCODING).
MODES = (("compressed", stored.ZSTD), ("text", None))


def frame_record(i):
    event = "call" if i % 2 == 0 else "return"
    return {
        "path": "app/views.py:%d" % (10 + i % 50),
        "co_name": "handler_%d" % (i % 7),
        "qualname": "Views.handler_%d" % (i % 7),
        "event": event,
        "frame_id": "frm_01HZX%021d" % (i // 2),
        "locals": {
            "self": {"type": "object", "class": "Views"},
            "request": {"path": "/items/%d" % (i % 977), "method": "GET"},
            "n": i,
        },
        "arg": None if event == "call" else {"items": [i % 3, i % 5, i % 11], "name": "alice", "ok": True},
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
    return "".join(
        (
            '{"command_line_args":',
            compact(["manage.py", "test", "--parallel", "1"]),
            ',"current_commit_sha":',
            compact("ab" * 20),
            ',"frames_of_interest":[',
            ",".join(compact(frame_record(i)) for i in range(records)),
            '],"meta":',
            compact(meta),
            ',"timestamp":1700000000.0,"trace_id":',
            compact(trace_id),
            "}",
        )
    )


def database():
    path = os.path.join(tempfile.mkdtemp(prefix="orvo-bench-db-"), "db.sqlite3")
    db.connect(path, wal_mode=True).close()
    return path


def set_mode(encoding):
    stored.ENCODING = encoding


# --- codecs -----------------------------------------------------------------------------------------


def codecs():
    """(name, compress, decompress) of each codec at hand: zlib always, Zstandard and LZ4 if installed."""
    found = [("zlib %d" % level, functools.partial(zlib.compress, level=level), zlib.decompress) for level in (1, 3, 6)]
    try:
        import zstandard
    except ImportError:
        pass
    else:
        for level in (1, 3):
            found.append(
                (
                    "zstd %d" % level,
                    zstandard.ZstdCompressor(level=level, write_checksum=True).compress,
                    zstandard.ZstdDecompressor().decompress,
                )
            )
    try:
        import lz4.frame
    except ImportError:
        pass
    else:
        found.append(("lz4", lz4.frame.compress, lz4.frame.decompress))
    return found


def fastest(function, argument, rounds):
    best = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = function(argument)
        took = time.perf_counter() - start
        best = took if best is None else min(best, took)
    return best, result


def print_codecs(title, documents, records):
    """The codecs on `documents` (UTF-8 texts), each compressed on its own, as a save does."""
    size = sum(map(len, documents))
    print(
        "codecs on %s: %d document(s), %.1f MB, %d records, %.0f B a record; fastest of 3:"
        % (title, len(documents), size / 1e6, records, size / max(records, 1))
    )
    print("  %-8s %7s %12s %12s %10s" % ("codec", "ratio", "compress", "decompress", "B/record"))
    for name, compress, decompress in codecs():
        took = back = packed_size = 0.0
        for data in documents:
            compressing, packed = fastest(compress, data, 3)
            took += compressing
            back += fastest(decompress, packed, 3)[0]
            packed_size += len(packed)
        print(
            "  %-8s %6.1fx %8.0f MB/s %8.0f MB/s %10.1f"
            % (name, size / packed_size, size / took / 1e6, size / back / 1e6, packed_size / max(records, 1))
        )


def stored_documents(path):
    """The UTF-8 texts of every trace stored in the database at `path`, and their records."""
    rows = db.list_traces(path)
    return [db.document_text(path, row.trace_id).encode("utf-8") for row in rows], sum(r.record_count for r in rows)


# --- time and size of a save ------------------------------------------------------------------------


def save_time(records, saves):
    """Per mode: (median seconds a save takes, bytes of text per record, bytes stored per record)."""
    texts = [document_text("trc_%026d" % i, records) for i in range(saves)]
    found = {}
    for name, encoding in MODES:
        set_mode(encoding)
        path = database()
        times = []
        for i, text in enumerate(texts):
            start = time.perf_counter()
            db.save_invocation_in_sqlite(path, "trc_%026d" % i, text, True)
            times.append(time.perf_counter() - start)
        with sqlite3.connect(path) as connection:
            kept, size, count = connection.execute(
                "SELECT SUM(LENGTH(CAST(document AS BLOB))), SUM(byte_size), SUM(record_count) FROM traces"
            ).fetchone()
        found[name] = (statistics.median(times), size / count, kept / count)
    set_mode(MODES[0][1])
    return found


def print_save_times(quick):
    print("a save (median), and the bytes it stores per record:")
    names = [name for name, _ in MODES]
    print("  %8s %8s  %s" % ("records", "MB", "  ".join("%28s" % ("-- %s --" % name) for name in names)))
    print("  %8s %8s  %s" % ("", "", "  ".join("%10s %8s %8s" % ("save", "us/rec", "B/rec") for _ in names)))
    for records, saves in ((12, 400), (5000, 20), (100000, 5 if not quick else 2)):
        found = save_time(records, saves)
        text_size = next(iter(found.values()))[1]
        print(
            "  %8d %8.2f  %s"
            % (
                records,
                records * text_size / 1e6,
                "  ".join(
                    "%8.3fms %8.2f %8.1f" % (found[name][0] * 1e3, found[name][0] / records * 1e6, found[name][2])
                    for name in names
                ),
            )
        )
    print("  (B/rec: stored bytes over records; the text is %.0f bytes a record)" % text_size)


# --- peak memory of a save --------------------------------------------------------------------------


def _status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no %s in /proc/self/status" % field)


def measure_peak(records, encoding, how):
    """In this process: the memory one save of a document of `records` records holds beyond the document,
    by tracemalloc (Python's allocations) or by the resident set's high-water mark (everything,
    SQLite's included). Prints a JSON line."""
    set_mode(encoding)
    path = database()
    db.save_invocation_in_sqlite(path, "trc_warm", document_text("trc_warm", 12), True)
    text = document_text("trc_peak", records)
    size = len(text.encode("utf-8"))
    if how == "tracemalloc":
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        db.save_invocation_in_sqlite(path, "trc_peak", text, True)
        extra = tracemalloc.get_traced_memory()[1] - before
        tracemalloc.stop()
    else:
        # What building the text freed goes back to the system first, then the high-water mark is reset.
        ctypes.CDLL("libc.so.6").malloc_trim(0)
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        before = _status("VmRSS")
        db.save_invocation_in_sqlite(path, "trc_peak", text, True)
        extra = _status("VmHWM") - before
    print(json.dumps({"size": size, "extra": extra}))


def peak(records, encoding, how):
    result = subprocess.run(
        [
            sys.executable,
            os.path.abspath(__file__),
            "--measure-peak",
            str(records),
            "--encoding",
            encoding or "",
            "--how",
            how,
        ],
        capture_output=True,
        text=True,
        check=True,
    )
    found = json.loads(result.stdout.strip().splitlines()[-1])
    return found["size"], found["extra"]


def print_peaks(records):
    print("peak memory of saving one large document (each in a process of its own):")
    print("  %-11s %8s %24s %24s" % ("mode", "MB", "Python (tracemalloc)", "resident set (VmHWM)"))
    for name, encoding in MODES:
        size, traced = peak(records, encoding, "tracemalloc")
        _, resident = peak(records, encoding, "rss")
        print(
            "  %-11s %8.0f %12.1f MB %5.2fx %12.1f MB %5.2fx"
            % (name, size / 1e6, traced / 1e6, 1 + traced / size, resident / 1e6, 1 + resident / size)
        )
    print("  (x: the document and what the save holds beyond it, over the document's size)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peak-records", type=int, default=400000, help="records of the large document")
    parser.add_argument("--quick", action="store_true", help="fewer saves, a smaller large document")
    parser.add_argument(
        "--codecs-on",
        metavar="DB",
        action="append",
        default=[],
        help="also compare the codecs on the traces stored in this database (repeatable)",
    )
    parser.add_argument("--measure-peak", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--encoding", help=argparse.SUPPRESS)
    parser.add_argument("--how", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure_peak is not None:
        measure_peak(args.measure_peak, args.encoding or None, args.how)
        return
    records = 20000 if args.quick else 100000
    print_codecs("a synthetic trace", [document_text("trc_codecs", records).encode("utf-8")], records)
    print()
    for path in args.codecs_on:
        print_codecs(path, *stored_documents(path))
        print()
    print_save_times(args.quick)
    print()
    print_peaks(args.peak_records // 4 if args.quick else args.peak_records)


if __name__ == "__main__":
    main()
