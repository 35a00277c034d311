"""The processor for the logging package: one record per log record emitted."""

from __future__ import annotations

import sys
from typing import Any, Dict, Optional

from orvo.paths import display_path
from orvo.processors.base import FrameProcessor, LabelParts, get, locals_of, str_or_none
from orvo.serialize import qualified_name, safe_text


class LoggingProcessor(FrameProcessor):
    """8: a log record emitted (`Logger._log`, on its return)."""

    types = ("log", "log")

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        level = f_locals.get("level")
        record = {
            "type": "log",
            "event": event,
            "logger": get(f_locals.get("self"), "name"),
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
                record["exception"] = "%s: %s" % (qualified_name(exc_info[0]), str_or_none(exc_info[1]))
        return record

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        message = style.short(fields.get("message") or "", 120)
        location = fields.get("location")
        return (
            "log %s %s: %s" % (fields.get("level"), fields.get("logger"), message),
            "(%s)" % location if location else None,
            fields.get("exception"),
        )


def _level_name(level: Any) -> Optional[str]:
    logging = sys.modules.get("logging")
    if logging is None or type(level) is not int:
        return None
    name = logging.getLevelName(level)
    return name if type(name) is str else None


def _log_message(f_locals: Dict[str, Any]) -> Any:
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


def _log_arg(value: Any) -> Any:
    t = type(value)
    if value is None or t in (str, int, float, bool):
        return value
    return safe_text(value)


def _log_location(frame: Any) -> Optional[str]:
    # The first caller outside the logging package: where the program logged.
    try:
        caller = frame.f_back
        for _ in range(20):
            if caller is None:
                return None
            filename = caller.f_code.co_filename
            if "/logging/" not in filename.replace("\\", "/"):
                return "%s:%s" % (display_path(filename), caller.f_lineno)
            caller = caller.f_back
    except Exception:
        pass
    return None
