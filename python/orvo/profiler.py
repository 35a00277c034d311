"""The host profiler: the object handed to the native core, and its start, stop and save."""

from __future__ import annotations

import copy
import functools
import os
import sys
import threading
from typing import Any, Callable, Iterable, List, Optional, TypeVar, Union

from orvo import _orvo, _orvo_host, calibration, db, processors, settings, threads

_F = TypeVar("_F", bound=Callable[..., Any])
# A file-name pattern, or several.
Patterns = Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]], None]

# "trc_" and a ULID, from the same generator as the core's own trace and frame ids.
new_trace_id: Callable[[], str] = _orvo_host.new_trace_id

# The record text one trace may hold; past it, records are counted in the trace's
# meta "dropped_records", not kept. SQLite stores no text over 1 GB.
DEFAULT_MAX_TRACE_BYTES = 256 * 1024 * 1024
MAX_TRACE_BYTES_ENV = "ORVO_MAX_TRACE_BYTES"

# Said on stderr, once a trace, when the trace reaches its bound and starts dropping records.
BOUND_REACHED = "orvo: trace %s reached its bound of %s; further records are dropped (the trace will say how many)"


def trace_bound_reached(trace_id: str, max_bytes: int) -> None:
    """Called by the core at the first record a trace drops, while the program runs: says so in one line
    on the interpreter's own stderr (not on a replacement the program put in sys.stderr, whose code
    would run). Never fails: a closed stderr, or none, is left alone."""
    stream = sys.__stderr__
    if stream is None:
        return
    try:
        stream.write(BOUND_REACHED % (trace_id, _bytes_text(max_bytes)) + "\n")
        stream.flush()
    except Exception:  # (OSError, ValueError) closed, or an unwritable descriptor
        pass


def _bytes_text(count: int) -> str:
    """256 MiB, 1.5 MiB, 20 KiB, 900 bytes."""
    for unit, size in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size:
            return "%s %s" % (("%.1f" % (count / size)).rstrip("0").rstrip("."), unit)
    return "%d bytes" % count


# The core's profiler class, known once any profiler has registered.
_native_type: Optional[type] = None


def _max_trace_bytes(value: Optional[int]) -> int:
    source = "max_trace_bytes"
    if value is None:
        text = os.environ.get(MAX_TRACE_BYTES_ENV, "").strip()
        if not text:
            return DEFAULT_MAX_TRACE_BYTES
        source = MAX_TRACE_BYTES_ENV
        try:
            value = int(text)
        except ValueError:
            raise ValueError("%s must be a whole number of bytes, not %r" % (source, text)) from None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (source, type(value).__name__))
    if value < 0:
        raise ValueError("%s must not be negative: %d" % (source, value))
    return value


def _recording_profiler() -> Optional[Any]:
    """The core's profiler recording the calling thread, if any, on either engine."""
    current = _orvo_host.monitoring_profiler()
    if current is not None:
        return current
    current = sys.getprofile()
    return current if _native_type is not None and type(current) is _native_type else None


def thread_is_recorded() -> bool:
    """Whether something profiles the calling thread: a profile function (orvo's or the program's), or
    orvo's monitoring engine."""
    return sys.getprofile() is not None or _orvo_host.monitoring_profiler() is not None


def stop_recording_thread() -> None:
    """Whatever state a failure left, the calling thread is recorded by neither engine any more."""
    _orvo_host.stop_monitoring()
    sys.setprofile(None)


def _patterns(value: Patterns, what: str) -> List[str]:
    if value is None:
        return []
    if isinstance(value, (str, os.PathLike)):
        value = [value]
    patterns = []
    for item in value:
        item = os.fspath(item) if isinstance(item, os.PathLike) else item
        if not isinstance(item, str):
            raise TypeError("%s patterns must be str, not %s" % (what, type(item).__name__))
        patterns.append(item)
    return patterns


class Profiler(object):
    """Records the calling thread into one trace (or one per test) stored in SQLite.

    with Profiler() as p:      # start, then stop and save on exit
        run()

    @Profiler()                # trace one call of the function, then save
    def job(): ...

    Started on a thread that another profiler records, it records its own trace, linked to
    the other one's by `parent_trace_id`, and gives the thread back to it at stop. Entered
    again on the thread it records (a decorated function calling itself), it goes on with the
    same trace.

    A thread started while it records is recorded too, into a trace of the thread's own linked to this
    one's, stored once the thread has ended (see orvo.threads).
    """

    def __init__(
        self,
        db_path: Union[str, "os.PathLike[str]", None] = None,
        *,
        one_trace_per_test: bool = False,
        include_frames: Patterns = (),
        ignore_frames: Patterns = None,
        wal_mode: bool = True,
        max_trace_bytes: Optional[int] = None,
        lenient_frame_paths: Optional[bool] = None,
        engine: Optional[str] = None,
    ) -> None:
        """include_frames: file-name patterns always recorded; ignore_frames: patterns never recorded,
        on top of settings.DEFAULT_IGNORE_FRAMES and settings.OWN_FILE_PATTERNS; max_trace_bytes: the
        record text one trace may hold (default: $ORVO_MAX_TRACE_BYTES, else DEFAULT_MAX_TRACE_BYTES);
        lenient_frame_paths: record a frame whose file cannot be resolved instead of failing its event
        (default: settings.LENIENT_FRAME_PATHS); engine: "profile" or "monitoring" (default:
        settings.engine())."""
        if db_path is None:
            db_path = settings.db_path_from_env()
        # Absolute, so that a program that changes directory still writes where it was asked to (a
        # postgresql:// URL is kept as it is).
        self.db_path: str = db.location.absolute(db_path)
        self.one_trace_per_test = bool(one_trace_per_test)
        self.engine: str = settings.engine(engine)
        ignored = list(dict.fromkeys(settings.DEFAULT_IGNORE_FRAMES + settings.OWN_FILE_PATTERNS))
        ignored.extend(p for p in _patterns(ignore_frames, "ignore_frames") if p not in ignored)
        self.config = {
            "filters": {
                "include_frames": _patterns(include_frames, "include_frames"),
                "ignore_frames": ignored,
            },
            "wal_mode": bool(wal_mode),
            "max_trace_bytes": _max_trace_bytes(max_trace_bytes),
            "lenient_frame_paths": bool(
                settings.LENIENT_FRAME_PATHS if lenient_frame_paths is None else lenient_frame_paths
            ),
        }
        self.trace_id: str = new_trace_id()
        # The trace this one was started inside, read by the core at each start.
        self.parent_trace_id: Optional[str] = None
        # The thread it records, when a profiler's recording started that thread; stored with the trace.
        self.thread_name: Optional[str] = None
        self._default_include_frames: List[processors.FrameProcessor] = processors.default_processors()
        # Set by the core at the first start.
        self.native_profiler: Optional[Any] = None
        self._thread: Optional[int] = None
        # The process it records in: a forked child holds none of its parent's other threads.
        self._pid: Optional[int] = None
        # The registration this one interrupted on its thread, given back at stop, and its engine.
        self._outer: Optional[Any] = None
        self._outer_engine = "profile"
        # How many times the thread it records entered it again.
        self._depth = 0
        # Whether the program put a profile function of its own in this one's place while it recorded.
        self.profile_function_replaced = False

    def start(self) -> None:
        """Begin recording the calling thread; each start after the first begins a new trace."""
        outer = _recording_profiler()
        if outer is not None and outer is self.native_profiler:
            outer = None
        outer_engine = "monitoring" if outer is not None and outer is _orvo_host.monitoring_profiler() else "profile"
        self._register(None if outer is None else _orvo_host.trace_id_of(outer))
        self._outer, self._outer_engine = outer, outer_engine
        threads.recording_started(self)

    def _register(self, parent_trace_id: Optional[str]) -> None:
        global _native_type
        if self.native_profiler is not None:
            # A registration starts with no records: keeping the id would let its
            # save overwrite the trace stored under it before.
            self.trace_id = new_trace_id()
        self.parent_trace_id = parent_trace_id
        self.profile_function_replaced = False
        if self.engine == "monitoring":
            _orvo_host.register_monitoring(self)
        else:
            _orvo_host.stop_monitoring()  # one engine records a thread at a time
            _orvo.register_profiler(self)
        _native_type = type(self.native_profiler)
        self._thread = threading.get_ident()
        self._pid = os.getpid()

    def record_thread(self, name: str) -> Profiler:
        """Registers on the calling thread, one that started while this profiler recorded, a profiler of
        its own: this one's database and settings, its trace linked to the one this profiler records now."""
        assert self.native_profiler is not None
        child = Profiler(self.db_path, engine=self.engine)
        child.config = copy.deepcopy(self.config)
        child.thread_name = name
        child._register(_orvo_host.trace_id_of(self.native_profiler))
        return child

    def save_ended_thread(self) -> None:
        """Stores the trace of a thread recorded by record_thread(), once that thread has ended."""
        self._thread = None
        self.save()

    def stop(self) -> None:
        """Stop recording the calling thread; a profiler this one interrupted there records again. Where
        the program has put a profile function of its own in this one's place, that one stays."""
        outer, outer_engine = None, "profile"
        if self._thread == threading.get_ident():
            if self.replaced_here():
                self.profile_function_replaced = True  # the trace says so
            self._thread, outer, self._outer = None, self._outer, None
            outer_engine, self._outer_engine = self._outer_engine, "profile"
        threads.recording_stopped(self)
        if self.profile_function_replaced and sys.getprofile() is not None:
            return
        if self.native_profiler is not None and _orvo_host.monitoring_profiler() is self.native_profiler:
            _orvo_host.stop_monitoring()
        if outer is not None:
            if outer_engine == "monitoring":
                _orvo_host.resume_monitoring(outer)
            else:
                _orvo_host.resume_profiler(outer)
        elif self.engine != "monitoring":
            _orvo.register_noop_profiler()

    def replaced_here(self) -> bool:
        """Whether, on the thread it records (the calling one), the program has replaced this profiler's
        profile function (sys.setprofile; cProfile, yappi or pyinstrument before CPython 3.12): what ran
        after that was not recorded. Another of orvo's profilers there is no replacement."""
        return self._thread == threading.get_ident() and _recording_profiler() is None

    def save(self) -> None:
        """Store everything recorded since start() under this profiler's trace id, and the traces of
        the threads started meanwhile that have ended."""
        if self.native_profiler is None:
            raise RuntimeError("the profiler was never started: nothing to save")
        if self._thread == threading.get_ident():
            raise RuntimeError("stop() the profiler on this thread before save()")
        recording = self._recording_elsewhere()
        if recording is not None:
            # The save would read the records while that thread adds to them.
            raise RuntimeError(
                "the profiler still records thread %s: stop() it on that thread before save()" % recording
            )
        db.saving.thread_name = self.thread_name
        db.saving.profile_function_replaced = self.profile_function_replaced
        try:
            try:
                db.saving.calibration = calibration.measured() if settings.calibrating() else None
            finally:  # an interrupt while measuring goes on to the program once the trace is saved
                self.native_profiler.save_request_in_db()
        finally:
            db.saving.thread_name = db.saving.calibration = None
            db.saving.profile_function_replaced = False
        # A forked child's save stores under an id of its own.
        self.trace_id = _orvo_host.trace_id_of(self.native_profiler)
        threads.collect(self)

    def _recording_elsewhere(self) -> Optional[str]:
        """The name of the thread, another than the calling one, that this profiler still records, if
        one does in this process."""
        ident = self._thread
        if ident is None or ident == threading.get_ident() or self._pid != os.getpid():
            return None
        if ident not in sys._current_frames():  # it ended without stop()
            return None
        return next((repr(t.name) for t in threading.enumerate() if t.ident == ident), str(ident))

    def restart(self) -> None:
        """Start afresh on the calling thread: a new trace id and no records."""
        if self._thread == threading.get_ident():
            self.stop()
        if self.native_profiler is None:
            self.trace_id = new_trace_id()
        self.start()

    def __enter__(self) -> Profiler:
        if self._thread == threading.get_ident():
            self._depth += 1
        else:
            self.start()
        return self

    def __exit__(self, kind: Any, value: Any, tb: Any) -> None:
        if self._depth and self._thread == threading.get_ident():
            self._depth -= 1
            return
        self.stop()
        self.save()

    def __call__(self, func: _F) -> _F:
        """Decorator: each outermost call of func is traced and saved as one trace."""

        @functools.wraps(func)
        def traced(*args: Any, **kwargs: Any) -> Any:
            with self:
                return func(*args, **kwargs)

        return traced  # type: ignore[return-value]
