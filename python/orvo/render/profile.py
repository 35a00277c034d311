"""A trace's profile as a table for the terminal: a line per recorded function, as pstats prints one."""

from __future__ import annotations

from typing import Iterator, List

from orvo.profile import Profile, Stats
from orvo.render.labels import duration

_HEADER = ("CALLS", "TOTAL", "SELF", "SQL", "FUNCTION")


def profile_lines(profile: Profile, key: str, limit: int = 0) -> Iterator[str]:
    """The table of `profile` sorted by `key` (a profile.SORT_KEYS name), its first `limit` functions
    (0: all), then a line saying how many were left out."""
    ordered = profile.sorted(key)
    shown = ordered[:limit] if limit else ordered
    if not shown:
        yield "(no recorded functions)"
        return
    rows = [_row(stats) for stats in shown]
    widths = [max(len(_HEADER[i]), max(len(row[i]) for row in rows)) for i in range(4)]
    for row in [_HEADER] + rows:
        yield "  ".join([row[i].rjust(widths[i]) for i in range(4)] + list(row[4:]))
    if len(ordered) > len(shown):
        yield "(%d more functions; --limit 0 lists all)" % (len(ordered) - len(shown))


def _row(stats: Stats) -> List[str]:
    return [
        "%d" % stats.calls,
        duration(stats.total) or "0",
        duration(stats.self) or "0",
        "%d" % stats.sql,
        "%s  %s" % (stats.name, stats.place),
    ]
