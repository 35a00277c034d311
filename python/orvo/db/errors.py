"""What callers of the store are told: the exceptions it raises, and the type of a database's path."""

from __future__ import annotations

import os
from typing import Union

from orvo.db.location import shown

PathLike = Union[str, "os.PathLike[str]"]


class TraceNotFound(LookupError):
    """No stored trace has this id (or, for a prefix, exactly one)."""


class SchemaTooNew(RuntimeError):
    """The database was written by a newer orvo."""


class TraceReadError(ValueError):
    """A trace database, or a trace in it, that cannot be read: damaged, hostile or not ours."""

    def __init__(self, db_path: PathLike, message: str) -> None:
        self.db_path = shown(os.fspath(db_path))
        self.message = " ".join(str(message).split())
        super().__init__("cannot read trace database %s: %s" % (self.db_path, self.message))
