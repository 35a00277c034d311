"""Frame processors: one trace record for each event of a known library entry point."""

import os
import re
import sys
import time
import traceback

from orvo import settings
from orvo.serialize import is_secret_name, safe_text

try:
    from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit
except ImportError:  # pragma: no cover
    parse_qsl = None

_now = time.time
_clock = time.perf_counter
_OPEN_CALLS_LIMIT = 10000


def _describe(error):
    return "%s: %s" % (type(error).__name__, _str_or_none(error))


def _str_or_none(value):
    try:
        text = str(value)
        return text if type(text) is str else None
    except Exception:
        return None


def _locals(frame):
    return frame.f_locals


def _get(obj, name, default=None):
    try:
        return getattr(obj, name, default)
    except Exception:
        return default


def _mask_mapping(mapping):
    """A plain dict of `mapping` with the values of secret-looking keys masked."""
    if mapping is None:
        return None
    try:
        items = list(mapping.items()) if type(mapping) is not dict else list(dict.items(mapping))
    except Exception:
        return safe_text(mapping)
    out = {}
    for key, value in items:
        name = key if type(key) is str else safe_text(key)
        out[name] = settings.MASK if is_secret_name(name) else value
    return out


def _mask_headers(headers):
    if headers is None:
        return None
    try:
        items = list(headers.items()) if hasattr(headers, "items") else list(headers)
    except Exception:
        return safe_text(headers)
    out = {}
    for pair in items:
        try:
            name, value = pair
        except (TypeError, ValueError):
            continue
        name = _text(name)
        out[name] = settings.MASK if is_secret_name(name) else _text(value)
    return out


def _text(value):
    if type(value) is bytes:
        return value.decode("latin-1")
    return value if type(value) is str else safe_text(value)


def mask_url(url):
    """The URL with any password and secret-looking query parameters masked."""
    if type(url) is not str:
        url = _text(url)
    try:
        parts = urlsplit(url)
        netloc = parts.netloc
        if "@" in netloc:
            userinfo, _, host = netloc.rpartition("@")
            if ":" in userinfo:
                netloc = "%s:%s@%s" % (userinfo.split(":", 1)[0], settings.MASK, host)
        query = parts.query
        if query:
            pairs = parse_qsl(query, keep_blank_values=True)
            if any(is_secret_name(k) for k, _ in pairs):
                query = urlencode([(k, settings.MASK if is_secret_name(k) else v) for k, v in pairs], safe="*")
        if netloc == parts.netloc and query == parts.query:
            return url
        return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))
    except Exception:
        return url


class FrameProcessor(object):
    """Base of the processors: the core calls `process` on a library function's call or return."""

    types = ("", "")  # record type on call, on return

    def __init__(self):
        self._open_calls = {}

    def process(self, frame, event, arg, call_frames):
        stamp = _now()
        try:
            record = self.record(frame, event, arg, call_frames)
        except KeyboardInterrupt:
            raise
        except BaseException as error:
            record = {"type": self._fallback_type(frame, event), "event": event, "error": _describe(error)}
        record["timestamp"] = stamp
        return record

    def record_type(self, frame, event):
        return self.types[0] if event == "call" else self.types[1]

    def _fallback_type(self, frame, event):
        try:
            return self.record_type(frame, event)
        except Exception:
            return self.types[0] if event == "call" else self.types[1]

    def record(self, frame, event, arg, call_frames):
        raise NotImplementedError

    # Calls are paired with their returns by the frame object, alive in between.
    def begin(self, key, state=None):
        if len(self._open_calls) > _OPEN_CALLS_LIMIT:
            self._open_calls.clear()
        self._open_calls[key] = (_clock(), state)

    def finish(self, key):
        """(duration in seconds or None, state saved at the call)."""
        started = self._open_calls.pop(key, None)
        if started is None:
            return None, None
        return _clock() - started[0], started[1]


class _Timed(FrameProcessor):
    """A processor whose call and return records are paired into a duration."""

    def record(self, frame, event, arg, call_frames):
        record = {"type": self.record_type(frame, event), "event": event}
        if event == "call":
            fields = self.on_call(frame)
            record.update(fields)
            self.begin(id(frame), fields)
        else:
            duration, fields = self.finish(id(frame))
            record.update(fields if fields is not None else self.on_call(frame))
            record.update(self.on_return(frame, arg))
            record["duration"] = duration
        return record

    def on_call(self, frame):
        return {}

    def on_return(self, frame, arg):
        return {}


class DjangoRequestProcessor(_Timed):
    """0: a request through orvo's middleware (`get_response`)."""

    types = ("request_start", "request_end")

    def on_call(self, frame):
        request = _locals(frame).get("request")
        meta = _get(request, "META")
        query = meta.get("QUERY_STRING") if type(meta) is dict else None
        return {
            "method": _get(request, "method"),
            "path": _get(request, "path"),
            "query_string": mask_url("?" + query)[1:] if query else "",
        }

    def on_return(self, frame, arg):
        return {"status": _get(arg, "status_code")}


class TemplateProcessor(_Timed):
    """1: a Django template rendered through the template backend."""

    types = ("template", "template")

    def on_call(self, frame):
        f_locals = _locals(frame)
        template = _get(f_locals.get("self"), "template")
        origin = _get(template, "origin")
        context = f_locals.get("context")
        keys = []
        if issubclass(type(context), dict):
            keys = sorted(k for k in dict.keys(context) if type(k) is str)
        return {
            "template": _get(template, "name") or _get(origin, "name"),
            "context_keys": keys,
        }


class CeleryProcessor(_Timed):
    """2: a Celery task or signature sent (`apply_async`)."""

    types = ("task_enqueue", "task_enqueue")

    def on_call(self, frame):
        f_locals = _locals(frame)
        task = f_locals.get("self")
        args, kwargs = f_locals.get("args"), f_locals.get("kwargs")
        if issubclass(type(task), dict):
            # A signature is a dict: its own task name, args and kwargs are items.
            name = dict.get(task, "task")
            args = args if args else dict.get(task, "args")
            kwargs = kwargs if kwargs else dict.get(task, "kwargs")
        else:
            name = _get(task, "name")
        return {
            "task": name,
            "args": args,
            "kwargs": _mask_mapping(kwargs),
            "options": _mask_mapping(f_locals.get("options")),
        }

    def on_return(self, frame, arg):
        return {"task_id": _get(arg, "id")}


class HueyProcessor(_Timed):
    """3: a huey task run (`Task.execute`)."""

    types = ("task_run", "task_run")

    def __init__(self):
        super(HueyProcessor, self).__init__()
        self.klass = None  # huey.api.Task, set by the core on first use

    def on_call(self, frame):
        task = _locals(frame).get("self")
        args, kwargs = _get(task, "args"), _get(task, "kwargs")
        if args is None and kwargs is None:
            data = _get(task, "data")
            if type(data) is tuple and len(data) == 2:
                args, kwargs = data
        return {
            "task": _get(task, "name") or type(task).__name__,
            "task_id": _get(task, "id"),
            "args": args,
            "kwargs": _mask_mapping(kwargs),
            "retries": _get(task, "retries"),
        }


class _HttpProcessor(_Timed):
    types = ("http_request_start", "http_request_end")
    library = ""

    def on_call(self, frame):
        method, url, headers = self.request_of(frame)
        return {
            "library": self.library,
            "method": _text(method) if method is not None else None,
            "url": mask_url(url) if url is not None else None,
            "headers": _mask_headers(headers),
        }

    def on_return(self, frame, arg):
        status = _get(arg, "status_code")
        if status is None:
            status = _get(arg, "status")
        if status is None:
            status = _get(arg, "code")
        return {"status": status if type(status) is int else None}


class RequestsProcessor(_HttpProcessor):
    """4: requests' `Session.send`."""

    library = "requests"

    def request_of(self, frame):
        request = _locals(frame).get("request")
        return _get(request, "method"), _get(request, "url"), _get(request, "headers")


class UrllibProcessor(_HttpProcessor):
    """5: urllib's `AbstractHTTPHandler.do_open`."""

    library = "urllib"

    def request_of(self, frame):
        req = _locals(frame).get("req")
        method = _get(req, "get_method")
        headers = {}
        for name in ("unredirected_hdrs", "headers"):
            part = _get(req, name)
            if type(part) is dict:
                headers.update(part)
        return (method() if callable(method) else None), _get(req, "full_url"), headers


class Urllib3Processor(_HttpProcessor):
    """6: urllib3's `HTTPConnectionPool.urlopen`."""

    library = "urllib3"

    def request_of(self, frame):
        f_locals = _locals(frame)
        url = f_locals.get("url")
        if type(url) is str and url.startswith("/"):
            pool = f_locals.get("self")
            scheme, host, port = _get(pool, "scheme"), _get(pool, "host"), _get(pool, "port")
            if host:
                url = "%s://%s%s%s" % (scheme or "http", host, ":%s" % port if port else "", url)
        return f_locals.get("method"), url, f_locals.get("headers")


class DjangoExceptionProcessor(FrameProcessor):
    """7: an exception that reached Django's `handle_uncaught_exception`."""

    types = ("exception", "exception")

    def record(self, frame, event, arg, call_frames):
        f_locals = _locals(frame)
        exc_info = f_locals.get("exc_info")
        if not (type(exc_info) is tuple and len(exc_info) == 3):
            exc_info = sys.exc_info()
        kind, value, tb = exc_info
        return {
            "type": "exception",
            "event": event,
            "exception_type": _qualified(kind) if kind is not None else None,
            "message": _str_or_none(value) if value is not None else None,
            "traceback": _format_exception(kind, value, tb),
            "path": _get(f_locals.get("request"), "path"),
        }


def _qualified(kind):
    module = _get(kind, "__module__")
    name = _get(kind, "__qualname__") or _get(kind, "__name__") or "?"
    return name if module in (None, "builtins") else "%s.%s" % (module, name)


def _format_exception(kind, value, tb):
    if kind is None:
        return None
    try:
        return "".join(traceback.format_exception(kind, value, tb))
    except Exception as error:
        return "<traceback unavailable: %s>" % _describe(error)


class LoggingProcessor(FrameProcessor):
    """8: a log record emitted (`Logger._log`, on its return)."""

    types = ("log", "log")

    def record(self, frame, event, arg, call_frames):
        f_locals = _locals(frame)
        level = f_locals.get("level")
        record = {
            "type": "log",
            "event": event,
            "logger": _get(f_locals.get("self"), "name"),
            "level": _level_name(level),
            "levelno": level if type(level) is int else None,
            "message": _log_message(f_locals),
            "location": _log_location(frame),
        }
        exc_info = f_locals.get("exc_info")
        if exc_info:
            if issubclass(type(exc_info), BaseException):
                exc_info = (type(exc_info), exc_info, exc_info.__traceback__)
            elif type(exc_info) is not tuple:
                exc_info = sys.exc_info()
            if type(exc_info) is tuple and len(exc_info) == 3 and exc_info[0] is not None:
                record["exception"] = "%s: %s" % (_qualified(exc_info[0]), _str_or_none(exc_info[1]))
        return record


def _level_name(level):
    logging = sys.modules.get("logging")
    if logging is None or type(level) is not int:
        return None
    name = logging.getLevelName(level)
    return name if type(name) is str else None


def _log_message(f_locals):
    # A handler that formatted the record left the message on it: take that one.
    record = f_locals.get("record")
    try:
        message = object.__getattribute__(record, "__dict__").get("message")
    except Exception:
        message = None
    if type(message) is str:
        return message
    msg, args = f_locals.get("msg"), f_locals.get("args")
    text = msg if type(msg) is str else safe_text(msg)
    if not args:
        return text
    # Formatted anew with rendered arguments: no __str__ of the program's objects runs
    # here, so that nothing the program did not do (a query, say) happens.
    if type(args) is tuple and len(args) == 1 and type(args[0]) is dict and args[0]:
        args = args[0]
    try:
        if type(args) is dict:
            return text % {k: _log_arg(v) for k, v in args.items()}
        return text % tuple(_log_arg(a) for a in (args if type(args) is tuple else (args,)))
    except Exception:
        return "%s %s" % (text, safe_text(args))


def _log_arg(value):
    t = type(value)
    if value is None or t in (str, int, float, bool):
        return value
    return safe_text(value)


def _log_location(frame):
    # The first caller outside the logging package: where the program logged.
    try:
        caller = frame.f_back
        for _ in range(20):
            if caller is None:
                return None
            filename = caller.f_code.co_filename
            if "/logging/" not in filename.replace("\\", "/"):
                return "%s:%s" % (_relative(filename), caller.f_lineno)
            caller = caller.f_back
    except Exception:
        pass
    return None


def _relative(path):
    try:
        relative = os.path.relpath(path)
        return path if relative.startswith("..") else relative
    except ValueError:
        return path


# SQL placeholders, and the column a placeholder stands for in "col = %s" or "col IN (%s".
_PLACEHOLDER = re.compile(r"(?<!%)%s")
_COMPARED_COLUMN = re.compile(r"""["`\[]?(\w+)["`\]]?\s*(?:=|<>|!=|<=|>=|<|>|\bLIKE\b|\bIN\b\s*\((?:[^()]*,)?)\s*$""", re.I)
_INSERT_COLUMNS = re.compile(r"""^\s*INSERT\s+INTO\s+\S+\s*\(([^)]*)\)\s*VALUES""", re.I)


def _placeholder_columns(sql, count):
    """For each placeholder of an INSERT or a comparison, the column it fills, where readable."""
    insert = _INSERT_COLUMNS.match(sql)
    if insert:
        columns = [c.strip().strip('"`[]') for c in insert.group(1).split(",")]
        return [columns[i % len(columns)] for i in range(count)] if columns else [None] * count
    names = []
    for match in _PLACEHOLDER.finditer(sql):
        before = sql[max(0, match.start() - 200) : match.start()]
        found = _COMPARED_COLUMN.search(before)
        names.append(found.group(1) if found else None)
    return names


def _mentions_secret(text):
    folded = text.lower().replace("-", "_")
    return any(p.lower() in folded for p in settings.SECRET_KEY_PATTERNS)


def mask_sql_params(sql, params):
    """params with the values for secret-looking columns masked."""
    if type(sql) is not str or params is None:
        return params
    try:
        values = list(params)
    except Exception:
        return safe_text(params)
    if not _mentions_secret(sql):
        return values
    columns = _placeholder_columns(sql, len(values))
    return [
        settings.MASK if (i < len(columns) and columns[i] and is_secret_name(columns[i])) else value
        for i, value in enumerate(values)
    ]


class DjangoSqlProcessor(_Timed):
    """9: a Django query compiled and run (`SQLCompiler.execute_sql`)."""

    types = ("sql_start", "sql_end")
    klass = None  # django's SQLUpdateCompiler, set by the core on first use

    def on_call(self, frame):
        f_locals = _locals(frame)
        compiler = f_locals.get("self")
        fields = {"database": _get(compiler, "using"), "result_type": f_locals.get("result_type")}
        fields.update(_compiled_sql(compiler))
        return fields


def _is_insert(compiler):
    return any(klass.__name__ == "SQLInsertCompiler" for klass in type(compiler).__mro__)


def _insert_summary(compiler):
    # An insert compiler's as_sql() runs the fields' pre_save hooks (auto_now
    # stamps, file fields saving their files): calling it from here would change
    # what the program does. Describe the statement from the query instead.
    query = _get(compiler, "query")
    table = _get(_get(_get(query, "model"), "_meta"), "db_table")
    try:
        columns = [str(field.column) for field in query.fields]
    except Exception:
        columns = []
    try:
        rows = len(query.objs)
    except Exception:
        rows = None
    sql = "INSERT INTO %s (%s) VALUES (...)" % (safe_text(table), ", ".join(columns))
    return {"sql": sql, "params": None, "rows": rows}


def _compiled_sql(compiler):
    if _is_insert(compiler):
        return _insert_summary(compiler)
    try:
        compiled = compiler.as_sql()
    except Exception as error:
        # Django raises EmptyResultSet for queries that need no database round trip.
        return {"sql": None, "params": None, "error": _describe(error)}
    if type(compiled) is tuple and len(compiled) == 2:
        sql, params = compiled
        return {"sql": sql, "params": mask_sql_params(sql, params)}
    try:
        statements = list(compiled)  # inserts: one (sql, params) per statement
        return {
            "sql": ";\n".join(str(sql) for sql, _ in statements),
            "params": [mask_sql_params(sql, params) for sql, params in statements],
        }
    except Exception as error:
        return {"sql": None, "params": None, "error": _describe(error)}


class UnittestProcessor(FrameProcessor):
    """10: unittest's `TestResult.startTest` / `stopTest`: a test's boundaries."""

    types = ("test", "test")  # only when the hook cannot be told: marks no boundary

    hooks = {"startTest": "start_test", "stopTest": "end_test"}

    def record_type(self, frame, event):
        return self.hooks.get(frame.f_code.co_name, "test")

    def record(self, frame, event, arg, call_frames):
        f_locals = _locals(frame)
        test = f_locals.get("test")
        kind = self.record_type(frame, event)
        test_id = _test_id(test)
        record = {"type": kind, "event": event, "test_id": test_id, "runner": "unittest"}
        if kind == "start_test":
            self.begin(id(test))
        elif kind == "end_test":
            record["duration"] = self.finish(id(test))[0]
            outcome, details = _test_outcome(f_locals.get("self"), test)
            record["outcome"] = outcome
            if details is not None:
                record["details"] = details
        return record


def _test_id(test):
    method = _get(test, "id")
    try:
        value = method() if callable(method) else None
        return value if type(value) is str else safe_text(test)
    except Exception:
        return safe_text(test)


# Lists of a unittest result, worst outcome first.
_OUTCOMES = (
    ("errors", "error"),
    ("failures", "failed"),
    ("unexpectedSuccesses", "unexpected_success"),
    ("expectedFailures", "expected_failure"),
    ("skipped", "skipped"),
)


def _test_outcome(result, test):
    for attribute, outcome in _OUTCOMES:
        entries = _get(result, attribute)
        if type(entries) is not list:
            continue
        for entry in reversed(entries[-50:]):
            subject, detail = (entry[0], entry[1]) if type(entry) is tuple and len(entry) == 2 else (entry, None)
            if subject is test or _get(subject, "test_case") is test:
                return outcome, detail if type(detail) is str else None
    return "passed", None


class PytestProcessor(FrameProcessor):
    """11: orvo's pytest plug-in hooks `pytest_runtest_logstart` / `logfinish`."""

    types = ("test", "test")

    hooks = {"pytest_runtest_logstart": "start_test", "pytest_runtest_logfinish": "end_test"}

    def record_type(self, frame, event):
        return self.hooks.get(frame.f_code.co_name, "test")

    def record(self, frame, event, arg, call_frames):
        f_locals = _locals(frame)
        kind = self.record_type(frame, event)
        nodeid = f_locals.get("nodeid")
        record = {"type": kind, "event": event, "nodeid": nodeid, "runner": "pytest"}
        location = f_locals.get("location")
        if type(location) is tuple and len(location) == 3:
            record["location"] = {"file": location[0], "line": location[1], "name": location[2]}
        if kind == "start_test":
            self.begin(nodeid)
        elif kind == "end_test":
            record["duration"] = self.finish(nodeid)[0]
        return record


# Positions are fixed: the core addresses processors by index.
PROCESSOR_CLASSES = (
    DjangoRequestProcessor,
    TemplateProcessor,
    CeleryProcessor,
    HueyProcessor,
    RequestsProcessor,
    UrllibProcessor,
    Urllib3Processor,
    DjangoExceptionProcessor,
    LoggingProcessor,
    DjangoSqlProcessor,
    UnittestProcessor,
    PytestProcessor,
)


def default_processors():
    """A fresh list of the twelve processors, in the positions the core expects."""
    return [cls() for cls in PROCESSOR_CLASSES]
