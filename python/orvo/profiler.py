"""The host profiler: the object handed to the native core, and its start, stop and save."""

from __future__ import annotations

import functools
import os
import threading
from typing import Any, Callable, Iterable, List, Optional, TypeVar, Union

from orvo import _orvo, processors, settings

_F = TypeVar("_F", bound=Callable[..., Any])
# A file-name pattern, or several.
Patterns = Union[str, "os.PathLike[str]", Iterable[Union[str, "os.PathLike[str]"]], None]

# "trc_" and a ULID, from the same generator as the core's own trace and frame ids.
new_trace_id: Callable[[], str] = _orvo.new_trace_id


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
    """

    def __init__(
        self,
        db_path: Union[str, "os.PathLike[str]", None] = None,
        *,
        one_trace_per_test: bool = False,
        include_frames: Patterns = (),
        ignore_frames: Patterns = None,
        wal_mode: bool = True,
    ) -> None:
        """include_frames: file-name patterns always recorded; ignore_frames: patterns never recorded,
        on top of settings.DEFAULT_IGNORE_FRAMES."""
        if db_path is None:
            db_path = settings.db_path_from_env()
        # Absolute, so that a program that changes directory still writes where it was asked to.
        self.db_path: str = os.path.abspath(os.fspath(db_path))
        self.one_trace_per_test = bool(one_trace_per_test)
        ignored = list(settings.DEFAULT_IGNORE_FRAMES)
        ignored.extend(p for p in _patterns(ignore_frames, "ignore_frames") if p not in ignored)
        self.config = {
            "filters": {
                "include_frames": _patterns(include_frames, "include_frames"),
                "ignore_frames": ignored,
            },
            "wal_mode": bool(wal_mode),
        }
        self.trace_id: str = new_trace_id()
        self._default_include_frames: List[processors.FrameProcessor] = processors.default_processors()
        # Set by the core at the first start.
        self.native_profiler: Optional[Any] = None
        self._thread: Optional[int] = None

    def start(self) -> None:
        """Begin recording the calling thread; each start after the first begins a new trace."""
        if self.native_profiler is not None:
            # A registration starts with no records: keeping the id would let its
            # save overwrite the trace stored under it before.
            self.trace_id = new_trace_id()
        _orvo.register_profiler(self)
        self._thread = threading.get_ident()

    def stop(self) -> None:
        """Stop recording the calling thread."""
        _orvo.register_noop_profiler()
        if self._thread == threading.get_ident():
            self._thread = None

    def save(self) -> None:
        """Store everything recorded since start() under this profiler's trace id."""
        if self.native_profiler is None:
            raise RuntimeError("the profiler was never started: nothing to save")
        if self._thread == threading.get_ident():
            raise RuntimeError("stop() the profiler on this thread before save()")
        self.native_profiler.save_request_in_db()

    def restart(self) -> None:
        """Start afresh on the calling thread: a new trace id and no records."""
        if self._thread == threading.get_ident():
            self.stop()
        if self.native_profiler is None:
            self.trace_id = new_trace_id()
        self.start()

    def __enter__(self) -> Profiler:
        self.start()
        return self

    def __exit__(self, kind: Any, value: Any, tb: Any) -> None:
        self.stop()
        self.save()

    def __call__(self, func: _F) -> _F:
        """Decorator: each call of func is traced and saved as one trace."""

        @functools.wraps(func)
        def traced(*args: Any, **kwargs: Any) -> Any:
            self.start()
            try:
                return func(*args, **kwargs)
            finally:
                self.stop()
                self.save()

        return traced  # type: ignore[return-value]
