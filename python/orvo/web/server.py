"""`orvo serve`: the stored traces over HTTP on 127.0.0.1, read only, for the page in static/."""

from __future__ import annotations

import collections
import sqlite3
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from orvo import db, query
from orvo.query import resolve
from orvo.web import assets
from orvo.web.jsontext import page_json
from orvo.web.listing import LIST_LIMIT, BadFilter, Contents, ListFilters, history, trace_list
from orvo.web.view import PAGE, TraceView, stored_view

LOCAL_HOSTS = ("127.0.0.1", "localhost")
CACHED_TRACES = 4

HEADERS = (
    ("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"),
    ("X-Content-Type-Options", "nosniff"),
    ("X-Frame-Options", "DENY"),
    ("Referrer-Policy", "no-referrer"),
    ("Cache-Control", "no-store"),
)


class BadRequest(ValueError):
    """A request the server answers with 400 and this message."""


class TraceCache(object):
    """The views of the traces opened last: building a large call tree is the slow part."""

    def __init__(self, db_path: str, size: int = CACHED_TRACES) -> None:
        self.db_path = db_path
        self.size = size
        self._views: "collections.OrderedDict[str, TraceView]" = collections.OrderedDict()
        self._lock = threading.Lock()
        self._building: Dict[str, threading.Lock] = {}

    def get(self, trace_id: str) -> TraceView:
        with self._lock:
            view = self._views.get(trace_id)
            if view is not None:
                self._views.move_to_end(trace_id)
                return view
            building = self._building.setdefault(trace_id, threading.Lock())
        # One thread builds a trace's view; the others asking for it wait for that one.
        try:
            with building:
                with self._lock:
                    view = self._views.get(trace_id)
                if view is None:
                    view = stored_view(self.db_path, trace_id, background=True)
                    with self._lock:
                        self._views[trace_id] = view
                        while len(self._views) > self.size:
                            self._views.popitem(last=False)
        finally:
            with self._lock:
                self._building.pop(trace_id, None)
        if view.failed is not None:  # found damaged as it was read
            raise ValueError(view.failed)
        return view


def parse_since(text: str, now: Optional[float] = None) -> Optional[float]:
    """A moment as a time stamp: a local date and time (2024-05-01, 2024-05-01 12:30), or an age (30m, 2h, 7d)."""
    text = text.strip()
    if not text:
        return None
    try:
        return query.time_bound(text, now)
    except ValueError:
        raise BadRequest("since: give a date (2024-05-01), a date and time (2024-05-01 12:30) or an age (30m, 2h, 7d)")


def list_filters(query: Dict[str, List[str]]) -> ListFilters:
    """The list's filters and sort as the page's address gives them."""
    slower = _text(query, "slower").strip()
    try:
        return ListFilters(text=_text(query, "q"), since=parse_since(_text(query, "since")),
                           failed=_text(query, "failed") == "1", slower_ms=float(slower) if slower else None,
                           n_plus_one=_text(query, "n_plus_one") == "1", commit=_text(query, "commit").strip(),
                           sort=_text(query, "sort") or "started", descending=_text(query, "order") != "asc",
                           limit=_number(query, "limit", LIST_LIMIT))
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

    def do_GET(self) -> None:  # noqa: N802
        if not self._host_allowed():
            self.close_connection = True
            self._send(403, "text/plain; charset=utf-8", b"this server answers only to 127.0.0.1 and localhost\n")
            return
        url = urlsplit(self.path)
        query = parse_qs(url.query, keep_blank_values=True)
        parts = [p for p in url.path.split("/") if p]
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
        except (db.TraceNotFound, LookupError) as error:
            self._json(404, {"error": error.args[0] if error.args else str(error)})
        except (ValueError, sqlite3.Error, OSError) as error:
            # A damaged trace or database: said in one line, the server goes on.
            self._json(500, {"error": str(error)})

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
            return trace_list(server.db_path, list_filters(query), server.contents)
        if parts == ["history"]:
            [trace_id] = resolve(server.db_path, [_text(query, "id")])
            return history(server.db_path, trace_id, server.contents)
        if len(parts) >= 2 and parts[0] == "trace":
            view = server.traces.get(parts[1])
            rest = parts[2:]
            if not rest:
                return view.summary()
            if rest == ["children"]:
                return view.children(_number(query, "node", -1), _number(query, "offset", 0),
                                     min(_number(query, "limit", PAGE), 10 * PAGE))
            if len(rest) == 2 and rest[0] == "node":
                try:
                    index = int(rest[1])
                except ValueError:
                    raise BadRequest("node: not a whole number: %r" % rest[1])
                return view.detail(index)
            if rest == ["panels"]:
                return view.panels()
            if rest == ["profile"]:
                return view.profile()
            if rest == ["flame"]:
                return view.flame()
            if rest == ["search"]:
                return view.search(_text(query, "q"))
        raise LookupError("no endpoint /api/%s" % "/".join(parts))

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
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        # Requests are not logged: their text is the client's, and the terminal is the user's.
        pass


class ViewerServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, db_path: str, port: int = 0, host: str = "127.0.0.1") -> None:
        if host not in ("127.0.0.1", "localhost"):
            raise ValueError("orvo serve listens on 127.0.0.1 only, not on %s" % host)
        self.db_path = db_path
        self.traces = TraceCache(db_path)
        self.contents = Contents(db_path)
        super(ViewerServer, self).__init__(("127.0.0.1", port), Handler)
