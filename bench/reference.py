"""A pure-Python twin of the native capture pipeline, on sys.setprofile.

It builds the same records the same way (patterns, library rules, default exclusions, frame
records with path, qualified name, locals and argument through the host serializer, frame ids,
call sites, processors, test boundaries), so that the benchmark can say what the native core
saves. It is a baseline, not a product: it keeps no borrow state and is not thread-aware."""

import builtins
import dis
import importlib
import inspect
import json
import os
import secrets
import sys
import time

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

# code name -> (processor, event or None for any, must-match, must-not-match, dynamic test)
LIBRARY_RULES = {
    "get_response": (0, None, "/orvo/middleware.py", None, None),
    "render": (1, None, "django/template/backends/django.py", None, None),
    "apply_async": (2, None, "celery", "sentry_sdk", None),
    "execute": (3, None, "/huey/api.py", None, "huey"),
    "send": (4, None, "requests/sessions", None, None),
    "do_open": (5, None, "urllib/request", None, None),
    "urlopen": (6, None, "urllib3/connectionpool", None, None),
    "handle_uncaught_exception": (7, "call", "django", None, None),
    "_log": (8, "return", "/logging/", None, None),
    "execute_sql": (9, None, "/django/db/models/sql/compiler.py", None, "sql"),
    "startTest": (10, "call", "unittest/result.py", None, None),
    "stopTest": (10, "call", "unittest/result.py", None, None),
    "pytest_runtest_logstart": (11, "call", "orvo/pytest_plugin.py", None, None),
    "pytest_runtest_logfinish": (11, "call", "orvo/pytest_plugin.py", None, None),
}
# The frame's last instruction at a return that is no plain one (see how_it_left).
_OP = dis.opmap
_RETURNS = {_OP[name] for name in ("RETURN_VALUE", "RETURN_CONST") if name in _OP}
_SUSPENDING = 0x20 | 0x80 | 0x200  # CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR


def _at_suspension(frame):
    """Whether the frame sits at a yield or await: its last instruction is the yield (the yield from
    after it up to 3.10), or from 3.13 the RESUME after it."""
    code = frame.f_code
    if not code.co_flags & _SUSPENDING or frame.f_lasti < 0:
        return False
    op, oparg = code.co_code[frame.f_lasti], code.co_code[frame.f_lasti + 1]
    following = code.co_code[frame.f_lasti + 2] if frame.f_lasti + 2 < len(code.co_code) else None
    return (
        op == _OP["YIELD_VALUE"]
        or (op == _OP.get("RESUME") and oparg & 3 != 0)
        or (following is not None and following == _OP.get("YIELD_FROM"))
    )


def how_it_left(frame):
    """None for a plain return, else "exception", "yield" or "await", from the frame's last
    instruction: a Python-level profile function gets None for an unwind, as for a return of None."""
    if _at_suspension(frame):
        return "await" if frame.f_code.co_flags & 0x80 else "yield"
    return None if frame.f_code.co_code[frame.f_lasti] in _RETURNS else "exception"


def resumes(frame):
    """Whether the frame, at a call, resumes after a suspension rather than starts."""
    return frame.f_lasti >= 0 if sys.version_info < (3, 11) else _at_suspension(frame)


LIBRARY = ("lib/python", "/site-packages/")
ORVO = ("/orvo/middleware", "/orvo/profiler", "/orvo/serialize")


def ulid():
    value = (int(time.time() * 1000) & (2**48 - 1)) << 80 | secrets.randbits(80)
    return "".join(ALPHABET[(value >> shift) & 31] for shift in range(125, -1, -5))


def dump_json(value):
    return json.loads(importlib.import_module("orvo.serialize").dump_json(value))


def frame_path(frame):
    path = os.path.realpath(frame.f_code.co_filename, **({"strict": True} if sys.version_info >= (3, 10) else {}))
    cwd = os.path.realpath(os.getcwd())
    if path == cwd or path.startswith(cwd.rstrip("/") + "/"):
        path = path[len(cwd) :].lstrip("/")
    return "%s:%s" % (path, frame.f_lineno)


def dotted(obj):
    return "%s.%s" % (obj.__module__, obj.__qualname__)


def _qualname_inner(frame, name):
    try:
        caller = frame.f_back
        if caller is None:
            return None
        try:
            return dotted(caller.f_locals[name])
        except KeyError:
            pass
        local = frame.f_locals
        getattr_static = inspect.getattr_static
        try:
            found = getattr_static(local["self"], name)
            if isinstance(found, builtins.property):
                found = found.fget
            return dotted(found)
        except KeyError:
            pass
        try:
            cls = local["cls"]
            if isinstance(cls, type):
                return dotted(getattr_static(cls, name))
        except KeyError:
            pass
        globals_ = frame.f_globals
        try:
            return "%s.%s" % (globals_["__name__"], globals_["__qualname__"])
        except KeyError:
            return dotted(globals_[name])
    except Exception:
        return None


def get_qualname(frame):
    code = frame.f_code
    qualname = getattr(code, "co_qualname", None)
    if qualname is not None:
        return "%s.%s" % (frame.f_globals["__name__"], qualname)
    if code.co_name == "<module>":
        return "%s.<module>" % frame.f_globals["__name__"]
    return _qualname_inner(frame, code.co_name)


class ReferenceProfiler:
    def __init__(self, host_profiler):
        config = host_profiler.config
        filters = {}
        try:
            filters = config["filters"]
        except Exception:
            pass
        self.include = self._patterns(filters, "include_frames")
        self.ignore = self._patterns(filters, "ignore_frames")
        self.config = config
        self.db_path = str(host_profiler.db_path)
        self.one_trace_per_test = host_profiler.one_trace_per_test
        self.trace_id = host_profiler.trace_id
        self.processors = list(host_profiler._default_include_frames)
        self.timestamp = time.time()
        self.frames_of_interest = []
        self.call_frames = []
        self.frame_ids = {}
        self.suspended = {}
        self.start_test_index = 0

    @staticmethod
    def _patterns(filters, key):
        try:
            return list(filters[key])
        except Exception:
            return []

    def install(self):
        sys.setprofile(self.profile)

    def profile(self, frame, event, arg):
        if event != "call" and event != "return":
            return
        file_name = frame.f_code.co_filename
        if any(p in file_name for p in self.include):
            return self.process_frame(frame, event, arg)
        if any(p in file_name for p in self.ignore):
            return
        code_name = frame.f_code.co_name
        processor = self.match_default_include_frame(frame, event, code_name, file_name)
        if processor is not None:
            return self.apply_frame_processor(processor, frame, event, arg)
        if self.is_ignored_by_default(frame, code_name, file_name):
            return
        self.process_frame(frame, event, arg)

    def match_default_include_frame(self, frame, event, code_name, file_name):
        rule = LIBRARY_RULES.get(code_name)
        if rule is None:
            return None
        position, wanted_event, must, must_not, dynamic = rule
        if wanted_event is not None and event != wanted_event:
            return None
        if must not in file_name or (must_not is not None and must_not in file_name):
            return None
        processor = self.processors[position]
        if dynamic == "huey":
            if processor.klass is None:
                processor.klass = importlib.import_module("huey.api").Task
            if not isinstance(frame.f_locals["self"], processor.klass):
                return None
        elif dynamic == "sql":
            holder = type(processor)
            if holder.klass is None:
                holder.klass = importlib.import_module("django.db.models.sql.compiler").SQLUpdateCompiler
            if frame.f_code is holder.klass.execute_sql.__code__:
                return None
        return processor

    @staticmethod
    def is_ignored_by_default(frame, code_name, file_name):
        if any(p in file_name for p in LIBRARY) or "<frozen " in file_name or any(p in file_name for p in ORVO):
            return True
        if code_name == "<module>" or "<string>" in file_name or file_name.startswith("<attrs generated"):
            return True
        caller = frame.f_back
        if caller is None:
            return False
        name = caller.f_code.co_filename
        if not name:
            caller = caller.f_back
            if caller is None:
                return False
            name = caller.f_code.co_filename
        return name.endswith("attr/_make.py")

    def process_frame(self, frame, event, arg):
        site = None
        if event == "call" and self.call_frames:
            caller, caller_id = self.call_frames[-1]
            site = {"call_frame_id": caller_id, "line_number": caller.f_lineno}
        co_name = frame.f_code.co_name
        path = frame_path(frame)
        qualname = get_qualname(frame)
        local = dump_json(frame.f_locals)
        how = how_it_left(frame) if event == "return" else None
        resumed = None
        if event == "call":
            resumed = self.suspended.pop(id(frame), None) is frame.f_code and resumes(frame)
            resumed = self.frame_ids.get(id(frame)) if resumed else None
            frame_id = "frm_" + ulid()
            self.frame_ids[id(frame)] = frame_id
            self.call_frames.append((frame, frame_id))
        elif self.call_frames:
            self.call_frames.pop()
        if how in ("yield", "await"):
            self.suspended[id(frame)] = frame.f_code
        record = {
            "path": path,
            "co_name": co_name,
            "qualname": qualname,
            "event": event,
            "frame_id": self.frame_ids.get(id(frame)),
            "arg": dump_json(arg),
            "locals": local,
            "timestamp": time.time(),
            "type": "frame",
            "user_code_call_site": site,
        }
        self.frames_of_interest.append(json.dumps(record, separators=(",", ":"), ensure_ascii=False))
        if how is not None:
            exit_record = {"type": "frame_exit", "frame_id": record["frame_id"], "how": how}
            self.frames_of_interest.append(json.dumps(exit_record, separators=(",", ":")))
        if resumed is not None:
            resume_record = {"type": "frame_resume", "frame_id": record["frame_id"], "resumes": resumed}
            self.frames_of_interest.append(json.dumps(resume_record, separators=(",", ":")))

    def apply_frame_processor(self, processor, frame, event, arg):
        calls = [(f, i) for f, i in self.call_frames]
        result = processor.process(frame, event, arg, calls)
        self.frames_of_interest.append(json.dumps(dump_json(result), separators=(",", ":"), ensure_ascii=False))
        if self.one_trace_per_test:
            kind = result["type"]
            if kind == "end_test":
                self.save_in_db(self.start_test_index)
            elif kind == "start_test":
                self.trace_id = "trc_" + ulid()
                self.start_test_index = len(self.frames_of_interest) - 1

    def save_in_db(self, first=0):
        version = importlib.import_module("orvo.version").__version__
        commit = importlib.import_module("orvo.git").COMMIT_SHA
        document = (
            '{"command_line_args":%s,"current_commit_sha":%s,"frames_of_interest":[%s],'
            '"meta":{"version":%s,"use_frame_boundaries":true},"timestamp":%s,"trace_id":%s}'
            % (
                json.dumps(list(sys.argv), ensure_ascii=False),
                json.dumps(commit, ensure_ascii=False),
                ",".join(self.frames_of_interest[first:]),
                json.dumps(version, ensure_ascii=False),
                json.dumps(self.timestamp),
                json.dumps(self.trace_id),
            )
        )
        try:
            wal_mode = self.config["wal_mode"]
        except Exception:
            wal_mode = None
        storage = importlib.import_module("orvo.db").save_invocation_in_sqlite
        storage(self.db_path, self.trace_id, document, wal_mode)
