"""orvo: a deterministic tracer for Python web applications and their test suites."""

from orvo.version import __version__

__all__ = ["__version__"]
