"""Helpers of the end-to-end tests: reading stored traces back and running Python in a subprocess."""

import contextlib
import http.server
import os
import subprocess
import sys
import threading
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent
ROOT = TESTS.parent

# A small program of nested calls: main calls branch three times, each branch calls leaf twice; it
# prints the total and returns it.
CALLS_PROGRAM = """
def leaf(n):
    return n * 2


def branch(n):
    return leaf(n) + leaf(n + 1)


def main():
    total = 0
    for i in range(3):
        total += branch(i)
    print("total", total)
    return total


main()
"""


def stored_traces(db_path):
    """Every trace stored in the database, as parsed documents."""
    from orvo import db

    if not os.path.exists(db_path):
        return []
    return [db.load_trace(str(db_path), row[0]) for row in db.list_traces(str(db_path))]


def trace_script(tmp_path, script):
    """Runs `script` as prog.py under `orvo run` in `tmp_path`; returns the database path and its one trace."""
    (tmp_path / "prog.py").write_text(script)
    path = str(tmp_path / "traces.sqlite3")
    result = run_python(["-m", "orvo", "run", "--db", path, "prog.py"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    [trace] = stored_traces(path)
    return path, trace


def of_type(trace, *types):
    return [record for record in trace["frames_of_interest"] if record.get("type") in types]


def frames_named(trace, co_name, event=None):
    return [
        record
        for record in of_type(trace, "frame")
        if record["co_name"] == co_name and (event is None or record["event"] == event)
    ]


def assert_test_trace(trace):
    """A per-test trace runs from its start_test record to its end_test record."""
    records = trace["frames_of_interest"]
    assert records, trace["trace_id"]
    assert records[0]["type"] == "start_test"
    assert records[-1]["type"] == "end_test"
    assert [r["type"] for r in records].count("start_test") == 1


def per_test_traces(db_path, output, tests):
    """The traces of a traced test run of `tests` tests: its summary line, one trace per test, each its own id."""
    assert "orvo: {} traces stored in {}".format(tests, db_path) in output
    traces = stored_traces(db_path)
    assert len(traces) == tests
    assert len({t["trace_id"] for t in traces}) == tests
    for trace in traces:
        assert_test_trace(trace)
    return traces


def assert_called_from(trace, callee, caller):
    """`callee`'s call record links to the open call of `caller` as its nearest recorded caller."""
    caller_ids = {r["frame_id"] for r in frames_named(trace, caller, "call")}
    calls = frames_named(trace, callee, "call")
    assert calls, "no call of {} in the trace".format(callee)
    assert all(r["user_code_call_site"]["call_frame_id"] in caller_ids for r in calls)


def shown_path(file):
    """How a frame record shows `file`: relative to the working directory when inside it."""
    real, cwd = os.path.realpath(str(file)), os.path.realpath(os.getcwd())
    return os.path.relpath(real, cwd) if real.startswith(cwd.rstrip("/") + "/") else real


def set_up_django():
    """Sets Django up in this process, unless some test did before: an in-memory database, contenttypes
    and the Django template engine; tests override what else they need."""
    import django
    from django.conf import settings

    if not settings.configured:
        settings.configure(
            DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
            INSTALLED_APPS=["django.contrib.contenttypes"],
            TEMPLATES=[{"BACKEND": "django.template.backends.django.DjangoTemplates"}],
            USE_TZ=True,
        )
        django.setup()
    return settings


@contextlib.contextmanager
def local_http_server(body):
    """A server on a free loopback port answering every GET with `body`; yields its base URL."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    try:
        yield "http://127.0.0.1:{}/".format(server.server_address[1])
    finally:
        server.shutdown()
        server.server_close()
        thread.join(10)


def run(command, cwd, env=None, timeout=600):
    """Runs `command`; `env` adds to (or, with None values, removes from) the environment."""
    full_env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for key, value in (env or {}).items():
        if value is None:
            full_env.pop(key, None)
        else:
            full_env[key] = value
    return subprocess.run(list(command), cwd=str(cwd), env=full_env, capture_output=True, text=True, timeout=timeout)


def run_python(args, cwd, env=None, timeout=600):
    return run([sys.executable] + list(args), cwd, env=env, timeout=timeout)
