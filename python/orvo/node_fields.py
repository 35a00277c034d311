"""What a call-tree node's records say: its fields with its end record's merged in, those that are no
bookkeeping, a frame's name, arguments and locals at its return, and whether it was a class body."""

from __future__ import annotations

from typing import Any, Dict

from orvo.calltree import Node


def fields(node: Node) -> Dict[str, Any]:
    """The node's record merged with its end record: the end knows status and duration."""
    found = read_fields(node)
    return dict(found) if found is node.record else found


def field(node: Node, name: str) -> Any:
    """fields(node).get(name), without merging the others."""
    end = node.end_record
    if end and node.kind == "span":
        value = end.get(name)
        if value is not None:
            return value
    return node.record.get(name) if node.record else None


def read_fields(node: Node) -> Dict[str, Any]:
    """fields(node), without copying the node's record when there is nothing to merge into it: for reading only."""
    record = node.record
    end = node.end_record
    if not end or node.kind != "span":
        return record if record else {}
    result = dict(record) if record else {}
    for k, v in end.items():
        if v is not None:
            result[k] = v
    return result


def rest(record: Dict[str, Any]) -> Dict[str, Any]:
    """The fields of a record that say what happened, without its bookkeeping."""
    return {k: v for k, v in record.items() if k not in ("type", "event", "timestamp", "duration")}


def frame_name(node: Node) -> str:
    return node.record.get("qualname") or node.record.get("co_name") or "?"


def arguments_of(node: Node) -> Dict[str, Any]:
    """A frame's arguments: its locals at the call, before its body ran."""
    values = node.record.get("locals") if node.kind == "frame" else None
    return values if isinstance(values, dict) else {}


def locals_at_return(node: Node) -> Dict[str, Any]:
    values = node.end_record.get("locals") if node.kind == "frame" and node.end_record else None
    return values if isinstance(values, dict) else {}


def is_class_body(end_record: Dict[str, Any]) -> bool:
    """Whether a frame's return is a class body's: the interpreter puts __module__ and __qualname__ first
    among its locals."""
    names = end_record.get("locals")
    if not isinstance(names, dict) or len(names) < 2:
        return False
    first = iter(names)
    return next(first) == "__module__" and next(first) == "__qualname__"
