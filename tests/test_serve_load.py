"""`orvo serve` under load and on damaged data: the list filtered and paged by SQLite, bounded workers and
connections, idle connections closed, views kept within a budget, one copy of a read-only database,
and a damaged record answered in one line."""

import contextlib
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from orvo import db
from orvo.web import server as web_server
from support.browser import orvo_serve, token_cookie
from test_cli import T0, TraceBuilder
from test_db_safety import _LEAVE_WAL, _without_override, document, folder  # noqa: F401 - a fixture

COMMANDS = ["manage.py runserver", "pytest -k 100%_done", "pytest -k 100x_done", "worker.py", "MANAGE.PY check"]


def stored(path, count=25):
    """`count` small traces, a second apart, their command lines taken from COMMANDS in turn."""
    for i in range(count):
        t = TraceBuilder()
        t.call("handler", i + 0.001).ret("handler", i + 0.002)
        document = t.document("trc_%026d" % i)
        document["timestamp"] = T0 + i
        document["command_line_args"] = COMMANDS[i % len(COMMANDS)].split()
        db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), True)


@contextlib.contextmanager
def in_process(path, **bounds):
    """A ViewerServer (no token) in this process, with its bounds set; yields its port."""
    saved = {name: getattr(web_server, name) for name in bounds}
    timeout = web_server.Handler.timeout
    for name, value in bounds.items():
        setattr(web_server, name, value)
    web_server.Handler.timeout = web_server.IDLE_TIMEOUT
    server = web_server.ViewerServer(str(path))
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        thread.join(30)
        server.server_close()
        for name, value in saved.items():
            setattr(web_server, name, value)
        web_server.Handler.timeout = timeout


def get(port, path, cookie=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path, headers={"Cookie": cookie} if cookie else {})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def listed(port, query):
    status, body = get(port, "/api/traces?" + query)
    assert status == 200, body
    found = json.loads(body)
    return [t["trace_id"][-2:] for t in found["traces"]], found["total"]


def test_the_list_is_filtered_and_paged(tmp_path):
    path = tmp_path / "db.sqlite3"
    stored(str(path))
    with in_process(path) as port:
        newest = ["%02d" % i for i in range(24, -1, -1)]
        assert listed(port, "") == (newest, 25)
        assert listed(port, "limit=3") == (newest[:3], 25)
        assert listed(port, "offset=23&limit=5") == (newest[23:], 25)
        assert listed(port, "offset=30") == ([], 25)
        assert listed(port, "q=manage.py") == (["24", "20", "19", "15", "14", "10", "09", "05", "04", "00"], 10)
        # % and _ are themselves, not wildcards; ASCII letters in either case match.
        assert listed(port, "q=100%25_") == (["21", "16", "11", "06", "01"], 5)
        assert listed(port, "q=WORKER") == (["23", "18", "13", "08", "03"], 5)
        assert listed(port, "q=000000000007") == (["07"], 1)
        since = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(T0 + 20))
        assert listed(port, "q=manage&since=%s&limit=2" % since) == (["24", "20"], 2)


def half_sent(port):
    connection = socket.create_connection(("127.0.0.1", port), timeout=30)
    connection.sendall(b"GET /api/traces HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port)  # no end of headers
    return connection


def test_connections_beyond_the_bound_are_refused_and_silent_ones_closed(tmp_path):
    path = tmp_path / "db.sqlite3"
    stored(str(path), 1)
    threads_before = threading.active_count()
    with in_process(path, MAX_CONNECTIONS=8, WORKERS=4, IDLE_TIMEOUT=3) as port:
        # The workers, the accepting thread and the one that reads requests' heads.
        assert threading.active_count() == threads_before + 6
        silent = [half_sent(port) for _ in range(8)]
        time.sleep(0.2)
        refused = half_sent(port)
        assert refused.recv(100).startswith(b"HTTP/1.1 503 ")
        started = time.monotonic()
        for connection in silent:
            assert connection.recv(100) == b""  # closed by the server, without an answer
            connection.close()
        assert time.monotonic() - started < 20
        assert get(port, "/api/traces")[0] == 200
        assert threading.active_count() == threads_before + 6
        # A connection kept alive, then silent, is closed too.
        idle = socket.create_connection(("127.0.0.1", port), timeout=30)
        idle.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        assert idle.recv(1000).startswith(b"HTTP/1.1 204 ")
        assert idle.recv(100) == b""
        idle.close()


def test_many_half_sent_requests_and_idle_connections_do_not_stop_the_answers(tmp_path):
    path = tmp_path / "db.sqlite3"
    stored(str(path), 3)
    with in_process(path, MAX_CONNECTIONS=40, WORKERS=2, IDLE_TIMEOUT=60) as port:
        silent = [half_sent(port) for _ in range(20)]
        trickling = half_sent(port)
        idle = socket.create_connection(("127.0.0.1", port), timeout=30)
        idle.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
        assert idle.recv(1000).startswith(b"HTTP/1.1 204 ")  # then kept open, silent
        for byte in b"X-Slow: 1\r\n":
            trickling.send(bytes([byte]))
        # Two workers, 22 connections that hold back their requests: the answers go on.
        for _ in range(10):
            assert listed(port, "limit=1") == (["02"], 3)
        # Each of them still open, its request still awaited; a head sent in pieces is answered whole.
        for connection in silent + [idle]:
            connection.setblocking(False)
            with pytest.raises(BlockingIOError):
                connection.recv(1)
        trickling.sendall(b"\r\n")
        assert trickling.recv(100).startswith(b"HTTP/1.1 200 ")
        for connection in silent + [idle, trickling]:
            connection.close()


def test_views_are_kept_within_the_budget(tmp_path):
    path = str(tmp_path / "db.sqlite3")
    stored(path, 4)
    sizes = {row.trace_id: row.byte_size for row in db.list_traces(path)}
    ids = sorted(sizes)
    cache = web_server.TraceCache(path, sizes.get, budget=sizes[ids[0]] * 2)
    views = [cache.get(trace_id) for trace_id in ids]
    assert cache.sizes() == [sizes[ids[2]], sizes[ids[3]]]
    assert cache.get(ids[3]) is views[3]
    one = web_server.TraceCache(path, sizes.get, budget=1)  # the newest is kept, whatever its size
    one.get(ids[0])
    one.get(ids[1])
    assert one.sizes() == [sizes[ids[1]]]


@pytest.mark.parametrize("exception", [["a", "list"], {"an": "object"}, 5, True])
def test_a_log_record_with_a_damaged_exception_is_one_line_on_every_endpoint(tmp_path, exception):
    path = tmp_path / "db.sqlite3"
    t = TraceBuilder()
    t.call("handler", 0.001)
    t.event(
        0.002,
        type="log",
        event="return",
        level="ERROR",
        logger="web",
        message="boom",
        location="app.py:3",
        exception=exception,
    )
    t.ret("handler", 0.003)
    db.save_invocation_in_sqlite(str(path), "trc_DAMAGED", json.dumps(t.document("trc_DAMAGED")), True)
    base = "/api/trace/trc_DAMAGED"
    with in_process(path) as port:
        answers = {
            endpoint: get(port, base + endpoint)
            for endpoint in (
                "",
                "/children?node=-1",
                "/children?node=0",
                "/node/0",
                "/node/1",
                "/panels",
                "/search?q=boom",
            )
        }
        assert get(port, "/api/traces")[0] == 200
    damaged = {}
    for endpoint, (status, body) in answers.items():
        assert status in (200, 500), (endpoint, status)
        if status == 500:
            message = json.loads(body)["error"]
            assert "\n" not in message
            damaged[endpoint] = message
    assert {"/node/1", "/search?q=boom"} <= set(damaged)
    for message in damaged.values():
        assert message.startswith("trace trc_DAMAGED in %s is damaged and cannot be shown (TypeError: " % path)


def test_a_read_only_database_with_a_wal_is_copied_once(tmp_path, folder):  # noqa: F811
    path = os.path.join(folder, "db.sqlite3")
    subprocess.run(
        [
            sys.executable,
            "-c",
            "import sys; from orvo import db; db.save_invocation_in_sqlite(sys.argv[1], 'trc_A', sys.argv[2], True)",
            path,
            document("trc_A"),
        ],
        check=True,
        timeout=60,
    )
    subprocess.run([sys.executable, "-c", _LEAVE_WAL, path], check=True, timeout=60)
    for name in os.listdir(folder):
        os.chmod(os.path.join(folder, name), 0o444)
    os.chmod(folder, 0o555)
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch))
    with orvo_serve(path, folder, env=env, preexec_fn=_without_override if os.geteuid() == 0 else None) as base:
        port = int(base.rsplit(":", 1)[1].strip("/"))
        for _ in range(5):
            status, body = get(port, "/api/traces", token_cookie(base))
            assert status == 200
            assert sorted(t["trace_id"] for t in json.loads(body)["traces"]) == ["trc_A", "trc_W1", "trc_W2"]
            assert get(port, "/api/trace/trc_W2", token_cookie(base))[0] == 200
            assert len(os.listdir(str(scratch))) == 1  # the one copy, for the server's life
    assert os.listdir(str(scratch)) == []
