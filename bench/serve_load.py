"""`orvo serve` under many clients at once, side by side with another checkout's in one run: the
latency of list requests over many traces, and the server's peak memory while clients read large
traces.

    python bench/serve_load.py [--traces N] [--clients N] [--large N] [--records N] [--rounds N] [--before DIR]

- list: `--clients` clients (default 50) ask for the trace list at once, over a database of
  `--traces` small traces (default 20,000), then again with a filter (`?q=`); p50, p99 and the
  slowest, over `--rounds` rounds.
- large: the same number of clients each read `--large` large traces (default 8, of `--records`
  records each, default 40,000) in an order of their own: each trace's summary, its first
  children and a node; the server's peak RSS, and the clients' p99.

--before DIR serves with the orvo package in DIR too (e.g. the `python` folder of
`git archive REV python | tar -x -C /tmp/old`), from a copy in a temporary folder given this
install's native module where DIR has none. Each server is a process of its own, started afresh
for each part; the clients are threads of this one."""

from __future__ import annotations

import argparse
import glob
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from export_big import T0, document_text  # noqa: E402

# Run in the server's process (python -c), given the database as argv[1]: a server without a token,
# the same call for today's code and older.
SERVE = """
import sys
from orvo.web.server import ViewerServer
server = ViewerServer(sys.argv[1], 0)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def small_traces(path, count):
    from orvo import db

    for i in range(count):
        trace_id = "trc_%026d" % i
        command = ["manage.py", "runserver"] if i % 10 else ["pytest", "tests/test_shop.py"]
        document = {
            "command_line_args": command,
            "trace_id": trace_id,
            "timestamp": T0 + i,
            "frames_of_interest": [
                {
                    "type": "frame",
                    "event": "call",
                    "frame_id": "frm_%d" % i,
                    "co_name": "view",
                    "qualname": "view",
                    "path": "app.py:1",
                    "arg": None,
                    "locals": {"i": i},
                    "timestamp": T0 + i,
                    "user_code_call_site": None,
                }
            ],
            "meta": {"version": "0.1.0"},
        }
        db.save_invocation_in_sqlite(path, trace_id, json.dumps(document), True)


def large_traces(path, count, records):
    from orvo import db

    text = document_text(records)
    ids = []
    for i in range(count):
        trace_id = "trc_01BIG%021d" % i
        db.save_invocation_in_sqlite(path, trace_id, text.replace('"trc_01BIG"', '"%s"' % trace_id), True)
        ids.append(trace_id)
    return ids


def with_native(folder, scratch):
    """A copy of the orvo package in `folder`, with this install's native module where it has none."""
    import orvo

    copy = os.path.join(scratch, "orvo-before")
    shutil.copytree(folder, copy)
    package = os.path.join(copy, "orvo")
    if not glob.glob(os.path.join(package, "_orvo.*.so")):  # a checkout's holds the stubs (.pyi) alone
        for native in glob.glob(os.path.join(os.path.dirname(orvo.__file__), "*.so")):
            shutil.copy(native, package)
    return copy


class Server(object):
    def __init__(self, db_path, pythonpath):
        env = dict(os.environ, PYTHONPATH=pythonpath) if pythonpath else None
        self.process = subprocess.Popen([sys.executable, "-c", SERVE, db_path], stdout=subprocess.PIPE, env=env)
        self.port = int(self.process.stdout.readline())

    def peak_mb(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def get(port, path):
    started = time.perf_counter()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        ok = response.status == 200
    except OSError:
        ok = False
    finally:
        connection.close()
    return time.perf_counter() - started, ok


def at_once(clients, work):
    """Runs work(i) -> [seconds, ...] on `clients` threads started together; every time, and the failures."""
    times, failed = [], [0]
    lock = threading.Lock()
    start = threading.Barrier(clients)

    def client(i):
        start.wait()
        for seconds, ok in work(i):
            with lock:
                times.append(seconds)
                failed[0] += not ok

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return sorted(times), failed[0]


def quantile(times, q):
    return times[min(len(times) - 1, int(q * len(times)))] if times else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--traces", type=int, default=20000)
    parser.add_argument("--clients", type=int, default=50)
    parser.add_argument("--large", type=int, default=8)
    parser.add_argument("--records", type=int, default=40000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--before", metavar="DIR", help="also serve with the orvo package in DIR")
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="orvo-bench-serve-")
    try:
        codes = [("now", None)]
        if args.before:
            codes.append(("before", with_native(os.path.abspath(args.before), scratch)))
        print("load average before: %.1f %.1f %.1f" % os.getloadavg())
        listing = os.path.join(scratch, "list.sqlite3")
        started = time.perf_counter()
        small_traces(listing, args.traces)
        large = os.path.join(scratch, "large.sqlite3")
        ids = large_traces(large, args.large, args.records)
        print(
            "made %d small traces and %d of %d records in %.0f s"
            % (args.traces, args.large, args.records, time.perf_counter() - started)
        )
        rows = []
        for name, pythonpath in codes:
            server = Server(listing, pythonpath)
            try:
                get(server.port, "/api/traces")  # the first request opens what the server keeps open
                figures = []
                for query in ("", "?q=pytest"):
                    times, failed = [], 0
                    for _ in range(args.rounds):
                        these, bad = at_once(
                            args.clients, lambda i, q=query, port=server.port: [get(port, "/api/traces" + q)]
                        )
                        times += these
                        failed += bad
                    times.sort()
                    figures.append((quantile(times, 0.5), quantile(times, 0.99), times[-1], failed))
            finally:
                server.close()
            server = Server(large, pythonpath)
            try:

                def reads(i, port=server.port):
                    order = ids[:]
                    random.Random(i).shuffle(order)
                    for trace_id in order:
                        for path in ("", "/children?node=-1", "/node/0"):
                            yield get(port, "/api/trace/%s%s" % (trace_id, path))

                times, failed = at_once(args.clients, lambda i: list(reads(i)))
                peak = server.peak_mb()
            finally:
                server.close()
            rows.append((name, figures, (quantile(times, 0.99), times[-1], failed), peak))
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())
        print()
        print(
            "%d clients at once; list: %d traces, %d rounds; large: %d traces of %d records"
            % (args.clients, args.traces, args.rounds, args.large, args.records)
        )
        print(
            "%-8s %-28s %-28s %-26s %s"
            % ("", "list: p50 / p99 / max (s)", "list ?q=: p50 / p99 / max", "large: p99 / max (s)", "server peak RSS")
        )
        for name, ((p50, p99, most, bad), (q50, q99, qmost, qbad)), (l99, lmost, lbad), peak in rows:
            failures = bad + qbad + lbad
            print(
                "%-8s %6.3f / %6.3f / %6.3f       %6.3f / %6.3f / %6.3f       %7.2f / %7.2f         %6.0f MB%s"
                % (
                    name,
                    p50,
                    p99,
                    most,
                    q50,
                    q99,
                    qmost,
                    l99,
                    lmost,
                    peak,
                    "   (%d requests failed)" % failures if failures else "",
                )
            )
        if len(rows) == 2:
            now, before = rows
            print(
                "%-8s %6.1fx p99 of the list, %.1fx of the filtered list, %.2fx the peak RSS"
                % ("ratio", before[1][0][1] / now[1][0][1], before[1][1][1] / now[1][1][1], now[3] / before[3])
            )
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
