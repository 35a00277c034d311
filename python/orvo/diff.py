"""Two traces of the same test, request or program compared: the calls made in one and not the other,
the return values and exceptions that changed, and the changes in SQL, HTTP and error logs.

Frames are matched by their call path, never by frame id (ids differ between runs): the qualified
names from the root down, each with its occurrence among the calls of that name made by the same
caller. Library spans (a request, a test, a template) are not steps of a path: a frame inside one
counts as called by the nearest frame above it. Both trees are walked once, side by side; a call
that one trace makes more often than the other is reported with both counts. The calls of one name
are then aligned by their arguments, so that a call made in one trace only, among others alike,
is the one left over: the calls left over, with what they called, are counted but not compared
further.

`compare` gives a plain structure of JSON values, the one `orvo diff --format json` prints; its
fields are described in docs/diff.md. Durations are reported but never count as a difference."""

from __future__ import annotations

import collections
import difflib
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from orvo import calibration, calltree, summary as summaries
from orvo.analysis import LibraryCalls, tree_calls
from orvo.calltree import Node
from orvo.json_encoders import compact_encoder
from orvo.node_fields import frame_name, is_class_body

# The version of the structure `compare` gives; it grows only by fields added.
FORMAT = 1


class Trace(object):
    """A trace to compare: its document and its call tree, built once by the caller; `corrected`, its
    durations less orvo's own cost per record, where its save measured one (orvo.calibration)."""

    __slots__ = ("document", "root", "record_cost")

    def __init__(self, document: Dict[str, Any], root: Node, corrected: bool = False) -> None:
        self.document = document
        self.root = root
        # The cost per record taken off its durations; None: they are as measured.
        self.record_cost = calibration.record_cost(document) if corrected else None
        calibration.correct([root], self.record_cost)


def about(document: Dict[str, Any]) -> Dict[str, Any]:
    """What the trace is: its id, what it ran (a test and its outcome, a request and its status, a
    command line), its thread, commit, start and size, and the records it had to drop."""
    records = calltree.records_of(document)
    found = summaries.summarize(records)
    argv = document.get("command_line_args")
    command = " ".join(str(a) for a in argv) if isinstance(argv, list) else ""
    meta = document.get("meta")
    meta = meta if isinstance(meta, dict) else {}
    dropped = meta.get("dropped_records")
    return {
        "trace_id": _text(document.get("trace_id")),
        "what": summaries.describe(found, command),
        "kind": found["kind"],
        "test_id": found["test_id"],
        "outcome": found["outcome"],
        "method": found["method"],
        "path": found["path"],
        "status": found["status"],
        "command_line": command or None,
        "thread_name": _text(document.get("thread_name")),
        "commit": _text(document.get("current_commit_sha")),
        "started": _number(document.get("timestamp")),
        "records": len(records),
        "dropped_records": dropped if isinstance(dropped, int) and not isinstance(dropped, bool) and dropped > 0 else 0,
    }


def subject(about: Dict[str, Any], linked: bool = False) -> Tuple[Any, ...]:
    """What a trace is a run of, from its summary (with its "command_line"): a test, a request (method
    and path), else a command line. A thread's trace or a nested profiler's (`linked`) is never a run
    of the same as a trace started on its own. Two traces of one subject are what `diff` compares."""
    if about.get("kind") == "test":
        found: Tuple[Any, ...] = ("test", about.get("test_id"))
    elif about.get("kind") == "request":
        found = ("request", about.get("method"), about.get("path"))
    else:
        found = ("command", about.get("command_line"))
    return found + (linked,)


def compare(a: Trace, b: Trace, threads_a: Sequence[Trace] = (), threads_b: Sequence[Trace] = ()) -> Dict[str, Any]:
    """The differences from `a` to `b`; the traces of their threads are paired by thread name (in the
    order they were stored where several share one) and compared as well."""
    found = _compare_one(a, b)
    compared: List[Dict[str, Any]] = []
    only_a: List[Dict[str, Any]] = []
    only_b: List[Dict[str, Any]] = []
    pending: Dict[Optional[str], List[Trace]] = collections.OrderedDict()
    for thread in threads_b:
        pending.setdefault(_text(thread.document.get("thread_name")), []).append(thread)
    for thread in threads_a:
        name = _text(thread.document.get("thread_name"))
        partners = pending.get(name)
        if partners:
            compared.append({"name": name, "diff": _compare_one(thread, partners.pop(0))})
        else:
            only_a.append({"name": name, "trace_id": _text(thread.document.get("trace_id"))})
    for name, left in pending.items():
        only_b.extend({"name": name, "trace_id": _text(thread.document.get("trace_id"))} for thread in left)
    found["threads"] = {"compared": compared, "only_a": only_a, "only_b": only_b}
    found["differs"] = found["differs"] or bool(only_a or only_b) or any(t["diff"]["differs"] for t in compared)
    return found


def _compare_one(a: Trace, b: Trace) -> Dict[str, Any]:
    about_a = dict(about(a.document), record_cost=a.record_cost)
    about_b = dict(about(b.document), record_cost=b.record_cost)
    calls, returns = _match(a.root, b.root)
    library_a, library_b = tree_calls(a.root), tree_calls(b.root)
    found: Dict[str, Any] = {
        "format": FORMAT,
        "a": about_a,
        "b": about_b,
        "outcome": _pair(about_a["outcome"], about_b["outcome"]),
        "status": _pair(about_a["status"], about_b["status"]),
        "calls": calls,
        "returns": returns,
        "sql": _sql(library_a, library_b),
        "http": _http(library_a, library_b),
        "error_logs": _error_logs(library_a, library_b),
    }
    found["differs"] = bool(
        found["outcome"]
        or found["status"]
        or calls
        or returns
        or found["sql"]["shapes"]
        or found["sql"]["new_n_plus_one"]
        or found["sql"]["gone_n_plus_one"]
        or found["http"]["requests"]
        or found["http"]["status_changes"]
        or found["error_logs"]["new"]
        or found["error_logs"]["gone"]
    )
    return found


def _pair(a: Any, b: Any) -> Optional[Dict[str, Any]]:
    return None if a == b else {"a": a, "b": b}


# -- frames -------------------------------------------------------------------------------------------

# A call path as a chain of (its caller's chain, its own step): shared by every call below it, so that a
# deep tree costs one cell per frame; turned into a list only for a reported change.
_Chain = Optional[Tuple[Any, str]]


def _steps(chain: _Chain) -> List[str]:
    steps: List[str] = []
    while chain is not None:
        chain, step = chain
        steps.append(step)
    steps.reverse()
    return steps


def step(name: str, index: int, numbered: bool) -> str:
    """A step of a call path: the qualified name, with "#N" (from 1, its place among B's calls of that
    name) when its caller called that name more than once in either trace."""
    return "%s#%d" % (name, index + 1) if numbered else name


def bare_step(step: str) -> str:
    """The qualified name of a step, without its "#N"."""
    name, mark, number = step.rpartition("#")
    return name if mark and number.isdigit() else step


def _match(root_a: Node, root_b: Node) -> Tuple[List[Dict[str, Any]], List[Dict[str, Any]]]:
    """(calls made more or fewer times, changed endings) of the frames of two trees, in tree order."""
    calls: List[Dict[str, Any]] = []
    returns: List[Dict[str, Any]] = []
    pending: List[Tuple[_Chain, Node, Node]] = [(None, root_a, root_b)]
    while pending:
        chain, node_a, node_b = pending.pop()
        if node_a.kind == "frame":
            change = _ending_change(node_a, node_b)
            if change is not None:
                change["path"] = _steps(chain)
                returns.append(change)
        by_name_a, by_name_b = _called(node_a), _called(node_b)
        pairs: List[Tuple[_Chain, Node, Node]] = []
        for name in list(by_name_a) + [name for name in by_name_b if name not in by_name_a]:
            in_a, in_b = by_name_a.get(name, []), by_name_b.get(name, [])
            paired = _aligned(in_a, in_b)
            if len(in_a) != len(in_b):
                left_a, left_b = set(range(len(in_a))), set(range(len(in_b)))
                left_a.difference_update(i for i, _ in paired)
                left_b.difference_update(j for _, j in paired)
                calls.append(
                    {
                        "path": _steps(chain),
                        "name": name,
                        "calls": {"a": len(in_a), "b": len(in_b)},
                        "unmatched_frames": {
                            "a": _frames_in(in_a[i] for i in sorted(left_a)),
                            "b": _frames_in(in_b[j] for j in sorted(left_b)),
                        },
                    }
                )
            numbered = max(len(in_a), len(in_b)) > 1
            pairs.extend(((chain, step(name, j, numbered)), in_a[i], in_b[j]) for i, j in paired)
        pending.extend(reversed(pairs))
    return calls, returns


# Calls of one name, after the alike ones at both ends, aligned by their arguments up to this many
# on each side; past it they are paired in order, so that matching stays one walk however long a loop.
ALIGN_AT_MOST = 2000


def _aligned(in_a: List[Node], in_b: List[Node]) -> List[Tuple[int, int]]:
    """The pairs (i, j) of calls of one name, A's i-th with B's j-th, in order. As many calls on both
    sides: in order, the first with the first. Else aligned by their arguments (as JSON): the longest
    runs of alike calls are paired, and in each stretch between them the calls in order; the calls
    left over are those one trace made and the other did not."""
    if len(in_a) == len(in_b):
        return [(i, i) for i in range(len(in_a))]
    keys_a, keys_b = [_call_key(n) for n in in_a], [_call_key(n) for n in in_b]
    head = 0
    while head < min(len(keys_a), len(keys_b)) and keys_a[head] == keys_b[head]:
        head += 1
    tail = 0
    while tail < min(len(keys_a), len(keys_b)) - head and keys_a[-1 - tail] == keys_b[-1 - tail]:
        tail += 1
    middle_a, middle_b = keys_a[head : len(keys_a) - tail], keys_b[head : len(keys_b) - tail]
    pairs = [(i, i) for i in range(head)]
    if max(len(middle_a), len(middle_b)) > ALIGN_AT_MOST:
        pairs.extend((head + k, head + k) for k in range(min(len(middle_a), len(middle_b))))
    else:
        matcher = difflib.SequenceMatcher(None, middle_a, middle_b, autojunk=False)
        for _, a0, a1, b0, b1 in matcher.get_opcodes():
            pairs.extend((head + a0 + k, head + b0 + k) for k in range(min(a1 - a0, b1 - b0)))
    pairs.extend((len(keys_a) - tail + k, len(keys_b) - tail + k) for k in range(tail))
    return pairs


def _call_key(node: Node) -> str:
    """What tells one call of a name from another: its arguments, as JSON."""
    values = node.record.get("locals")
    return _CANONICAL(values if isinstance(values, dict) else None)


def _called(node: Node) -> Dict[str, List[Node]]:
    """The frames `node` called, by qualified name in the order first called: its frame children and
    those inside its library spans."""
    found: Dict[str, List[Node]] = collections.OrderedDict()
    pending = list(reversed(node.children))
    while pending:
        child = pending.pop()
        if child.kind == "frame":
            found.setdefault(frame_name(child), []).append(child)
        else:
            pending.extend(reversed(child.children))
    return found


def _frames_in(nodes: Iterable[Node]) -> int:
    """The frames of these nodes and below them."""
    return sum(1 + sum(1 for inner, _ in calltree.walk(node) if inner.kind == "frame") for node in nodes)


def ending(node: Node) -> Dict[str, Any]:
    """How a frame ended, as compared: "how" is "return" (with its "value"), "exception" (with its
    "type" and "message" where the interpreter gave them), "yield" (with its "value"), "await",
    "class" (a class body, whose return is the interpreter's) or "no_return" (no return recorded)."""
    if not node.closed:
        return {"how": "no_return"}
    end = node.end_record
    if end.get("exception") is not None:
        return {"how": "exception", "type": None, "message": end.get("exception")}
    how = node.how
    if how == "exception":
        exit_record = node.exit
        return {
            "how": "exception",
            "type": _text(exit_record.get("exception_type")),
            "message": _text(exit_record.get("message")),
        }
    if how == "yield":
        return {"how": "yield", "value": end.get("arg")}
    if how == "await":
        return {"how": "await"}
    if is_class_body(end):
        return {"how": "class"}
    return {"how": "return", "value": end.get("arg")}


def same(a: Any, b: Any) -> bool:
    """Whether two recorded values are the same: as JSON, with objects' keys in any order (1, 1.0 and
    true are three values, as they are in the program)."""
    return a is b or _CANONICAL(a) == _CANONICAL(b)


_CANONICAL = compact_encoder(sort_keys=True, ensure_ascii=True)


def _ending_change(node_a: Node, node_b: Node) -> Optional[Dict[str, Any]]:
    """The change of a frame's ending: "value" (another value returned or yielded), "raises" (an
    exception where there was none), "no_longer_raises", or "ending" (any other)."""
    a, b = ending(node_a), ending(node_b)
    if same(a, b):
        return None
    raised_a, raised_b = a["how"] == "exception", b["how"] == "exception"
    if raised_b and not raised_a:
        change = "raises"
    elif raised_a and not raised_b:
        change = "no_longer_raises"
    elif a["how"] == b["how"] and a["how"] in ("return", "yield"):
        change = "value"
    else:
        change = "ending"
    return {"path": [], "change": change, "a": a, "b": b}


# -- library calls ------------------------------------------------------------------------------------


def _sql(a: LibraryCalls, b: LibraryCalls) -> Dict[str, Any]:
    """Query counts and time; the shapes sent a different number of times, the most changed first; and
    the N+1 patterns (a shape repeated from one function) found in one trace and not the other."""
    shapes_a = collections.Counter(query["shape"][0] for query in a.sql)
    shapes_b = collections.Counter(query["shape"][0] for query in b.sql)
    shapes = [
        {"shape": shape, "a": shapes_a[shape], "b": shapes_b[shape]}
        for shape in _keys(shapes_a, shapes_b)
        if shapes_a[shape] != shapes_b[shape]
    ]
    shapes.sort(key=lambda entry: -abs(entry["b"] - entry["a"]))
    repeated_a, repeated_b = a.n_plus_one(), b.n_plus_one()
    return {
        "count": {"a": len(a.sql), "b": len(b.sql)},
        "seconds": {"a": a.sql_seconds(), "b": b.sql_seconds()},
        "shapes": shapes,
        "new_n_plus_one": _patterns_not_in(repeated_b, repeated_a),
        "gone_n_plus_one": _patterns_not_in(repeated_a, repeated_b),
    }


def _patterns_not_in(found: List[Dict[str, Any]], other: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    # By the caller's name, not its place: a line moved between two commits is the same function.
    known = {(pattern["shape"], pattern["caller"]) for pattern in other}
    return [dict(pattern) for pattern in found if (pattern["shape"], pattern["caller"]) not in known]


def _http(a: LibraryCalls, b: LibraryCalls) -> Dict[str, Any]:
    """Request counts; the (method, URL) sent a different number of times; and for those sent in both,
    the answers whose status changed (the Nth request to a URL against the Nth)."""
    sent_a, sent_b = _by_request(a), _by_request(b)
    requests: List[Dict[str, Any]] = []
    changes: List[Dict[str, Any]] = []
    for key in _keys(sent_a, sent_b):
        in_a, in_b = sent_a.get(key, []), sent_b.get(key, [])
        if len(in_a) != len(in_b):
            requests.append({"method": key[0], "url": key[1], "a": len(in_a), "b": len(in_b)})
        moved = collections.Counter(
            (x["status"], y["status"]) for x, y in zip(in_a, in_b) if x["status"] != y["status"]
        )
        changes.extend(
            {"method": key[0], "url": key[1], "a": was, "b": now, "count": count} for (was, now), count in moved.items()
        )
    return {"count": {"a": len(a.http), "b": len(b.http)}, "requests": requests, "status_changes": changes}


def _by_request(calls: LibraryCalls) -> Dict[Tuple[Any, Any], List[Dict[str, Any]]]:
    found: Dict[Tuple[Any, Any], List[Dict[str, Any]]] = collections.OrderedDict()
    for request in calls.http:
        found.setdefault((request["method"], request["url"]), []).append(request)
    return found


def _error_logs(a: LibraryCalls, b: LibraryCalls) -> Dict[str, Any]:
    """Error and critical log records (by level, logger and message) logged more often in one trace
    than in the other, with how many more times."""
    logged_a, logged_b = _by_message(a), _by_message(b)
    return {"new": _more(logged_b, logged_a), "gone": _more(logged_a, logged_b)}


def _by_message(calls: LibraryCalls) -> Dict[Tuple[Any, Any, Any], List[Dict[str, Any]]]:
    found: Dict[Tuple[Any, Any, Any], List[Dict[str, Any]]] = collections.OrderedDict()
    for record in calls.error_logs():
        found.setdefault((record["level"], record["logger"], record["message"]), []).append(record)
    return found


def _more(found: Dict[Any, List[Dict[str, Any]]], other: Dict[Any, List[Dict[str, Any]]]) -> List[Dict[str, Any]]:
    more = []
    for key, records in found.items():
        extra = len(records) - len(other.get(key, ()))
        if extra > 0:
            first = records[len(records) - extra]
            more.append(
                {
                    "level": key[0],
                    "logger": key[1],
                    "message": key[2],
                    "location": first["location"],
                    "exception": first["exception"],
                    "count": extra,
                }
            )
    return more


def _keys(a: Iterable[Any], b: Iterable[Any]) -> List[Any]:
    """The keys of `a`, then those of `b` that `a` has not, each once, in order."""
    return list(collections.OrderedDict.fromkeys(list(a) + list(b)))


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def _number(value: Any) -> Optional[float]:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None
