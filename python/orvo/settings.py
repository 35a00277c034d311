"""Defaults of the host package; each is a module attribute that callers may override."""

import os

# Where traces go when neither the caller nor ORVO_DB_PATH names a database.
DEFAULT_DB_PATH = ".orvo/db.sqlite3"

# File-name patterns of code that has no source file worth recording: shells,
# doctests, frozen modules, exec'd strings and template engines' generated modules.
# A Profiler's own ignore_frames patterns come on top of these.
DEFAULT_IGNORE_FRAMES = (
    "<doctest",
    "<stdin>",
    "<console>",
    "<ipython-input",
    "<template>",
    "<frozen",
    "<string>",
    "<jinja2>",
    "memory:0x",
)

# A mapping key, attribute, header or parameter whose name contains one of these
# (case-insensitively, with "-" read as "_") has its value masked in traces: the
# rule is orvo.masking's.
SECRET_KEY_PATTERNS = (
    "password",
    "passwd",
    "secret",
    "token",
    "api_key",
    "apikey",
    "authorization",
    "cookie",
    "csrf",
    "session",
)

# The text that replaces a masked value.
MASK = "********"

# Bounds for rendering one value: container nesting, items shown per container,
# characters kept of a string, and container items rendered in one value overall.
SERIALIZE_MAX_DEPTH = 4
SERIALIZE_MAX_ITEMS = 50
SERIALIZE_MAX_STRING = 1000
SERIALIZE_MAX_NODES = 2000


def db_path_from_env():
    """The database path from ORVO_DB_PATH, or the default one."""
    return os.environ.get("ORVO_DB_PATH") or DEFAULT_DB_PATH


# How many traces a test run leaves in its database when it ends, the newest ones; the traces the run
# stored itself are always kept. About four runs of a suite of a thousand tests: the database stays
# bounded, and the previous runs are there to compare with. 0 keeps everything.
DEFAULT_KEEP_TRACES = 5000

