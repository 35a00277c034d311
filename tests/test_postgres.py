"""The PostgreSQL store against a real server (support.postgres): every command as on a SQLite file, the
schema's versions, many writers at once, the spool when the server is not there, and credentials."""

import json
import multiprocessing
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import urllib.request

import psycopg
import pytest

from orvo import db, query, settings
from orvo.db import list_query, postgres
from orvo.web.server import ViewerServer
from support.e2e import run_python
from support.postgres import PASSWORD, Server

SAMPLE_TESTS = """
def leaf(n):
    return n * 2


def branch(n):
    return leaf(n) + leaf(n + 1)


def test_sums():
    assert branch(2) == 10


def test_fails():
    assert branch(1) == 0


def test_again():
    assert leaf(3) == 6
"""


@pytest.fixture(scope="session")
def server():
    started = Server()
    yield started
    started.close()


@pytest.fixture
def url(server, tmp_path, monkeypatch):
    """A fresh database; the test runs in tmp_path, where every save must reach the server, not the spool."""
    monkeypatch.chdir(tmp_path)
    yield server.url(server.new_database())
    assert not (tmp_path / ".orvo" / "spool.sqlite3").exists()


@pytest.fixture
def own_server():
    """A server of the test's own, for the faults that stop it."""
    started = Server()
    yield started
    started.close()


def _document(trace_id, records=3, payload="x"):
    frames = [{"type": "call", "timestamp": 1000.0 + i, "name": "f%d" % i, "payload": payload} for i in range(records)]
    return json.dumps(
        {"command_line_args": ["prog", "--n", "1"], "frames_of_interest": frames, "trace_id": trace_id},
        separators=(",", ":"),
    )


def _orvo(args, cwd, env=None):
    return run_python(["-m", "orvo"] + list(args), cwd, env=env, timeout=120)


def _traced_run(tmp_path, store, given_by="option"):
    """The sample tests run traced into `store`, named by the --orvo-db option, the ini key or $ORVO_DB_URL."""
    (tmp_path / "test_sample.py").write_text(SAMPLE_TESTS)
    args, env = ["-m", "pytest", "-p", "no:cacheprovider", "--orvo", "test_sample.py"], {"ORVO_DB_PATH": None}
    if given_by == "option":
        args.append("--orvo-db=" + store)
    elif given_by == "ini":
        (tmp_path / "pytest.ini").write_text("[pytest]\norvo_db = %s\n" % store)
    else:
        env["ORVO_DB_URL"] = store
    result = run_python(args, tmp_path, env=env)
    assert "1 failed, 2 passed" in result.stdout, result.stdout + result.stderr
    return result


# --- every command, on both stores -------------------------------------------------------------------


def test_every_command_reads_postgresql_as_it_reads_sqlite(tmp_path, url):
    sqlite_path = str(tmp_path / "db.sqlite3")
    _traced_run(tmp_path, sqlite_path)
    pushed = _orvo(["push", "--from", sqlite_path, "--to", url], tmp_path)
    rows = query.rows(sqlite_path)
    assert pushed.returncode == 0 and "pushed %d traces" % len(rows) in pushed.stdout, pushed.stderr
    ids = {
        row.summary["test_id"].rsplit("::", 1)[1]: row.trace_id
        for row in rows
        if "::" in (row.summary.get("test_id") or "")
    }
    assert len(ids) == 3
    commands = [
        ["traces"],
        ["traces", "--failed"],
        ["traces", "--test", "again"],
        ["traces", "--grep", "sums"],
        ["traces", "--limit", "1"],
        ["show", ids["test_sums"]],
        ["show", ids["test_fails"][:8], "--profile"],
        ["diff", ids["test_sums"], ids["test_fails"]],
        ["history", "test_sums"],
        ["grep", "leaf"],
        ["export", ids["test_again"], "--format", "chrome"],
    ]
    for command in commands:
        on_file = _orvo(command + ["--db", sqlite_path], tmp_path)
        on_server = _orvo(command + ["--db", url], tmp_path)
        assert (on_server.returncode, on_server.stdout) == (on_file.returncode, on_file.stdout), command
        assert PASSWORD not in on_server.stdout + on_server.stderr
    assert _orvo(["rm", ids["test_again"], "--db", url], tmp_path).stdout == "removed 1 trace\n"
    kept = [row.trace_id for row in rows if row.trace_id != ids["test_again"]][-1:]
    assert _orvo(["prune", "--keep", "1", "--db", url], tmp_path).stdout == "removed %d traces\n" % (len(rows) - 2)
    assert [row.trace_id for row in query.rows(url)] == kept


@pytest.mark.parametrize("given_by", ["option", "ini", "environment"])
def test_a_traced_run_saves_into_postgresql_and_its_command_line_keeps_no_password(tmp_path, url, given_by):
    result = _traced_run(tmp_path, url, given_by)
    assert PASSWORD not in result.stdout + result.stderr
    rows = query.rows(url)
    assert "orvo: %d traces stored in postgresql://tester:%s@" % (len(rows), settings.MASK) in result.stdout
    assert len([row for row in rows if "::" in (row.summary.get("test_id") or "")]) == 3 and all(
        PASSWORD not in row.command_line for row in rows
    )
    for row in rows:
        assert PASSWORD not in db.document_text(url, row.trace_id)
    listing = _orvo(["traces", "--db", url], tmp_path)
    assert listing.returncode == 0 and PASSWORD not in listing.stdout + listing.stderr


def test_the_listing_filters_and_pages_in_sql(url):
    for i in range(30):
        db.save_invocation_in_sqlite(url, "page%02d" % i, _document("page%02d" % i), False)
    connection = db.connect(url)
    try:
        found = list_query.page(connection, list_query.ListQuery(text="PAGE1", offset=2, limit=3))
        assert found["total"] == 10
        assert [row["trace_id"] for row in found["rows"]] == ["page17", "page16", "page15"]
        assert query.stored_size(connection, "page01") == len(_document("page01"))
    finally:
        connection.close()
    with pytest.raises(db.TraceNotFound, match="ambiguous"):
        query.resolve(url, ["page2"])
    assert query.resolve(url, ["page29"]) == ["page29"]


def test_the_viewer_lists_and_opens_the_traces_of_postgresql(url):
    db.save_invocation_in_sqlite(url, "v1", _document("v1"), False)
    server = ViewerServer(url, 0, token=None)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        with urllib.request.urlopen(base + "api/traces") as answer:
            listing = json.loads(answer.read())
        with urllib.request.urlopen(base + "api/trace/v1") as answer:
            assert answer.status == 200
    finally:
        server.shutdown()
        server.server_close()
    assert [t["trace_id"] for t in listing["traces"]] == ["v1"] and listing["db"] == db.shown(url)
    assert PASSWORD not in json.dumps(listing)


def test_a_trace_saved_again_by_another_writer_is_kept_under_a_new_id(url):
    db.save_invocation_in_sqlite(url, "same", _document("same"), False)
    code = "from orvo import db; db.save_invocation_in_sqlite(%r, 'same', %r, False)" % (url, _document("same", 5))
    subprocess.run([sys.executable, "-c", code], check=True)
    rows = {row.trace_id: row for row in db.list_traces(url)}
    assert rows["same"].record_count == 3
    [other] = [row for row in rows.values() if row.trace_id != "same"]
    assert other.parent_trace_id == "same" and other.record_count == 5


# --- the schema --------------------------------------------------------------------------------------


def test_a_newer_schema_is_refused_with_the_one_line_of_sqlite(tmp_path, server, url):
    db.save_invocation_in_sqlite(url, "one", _document("one"), False)
    sqlite_path = str(tmp_path / "db.sqlite3")
    db.save_invocation_in_sqlite(sqlite_path, "one", _document("one"), False)
    newer = db.SCHEMA_VERSION + 1
    server.admin("UPDATE schema_version SET version = %d" % newer, url.rsplit("/", 1)[1])
    with db.connect(sqlite_path) as connection:
        connection.execute("UPDATE schema_version SET version = ?", (newer,))
    messages = set()
    for store in (url, sqlite_path):
        result = _orvo(["traces", "--db", store], tmp_path)
        assert result.returncode == 1
        messages.add(result.stderr)
    assert messages == {"orvo: trace database schema %d is newer than this orvo's (%d)\n" % (newer, db.SCHEMA_VERSION)}


def test_an_older_schema_gains_the_columns_of_this_one(server):
    name = server.new_database()
    server.admin(
        "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (1);"
        ' CREATE TABLE traces (rowid BIGSERIAL UNIQUE, trace_id TEXT COLLATE "C" PRIMARY KEY,'
        " created_at DOUBLE PRECISION NOT NULL, saved_at DOUBLE PRECISION NOT NULL,"
        " command_line TEXT NOT NULL, commit_sha TEXT, record_count BIGINT NOT NULL,"
        " byte_size BIGINT NOT NULL, document BYTEA NOT NULL);"
        " INSERT INTO traces (trace_id, created_at, saved_at, command_line, record_count, byte_size, document)"
        " VALUES ('old', 1, 2, 'prog', 3, %d, convert_to('%s', 'UTF8'))" % (len(_document("old")), _document("old")),
        name,
    )
    server.admin(
        "ALTER DATABASE %s OWNER TO tester; ALTER TABLE schema_version OWNER TO tester;"
        " ALTER TABLE traces OWNER TO tester" % name,
        name,
    )
    url = server.url(name)
    assert db.load_trace(url, "old")["trace_id"] == "old"
    db.save_invocation_in_sqlite(url, "new", _document("new"), False)
    assert server.admin("SELECT version FROM schema_version", name) == [(db.SCHEMA_VERSION,)]
    assert [row.trace_id for row in db.list_traces(url)] == ["old", "new"]
    assert db.load_trace(url, "old")["frames_of_interest"][2]["name"] == "f2"


# --- many writers ------------------------------------------------------------------------------------

WRITERS = 32
SAVES_EACH = 10


def _writer(url, number):
    for i in range(SAVES_EACH):
        trace_id = "w%02d-%02d" % (number, i)
        db.save_invocation_in_sqlite(url, trace_id, _document(trace_id, records=20), False)


def test_32_processes_saving_at_once_lose_and_damage_nothing(url):
    context = multiprocessing.get_context("spawn")
    workers = [context.Process(target=_writer, args=(url, n)) for n in range(WRITERS)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(120)
    assert [worker.exitcode for worker in workers] == [0] * WRITERS
    rows = db.list_traces(url)
    lost = WRITERS * SAVES_EACH - len({row.trace_id for row in rows})
    corrupt = sum(1 for row in rows if len(db.load_trace(url, row.trace_id)["frames_of_interest"]) != 20)
    assert (lost, corrupt) == (0, 0)


# --- the spool ---------------------------------------------------------------------------------------


def _spooled(tmp_path, store, trace_ids, extra_env=None):
    """Saves the traces into `store` from a process in tmp_path; its stderr."""
    code = textwrap.dedent("""
        import json, sys
        from orvo import db
        for trace_id in json.loads(sys.argv[1]):
            db.save_invocation_in_sqlite(sys.argv[2], trace_id, json.dumps({"command_line_args": ["p"],
                "frames_of_interest": [{"type": "call", "timestamp": 5.0}], "trace_id": trace_id}), False)
    """)
    env = dict(os.environ, ORVO_PG_CONNECT_TIMEOUT="2", **(extra_env or {}))
    result = subprocess.run(
        [sys.executable, "-c", code, json.dumps(trace_ids), store],
        cwd=str(tmp_path),
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stderr


def test_a_refused_connection_keeps_the_traces_in_the_spool_until_pushed(tmp_path, server):
    name = server.new_database()
    closed = "postgresql://tester:%s@127.0.0.1:%d/%s" % (PASSWORD, _closed_port(), name)
    stderr = _spooled(tmp_path, closed, ["a1", "a2", "a3"])
    assert stderr.count("\n") == 1 and "kept in %s" % (tmp_path / ".orvo" / "spool.sqlite3") in stderr
    assert PASSWORD not in stderr
    spool = tmp_path / ".orvo" / "spool.sqlite3"
    assert oct(spool.stat().st_mode & 0o777) == "0o600" and oct(spool.parent.stat().st_mode & 0o777) == "0o700"
    assert [row.trace_id for row in db.list_traces(str(spool))] == ["a1", "a2", "a3"]
    target = server.url(name)
    first = _orvo(["push", "--to", target], tmp_path)
    assert first.stdout == "pushed 3 traces to postgresql://tester:%s@127.0.0.1:%d/%s\n" % (
        settings.MASK,
        server.port,
        name,
    ), first.stderr
    assert db.list_traces(str(spool)) == []
    assert _orvo(["push", "--to", target], tmp_path).stdout.startswith("pushed 0 traces")
    assert [db.load_trace(target, t)["trace_id"] for t in ("a1", "a2", "a3")] == ["a1", "a2", "a3"]


def test_pushing_a_file_again_sends_nothing_twice_and_leaves_the_file(tmp_path, url):
    path = str(tmp_path / "local.sqlite3")
    for trace_id in ("f1", "f2"):
        db.save_invocation_in_sqlite(path, trace_id, _document(trace_id), False)
    outputs = [_orvo(["push", "--from", path, "--to", url], tmp_path).stdout for _ in range(2)]
    assert outputs[0].startswith("pushed 2 traces") and outputs[1].startswith("pushed 0 traces")
    assert outputs[1].endswith(" (2 there already)\n")
    assert len(db.list_traces(path)) == 2 and len(db.list_traces(url)) == 2
    assert db.document_text(url, "f2") == db.document_text(path, "f2")
    # The list's columns as the file has them: the target lists the rows without computing them.
    listed = []
    for store in (path, url):
        with db.reading(store) as connection:
            listed.append(list_query.page(connection, list_query.ListQuery()))
    assert listed[1]["unlisted"] == 0 and listed[0] == listed[1]


def _closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one process", "xdist workers"])
def test_the_pytest_summary_counts_the_tests_spooled_and_says_how_to_send_them(tmp_path, workers):
    refused = "postgresql://tester:%s@127.0.0.1:%d/traces" % (PASSWORD, _closed_port())
    (tmp_path / "test_sample.py").write_text(SAMPLE_TESTS)
    args = ["-m", "pytest", "-p", "no:cacheprovider", "--orvo", "--orvo-db=" + refused, "test_sample.py"]
    result = run_python(args + workers, tmp_path, env={"ORVO_DB_PATH": None})
    assert "1 failed, 2 passed" in result.stdout, result.stdout + result.stderr
    spool = tmp_path / ".orvo" / "spool.sqlite3"
    spooled = len(db.list_traces(str(spool)))  # every trace the run saved, the tests' among them
    assert spooled >= 3
    shown = refused.replace(PASSWORD, settings.MASK)
    [line] = [line for line in result.stdout.splitlines() if line.startswith("orvo: %d traces" % spooled)]
    assert line == (
        "orvo: %d traces saved: 0 stored in %s, %d spooled in %s (the store was out of reach); "
        "`orvo push --to %s` run in %s sends them" % (spooled, shown, spooled, spool, shown, tmp_path)
    )
    assert PASSWORD not in result.stdout + result.stderr


def test_a_server_that_never_answers_holds_a_save_no_longer_than_the_timeout(tmp_path):
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)  # accepts the connection and says nothing
        store = "postgresql://tester:%s@127.0.0.1:%d/x" % (PASSWORD, silent.getsockname()[1])
        started = time.monotonic()
        stderr = _spooled(tmp_path, store, ["s1", "s2"])
        waited = time.monotonic() - started
    # One wait for the connection (2 s), then straight to the spool; a process start on top.
    assert waited < 2 + 10, waited
    assert "timeout" in stderr.lower() and PASSWORD not in stderr
    assert len(db.list_traces(str(tmp_path / ".orvo" / "spool.sqlite3"))) == 2


def _saving_loop(url, count, folder):
    os.chdir(folder)
    for i in range(count):
        trace_id = "k%03d" % i
        db.save_invocation_in_sqlite(url, trace_id, _document(trace_id, records=200, payload="y" * 200), False)
        time.sleep(0.005)


def test_the_server_killed_mid_save_loses_and_damages_nothing(tmp_path, own_server):
    url = own_server.url(own_server.new_database())
    count = 300
    context = multiprocessing.get_context("spawn")
    saver = context.Process(target=_saving_loop, args=(url, count, str(tmp_path)))
    saver.start()
    while saver.is_alive() and not _stored_any(url):
        time.sleep(0.01)
    own_server.kill()
    saver.join(180)
    assert saver.exitcode == 0
    own_server.start()
    pushed = _orvo(["push", "--to", url], tmp_path)
    assert pushed.returncode == 0, pushed.stderr
    rows = db.list_traces(url)
    lost = count - len({row.trace_id for row in rows})
    corrupt = sum(1 for row in rows if len(db.load_trace(url, row.trace_id)["frames_of_interest"]) != 200)
    assert (lost, corrupt) == (0, 0)


def _stored_any(url):
    try:
        return bool(db.list_traces(url))
    except (db.TraceReadError, FileNotFoundError):
        return False


def test_a_full_disk_on_the_server_keeps_the_traces_in_the_spool(tmp_path, server):
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs for the server's tablespace needs root")
    mount = os.path.join(server.folder, "small-" + os.urandom(4).hex())  # a folder the server's user can reach
    os.mkdir(mount)
    mounted = subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", mount], capture_output=True, text=True
    )
    if mounted.returncode != 0:
        pytest.skip("this machine does not let root mount a tmpfs: %s" % mounted.stderr.strip())
    try:
        os.chown(mount, *_nobody())
        space = "small_" + os.urandom(4).hex()
        server.admin("CREATE TABLESPACE %s LOCATION '%s'" % (space, mount))
        name = server.new_database()
        url = server.url(name)
        try:
            db.save_invocation_in_sqlite(url, "first", _document("first"), False)
            server.admin("ALTER TABLE traces SET TABLESPACE %s" % space, name)
            ids = ["d%03d" % i for i in range(60)]
            code = textwrap.dedent("""
                import json, os, sys
                from orvo import db
                for t in sys.argv[2:]:
                    frames = [{"type": "call", "timestamp": 1.0, "noise": os.urandom(60).hex()} for _ in range(400)]
                    db.save_invocation_in_sqlite(sys.argv[1], t, json.dumps(
                        {"command_line_args": ["p"], "frames_of_interest": frames, "trace_id": t}), False)
            """)
            result = subprocess.run(
                [sys.executable, "-c", code, url] + ids, cwd=str(tmp_path), capture_output=True, text=True, timeout=120
            )
            assert result.returncode == 0, result.stderr
            assert "kept in" in result.stderr and PASSWORD not in result.stderr
            stored = {row.trace_id for row in db.list_traces(url)} - {"first"}
            spooled = {row.trace_id for row in db.list_traces(str(tmp_path / ".orvo" / "spool.sqlite3"))}
            assert spooled and not stored & spooled
            lost = len(set(ids) - stored - spooled)
            corrupt = sum(1 for t in stored if len(db.load_trace(url, t)["frames_of_interest"]) != 400)
            assert (lost, corrupt) == (0, 0)
        finally:
            server.admin("DROP DATABASE IF EXISTS %s WITH (FORCE)" % name)
            server.admin("DROP TABLESPACE IF EXISTS %s" % space)
    finally:
        subprocess.run(["umount", "-l", mount], check=False)


def _nobody():
    import pwd

    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


# --- credentials -------------------------------------------------------------------------------------


def test_the_password_comes_from_pgpass_and_from_the_environment(tmp_path, server):
    name = server.new_database()
    bare = server.url(name, password=False)
    passfile = tmp_path / "pgpass"
    passfile.write_text("127.0.0.1:%d:%s:tester:%s\n" % (server.port, name, PASSWORD))
    passfile.chmod(0o600)
    service = tmp_path / "pg_service.conf"
    service.write_text("[orvo]\nhost=127.0.0.1\nport=%d\ndbname=%s\nuser=tester\n" % (server.port, name))
    by_service = "postgresql://?service=orvo"
    for store, env in (
        (bare, {"PGPASSFILE": str(passfile)}),
        (bare, {"PGPASSWORD": PASSWORD}),
        (by_service, {"PGPASSFILE": str(passfile), "PGSERVICEFILE": str(service)}),
    ):
        trace_id = "cred-%d" % len(env)
        assert _spooled(tmp_path, store, [trace_id + sorted(env)[-1].lower()], env) == ""
    assert not (tmp_path / ".orvo").exists()
    result = _orvo(["traces", "--db", bare], tmp_path, env={"PGPASSFILE": str(passfile)})
    assert result.returncode == 0, result.stderr
    assert {"cred-1pgpassfile", "cred-1pgpassword", "cred-2pgservicefile"} <= set(result.stdout.split())


def test_a_wrong_password_is_an_error_that_shows_no_password(tmp_path, server):
    name = server.new_database()
    wrong = "postgresql://tester:not-%s@127.0.0.1:%d/%s?sslmode=disable" % (PASSWORD, server.port, name)
    result = _orvo(["traces", "--db", wrong], tmp_path)
    assert result.returncode == 1
    assert "password authentication failed" in result.stderr
    assert PASSWORD not in result.stderr and "not-" not in result.stderr
    stderr = _spooled(tmp_path, wrong, ["w1"])
    assert "password authentication failed" in stderr and PASSWORD not in stderr


@pytest.mark.parametrize(
    "given, masked",
    [
        ("postgresql://u:pw@h:5432/db", "postgresql://u:%s@h:5432/db" % settings.MASK),
        (
            "postgres://u:p%40w@h/db?sslmode=verify-full&password=pw2",
            "postgres://u:%s@h/db?sslmode=verify-full&password=%s" % (settings.MASK, settings.MASK),
        ),
        ("postgresql://u@h/db?sslrootcert=/etc/ca.pem", "postgresql://u@h/db?sslrootcert=%2Fetc%2Fca.pem"),
        ("postgresql:///db?host=/tmp/sock", "postgresql:///db?host=%2Ftmp%2Fsock"),
    ],
)
def test_a_url_is_shown_with_its_password_masked(given, masked):
    assert db.shown(given) == masked


def test_tls_settings_reach_libpq(url):
    # The test server speaks no TLS: a URL that requires it is refused by libpq, not by orvo.
    with pytest.raises(db.TraceReadError, match="SSL"):
        with db.reading(url + "?sslmode=require"):
            pass
    assert postgres._options(url + "?sslmode=require&connect_timeout=3", True).get("connect_timeout") is None
    assert psycopg.conninfo.conninfo_to_dict(url)["password"] == PASSWORD
