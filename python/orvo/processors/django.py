"""Processors for Django: requests through orvo's middleware, templates, uncaught exceptions, SQL."""

from __future__ import annotations

import sys
import traceback
from typing import Any, Dict, Optional

from orvo.masking import mask_query, mask_sql_params
from orvo.processors.base import (
    FrameProcessor,
    LabelParts,
    TimedProcessor,
    error_text,
    get,
    locals_of,
    status_of,
    str_or_none,
)
from orvo.request_summary import matched_route
from orvo.serialize import qualified_name, safe_text
from orvo.sql_capture import statements_time, time_statements, with_raw_sql


class DjangoRequestProcessor(TimedProcessor):
    """0: a request through orvo's middleware (`get_response`)."""

    types = ("request_start", "request_end")

    def on_call(self, frame: Any) -> Dict[str, Any]:
        request = locals_of(frame).get("request")
        meta = get(request, "META")
        query = meta.get("QUERY_STRING") if type(meta) is dict else None
        return {
            "method": get(request, "method"),
            "path": get(request, "path"),
            "query_string": mask_query(query) if query else "",
        }

    def on_return(self, frame: Any, arg: Any) -> Dict[str, Any]:
        fields: Dict[str, Any] = {"status": get(arg, "status_code")}
        route = matched_route(locals_of(frame).get("request"))
        if route is not None:
            fields["route"] = route
        return with_raw_sql(fields)

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        query = fields.get("query_string")
        path = "%s%s" % (fields.get("path") or "", "?" + query if query else "")
        return "request %s %s" % (fields.get("method"), path), status_of(fields, style)


class TemplateProcessor(TimedProcessor):
    """1: a Django template rendered through the template backend."""

    types = ("template", "template")

    def on_call(self, frame: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        template = get(f_locals.get("self"), "template")
        origin = get(template, "origin")
        context: Any = f_locals.get("context")
        keys = []
        if issubclass(type(context), dict):
            keys = sorted(k for k in dict.keys(context) if type(k) is str)
        return {
            "template": get(template, "name") or get(origin, "name"),
            "context_keys": keys,
        }

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        return ("template %s" % (fields.get("template"),),)


class DjangoExceptionProcessor(FrameProcessor):
    """7: an exception that reached Django's `handle_uncaught_exception`."""

    types = ("exception", "exception")

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        exc_info = f_locals.get("exc_info")
        if not (type(exc_info) is tuple and len(exc_info) == 3):
            exc_info = sys.exc_info()
        kind, value, tb = exc_info
        return {
            "type": "exception",
            "event": event,
            "exception_type": qualified_name(kind) if kind is not None else None,
            "message": str_or_none(value) if value is not None else None,
            "traceback": _format_exception(kind, value, tb),
            "path": get(f_locals.get("request"), "path"),
        }

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        message = style.short(fields.get("message") or "", 120)
        return ("exception %s: %s" % (fields.get("exception_type"), message),)


def _format_exception(kind: Any, value: Any, tb: Any) -> Optional[str]:
    if kind is None:
        return None
    try:
        return "".join(traceback.format_exception(kind, value, tb))
    except Exception as error:
        return "<traceback unavailable: %s>" % error_text(error)


class DjangoSqlProcessor(TimedProcessor):
    """9: a Django query compiled and run (`SQLCompiler.execute_sql`)."""

    types = ("sql_start", "sql_end")
    klass = None  # django's SQLUpdateCompiler, set by the core on first use

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        record = TimedProcessor.record(self, frame, event, arg, call_frames)
        if event == "call":
            time_statements(frame)
        else:
            # The statements' time at the driver, where the wrapper timed them (see orvo.sql_capture).
            at_driver = statements_time(frame)
            if at_driver is not None:
                record["duration"], record["duration_of"] = at_driver, "statements"
        return record

    def on_call(self, frame: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        compiler = f_locals.get("self")
        fields = {"database": get(compiler, "using"), "result_type": f_locals.get("result_type")}
        fields.update(_compiled_sql(compiler))
        return fields

    def on_return(self, frame: Any, arg: Any) -> Dict[str, Any]:
        # An insert's or an update's statement is known once it ran: the frame's locals hold it (an
        # insert's loop, the last one).
        f_locals = locals_of(frame)
        sql = f_locals.get("sql")
        if not (_read_at_return(f_locals.get("self")) and type(sql) is str):
            return {}
        return {"sql": sql, "params": mask_sql_params(sql, f_locals.get("params"))}

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        params = fields.get("params")
        what = "raw SQL" if fields.get("raw") else "SQL"
        return what, style.short(fields.get("sql") or "?", 120), style.short(params) if params else None


# Compilers whose as_sql() does more than compile: an insert's runs the fields' pre_save hooks (auto_now
# stamps, file fields saving their files), an update's runs pre_sql_setup, which for an update across
# tables or of a parent model's fields sends a SELECT of its own and rewrites the query. Called from
# here it would change what the program does: their statement is described from the query at the call,
# and read at the return, once the program ran it.
_READ_AT_RETURN = ("SQLInsertCompiler", "SQLUpdateCompiler")


def _read_at_return(compiler: Any) -> Optional[str]:
    """The name of the compiler class among _READ_AT_RETURN that `compiler` is, or None."""
    for klass in type(compiler).__mro__:
        if klass.__name__ in _READ_AT_RETURN:
            return klass.__name__
    return None


def _summary(compiler: Any, kind: str) -> Dict[str, Any]:
    query = get(compiler, "query")
    table = safe_text(get(get(get(query, "model"), "_meta"), "db_table"))
    if kind == "SQLUpdateCompiler":
        try:
            columns = [str(field.column) for field, _, _ in query.values]
        except Exception:
            columns = []
        return {"sql": "UPDATE %s SET %s" % (table, ", ".join("%s = ..." % c for c in columns)), "params": None}
    try:
        columns = [str(field.column) for field in query.fields]
    except Exception:
        columns = []
    try:
        rows = len(query.objs)
    except Exception:
        rows = None
    return {"sql": "INSERT INTO %s (%s) VALUES (...)" % (table, ", ".join(columns)), "params": None, "rows": rows}


def _compiled_sql(compiler: Any) -> Dict[str, Any]:
    kind = _read_at_return(compiler)
    if kind is not None:
        return _summary(compiler, kind)
    try:
        compiled = compiler.as_sql()
    except Exception as error:
        # Django raises EmptyResultSet for queries that need no database round trip.
        return {"sql": None, "params": None, "error": error_text(error)}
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
        return {"sql": None, "params": None, "error": error_text(error)}
