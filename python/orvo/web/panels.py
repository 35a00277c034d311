"""The SQL, HTTP and log panels of a trace: its library calls listed, repeated queries flagged."""

from __future__ import annotations

import collections
import json
import re
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Tuple

from orvo.render.labels import duration, fields, frame_name

if TYPE_CHECKING:
    from orvo.web.view import TraceView

# Literals in SQL text: quoted strings, numbers, and the lists of them that IN (...) takes.
_STRING = re.compile(r"'(?:[^']|'')*'")
_NUMBER = re.compile(r"(?<![\w.])-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?(?![\w.])")
_LIST = re.compile(r"\(\s*\?(?:\s*,\s*\?)*\s*\)")
_PLACEHOLDER = re.compile(r"%s|\?|:\w+|\$\d+")
_SPACE = re.compile(r"\s+")

# Each panel lists this many entries at most; its counts are of them all, and it says how many it left out.
LIMIT = 1000


def sql_shape(sql: str) -> str:
    """The SQL with its literals and parameters put as ?, lists of them as (...), spaces folded."""
    text = _STRING.sub("?", sql)
    text = _PLACEHOLDER.sub("?", text)
    text = _NUMBER.sub("?", text)
    text = _LIST.sub("(...)", text)
    return _SPACE.sub(" ", text).strip()


def panels(view: "TraceView") -> Dict[str, Any]:
    sql: List[Dict[str, Any]] = []
    http: List[Dict[str, Any]] = []
    logs: List[Dict[str, Any]] = []
    for index, node in enumerate(view.nodes):
        if node.kind == "span" and node.key == "sql":
            merged = fields(node)
            text = merged.get("sql") if isinstance(merged.get("sql"), str) else ""
            sql.append({
                "id": index,
                "sql": text,
                "params": merged.get("params"),
                "database": merged.get("database"),
                "duration": node.duration,
                "took": duration(node.duration),
                "site": _site(view, index),
                "ancestors": view.ancestors(index),
            })
        elif node.kind == "span" and node.key == "http_request":
            merged = fields(node)
            http.append({
                "id": index,
                "method": merged.get("method"),
                "url": merged.get("url"),
                "status": merged.get("status"),
                "duration": node.duration,
                "took": duration(node.duration),
                "ancestors": view.ancestors(index),
            })
        elif node.key == "log" and node.record:
            record = node.record
            logs.append({
                "id": index,
                "level": record.get("level"),
                "logger": record.get("logger"),
                "message": record.get("message"),
                "location": record.get("location"),
                "exception": record.get("exception"),
                "ancestors": view.ancestors(index),
            })
    _flag_repeats(sql)
    durations = [q["duration"] for q in sql if q["duration"] is not None]
    return {
        "sql": {
            "count": len(sql),
            "took": duration(sum(durations)) if durations else None,
            "duplicates": sum(1 for q in sql if q["duplicates"] > 1),
            "similar": sum(1 for q in sql if q["similar"] > 1),
            "queries": sql[:LIMIT],
        },
        "http": {"count": len(http), "requests": http[:LIMIT]},
        "log": {"count": len(logs), "records": logs[:LIMIT]},
    }


def _flag_repeats(queries: List[Dict[str, Any]]) -> None:
    """Counts, on each query, the queries with its very text and parameters (duplicates), and those
    of its shape sent from the same function (similar: the N+1 pattern)."""
    same: Dict[Tuple[str, str], int] = collections.Counter()
    alike: Dict[Tuple[str, Optional[str]], int] = collections.Counter()
    keys = []
    for query in queries:
        exact = (query["sql"], json.dumps(query["params"], sort_keys=True, default=str))
        shape = (sql_shape(query["sql"]), query["site"])
        keys.append((exact, shape))
        same[exact] += 1
        alike[shape] += 1
    for query, (exact, shape) in zip(queries, keys):
        query["duplicates"] = same[exact]
        query["similar"] = alike[shape]


def _site(view: "TraceView", index: int) -> Optional[str]:
    """The recorded function a query was sent from: its name and where it is."""
    for above in reversed(view.ancestors(index)):
        node = view.nodes[above]
        if node.kind == "frame":
            return "%s %s" % (frame_name(node), node.record.get("path") or "")
    return None
