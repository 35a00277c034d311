"""Traces as collapsed stacks, Brendan Gregg's folded format that flamegraph.pl, speedscope and most
flame graph tools read: a line per distinct stack, `outer;inner;innermost WEIGHT`, the weight the
microseconds spent in the innermost node itself."""

from __future__ import annotations

import collections
from typing import Dict, Iterator, List

from orvo import calltree, profile
from orvo.controls import printable
from orvo.render.chrome import Source


def collapsed_lines(sources: List[Source]) -> Iterator[str]:
    """The folded stacks of `sources`, summed over the whole trace, in the order each stack was first
    seen; a linked trace's (a thread's) under a root naming its thread. Stacks of less than a
    microsecond are left out, as they would weigh 0."""
    weights: Dict[str, float] = collections.OrderedDict()
    for index, source in enumerate(sources):
        visits = calltree.visits(calltree.stream(source.records))
        found: Dict[str, float] = collections.OrderedDict()
        for stack, seconds in profile.self_times(visits):
            key = ";".join(_name(name) for name in stack)
            found[key] = found.get(key, 0.0) + seconds
        root = "" if index == 0 else _name("thread %s" % source.rest.get("thread_name", source.trace_id)) + ";"
        for key, seconds in found.items():
            weights[root + key] = weights.get(root + key, 0.0) + seconds
    for key, seconds in weights.items():
        micros = int(round(seconds * 1e6))
        if micros > 0:
            yield "%s %d\n" % (key, micros)


def _name(name: str) -> str:
    # A name holds no ";" (it parts the stack) and no line break; the weight after the last space.
    return printable(" ".join(name.replace(";", ":").split()))
