"""orvo: a deterministic tracer for Python web applications and their test suites."""

from orvo.version import __version__

__all__ = ["Profiler", "__version__"]


def __getattr__(name):
    # Profiler pulls in the native core: only when asked for.
    if name == "Profiler":
        from orvo.profiler import Profiler

        return Profiler
    raise AttributeError("module 'orvo' has no attribute %r" % name)
