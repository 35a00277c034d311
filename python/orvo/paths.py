"""Paths as shown to people: relative to the working directory when they lie below it."""

from __future__ import annotations

import os


def display_path(path: str) -> str:
    """`path` relative to the working directory, or as given when it lies elsewhere (a store's
    location: orvo.db.location.displayed)."""
    try:
        relative = os.path.relpath(path)
    except ValueError:  # another drive, on Windows
        return path
    return path if relative.startswith("..") else relative
