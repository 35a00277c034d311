"""orvo: a deterministic tracer for Python web applications and their test suites.

PYTEST_DONT_REWRITE: pytest would rewrite the asserts of its plugins' packages, this one among them,
and warns when one is imported before it can (as under `orvo run -m pytest`); orvo has none to rewrite.
"""

from orvo.version import __version__

__all__ = ["Profiler", "__version__"]


def __getattr__(name):
    # Profiler pulls in the native core: only when asked for.
    if name == "Profiler":
        from orvo.profiler import Profiler

        return Profiler
    raise AttributeError("module 'orvo' has no attribute %r" % name)
