"""Processors for task queues: a Celery task sent, a huey task run."""

from __future__ import annotations

from typing import Any, Dict

from orvo.masking import mask_mapping
from orvo.processors.base import LabelParts, TimedProcessor, get, locals_of


class CeleryProcessor(TimedProcessor):
    """2: a Celery task or signature sent (`apply_async`)."""

    types = ("task_enqueue", "task_enqueue")

    def on_call(self, frame: Any) -> Dict[str, Any]:
        f_locals = locals_of(frame)
        task: Any = f_locals.get("self")
        args, kwargs = f_locals.get("args"), f_locals.get("kwargs")
        if issubclass(type(task), dict):
            # A signature is a dict: its own task name, args and kwargs are items.
            name = dict.get(task, "task")
            args = args if args else dict.get(task, "args")
            kwargs = kwargs if kwargs else dict.get(task, "kwargs")
        else:
            name = get(task, "name")
        return {
            "task": name,
            "args": args,
            "kwargs": mask_mapping(kwargs),
            "options": mask_mapping(f_locals.get("options")),
        }

    def on_return(self, frame: Any, arg: Any) -> Dict[str, Any]:
        return {"task_id": get(arg, "id")}

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        return ("task sent %s" % (fields.get("task"),),)


class HueyProcessor(TimedProcessor):
    """3: a huey task run (`Task.execute`)."""

    types = ("task_run", "task_run")

    def __init__(self) -> None:
        super(HueyProcessor, self).__init__()
        self.klass = None  # huey.api.Task, set by the core on first use

    def on_call(self, frame: Any) -> Dict[str, Any]:
        task = locals_of(frame).get("self")
        args, kwargs = get(task, "args"), get(task, "kwargs")
        if args is None and kwargs is None:
            data = get(task, "data")
            if type(data) is tuple and len(data) == 2:
                args, kwargs = data
        return {
            "task": get(task, "name") or type(task).__name__,
            "task_id": get(task, "id"),
            "args": args,
            "kwargs": mask_mapping(kwargs),
            "retries": get(task, "retries"),
        }

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        return ("task run %s" % (fields.get("task"),),)
