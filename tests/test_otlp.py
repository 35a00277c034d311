"""OpenTelemetry export: what orvo sends over OTLP/HTTP (`orvo push --otlp`, and live after each save
with $ORVO_OTLP_ENDPOINT), decoded with the official protobuf definitions at a receiver in the test; and
`orvo export --format otlp`, its OTLP/JSON form."""

import base64
import contextlib
import hashlib
import http.server
import json
import socket
import sys
import threading

import pytest
from google.protobuf import json_format
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2

from orvo import db
from orvo.render import otlp
from support.e2e import run_python, stored_traces
from test_cli import T0, TraceBuilder, request_trace, run_cli
from test_middleware_e2e import get, shop, stock_kept, supplier  # noqa: F401  (fixtures: the sample shop, traced)

# A trace id that holds a ULID, and the 16 bytes it stands for.
ULID_TRACE = "trc_01HZX3K9Q8ABCDEFGHJKMNPQRS"
ULID_BYTES = bytes.fromhex("018ffa39a6e852d8d73e1194e95b5f19")

SERVER, CLIENT, INTERNAL = 2, 3, 1


class Receiver(object):
    """An OTLP/HTTP receiver on a loopback port: the requests it was sent, decoded, with their paths
    and headers; it answers `status`."""

    def __init__(self):
        self.requests = []
        self.status = 200
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                message = trace_service_pb2.ExportTraceServiceRequest()
                message.ParseFromString(body)
                receiver.requests.append((self.path, self.headers, message))
                reply = trace_service_pb2.ExportTraceServiceResponse().SerializeToString()
                self.send_response(receiver.status)
                self.send_header("Content-Type", "application/x-protobuf")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def spans(self):
        return [
            span
            for _, _, message in self.requests
            for resource in message.resource_spans
            for scope in resource.scope_spans
            for span in scope.spans
        ]


@pytest.fixture
def receiver(monkeypatch):
    monkeypatch.setenv("no_proxy", "127.0.0.1")
    found = Receiver()
    thread = threading.Thread(target=found.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield found
    found.server.shutdown()
    found.server.server_close()
    thread.join(10)


def closed_port_url():
    """The URL of a loopback port nothing listens on."""
    with contextlib.closing(socket.socket()) as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d" % s.getsockname()[1]


def attributes(message):
    return {pair.key: json_format.MessageToDict(pair.value) for pair in message.attributes}


def value(message, key):
    """An attribute's value as Python: str, int, float, bool, or a list of strings."""
    found = attributes(message).get(key)
    if found is None:
        return None
    ((kind, raw),) = found.items()
    if kind == "intValue":
        return int(raw)
    if kind == "arrayValue":
        return [v["stringValue"] for v in raw.get("values", [])]
    return raw


def store(path, document):
    db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), True)


def push(capsys, path, receiver_url, *traces):
    code, out, err = run_cli(capsys, "push", "--db", path, "--otlp", receiver_url, *traces)
    assert code == 0, err
    return out


def by_name(spans):
    return {span.name: span for span in spans}


def test_a_request_trace_maps_to_spans_by_the_semantic_conventions(tmp_path, capsys, receiver):
    path = str(tmp_path / "db.sqlite3")
    document = request_trace()
    document["frames_of_interest"][1]["locals"] = {"page": 2, "filters": {"a": [1]}}
    store(path, document)
    out = push(capsys, path, receiver.url)
    assert out == "sent 1 trace to %s/v1/traces\n" % receiver.url
    [(where, headers, _)] = receiver.requests
    assert where == "/v1/traces" and headers["Content-Type"] == "application/x-protobuf"
    spans = receiver.spans()
    named = by_name(spans)
    ids = {span.span_id: span for span in spans}
    assert len(ids) == len(spans) == 7 and len({s.trace_id for s in spans}) == 1
    root = named["GET"]
    assert root.kind == SERVER and root.parent_span_id == b""
    assert (value(root, "http.request.method"), value(root, "url.path"), value(root, "http.response.status_code")) == (
        "GET",
        "/items",
        200,
    )
    assert value(root, "orvo.trace_id") == document["trace_id"] and value(root, "process.command_args") == [
        "manage.py",
        "runserver",
    ]
    assert (
        root.start_time_unix_nano == T0 * 1e9
        and root.end_time_unix_nano - root.start_time_unix_nano == pytest.approx(14e6, abs=1e3)
    )
    # Frames: their function, file and line, arguments and return value (as stored: masked).
    handler = named["views.list_items"]
    assert ids[handler.parent_span_id] is root and handler.kind == INTERNAL
    assert (value(handler, "code.function"), value(handler, "code.filepath"), value(handler, "code.lineno")) == (
        "views.list_items",
        "app/views.py",
        1,
    )
    assert value(handler, "orvo.args.page") == 2
    assert value(handler, "orvo.args.filters") == '{"a":[1]}' and value(handler, "orvo.return") == "ok"
    assert value(named["views.load"], "orvo.return") == "[1,2]"
    assert "no return recorded" in value(named["views.never_returns"], "orvo.end")
    # SQL and outgoing HTTP: client spans under the frame that ran them.
    sql = named["SELECT"]
    assert ids[sql.parent_span_id] is named["views.load"] and sql.kind == CLIENT
    assert (value(sql, "db.system"), value(sql, "db.statement"), value(sql, "db.query.text")) == (
        "other_sql",
        'SELECT * FROM "item"',
        'SELECT * FROM "item"',
    )
    assert sql.end_time_unix_nano - sql.start_time_unix_nano == pytest.approx(0.8e6, abs=1e3)
    call = named["POST"]
    assert ids[call.parent_span_id] is named["views.render_page"] and call.kind == CLIENT
    assert (value(call, "url.full"), value(call, "http.response.status_code")) == ("https://api.example.com/x", 201)
    # Log records and exceptions: events of the span they happened in.
    [log] = handler.events
    assert log.name == "log" and log.time_unix_nano == pytest.approx((T0 + 0.006) * 1e9, abs=1e3)
    assert (value(log, "log.severity"), value(log, "log.message"), value(log, "code.lineno")) == (
        "WARNING",
        "few items",
        20,
    )
    [raised] = root.events
    assert (raised.name, value(raised, "exception.type"), value(raised, "exception.message")) == (
        "exception",
        "KeyError",
        "'x'",
    )


def test_a_test_trace_is_a_root_span_with_its_id_and_outcome_and_a_frame_that_raised_is_an_error(
    tmp_path, capsys, receiver
):
    t = TraceBuilder()
    t.event(
        0.0,
        type="start_test",
        event="call",
        nodeid="tests/test_a.py::test_b",
        runner="pytest",
        location={"file": "tests/test_a.py", "line": 9, "name": "test_b"},
    )
    t.call("fails", 0.001)
    t.ret("fails", 0.002)
    t.records.append(
        {
            "type": "frame_exit",
            "how": "exception",
            "frame_id": t.records[-1]["frame_id"],
            "exception_type": "ValueError",
            "message": "bad",
            "timestamp": T0 + 0.002,
        }
    )
    t.event(
        0.003,
        type="end_test",
        event="return",
        nodeid="tests/test_a.py::test_b",
        runner="pytest",
        outcome="failed",
        details="ValueError: bad",
        duration=0.003,
    )
    path = str(tmp_path / "db.sqlite3")
    store(path, t.document(ULID_TRACE))
    push(capsys, path, receiver.url)
    named = by_name(receiver.spans())
    root = named["tests/test_a.py::test_b"]
    assert root.trace_id == ULID_BYTES and root.span_id == hashlib.blake2b(ULID_TRACE.encode(), digest_size=8).digest()
    assert (
        value(root, "test.case.name"),
        value(root, "code.function"),
        value(root, "code.filepath"),
        value(root, "code.lineno"),
    ) == ("tests/test_a.py::test_b", "test_b", "tests/test_a.py", 10)
    assert (value(root, "test.case.result.status"), value(root, "orvo.test.outcome")) == ("fail", "failed")
    assert root.status.code == 2
    frame = named["views.fails"]
    assert frame.span_id == hashlib.blake2b(b"frm_00000000000000000000000001", digest_size=8).digest()
    assert frame.status.code == 2 and frame.status.message == "ValueError: bad"
    [raised] = frame.events
    assert (value(raised, "exception.type"), value(raised, "exception.message")) == ("ValueError", "bad")
    assert value(frame, "orvo.return") is None


@pytest.mark.parametrize(
    "recorded, sent",
    [
        ("plain", "plain"),
        ("\ud800 lone surrogate", "\\ud800 lone surrogate"),
        ("x" * 2500, "x" * otlp.VALUE_LIMIT + "... [cut: 2500 characters in all]"),
        (7, 7),
        (2**70, str(2**70)),
        (1.5, 1.5),
        (True, True),
        (float("nan"), "NaN"),
        (["a", "b"], ["a", "b"]),
        ([1, "b"], '[1,"b"]'),
        ({"k": None}, '{"k":null}'),
    ],
)
def test_recorded_values_become_attributes_protobuf_takes(tmp_path, capsys, receiver, recorded, sent):
    t = TraceBuilder()
    t.call("f", 0.001)
    t.records[-1]["locals"] = {"v": recorded, "\udc00": 1}
    t.ret("f", 0.002)
    path = str(tmp_path / "db.sqlite3")
    store(path, t.document(ULID_TRACE))
    push(capsys, path, receiver.url)
    [frame] = [s for s in receiver.spans() if s.parent_span_id]
    assert value(frame, "orvo.args.v") == sent and value(frame, "orvo.args.\\udc00") == 1


@pytest.mark.parametrize(
    "endpoint, posted",
    [
        ("http://h:4318", "http://h:4318/v1/traces"),
        ("http://h:4318/", "http://h:4318/v1/traces"),
        ("https://h/otlp", "https://h/otlp/v1/traces"),
        ("http://h/v1/traces", "http://h/v1/traces"),
        ("ftp://h/", None),
        ("h:4318", None),
    ],
)
def test_the_url_traces_are_posted_to(endpoint, posted):
    from orvo import otlp_send

    if posted is None:
        with pytest.raises(otlp_send.SendError, match="not an http"):
            otlp_send.traces_url(endpoint)
    else:
        assert otlp_send.traces_url(endpoint) == posted


def span_tree(spans):
    """The spans' tree, rebuilt from their parent ids: (name, [children]) of the roots, children in the
    order of their start, each named as `show` begins its line: a frame by its function, SQL "SQL", an
    HTTP call "HTTP METHOD URL", another call by the span's name."""
    children = {}
    for span in sorted(spans, key=lambda s: s.start_time_unix_nano):
        children.setdefault(span.parent_span_id, []).append(span)

    def tree(span):
        if value(span, "orvo.frame_id"):
            name = value(span, "code.function")
        elif value(span, "db.system"):
            name = "SQL"
        elif value(span, "url.full"):
            name = "HTTP %s %s" % (value(span, "http.request.method"), value(span, "url.full"))
        else:
            name = span.name
        return name, [tree(child) for child in children.get(span.span_id, [])]

    return [tree(root) for root in children.get(b"", [])]


def shown_tree(text):
    """The tree of the trace `orvo show` shows first (its threads' follow), as span_tree() gives it: a
    frame's line named by its function; events left out."""
    blocks = text.split("\n\n")[1:]  # below the header
    if blocks[0].startswith(("SQL: ", "HTTP: ", "errors logged: ")):
        blocks.pop(0)  # the summary
    lines = blocks[0].splitlines()
    roots, stack = [], []
    for line in lines:
        label = line.lstrip(" \u2502\u251c\u2514\u2500")
        depth = (len(line) - len(label)) // 3
        name = label.split("  ")[0].split("(")[0]
        if name.startswith(("log ", "exception ")):
            continue
        node = (name, [])
        del stack[depth:]
        (stack[-1][1] if stack else roots).append(node)
        stack.append(node)
    return roots


THREADED_PROGRAM = """
import threading


def leaf(n):
    if n == 3:
        raise KeyError(n)
    return n


def branch(n):
    try:
        return leaf(n) + leaf(n + 1)
    except KeyError:
        return -1


def numbers(count):
    for i in range(count):
        yield branch(i)


def in_thread():
    return sum(numbers(2))


def main():
    worker = threading.Thread(target=in_thread, name="worker")
    worker.start()
    worker.join()
    return sum(numbers(4))


main()
"""


def test_the_span_tree_matches_shows_tree_and_a_threads_trace_is_linked(tmp_path, capsys, receiver):
    (tmp_path / "prog.py").write_text(THREADED_PROGRAM)
    path = str(tmp_path / "traces.sqlite3")
    result = run_python(["-m", "orvo", "run", "--db", path, "prog.py"], cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    traces = {t.get("thread_name", "main"): t for t in stored_traces(path)}
    assert set(traces) == {"main", "worker"}
    main_id = traces["main"]["trace_id"]
    push(capsys, path, receiver.url, main_id)  # with the trace linked to it
    spans = receiver.spans()
    for name, trace in traces.items():
        code, out, err = run_cli(capsys, "show", "--db", path, trace["trace_id"])
        assert code == 0, err
        mine = [s for s in spans if s.trace_id == otlp.trace_id_bytes(trace["trace_id"])]
        [(root_name, below)] = span_tree(mine)
        assert root_name == {"main": "prog.py", "worker": "thread worker"}[name]
        assert below == shown_tree(out) and below
        assert ("\nthread worker (%s)\n" % traces["worker"]["trace_id"] in out) == (name == "main")
    roots = {value(s, "orvo.trace_id"): s for s in spans if not s.parent_span_id}
    worker_root, main_root = roots[traces["worker"]["trace_id"]], roots[main_id]
    [up] = worker_root.links
    [down] = main_root.links
    assert (up.trace_id, up.span_id, value(up, "orvo.link")) == (main_root.trace_id, main_root.span_id, "parent")
    assert (down.trace_id, down.span_id, value(down, "orvo.link")) == (
        worker_root.trace_id,
        worker_root.span_id,
        "child",
    )
    # export writes the trace with its thread's, linked both ways as push sends them.
    code, out, err = run_cli(capsys, "export", "--db", path, main_id, "--format", "otlp")
    assert code == 0, err
    exported = json.loads(out)["resourceSpans"][0]["scopeSpans"][0]["spans"]
    links = {
        s["spanId"]: [(link["spanId"], link["attributes"][1]["value"]["stringValue"]) for link in s.get("links", [])]
        for s in exported
        if "parentSpanId" not in s
    }
    assert links == {
        main_root.span_id.hex(): [(worker_root.span_id.hex(), "child")],
        worker_root.span_id.hex(): [(main_root.span_id.hex(), "parent")],
    }
    raised = [s for s in spans if s.status.code == 2]
    assert [value(s, "code.function") for s in raised] == ["__main__.leaf"] * 2  # leaf(3), from branch(2) and branch(3)
    assert all([e.name for e in s.events] == ["exception"] for s in raised)


def test_django_requests_sent_live_as_they_are_saved(get, supplier, receiver, monkeypatch, capsys, tmp_path):  # noqa: F811
    monkeypatch.setenv("ORVO_OTLP_ENDPOINT", receiver.url)
    assert get("/items/")[0].status_code == 200
    response, traces = get("/supplier/", SHOP_UPSTREAM_URL=supplier)
    assert response.status_code == 200
    # (The supplier's handler runs in a thread the request started: a trace linked to the request's.)
    by_path = {t["frames_of_interest"][0]["path"]: t for t in traces if "parent_trace_id" not in t}
    spans = receiver.spans()
    assert {value(s, "orvo.trace_id") for s in spans if not s.parent_span_id} == {t["trace_id"] for t in traces}
    roots = {value(s, "url.path"): s for s in spans if not s.parent_span_id and value(s, "url.path")}
    assert set(roots) == set(by_path) == {"/items/", "/supplier/"}
    for path, root in roots.items():
        assert (root.name, root.kind, value(root, "http.response.status_code")) == ("GET", SERVER, 200)
        mine = [s for s in spans if s.trace_id == root.trace_id]
        code, out, err = run_cli(capsys, "show", "--db", str(tmp_path / "traces.sqlite3"), by_path[path]["trace_id"])
        assert code == 0, err
        [(_, below)] = span_tree(mine)
        assert below == shown_tree(out).pop()[1]  # below the request's line
        clients = [s for s in mine if s.kind == CLIENT]
        if path == "/items/":
            [query] = clients
            assert value(query, "db.system") == "other_sql" and value(query, "db.statement").startswith("SELECT")
            [log] = [e for s in mine for e in s.events if e.name == "log"]
            assert value(log, "log.message") == "listed 2 items worth 29100 cents"
        else:  # the supplier's call, and not orvo's own request to the receiver
            [call] = clients
            assert (call.name, value(call, "url.full"), value(call, "http.response.status_code")) == (
                "GET",
                supplier,
                200,
            )


@pytest.mark.parametrize(
    "path, status, route",
    [
        ("/restock/3/", 200, "restock/<int:amount>/"),  # a pattern with a converter, below an include("")
        ("/items/", 200, "items/"),
        ("/nowhere/", 404, None),  # no pattern matched: no route, rather than a made-up one
    ],
    ids=["converter", "plain", "unmatched"],
)
def test_a_django_requests_root_span_carries_the_route_its_url_matched(
    get,  # noqa: F811
    stock_kept,  # noqa: F811
    receiver,
    monkeypatch,
    path,
    status,
    route,
):
    monkeypatch.setenv("ORVO_OTLP_ENDPOINT", receiver.url)
    response, traces = get(path)
    assert response.status_code == status
    [trace] = traces
    [end] = [r for r in trace["frames_of_interest"] if r["type"] == "request_end"]
    assert end.get("route") == route and end["status"] == status
    [root] = [s for s in receiver.spans() if not s.parent_span_id]
    assert (value(root, "url.path"), value(root, "http.response.status_code")) == (path, status)
    assert value(root, "http.route") == route and value(root, "orvo.route") is None


def test_ids_are_the_same_each_time_a_trace_is_sent(tmp_path, capsys, receiver):
    path = str(tmp_path / "db.sqlite3")
    store(path, request_trace())
    push(capsys, path, receiver.url)
    push(capsys, path, receiver.url)
    first, second = receiver.requests[0][2], receiver.requests[1][2]
    assert first.SerializeToString() == second.SerializeToString()


def test_spans_beyond_the_bound_are_dropped_deepest_first_and_the_root_says_how_many(
    tmp_path, capsys, receiver, monkeypatch
):
    t = TraceBuilder()
    for i in range(4):
        t.call("outer%d" % i, 0.01 * i)
        for j in range(4):
            t.call("inner%d" % j, 0.01 * i + 0.001 * j).ret("inner%d" % j, 0.01 * i + 0.001 * j + 0.0005)
        t.ret("outer%d" % i, 0.01 * i + 0.009)
    path = str(tmp_path / "db.sqlite3")
    store(path, t.document(ULID_TRACE))
    monkeypatch.setenv("ORVO_OTLP_MAX_SPANS", "7")
    push(capsys, path, receiver.url)
    spans = receiver.spans()
    ids = {s.span_id for s in spans}
    assert len(spans) == 7 and all(not s.parent_span_id or s.parent_span_id in ids for s in spans)
    assert {s.name for s in spans} >= {"views.outer%d" % i for i in range(4)}
    [root] = [s for s in spans if not s.parent_span_id]
    assert value(root, "orvo.spans.dropped") == 20 + 1 - 7


def test_export_writes_the_otlp_json_of_what_push_sends(tmp_path, capsys, receiver):
    path = str(tmp_path / "db.sqlite3")
    document = request_trace()
    store(path, document)
    push(capsys, path, receiver.url)
    code, out, err = run_cli(capsys, "export", "--db", path, document["trace_id"], "--format", "otlp")
    assert code == 0, err
    exported = json.loads(out)
    spans = exported["resourceSpans"][0]["scopeSpans"][0]["spans"]
    assert all(len(s["traceId"]) == 32 and len(s["spanId"]) == 16 for s in spans)
    assert {s["kind"] for s in spans} == {SERVER, CLIENT, INTERNAL}
    for span in spans:  # OTLP/JSON's ids are hex: protobuf's JSON mapping has base64
        for key in ("traceId", "spanId", "parentSpanId"):
            if key in span:
                span[key] = base64.b64encode(bytes.fromhex(span[key])).decode()
    parsed = json_format.ParseDict(exported, trace_service_pb2.ExportTraceServiceRequest())
    assert parsed == receiver.requests[0][2]


def test_without_the_opentelemetry_packages_export_and_push_say_what_to_install(tmp_path, capsys, monkeypatch):
    path = str(tmp_path / "db.sqlite3")
    document = request_trace()
    store(path, document)
    for name in ("opentelemetry.proto.trace.v1", "opentelemetry.proto.collector.trace.v1"):
        monkeypatch.setitem(sys.modules, name, None)
    for argv in (["export", document["trace_id"], "--format", "otlp"], ["push", "--otlp", closed_port_url()]):
        code, out, err = run_cli(capsys, *argv, "--db", path)
        assert (code, out) == (1, "")
        assert err.startswith(
            "orvo: OpenTelemetry export needs the opentelemetry-proto package: pip install 'orvo[otlp]'"
        )


@pytest.mark.parametrize("answer, told", [(500, "answered HTTP 500"), (None, "cannot reach")])
def test_push_to_a_receiver_that_fails_is_an_error_that_names_it_masked(
    tmp_path, capsys, receiver, monkeypatch, answer, told
):
    path = str(tmp_path / "db.sqlite3")
    store(path, request_trace())
    monkeypatch.setenv("ORVO_OTLP_HEADERS", "x-api-key=s3cr3tkey")
    receiver.status = answer or 200
    where = (receiver.url if answer else closed_port_url()).replace("http://", "http://ada:pa55word@")
    code, out, err = run_cli(capsys, "push", "--db", path, "--otlp", where)
    assert (code, out) == (1, "") and told in err and "(0 of 1 traces sent)" in err
    assert "pa55word" not in err and "s3cr3tkey" not in err and err.count("\n") == 1
    if answer:
        [(_, headers, _)] = receiver.requests
        assert (
            headers["x-api-key"] == "s3cr3tkey" and headers["Authorization"] == "Basic YWRhOnBhNTV3b3Jk"
        )  # ada:pa55word


TESTS = """
def log_in(user, password):
    return len(password)


def test_one():
    assert log_in("ada", "hunter2") == 7


def test_two():
    assert 2


def test_three():
    assert 3
"""

PROGRAM = """
import sys
import threading


def log_in(user, password):
    return len(password)


worker = threading.Thread(target=log_in, args=("bob", "pa55word"))
worker.start()
worker.join()
print("logged in", log_in("ada", "hunter2"))
sys.exit(3)
"""


@contextlib.contextmanager
def receiver_at(state, receiver):
    """The endpoint of a receiver that is up, down (nothing listens) or silent (it never answers)."""
    if state == "up":
        yield receiver.url
    elif state == "down":
        yield closed_port_url()
    else:
        with contextlib.closing(socket.socket()) as s:
            s.bind(("127.0.0.1", 0))
            s.listen(8)
            yield "http://127.0.0.1:%d" % s.getsockname()[1]


@pytest.mark.parametrize("state", ["up", "down", "silent"])
@pytest.mark.parametrize("runner", ["pytest", "pytest -n 2", "orvo run"])
def test_live_export_after_each_save_never_fails_the_program(tmp_path, receiver, runner, state):
    path = str(tmp_path / "traces.sqlite3")
    if runner.startswith("pytest"):
        (tmp_path / "test_x.py").write_text(TESTS)
        argv = ["-m", "pytest", "-p", "no:cacheprovider", "-q", "--orvo", "--orvo-db=%s" % path, "test_x.py"]
        argv += runner.split()[1:]  # with xdist's workers, the line comes from a worker to the summary
        status, function, secrets = 0, "test_x.log_in", 1
    else:
        (tmp_path / "prog.py").write_text(PROGRAM)
        argv = ["-m", "orvo", "run", "--db", path, "prog.py"]
        status, function, secrets = 3, "__main__.log_in", 2
    with receiver_at(state, receiver) as endpoint:
        result = run_python(
            argv,
            cwd=tmp_path,
            env={"ORVO_OTLP_ENDPOINT": endpoint, "ORVO_OTLP_TIMEOUT": "0.5", "no_proxy": "127.0.0.1"},
        )
    assert result.returncode == status, result.stdout + result.stderr
    assert ("logged in 7" if runner == "orvo run" else "3 passed") in result.stdout
    stored = {t["trace_id"] for t in stored_traces(path)}  # (pytest: the tests' and the session's setup)
    assert len(stored) >= 2
    # Under pytest, whose capture would swallow a line on stderr, it is in the run's summary.
    told = [line for line in (result.stdout + result.stderr).splitlines() if "OpenTelemetry" in line]
    if state == "up":
        assert told == []
        roots = [s for s in receiver.spans() if not s.parent_span_id]
        assert {value(s, "orvo.trace_id") for s in roots} == stored
        called = [s for s in receiver.spans() if s.name == function]
        assert len(called) == secrets and all(value(s, "orvo.args.password") == "********" for s in called)
        assert all(b"hunter2" not in message.SerializeToString() for _, _, message in receiver.requests)
    else:
        [line] = told
        assert line.startswith(
            "orvo: cannot send traces to OpenTelemetry (ORVO_OTLP_ENDPOINT=%s): cannot reach" % endpoint
        )
        assert ("timed out" in line) == (state == "silent")
        assert receiver.requests == []
