"""The spool: a local SQLite store for the traces a save could not get into PostgreSQL, kept until
`orvo push --to URL` sends them."""

from __future__ import annotations

import os
import sys
import threading
from typing import Set

from orvo import settings
from orvo.db.location import shown

# The stores this process said it spools for: the line is written once per store, not per trace.
_said: Set[str] = set()
_said_lock = threading.Lock()
# The traces this process kept in a spool, for a run's summary to count.
_kept = 0


def path() -> str:
    """The spool of the working directory, as an absolute path."""
    return os.path.abspath(settings.SPOOL_PATH)


def kept(url: str, reason: str) -> str:
    """The spool a trace meant for `url` goes to instead, said once for the process on stderr."""
    global _kept
    spool = path()
    with _said_lock:
        first = url not in _said
        _said.add(url)
        _kept += 1
    if first:
        _say(
            "orvo: cannot save into %s (%s): traces are kept in %s until `orvo push --to URL` sends them\n"
            % (shown(url), reason, spool)
        )
    return spool


def kept_count() -> int:
    """How many traces this process has kept in a spool so far."""
    return _kept


def _say(line: str) -> None:
    try:
        sys.stderr.write(line)
        sys.stderr.flush()
    except (OSError, ValueError):  # no stderr, or a closed one: the spool is there all the same
        pass
