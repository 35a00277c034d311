"""`orvo serve`: the stored traces over HTTP on 127.0.0.1, read only, for the page in static/."""

from __future__ import annotations

import collections
import contextlib
import io
import os
import queue
import re
import selectors
import shutil
import socket
import sqlite3
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from typing import Any, Callable, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlencode, urlsplit

from orvo import db, query
from orvo.controls import printable
from orvo.db import list_columns
from orvo.db.list_query import ListQuery
from orvo.query import resolve
from orvo.web import access, assets
from orvo.web.jsontext import page_json
from orvo.web.listing import LIST_LIMIT, BadFilter, history, trace_list
from orvo.web.view import PAGE, TraceView, stored_view

LOCAL_HOSTS = ("127.0.0.1", "localhost")
# The threads that answer requests, each with its own read-only connection to the database.
WORKERS = 8
# Connections open at once, answered or waiting for a worker; one more is refused with 503.
MAX_CONNECTIONS = 64
# Seconds a connection has to send a request's head, from its opening or from the answer before; then it
# is closed. It waits without a worker: connections that send nothing, or a byte at a time, hold none.
IDLE_TIMEOUT = 10.0
# A request's head (its line and headers) holds this many bytes at most; a longer one is refused.
MAX_HEAD = 65536
# Seconds the database's older rows are filled for (list_columns.fill) by a worker at a time.
FILL_TURN = 0.5
# The trace views kept for the next requests, by the size of the record text they were built from
# (a view holds several times that); the newest is kept whatever its size.
VIEW_BUDGET = 64 * 1024 * 1024

HEADERS = (
    ("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
)


class BadRequest(ValueError):
    """A request the server answers with 400 and this message."""


class NotFound(LookupError):
    """A request for a page, an endpoint or a node that is not there: answered with 404."""


class TraceCache(object):
    """The views of the traces opened last, within a budget: building a large call tree is the slow
    part, and holding many is the large one. One view is built at a time: builds at once would only
    share the interpreter and add up their peaks."""

    def __init__(self, db_path: str, size_of: Callable[[str], Optional[int]], budget: int = VIEW_BUDGET) -> None:
        self.db_path = db_path
        self.size_of = size_of  # a trace's record text in bytes, as its row says
        self.budget = budget
        self._views: "collections.OrderedDict[str, Tuple[TraceView, int]]" = collections.OrderedDict()
        self._lock = threading.Lock()
        self._building: Dict[str, threading.Lock] = {}
        self._one_build = threading.Lock()

    def get(self, trace_id: str) -> TraceView:
        with self._lock:
            kept = self._views.get(trace_id)
            if kept is not None:
                self._views.move_to_end(trace_id)
                if kept[0].failure is not None:
                    raise kept[0].failure
                return kept[0]
            building = self._building.setdefault(trace_id, threading.Lock())
        # One thread builds a trace's view; the others asking for it wait for that one.
        try:
            with building:
                with self._lock:
                    kept = self._views.get(trace_id)
                if kept is not None:
                    return kept[0]
                with self._one_build:
                    view = stored_view(self.db_path, trace_id, background=True)
                size = self.size_of(trace_id) or 0
                with self._lock:
                    self._views[trace_id] = (view, size)
                    total = sum(size for _, size in self._views.values())
                    while len(self._views) > 1 and total > self.budget:
                        total -= self._views.popitem(last=False)[1][1]
        finally:
            with self._lock:
                self._building.pop(trace_id, None)
        if view.failure is not None:  # found damaged as it was read
            raise view.failure
        return view

    def sizes(self) -> List[int]:
        """The sizes of the views kept, oldest first."""
        with self._lock:
            return [size for _, size in self._views.values()]


def parse_since(text: str, now: Optional[float] = None) -> Optional[float]:
    """A moment as a time stamp: a local date and time (2024-05-01, 2024-05-01 12:30), or an age (30m, 2h, 7d)."""
    text = text.strip()
    if not text:
        return None
    try:
        return query.time_bound(text, now)
    except ValueError:
        raise BadRequest("since: give a date (2024-05-01), a date and time (2024-05-01 12:30) or an age (30m, 2h, 7d)")


def list_filters(query: Dict[str, List[str]]) -> ListQuery:
    """The list's filters, sort and page as the page's address gives them."""
    slower = _text(query, "slower").strip()
    try:
        return ListQuery(
            text=_text(query, "q"),
            since=parse_since(_text(query, "since")),
            failed=_text(query, "failed") == "1",
            slower_ms=float(slower) if slower else None,
            n_plus_one=_text(query, "n_plus_one") == "1",
            commit=_text(query, "commit").strip(),
            sort=_text(query, "sort") or "started",
            descending=_text(query, "order") != "asc",
            limit=min(_number(query, "limit", LIST_LIMIT), 10 * LIST_LIMIT),
            offset=_number(query, "offset", 0),
        )
    except BadFilter as error:
        raise BadRequest(str(error))
    except ValueError:
        raise BadRequest("slower: a number of milliseconds, not %r" % slower)


def _number(query: Dict[str, List[str]], key: str, default: int) -> int:
    values = query.get(key)
    if not values:
        return default
    try:
        return int(values[0])
    except ValueError:
        raise BadRequest("%s: not a whole number: %r" % (key, values[0]))


def _text(query: Dict[str, List[str]], key: str) -> str:
    values = query.get(key)
    return values[0] if values else ""


Route = Callable[["Handler", List[str], Dict[str, List[str]]], Any]


class Handler(BaseHTTPRequestHandler):
    server: "ViewerServer"
    server_version = "orvo"
    sys_version = ""
    protocol_version = "HTTP/1.1"
    timeout = IDLE_TIMEOUT
    _cookie: Optional[str] = None  # the Set-Cookie header of the answer being sent

    def __init__(self, request: Any, client_address: Any, server: "ViewerServer", head: bytes = b"") -> None:
        self.head = head  # the request's head, read by the server before a worker took the connection
        super(Handler, self).__init__(request, client_address, server)

    def setup(self) -> None:
        super(Handler, self).setup()
        self.rfile = io.BytesIO(self.head)

    def handle(self) -> None:
        # One request: the connection then waits for its next one without a worker (ViewerServer).
        self.close_connection = True
        self.handle_one_request()

    def do_GET(self) -> None:  # noqa: N802
        if not self._host_allowed():
            self.close_connection = True
            self._send(403, "text/plain; charset=utf-8", b"this server answers only to 127.0.0.1 and localhost\n")
            return
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        parts = [p for p in url.path.split("/") if p]
        given = query.pop(access.TOKEN_PARAMETER, None)
        if not self._allowed(given[0] if given else None):
            self.close_connection = True
            self._send(
                403, "text/plain; charset=utf-8", b"this server needs its token: open the address orvo serve printed\n"
            )
            return
        if given and parts[:1] not in (["api"], ["static"]):
            # The page's address keeps no token: the cookie set with this answer keeps it.
            clean = url.path + ("?" + urlencode(query, doseq=True) if query else "")
            self._send(303, "text/plain; charset=utf-8", b"", (("Location", clean),))
            return
        try:
            if not parts or parts[0] in ("index.html", "trace", "history"):
                self._asset("index.html")
            elif parts[0] == "static" and len(parts) == 2:
                self._asset(parts[1])
            elif parts == ["favicon.ico"]:
                self._send(204, "image/x-icon", b"")  # no icon, and no failed request for it either
            elif parts[0] == "api":
                self._json(200, self._api(parts[1:], query))
            else:
                self._json(404, {"error": "no page %s" % url.path})
        except BadRequest as error:
            self._json(400, {"error": str(error)})
        except (db.TraceNotFound, NotFound) as error:
            self._json(404, {"error": error.args[0] if error.args else str(error)})
        except (db.TraceReadError, sqlite3.Error, OSError) as error:
            # A damaged database, or a trace it cannot read: said in one line, the server goes on.
            self.server.readers.drop()
            self._json(500, {"error": printable(str(error))})
        except Exception as error:  # noqa: B902 - what the records of a damaged trace make the view raise
            if type(error) is LookupError:  # the view's own: no such node
                self._json(404, {"error": str(error.args[0] if error.args else error)})
                return
            what = "trace %s" % parts[2] if parts[:2] == ["api", "trace"] and len(parts) > 2 else "this request"
            self._json(
                500,
                {
                    "error": printable(
                        "%s in %s is damaged and cannot be shown (%s: %s)"
                        % (what, self.server.shown_path, type(error).__name__, error)
                    )
                },
            )

    def __getattr__(self, name: str) -> Any:
        # Every method but GET is refused the same way: HEAD, POST, and those http.server does not know.
        if name.startswith("do_"):
            return self._refuse
        raise AttributeError(name)

    def _refuse(self) -> None:
        # The request's body is not read: the connection ends with the answer.
        self.close_connection = True
        self._send(405, "text/plain; charset=utf-8", b"read only: GET is the one method\n", (("Allow", "GET"),))

    def _api(self, parts: List[str], query: Dict[str, List[str]]) -> Any:
        server = self.server
        if parts == ["traces"]:
            return trace_list(server.readers.connection(), list_filters(query), server.shown_path)
        if parts == ["history"]:
            [trace_id] = resolve(server.db_path, [_text(query, "id")])
            return history(server.readers.connection(), trace_id, server.shown_path)
        if len(parts) >= 2 and parts[0] == "trace":
            view = server.traces.get(parts[1])
            rest = parts[2:]
            if not rest:
                return view.summary()
            if rest == ["children"]:
                return view.children(
                    _number(query, "node", -1),
                    _number(query, "offset", 0),
                    min(_number(query, "limit", PAGE), 10 * PAGE),
                )
            if len(rest) == 2 and rest[0] == "node":
                try:
                    index = int(rest[1])
                except ValueError:
                    raise BadRequest("node: not a whole number: %r" % rest[1])
                return view.detail(index)
            if rest == ["panels"]:
                return view.panels()
            if rest == ["search"]:
                return view.search(_text(query, "q"))
            if rest == ["profile"]:
                return view.profile()
            if rest == ["flame"]:
                return view.flame()
        raise NotFound("no endpoint /api/%s" % "/".join(parts))

    def _allowed(self, given: Optional[str]) -> bool:
        """Whether the request brings the server's token, in its address or in its cookie; an
        answer to one that brings it in its address sets the cookie."""
        token = self.server.token
        if token is None:
            return True
        port = self.server.server_address[1]
        if access.same_token(given, token):
            self._cookie = access.set_cookie(port, token)
            return True
        return access.same_token(access.cookie_token(self.headers.get_all("Cookie") or [], port), token)

    def _host_allowed(self) -> bool:
        # A page on another site may resolve its own name to 127.0.0.1: such a request names that site.
        host = self.headers.get("Host", "")
        port = self.server.server_address[1]
        allowed = ["%s:%d" % (name, port) for name in LOCAL_HOSTS]
        return host in allowed or (port == 80 and host in LOCAL_HOSTS)

    def _asset(self, name: str) -> None:
        found = assets.read(name)
        if found is None:
            self._json(404, {"error": "no file %s" % name})
            return
        body, kind = found
        self._send(200, kind, body)

    def _json(self, status: int, value: Any) -> None:
        self._send(status, "application/json", page_json(value).encode("utf-8"))

    def _send(self, status: int, kind: str, body: bytes, extra: Tuple[Tuple[str, str], ...] = ()) -> None:
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for key, value in HEADERS + extra:
            self.send_header(key, value)
        if self._cookie is not None:
            self.send_header("Set-Cookie", self._cookie)
            self._cookie = None
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        # Requests are not logged: their text is the client's, and the terminal is the user's.
        pass


def check_host(host: str) -> None:
    """Raises ValueError unless `host` names the loopback address, the one the server listens on."""
    if host not in LOCAL_HOSTS:
        raise ValueError("orvo serve listens on 127.0.0.1 only, not on %s" % host)


def private_copy(db_path: str) -> Optional[str]:
    """For a database this process can read but not write beside, whose -wal holds saves: a copy of it
    and its -wal in a private temporary folder, made once for the server's life (SQLite cannot read
    that -wal in place, and db.reading would copy the whole database for each request). None when
    the database is read where it is. The caller removes the copy's folder."""
    folder = os.path.dirname(os.path.abspath(db_path))
    try:
        wal = os.path.getsize(db_path + "-wal")
    except OSError:
        wal = 0
    if not wal or os.access(folder, os.W_OK):
        return None
    copies = tempfile.mkdtemp(prefix="orvo-serve-")  # 0700
    try:
        copy = os.path.join(copies, "db.sqlite3")
        for suffix in ("", "-wal"):
            shutil.copyfile(db_path + suffix, copy + suffix)
            os.chmod(copy + suffix, 0o600)
    except BaseException:
        shutil.rmtree(copies, ignore_errors=True)
        raise
    return copy


class Readers(object):
    """A read-only connection to the database for each worker thread, opened at its first request and
    kept: a request opens none of its own."""

    def __init__(self, db_path: str) -> None:
        self.db_path = db_path
        self._mine = threading.local()

    def connection(self) -> Optional[sqlite3.Connection]:
        """The calling thread's connection; None while there is no database."""
        opened = getattr(self._mine, "opened", None)
        if opened is None:
            if not db.exists(self.db_path):
                return None
            manager = db.reading(self.db_path)
            self._mine.opened = opened = (manager, manager.__enter__())
        return opened[1]

    def drop(self) -> None:
        """Closes the calling thread's connection, after an error: the next request opens another."""
        opened = getattr(self._mine, "opened", None)
        self._mine.opened = None
        if opened is not None:
            with contextlib.suppress(Exception):
                opened[0].__exit__(None, None, None)


# The end of a request's head: an empty line.
_HEAD_END = re.compile(rb"\r?\n\r?\n")


class _Heads(object):
    """The connections waiting for a request's head, in one thread and no worker: each read as its bytes
    come, until its head is whole (given to `ready` with the bytes after it), it ends, or IDLE_TIMEOUT has
    passed since it came (then `close` closes it)."""

    def __init__(self, ready: Callable[[socket.socket, Any, bytes, bytes], None], close: Callable[[Any], None]) -> None:
        self._ready, self._close = ready, close
        self._selector = selectors.DefaultSelector()
        self._wake, self._waker = socket.socketpair()
        self._selector.register(self._wake, selectors.EVENT_READ)
        self._added: "collections.deque[Tuple[socket.socket, Any, bytes]]" = collections.deque()
        self._stopped = False
        self._thread = threading.Thread(target=self._run, name="orvo-serve-heads", daemon=True)
        self._thread.start()

    def add(self, request: socket.socket, client_address: Any, data: bytes = b"") -> None:
        """Waits for the next request's head on this connection; `data`: what came of it already."""
        self._added.append((request, client_address, data))
        with contextlib.suppress(OSError):
            self._waker.send(b"\0")

    def stop(self) -> None:
        self._stopped = True
        with contextlib.suppress(OSError):
            self._waker.send(b"\0")
        self._thread.join(IDLE_TIMEOUT + 1)
        self._selector.close()
        self._wake.close()
        self._waker.close()

    def _run(self) -> None:
        waiting: Dict[socket.socket, List[Any]] = {}  # connection -> [its address, its bytes, its deadline]
        while not self._stopped:
            soonest = min((entry[2] for entry in waiting.values()), default=time.monotonic() + 1.0)
            for key, _ in self._selector.select(max(soonest - time.monotonic(), 0.0)):
                if key.fileobj is self._wake:
                    with contextlib.suppress(OSError):
                        self._wake.recv(4096)
                    continue
                request = key.fileobj
                entry = waiting[request]  # type: ignore[index]
                try:
                    data = request.recv(MAX_HEAD)  # type: ignore[union-attr]
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if not data:  # the client closed it
                    self._forget(request, waiting)  # type: ignore[arg-type]
                    self._close(request)
                    continue
                entry[1] += data
                if self._whole(request, entry):  # type: ignore[arg-type]
                    self._forget(request, waiting)  # type: ignore[arg-type]
            while self._added:
                request, client_address, data = self._added.popleft()
                entry = [client_address, data, time.monotonic() + IDLE_TIMEOUT]
                if self._whole(request, entry):
                    continue
                try:
                    self._selector.register(request, selectors.EVENT_READ)
                except (ValueError, KeyError, OSError):  # closed meanwhile: it ends alone
                    self._close(request)
                    continue
                waiting[request] = entry
            now = time.monotonic()
            for request in [r for r, entry in waiting.items() if entry[2] <= now]:
                self._forget(request, waiting)
                self._close(request)
        for request in list(waiting):
            self._forget(request, waiting)
            self._close(request)

    def _forget(self, request: socket.socket, waiting: Dict[socket.socket, List[Any]]) -> None:
        del waiting[request]
        self._selector.unregister(request)

    def _whole(self, request: socket.socket, entry: List[Any]) -> bool:
        """Gives the connection to `ready` if its head is whole (or too long: the handler refuses it)."""
        data = entry[1]
        end = _HEAD_END.search(data)
        if end is None and len(data) <= MAX_HEAD:
            return False
        cut = end.end() if end is not None else len(data)
        self._ready(request, entry[0], data[:cut], data[cut:])
        return True


class ViewerServer(HTTPServer):
    """Answers on WORKERS threads, MAX_CONNECTIONS connections at most; a connection takes a worker once
    its request's head has come whole, for that request."""

    # The connections the system holds until they are accepted: past them, a client's connection
    # waits a second for its retry.
    request_queue_size = MAX_CONNECTIONS

    def __init__(
        self,
        db_path: str,
        port: int = 0,
        host: str = "127.0.0.1",
        token: Optional[str] = None,
        shown_path: Optional[str] = None,
    ) -> None:
        """`token`: the one a request must bring (see orvo.web.access); None answers every request.
        `shown_path`: the database as the page names it, when `db_path` is a copy of it."""
        check_host(host)
        self.db_path = db_path
        self.shown_path = db.shown(shown_path or db_path)  # a URL with its password masked
        self.token = token
        self.readers = Readers(db_path)
        self.traces = TraceCache(db_path, self._size_of)
        # Connections with a request's head to answer, and turns of filling the database's older rows.
        self._waiting: "queue.Queue[Any]" = queue.Queue()
        self._open = threading.BoundedSemaphore(MAX_CONNECTIONS)
        super(ViewerServer, self).__init__(("127.0.0.1", port), Handler)
        self._heads = _Heads(lambda *taken: self._waiting.put(taken), self._end)
        self._workers = [
            threading.Thread(target=self._work, name="orvo-serve-%d" % i, daemon=True) for i in range(WORKERS)
        ]
        for worker in self._workers:
            worker.start()
        self._waiting.put(self._fill_turn)

    def process_request(self, request: Any, client_address: Any) -> None:
        if not self._open.acquire(blocking=False):
            # Too many at once: said at once, without a worker, and closed.
            with contextlib.suppress(OSError):
                request.setblocking(False)
                request.send(
                    b"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
                    b"Connection: close\r\n\r\n"
                )
                request.recv(65536)  # what came of the request: closed unread, it would reset the answer
            self.shutdown_request(request)
            return
        self._heads.add(request, client_address)

    def _end(self, request: Any) -> None:
        self.shutdown_request(request)
        self._open.release()

    def _work(self) -> None:
        while True:
            taken = self._waiting.get()
            if taken is None:
                break
            if callable(taken):
                taken()
                continue
            request, client_address, head, rest = taken
            kept = False
            try:
                kept = not Handler(request, client_address, self, head).close_connection
            except Exception:  # noqa: B902 - a connection that breaks ends alone
                pass
            if kept:
                self._heads.add(request, client_address, rest)  # its next request waits without a worker
            else:
                self._end(request)
        self.readers.drop()

    def _fill_turn(self) -> None:
        """Fills the list columns of the rows an older orvo stored, for a while; again later if some remain."""
        if list_columns.fill_store(self.db_path, FILL_TURN):
            self._waiting.put(self._fill_turn)

    def _size_of(self, trace_id: str) -> Optional[int]:
        connection = self.readers.connection()
        return query.stored_size(connection, trace_id) if connection is not None else None

    def server_close(self) -> None:
        super(ViewerServer, self).server_close()
        self._heads.stop()
        for _ in self._workers:
            self._waiting.put(None)
        for worker in self._workers:
            worker.join(IDLE_TIMEOUT + 1)
