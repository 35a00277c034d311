"""The library calls of one trace, read off its call tree: SQL queries with their repeats (duplicates
and the N+1 pattern), HTTP requests and log records. The page's panels, `show`'s summary and `diff`
all take them from here."""

from __future__ import annotations

import collections
import json
import re
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple

from orvo import calltree
from orvo.calltree import Node
from orvo.render.labels import fields, frame_name

# Literals in SQL text: quoted strings, numbers, and the lists of them that IN (...) takes.
_STRING = re.compile(r"'(?:[^']|'')*'")
_NUMBER = re.compile(r"(?<![\w.])-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?(?![\w.])")
_LIST = re.compile(r"\(\s*\?(?:\s*,\s*\?)*\s*\)")
_PLACEHOLDER = re.compile(r"%s|\?|:\w+|\$\d+")
_SPACE = re.compile(r"\s+")

# Levels a log record counts as an error at.
ERROR_LEVELS = frozenset(("ERROR", "CRITICAL", "FATAL"))


def sql_shape(sql: str) -> str:
    """The SQL with its literals and parameters put as ?, lists of them as (...), spaces folded."""
    text = _STRING.sub("?", sql)
    text = _PLACEHOLDER.sub("?", text)
    text = _NUMBER.sub("?", text)
    text = _LIST.sub("(...)", text)
    return _SPACE.sub(" ", text).strip()


class LibraryCalls(object):
    """A trace's queries, HTTP requests and log records, in the order they were made. Each entry is a
    dict; its "key" is what the caller named the node by."""

    def __init__(self) -> None:
        self.sql: List[Dict[str, Any]] = []
        self.http: List[Dict[str, Any]] = []
        self.logs: List[Dict[str, Any]] = []

    def sql_seconds(self) -> Optional[float]:
        durations = [q["duration"] for q in self.sql if q["duration"] is not None]
        return sum(durations) if durations else None

    def duplicates(self) -> int:
        """Queries sent again with the very same text and parameters (each one past its first)."""
        return _repeats(self.sql, "exact")

    def similar(self) -> int:
        """Queries of one shape sent again from the same function (each one past its first)."""
        return _repeats(self.sql, "shape")

    def n_plus_one(self) -> List[Dict[str, Any]]:
        """The shapes sent more than once from one function, most repeated first: the N+1 pattern. Each
        has its shape, the function's "site" and "caller" (its name alone), and the "count"."""
        groups: Dict[Tuple[str, Optional[str]], List[Dict[str, Any]]] = collections.OrderedDict()
        for query in self.sql:
            groups.setdefault(query["shape"], []).append(query)
        found = [(len(queries), shape, site, queries[0]["caller"])
                 for (shape, site), queries in groups.items() if len(queries) > 1]
        found.sort(key=lambda group: -group[0])
        return [{"shape": shape, "site": site, "caller": caller, "count": count} for count, shape, site, caller in found]

    def error_logs(self) -> List[Dict[str, Any]]:
        return [record for record in self.logs if str(record.get("level") or "").upper() in ERROR_LEVELS]


def _repeats(queries: List[Dict[str, Any]], key: str) -> int:
    seen = collections.Counter(query[key] for query in queries)
    return sum(count - 1 for count in seen.values())


def library_calls(nodes: Iterable[Tuple[Any, Node, Sequence[Node]]]) -> LibraryCalls:
    """The library calls among `nodes`: each given as (key, node, the nodes above it, outermost first).

    Each query has its "caller" (the name of the recorded function it was sent from) and "site" (that
    name and where the function is), and gets "duplicates" (how many queries have its text and
    parameters) and "similar" (how many have its shape and were sent from the same function)."""
    calls = LibraryCalls()
    for key, node, above in nodes:
        if node.kind == "span" and node.key == "sql":
            merged = fields(node)
            sql = merged.get("sql")
            text = sql if isinstance(sql, str) else ""
            caller = _caller(above)
            site = _site(caller)
            params = merged.get("params")
            calls.sql.append({
                "key": key,
                "sql": text,
                "params": params,
                "database": merged.get("database"),
                "duration": node.duration,
                "site": site,
                "caller": frame_name(caller) if caller is not None else None,
                "exact": (text, json.dumps(params, sort_keys=True, default=str)),
                "shape": (sql_shape(text), site),
            })
        elif node.kind == "span" and node.key == "http_request":
            merged = fields(node)
            calls.http.append({
                "key": key,
                "method": merged.get("method"),
                "url": merged.get("url"),
                "status": merged.get("status"),
                "duration": node.duration,
            })
        elif node.key == "log" and node.record:
            record = node.record
            calls.logs.append({
                "key": key,
                "level": record.get("level"),
                "logger": record.get("logger"),
                "message": record.get("message"),
                "location": record.get("location"),
                "exception": record.get("exception"),
            })
    same = collections.Counter(query["exact"] for query in calls.sql)
    alike = collections.Counter(query["shape"] for query in calls.sql)
    for query in calls.sql:
        query["duplicates"] = same[query["exact"]]
        query["similar"] = alike[query["shape"]]
    return calls


def tree_calls(root: Node) -> LibraryCalls:
    """The library calls anywhere below `root`, each keyed by its node."""
    above: List[Node] = []

    def nodes() -> Iterable[Tuple[Any, Node, Sequence[Node]]]:
        for node, depth in calltree.walk(root):
            del above[depth:]
            if node.kind == "span" or node.key == "log":
                yield node, node, tuple(above)
            above.append(node)

    return library_calls(nodes())


def _caller(above: Sequence[Node]) -> Optional[Node]:
    """The recorded function a query was sent from: the innermost frame above it."""
    for node in reversed(above):
        if node.kind == "frame":
            return node
    return None


def _site(caller: Optional[Node]) -> Optional[str]:
    """The caller's name and where it is."""
    return "%s %s" % (frame_name(caller), caller.record.get("path") or "") if caller is not None else None
