"""The text `orvo diff` prints: what diff.compare found in two traces, as a summary line and a section
for each kind of difference, the calls drawn as `show` draws its tree."""

from __future__ import annotations

import collections
import os
import re
import sys
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from orvo import diff
from orvo.controls import escape_raw_controls
from orvo.json_encoders import compact_encoder
from orvo.render.labels import Style, corrected_note, duration, local_time

# A key of a changed object as JSON text, as the JSON output writes it.
_COMPACT = compact_encoder()


def report(found: Dict[str, Any], style: Style, limit: Optional[int]) -> Iterator[str]:
    """The lines of the text report: the two traces, a one-line summary, then a section for each kind
    of difference there is. `limit` caps the entries of a section (None: all), saying what it left out."""
    for side in ("a", "b"):
        yield from _about(side.upper(), found[side])
    if diff.subject(found["a"]) != diff.subject(found["b"]):
        yield "   (A and B are not runs of the same test, request or command: compared all the same)"
    yield ""
    yield _summary(found)
    yield from _sections(found, style, limit, "")
    threads = found["threads"]
    for thread in threads["compared"]:
        if thread["diff"]["differs"]:
            yield ""
            yield "thread %s: %s" % (thread["name"], _summary(thread["diff"]))
            yield from _sections(thread["diff"], style, limit, "  ")
    unpaired = [("A", thread) for thread in threads["only_a"]] + [("B", thread) for thread in threads["only_b"]]
    if unpaired:
        yield ""
        yield "threads not compared (no thread of that name in the other trace):"
        for side, thread in unpaired:
            yield "  only in %s: thread %s (%s)" % (side, thread["name"], thread["trace_id"])


def _about(side: str, trace: Dict[str, Any]) -> Iterator[str]:
    parts = ["started %s" % local_time(trace["started"]), "%d records" % trace["records"]]
    if trace["commit"]:
        parts.append("commit %s" % trace["commit"][:12])
    yield "%s  %s  %s" % (side, trace["trace_id"], trace["what"])
    yield "   " + "  |  ".join(parts)
    if trace["dropped_records"]:
        yield (
            "   %d records dropped (the trace reached its size cap): what they held is not compared"
            % trace["dropped_records"]
        )
    if trace.get("record_cost") is not None:
        yield "   " + corrected_note(trace["record_cost"])


def _summary(found: Dict[str, Any]) -> str:
    """The differences in one line, or "no differences"."""
    parts = []
    for field, what in (("outcome", "outcome"), ("status", "status")):
        if found[field]:
            parts.append("%s %s -> %s" % (what, found[field]["a"], found[field]["b"]))
    calls = found["calls"]
    if calls:
        added = sum(1 for entry in calls if not entry["calls"]["a"])
        removed = sum(1 for entry in calls if not entry["calls"]["b"])
        other = len(calls) - added - removed
        counts = [(added, "added"), (removed, "removed"), (other, "made a different number of times")]
        parts.append("calls: " + ", ".join("%d %s" % (n, what) for n, what in counts if n))
    returns = found["returns"]
    if returns:
        kinds = [entry["change"] for entry in returns]
        text = "%s changed" % _count(len(returns), "result", "results")
        extra = [
            (kinds.count("raises"), "now raises", "now raise"),
            (kinds.count("no_longer_raises"), "no longer raises", "no longer raise"),
        ]
        notes = ["%d %s" % (n, one if n == 1 else many) for n, one, many in extra if n]
        parts.append(text + (" (%s)" % ", ".join(notes) if notes else ""))
    sql = found["sql"]
    if sql["shapes"]:
        parts.append("SQL %d -> %d queries" % (sql["count"]["a"], sql["count"]["b"]))
    if sql["new_n_plus_one"]:
        parts.append(_count(len(sql["new_n_plus_one"]), "new N+1 query", "new N+1 queries"))
    if sql["gone_n_plus_one"]:
        parts.append(_count(len(sql["gone_n_plus_one"]), "N+1 query gone", "N+1 queries gone"))
    http = found["http"]
    if http["requests"]:
        parts.append("HTTP %d -> %d requests" % (http["count"]["a"], http["count"]["b"]))
    if http["status_changes"]:
        parts.append(
            _count(sum(c["count"] for c in http["status_changes"]), "HTTP status changed", "HTTP statuses changed")
        )
    logs = found["error_logs"]
    if logs["new"]:
        parts.append(_count(sum(e["count"] for e in logs["new"]), "new error log", "new error logs"))
    if logs["gone"]:
        parts.append(_count(sum(e["count"] for e in logs["gone"]), "error log gone", "error logs gone"))
    threads = found.get("threads")
    if threads:
        differing = sum(1 for thread in threads["compared"] if thread["diff"]["differs"])
        if differing:
            parts.append(_count(differing, "thread differs", "threads differ"))
        unpaired = len(threads["only_a"]) + len(threads["only_b"])
        if unpaired:
            parts.append(_count(unpaired, "thread not compared", "threads not compared"))
    return ", ".join(parts) if parts else "no differences"


def _count(n: int, one: str, many: str) -> str:
    return "%d %s" % (n, one if n == 1 else many)


def _sections(found: Dict[str, Any], style: Style, limit: Optional[int], indent: str) -> Iterator[str]:
    for section in (_outcome, _calls, _returns, _sql, _http, _error_logs):
        lines = list(section(found, style, limit))
        if lines:
            yield ""
            for line in lines:
                yield indent + line


def _outcome(found: Dict[str, Any], style: Style, limit: Optional[int]) -> Iterator[str]:
    for field, what in (("outcome", "test outcome"), ("status", "response status")):
        if found[field]:
            yield "%s: %s in A, %s in B" % (what, found[field]["a"], found[field]["b"])


def _calls(found: Dict[str, Any], style: Style, limit: Optional[int]) -> Iterator[str]:
    return _tree_section(
        "calls added, removed, or made a different number of times:",
        found["calls"],
        "call",
        lambda entry: ("calls", entry["name"]),
        _call_change,
        style,
        limit,
    )


def _returns(found: Dict[str, Any], style: Style, limit: Optional[int]) -> Iterator[str]:
    return _tree_section(
        "results that changed (return values, exceptions):",
        found["returns"],
        "result",
        lambda entry: None,
        _result_change,
        style,
        limit,
    )


def _tree_section(
    title: str,
    entries: List[Dict[str, Any]],
    what: str,
    own: Callable[[Dict[str, Any]], Any],
    note: Callable[[Dict[str, Any], Style], str],
    style: Style,
    limit: Optional[int],
) -> Iterator[str]:
    """The entries drawn as the tree of their call paths, each one's note at the end of its path, or on a
    line of its own below it where `own` gives the line's key. The same change in the same place of
    several calls of a loop is listed once, with the calls it was found in."""
    if not entries:
        return
    # Entries alike but for the number of the innermost numbered call on their path are one group.
    groups: Dict[Any, List[Dict[str, Any]]] = collections.OrderedDict()
    for entry in entries:
        text, path = note(entry, style), entry["path"]
        for at in range(len(path) - 1, -1, -1):
            if path[at] != diff.bare_step(path[at]):
                groups.setdefault(
                    (tuple(path[:at]), diff.bare_step(path[at]), tuple(path[at + 1 :]), own(entry), text), []
                ).append(entry)
                break
        else:
            groups.setdefault((tuple(path), None, (), own(entry), text), []).append(entry)
    yield title
    tree = _Branch()
    listed = list(groups.items())
    for (before, name, after, key, text), group in _cut(listed, limit):
        path = list(before) + ([] if name is None else [_calls_of(name, group, len(before), style)]) + list(after)
        branch = tree.at(path)
        if key is not None:
            branch = branch.child(key)
        branch.note = text if len(group) == 1 else "%s  (in %d places)" % (text, len(group))
    yield from tree.lines(style, "  ")
    yield from _left_out(listed, limit, what)


def _calls_of(name: str, group: List[Dict[str, Any]], at: int, style: Style) -> str:
    """The step `at` of the group's paths: the name itself for one entry, else the name with the
    first few numbers of the calls and how many there are."""
    if len(group) == 1:
        return str(group[0]["path"][at])
    numbers = [entry["path"][at][len(name) :] for entry in group]
    shown = ", ".join(numbers[:3]) + (", " + style.more if len(numbers) > 3 else "")
    return "%s%s (%d calls)" % (name, shown, len(numbers))


def _call_change(entry: Dict[str, Any], style: Style) -> str:
    a, b = entry["calls"]["a"], entry["calls"]["b"]
    if not a:
        marker, text = "+", "called %s in B, not in A" % _times(b, style)
    elif not b:
        marker, text = "-", "called %s in A, not in B" % _times(a, style)
    else:
        marker, text = "~", "called %s in A, %s in B" % (_times(a, style), _times(b, style))
    below = entry["unmatched_frames"]["a"] + entry["unmatched_frames"]["b"] - abs(a - b)
    inside = "  (+%s below)" % _count(below, "call", "calls") if below > 0 else ""
    return "%s %s  %s%s" % (marker, entry["name"], text, inside)


def _times(n: int, style: Style) -> str:
    if n == 1:
        return "once"
    return "%d%s" % (n, "\u00d7" if style.arrow != "->" else "x")


def _result_change(entry: Dict[str, Any], style: Style) -> str:
    a, b = entry["a"], entry["b"]
    if entry["change"] == "value":
        parts = list(_changed_parts(a["value"], b["value"], ""))
        if parts and parts[0][0]:  # inside a container: only the parts that changed
            shown = ["%s %s" % (where, change(style)) for where, change in parts[:_PARTS]]
            more = "; and %d more" % (len(parts) - _PARTS) if len(parts) > _PARTS else ""
            return "%s value changed: %s%s" % ("yielded" if a["how"] == "yield" else "returned", "; ".join(shown), more)
    if a["how"] in _VALUED and b["how"] in _VALUED:
        text_a, text_b = _around_difference(a["value"], b["value"], style, 60)
        return "was %s, now %s" % (_VALUED[a["how"]](style, text_a), _VALUED[b["how"]](style, text_b))
    return "was %s, now %s" % (_ending(a, style), _ending(b, style))


# How a frame's ending that carries a value is told, given the value's text.
_VALUED: Dict[str, Callable[[Style, str], str]] = {
    "return": lambda style, text: "%s %s" % (style.arrow, text),
    "yield": lambda style, text: "%s yielded %s" % (style.paused, text),
}

# Characters kept before the first difference of two values cut to show it.
_BEFORE = 12


def _around_difference(a: Any, b: Any, style: Style, limit: int) -> Tuple[str, str]:
    """The texts of two values, each at most `limit` characters. Where both are longer and alike for
    longer than the limit shows, each begins shortly before their first difference (after a mark of
    what is left out), so that the change is in sight."""
    whole_a, whole_b = style.value(a, sys.maxsize), style.value(b, sys.maxsize)
    at = len(os.path.commonprefix([whole_a, whole_b]))
    if at + _BEFORE <= limit - len(style.more) or len(whole_a) <= limit and len(whole_b) <= limit:
        return style.cut(whole_a, limit), style.cut(whole_b, limit)
    start = at - _BEFORE
    room = limit - len(style.more)
    return style.more + style.cut(whole_a[start:], room), style.more + style.cut(whole_b[start:], room)


# Changed parts of a returned container shown at most.
_PARTS = 3


def _changed_parts(a: Any, b: Any, where: str) -> Iterator[Tuple[str, Any]]:
    """(where inside the value, a function of the style giving the change's text) for each part that
    differs: keys and items of objects and lists of the same type, compared level by level."""
    if isinstance(a, dict) and isinstance(b, dict):
        for key in list(a) + [key for key in b if key not in a]:
            inner = where + (".%s" % key if key.isidentifier() else "[%s]" % escape_raw_controls(_COMPACT(key)))
            if key not in b:
                yield inner, _gone(a[key])
            elif key not in a:
                yield inner, _added(b[key])
            elif not diff.same(a[key], b[key]):
                yield from _changed_parts(a[key], b[key], inner)
    elif isinstance(a, list) and isinstance(b, list):
        for i in range(max(len(a), len(b))):
            inner = "%s[%d]" % (where, i)
            if i >= len(b):
                yield inner, _gone(a[i])
            elif i >= len(a):
                yield inner, _added(b[i])
            elif not diff.same(a[i], b[i]):
                yield from _changed_parts(a[i], b[i], inner)
    else:
        yield where, lambda style: "was %s, now %s" % _around_difference(a, b, style, 40)


def _gone(value: Any) -> Callable[[Style], str]:
    return lambda style: "gone (was %s)" % style.value(value, 40)


def _added(value: Any) -> Callable[[Style], str]:
    return lambda style: "added: %s" % style.value(value, 40)


def _ending(ending: Dict[str, Any], style: Style) -> str:
    how = ending["how"]
    if how == "return":
        return "%s %s" % (style.arrow, style.value(ending["value"], 60))
    if how == "exception":
        kind, message = ending["type"], ending["message"]
        if kind is None and message is None:
            return "%s raised" % style.raised
        text = "%s: %s" % (kind, message) if kind and message else kind or message
        return "%s %s" % (style.raised, style.short(text, 60))
    if how == "yield":
        return "%s yielded %s" % (style.paused, style.value(ending["value"], 60))
    if how == "await":
        return "%s awaiting" % style.paused
    if how == "class":
        return "a class body"
    return "(no return)"


def _sql(found: Dict[str, Any], style: Style, limit: Optional[int]) -> Iterator[str]:
    sql = found["sql"]
    if not (sql["shapes"] or sql["new_n_plus_one"] or sql["gone_n_plus_one"]):
        return
    count, seconds = sql["count"], sql["seconds"]
    took = (
        "; %s -> %s" % (duration(seconds["a"]) or "?", duration(seconds["b"]) or "?")
        if seconds["a"] or seconds["b"]
        else ""
    )
    yield "SQL: %s in A, %d in B (%+d)%s" % (
        _count(count["a"], "query", "queries"),
        count["b"],
        count["b"] - count["a"],
        took,
    )
    for entry in _cut(sql["shapes"], limit):
        marker = "+" if not entry["a"] else "-" if not entry["b"] else "~"
        yield "  %s %s  %d -> %d" % (marker, _statement(entry["shape"], style), entry["a"], entry["b"])
    yield from _left_out(sql["shapes"], limit, "query shape", "  ")
    for title, patterns in (("new N+1 in B", sql["new_n_plus_one"]), ("N+1 gone from B", sql["gone_n_plus_one"])):
        for pattern in patterns:
            yield "  %s: %s sent %s from %s" % (
                title,
                _statement(pattern["shape"], style),
                _times(pattern["count"], style),
                pattern["site"] or "outside any recorded function",
            )


# The column list of a SELECT, left out of a line when it is longer than this: what tells two queries
# apart is mostly after it.
_COLUMNS = re.compile(r"^(SELECT (?:DISTINCT )?)(.{24,}?)( FROM )", re.IGNORECASE)


def _statement(shape: str, style: Style) -> str:
    return style.short(_COLUMNS.sub(lambda m: m.group(1) + style.more + m.group(3), shape, count=1), 160)


def _http(found: Dict[str, Any], style: Style, limit: Optional[int]) -> Iterator[str]:
    http = found["http"]
    if not (http["requests"] or http["status_changes"]):
        return
    yield "HTTP: %s in A, %d in B" % (_count(http["count"]["a"], "request", "requests"), http["count"]["b"])
    for entry in _cut(http["requests"], limit):
        marker = "+" if not entry["a"] else "-" if not entry["b"] else "~"
        yield "  %s %s %s  %d -> %d" % (marker, entry["method"], style.short(entry["url"], 120), entry["a"], entry["b"])
    yield from _left_out(http["requests"], limit, "request", "  ")
    for entry in _cut(http["status_changes"], limit):
        yield "  status %s -> %s  %s %s  (%s)" % (
            _status(entry["a"]),
            _status(entry["b"]),
            entry["method"],
            style.short(entry["url"], 120),
            _times(entry["count"], style),
        )
    yield from _left_out(http["status_changes"], limit, "status change", "  ")


def _status(status: Any) -> str:
    return "none" if status is None else str(status)


def _error_logs(found: Dict[str, Any], style: Style, limit: Optional[int]) -> Iterator[str]:
    logs = found["error_logs"]
    if not (logs["new"] or logs["gone"]):
        return
    yield "error logs:"
    for marker, entries, where in (("+", logs["new"], "new in B"), ("-", logs["gone"], "gone from B")):
        for entry in _cut(entries, limit):
            place = "  (%s)" % entry["location"] if entry["location"] else ""
            yield "  %s %s %s: %s%s  %s%s" % (
                marker,
                entry["level"],
                entry["logger"],
                style.short(entry["message"] or "", 120),
                place,
                where,
                "" if entry["count"] == 1 else ", " + _times(entry["count"], style),
            )
        yield from _left_out(entries, limit, "log record", "  ")


def _cut(entries: List[Any], limit: Optional[int]) -> List[Any]:
    return entries if limit is None else entries[:limit]


def _left_out(entries: List[Any], limit: Optional[int], what: str, indent: str = "") -> Iterator[str]:
    if limit is not None and len(entries) > limit:
        left = len(entries) - limit
        yield "%s(%d more %s%s not listed: --limit 0 lists all, --format json gives all)" % (
            indent,
            left,
            what,
            "" if left == 1 else "s",
        )


class _Branch(object):
    """A call path's step in the printed tree, with the change found there, if any."""

    __slots__ = ("note", "children")

    def __init__(self) -> None:
        self.note: Optional[str] = None
        self.children: Dict[Any, _Branch] = {}

    def child(self, key: Any) -> "_Branch":
        found = self.children.get(key)
        if found is None:
            found = self.children[key] = _Branch()
        return found

    def at(self, path: List[str]) -> "_Branch":
        branch = self
        for step in path:
            branch = branch.child(("step", step))
        return branch

    def lines(self, style: Style, indent: str) -> Iterator[str]:
        """The tree below this branch, drawn as `show` draws calls."""
        pending: List[Tuple[Any, _Branch, int, str, bool]] = [
            (key, branch, 0, indent, False) for key, branch in reversed(list(self.children.items()))
        ]
        while pending:
            key, branch, depth, prefix, last = pending.pop()
            text = branch.note if key[0] == "calls" else "  ".join(p for p in (key[1], branch.note) if p)
            if depth == 0:
                yield prefix + (text or "")
                inner = prefix
            else:
                yield prefix + (style.elbow if last else style.tee) + (text or "")
                inner = prefix + (style.blank if last else style.pipe)
            children = list(branch.children.items())
            for i in range(len(children) - 1, -1, -1):
                pending.append((children[i][0], children[i][1], depth + 1, inner, i == len(children) - 1))
