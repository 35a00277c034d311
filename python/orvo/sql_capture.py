"""Raw SQL capture: statements run on Django's connections outside the ORM's SQL compiler.

The ORM's queries are recorded at the compiler (the SQL processor). What runs past it, such as
`connection.cursor().execute(...)`, `QuerySet.raw()`, or the BEGIN and SAVEPOINT statements of a
transaction, is seen here through Django's `execute_wrapper`, while the middleware traces a request or a
test runner traces a test. The statements are gathered per thread, and the record that ends the request
or the test carries them, as "raw_sql"; the call tree puts each one under the call that ran it.

The same wrapper times the statements of the ORM's queries at the database driver's `execute`, for the
SQL processor: a query's duration is then its statements' time, not that of the compiler's whole call
(compiling the query again, fetching its rows, and orvo's own work on the call's events).
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Any, Dict, List, Optional

from orvo.masking import mask_sql_params, masked
from orvo.serialize import safe_text

# The ORM's queries are recorded already when this code is running.
_COMPILER_FILE = "/django/db/models/sql/compiler.py"
# How far up the wrapper looks for it: the compiler is four or five frames above.
_ORM_SEARCH_DEPTH = 24
# Statements kept for one request or test; past it they are counted.
STATEMENT_LIMIT = 5000
# Parameter rows kept of an executemany.
_ROWS_KEPT = 20
# ORM queries timed at once on one thread; past it (returns never seen) the timings start afresh.
_TIMED_QUERIES_LIMIT = 1000

_state = threading.local()


def start() -> None:
    """Begins gathering on this thread's Django connections, unless gathering is on already."""
    if getattr(_state, "installed", None) is not None:
        _state.depth += 1
        return
    _state.statements, _state.dropped, _state.depth = [], 0, 1
    _state.timed = {}
    _state.installed = []
    for connection in _connections():
        try:
            connection.execute_wrappers.append(_wrapper)
            _state.installed.append(connection)
        except Exception:
            pass


def stop() -> None:
    """Ends what the matching `start` began; the outermost one takes the wrapper away."""
    installed = getattr(_state, "installed", None)
    if installed is None:
        return
    _state.depth -= 1
    if _state.depth > 0:
        return
    for connection in installed:
        wrappers = getattr(connection, "execute_wrappers", None)
        if isinstance(wrappers, list) and _wrapper in wrappers:
            wrappers.remove(_wrapper)
    _state.installed = _state.statements = _state.timed = None


def take() -> Optional[List[Dict[str, Any]]]:
    """The statements gathered on this thread since the last take, or None when none were."""
    statements = getattr(_state, "statements", None)
    if statements is None or not (statements or _state.dropped):
        return None
    if _state.dropped:
        statements.append(
            {
                "raw": True,
                "sql": None,
                "dropped": _state.dropped,
                "error": "%d more statements not kept" % _state.dropped,
            }
        )
    _state.statements, _state.dropped = [], 0
    return statements


def with_raw_sql(record: Dict[str, Any]) -> Dict[str, Any]:
    """`record` (the end of a request or a test) with the statements gathered until now, if any."""
    statements = take()
    if statements is not None:
        record["raw_sql"] = statements
    return record


def time_statements(frame: Any) -> None:
    """Times the statements that the ORM query running in `frame` (the compiler's `execute_sql`) sends,
    while gathering is on."""
    timed = getattr(_state, "timed", None)
    if timed is None:
        return
    if len(timed) >= _TIMED_QUERIES_LIMIT:
        timed.clear()
    timed[id(frame)] = [0.0, 0]


def statements_time(frame: Any) -> Optional[float]:
    """Seconds that the statements of the ORM query in `frame` took at the driver, or None when none was
    timed; its timing ends."""
    timed = getattr(_state, "timed", None)
    taken = timed.pop(id(frame), None) if timed is not None else None
    return taken[0] if taken is not None and taken[1] else None


def _connections() -> List[Any]:
    # Only for a program that uses Django: its database layer is not imported for anyone else.
    if "django.db" not in sys.modules:
        return []
    try:
        from django.conf import settings as django_settings

        if not django_settings.configured:
            return []
        from django.db import connections

        return list(connections.all())
    except Exception:
        return []


def _wrapper(execute: Any, sql: Any, params: Any, many: Any, context: Any) -> Any:
    statements = getattr(_state, "statements", None)
    if statements is None:
        return execute(sql, params, many, context)
    orm = _orm_frame(sys._getframe(1))
    if orm is not None:
        timing = _state.timed.get(id(orm)) if _state.timed is not None else None
        if timing is None:
            return execute(sql, params, many, context)
        started = time.perf_counter()
        try:
            return execute(sql, params, many, context)
        finally:
            timing[0] += time.perf_counter() - started
            timing[1] += 1
    stamp, started = time.time(), time.perf_counter()
    error = None
    try:
        return execute(sql, params, many, context)
    except BaseException as raised:
        error = raised
        raise
    finally:
        _note(statements, sql, params, many, context, stamp, time.perf_counter() - started, error)


def _orm_frame(frame: Any) -> Any:
    """The frame of the compiler's `execute_sql` that the statement comes from, or None (raw SQL)."""
    for _ in range(_ORM_SEARCH_DEPTH):
        if frame is None:
            return None
        code = frame.f_code
        if code.co_name == "execute_sql" and _COMPILER_FILE in code.co_filename:
            return frame
        frame = frame.f_back
    return None


def _note(statements, sql, params, many, context, stamp, duration, error):
    if len(statements) >= STATEMENT_LIMIT:
        _state.dropped += 1
        return
    try:
        text = sql if type(sql) is str else safe_text(sql)
        statement: Dict[str, Any] = {"raw": True, "sql": text, "timestamp": stamp, "duration": duration}
        connection = context.get("connection") if type(context) is dict else None
        alias = getattr(connection, "alias", None) if connection is not None else None
        statement["database"] = alias if type(alias) is str else None
        if many:
            rows = params if type(params) in (list, tuple) else None
            statement["many"] = True
            statement["rows"] = len(rows) if rows is not None else None
            statement["params"] = [_masked(text, row) for row in rows[:_ROWS_KEPT]] if rows is not None else None
        else:
            statement["params"] = _masked(text, params)
        if error is not None:
            statement["error"] = "%s: %s" % (type(error).__name__, safe_text(error.args[0] if error.args else ""))
    except Exception as failure:
        statement = {
            "raw": True,
            "sql": None,
            "timestamp": stamp,
            "error": "statement not readable: %s" % type(failure).__name__,
        }
    statements.append(statement)


def _masked(sql: str, params: Any) -> Any:
    if type(params) is dict:  # named parameters: the name says whether the value is a secret
        return {k: masked(k, v) for k, v in params.items()}
    if params is None or type(params) in (list, tuple):
        return mask_sql_params(sql, params)
    return None  # an iterable of the program's own: reading it could consume it
