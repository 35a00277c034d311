"""Where a store lives: a SQLite file by its path, or a PostgreSQL database by its URL
(postgresql://...), and how a location is shown with its password masked."""

from __future__ import annotations

import os
import re
import urllib.parse
from typing import Union

from orvo import settings
from orvo.paths import display_path

_SCHEMES = ("postgresql://", "postgres://")
# The password in a URL's user part, and in a password=... query parameter.
_URL_PASSWORD = re.compile(r"^([a-z]+://[^:@/?#]*):[^@/?#]*@", re.IGNORECASE)


def is_postgres(location: object) -> bool:
    """Whether `location` is a PostgreSQL URL rather than a file path."""
    return isinstance(location, str) and location.lower().startswith(_SCHEMES)


def absolute(location: "Union[str, os.PathLike[str]]") -> str:
    """A file path made absolute; a URL as it is."""
    location = os.fspath(location)
    return location if is_postgres(location) else os.path.abspath(location)


def displayed(location: str) -> str:
    """The location as the command line shows it: a URL as shown() gives it, a path relative to the
    working directory when it lies below it."""
    return shown(location) if is_postgres(location) else display_path(location)


def shown(location: str) -> str:
    """The location as logs, errors and listings show it: a URL with its password masked, wherever in
    the URL it is; a path as it is."""
    if not is_postgres(location):
        return location
    head, _, query = location.partition("?")
    head = _URL_PASSWORD.sub(lambda m: "%s:%s@" % (m.group(1), settings.MASK), head)
    if not query:
        return head
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    masked = [(key, settings.MASK if key.lower() == "password" else value) for key, value in pairs]
    return head + "?" + urllib.parse.urlencode(masked, safe="*")
