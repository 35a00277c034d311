"""The base of the frame processors, and the reads they share: locals, attributes and texts that run
none of the program's code."""

from __future__ import annotations

import time
import types
from typing import Any, Dict, Optional, Sequence, Tuple

from orvo.interrupts import is_interrupt
from orvo.serialize import inherited, safe_text

_now = time.time
_clock = time.perf_counter
_OPEN_CALLS_LIMIT = 10000

# What a processor's `describe` returns: the parts of its one-line label; None parts are left out.
LabelParts = Sequence[Optional[str]]


def error_text(error: BaseException) -> str:
    return "%s: %s" % (type(error).__name__, str_or_none(error))


def str_or_none(value: Any) -> Optional[str]:
    """str(value) where that runs only the interpreter's own code, else a text read without it."""
    if type(value) is str:
        return value
    try:
        if not _builtin_str(type(value)):
            return safe_text(value)
        text = str(value)
        return text if type(text) is str else None
    except Exception:
        return None


def _builtin_str(t: type) -> bool:
    # The __str__ the type inherits comes from a builtin class (BaseException's, object's), written in C.
    return isinstance(inherited(t, "__str__"), _C_METHODS)


_C_METHODS = (types.WrapperDescriptorType, types.MethodDescriptorType, types.BuiltinFunctionType)


def locals_of(frame: Any) -> Dict[str, Any]:
    return frame.f_locals


def get(obj: Any, name: str, default: Any = None) -> Any:
    try:
        return getattr(obj, name, default)
    except Exception:
        return default


class FrameProcessor(object):
    """Base of the processors: the core calls `process` on a library function's call or return.

    A subclass's docstring says, in its first line, which core position and library entry point it
    stands for; its `describe` labels its records for people.
    """

    types = ("", "")  # record type on call, on return

    def __init__(self) -> None:
        self._open_calls: Dict[Any, Tuple[float, Any]] = {}
        # The clock read first thing at a return (TimedProcessor), which `finish` ends the call's span at.
        self._returned_at: Optional[float] = None

    def process(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        stamp = _now()
        try:
            record = self.record(frame, event, arg, call_frames)
        except BaseException as error:
            if is_interrupt(error):
                raise
            record = {"type": self._fallback_type(frame, event), "event": event, "error": error_text(error)}
        record["timestamp"] = stamp
        return record

    def record_type(self, frame: Any, event: str) -> str:
        return self.types[0] if event == "call" else self.types[1]

    def _fallback_type(self, frame: Any, event: str) -> str:
        try:
            return self.record_type(frame, event)
        except Exception:
            return self.types[0] if event == "call" else self.types[1]

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        raise NotImplementedError

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        """The parts of a record's one-line label (`orvo show`, trace viewers), None parts left out:
        `fields` is the record merged with its end record, `style.short(value, limit)` shortens a value
        and `style.arrow` points at a result."""
        raise NotImplementedError

    # Calls are paired with their returns by the frame object, alive in between.
    def begin(self, key: Any, state: Any = None) -> None:
        if len(self._open_calls) > _OPEN_CALLS_LIMIT:
            self._open_calls.clear()
        self._open_calls[key] = (_clock(), state)

    def finish(self, key: Any) -> Tuple[Optional[float], Any]:
        """(duration in seconds or None, state saved at the call)."""
        ended, self._returned_at = self._returned_at, None
        started = self._open_calls.pop(key, None)
        if started is None:
            return None, None
        return (ended if ended is not None else _clock()) - started[0], started[1]


class TimedProcessor(FrameProcessor):
    """A processor whose call and return records are paired into a duration.

    The duration measures the library call, not orvo: its clock starts once the call's record is
    built and stops before anything is done for the return's, so that reading the call's arguments,
    masking and rendering them fall outside it."""

    def process(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        if event != "call":
            self._returned_at = _clock()
            return FrameProcessor.process(self, frame, event, arg, call_frames)
        record = FrameProcessor.process(self, frame, event, arg, call_frames)
        key = id(frame)
        opened = self._open_calls.get(key)
        if opened is not None:
            self._open_calls[key] = (_clock(), opened[1])
        return record

    def record(self, frame: Any, event: str, arg: Any, call_frames: Any) -> Dict[str, Any]:
        record: Dict[str, Any] = {"type": self.record_type(frame, event), "event": event}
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

    def on_call(self, frame: Any) -> Dict[str, Any]:
        return {}

    def on_return(self, frame: Any, arg: Any) -> Dict[str, Any]:
        return {}


def status_of(fields: Dict[str, Any], style: Any) -> Optional[str]:
    """The label part for a response status, when the record has one."""
    status = fields.get("status")
    return "%s %s" % (style.arrow, status) if status is not None else None
