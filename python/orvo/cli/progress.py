"""Progress on stderr for long work, shown only when stderr is a terminal."""

from __future__ import annotations

import sys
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
