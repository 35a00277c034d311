"""Progress on stderr for long work, shown only when stderr is a terminal."""

from __future__ import annotations

import _thread
import sys
import time
from typing import Any, Iterable, Iterator, TypeVar

_T = TypeVar("_T")


def stderr_is_tty() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


class Progress(object):
    """A percentage for work over many items."""

    THRESHOLD = 50000

    def __init__(self, label: str, total: int) -> None:
        self.label = label
        self.total = total
        self.active = total >= self.THRESHOLD and stderr_is_tty()
        self.every = max(total // 100, 1)
        self.count = 0

    def step(self, index: int) -> None:
        if index % self.every == 0:
            sys.stderr.write("\rorvo: %s %3d%%" % (self.label, index * 100 // self.total))
            sys.stderr.flush()

    def counted(self, items: Iterable[_T]) -> Iterator[_T]:
        """`items`, stepping on with each; the count goes on across several calls."""
        for item in items:
            self.step(self.count)
            self.count += 1
            yield item

    def done(self) -> None:
        if self.active:
            sys.stderr.write("\r" + " " * (len(self.label) + 12) + "\r")
            sys.stderr.flush()


class Note(object):
    """A line saying what is being done, cleared when it is done."""

    def __init__(self, label: str) -> None:
        self.label = label
        self.active = stderr_is_tty()

    def __enter__(self) -> None:
        if self.active:
            sys.stderr.write("orvo: %s..." % self.label)
            sys.stderr.flush()

    def __exit__(self, *exc: Any) -> None:
        if self.active:
            sys.stderr.write("\r" + " " * (len(self.label) + 10) + "\r")
            sys.stderr.flush()


class Pending(object):
    """A line saying what is being done, shown once it has taken AFTER seconds, and cleared when it is
    done. It is written by a thread of the low-level `_thread` module, which the program's threading
    hooks, its thread list and its shutdown never see; the work itself runs where it is."""

    AFTER = 1.0

    def __init__(self, label: str) -> None:
        self.label = label
        # Only on the process's own stderr: one the program put in its place is the program's.
        self.stream = sys.__stderr__
        self.active = sys.stderr is self.stream and self.stream is not None and stderr_is_tty()
        self.shown = False
        self._closed = False
        self._done = _thread.allocate_lock()
        self._writing = _thread.allocate_lock()
        self._started = 0.0

    def __enter__(self) -> "Pending":
        if self.active:
            self._done.acquire()
            self._started = time.monotonic()
            try:
                _thread.start_new_thread(self._wait, ())
            except RuntimeError:  # no thread to be had: the work goes on without its note
                self._done.release()
                self.active = False
        return self

    def _wait(self) -> None:
        if self._done.acquire(True, self.AFTER):
            return
        with self._writing:
            if not self._closed:
                _write(self.stream, "orvo: %s..." % self.label)
                self.shown = True

    def __exit__(self, *exc: Any) -> None:
        if not self.active:
            return
        self._done.release()
        with self._writing:
            self._closed = True
            if self.shown:
                failed = exc and exc[0] is not None
                _write(self.stream, "\n" if failed else " done (%.1f s)\n" % (time.monotonic() - self._started))


def _write(stream: Any, text: str) -> None:
    try:
        stream.write(text)
        stream.flush()
    except (OSError, ValueError):
        pass  # a terminal gone: the work goes on without its note
