"""Defaults of the host package; each is a module attribute that callers may override."""

import os
import sys
from typing import Optional, Tuple

# Where traces go when neither the caller nor ORVO_DB_PATH names a database.
DEFAULT_DB_PATH = ".orvo/db.sqlite3"

# File-name patterns of code that has no source file worth recording, and whose names are never a
# file on disk, so that their events would fail (see LENIENT_FRAME_PATHS): every pseudo-name in angle
# brackets (shells' <stdin> and <console>, <doctest ...>, <ipython-input-...>, <frozen ...>, exec'd
# <string>, template engines' <template> and <jinja2>, generated <decorator-gen-N> and
# <makefun-gen-N>), Mako's memory:0x... modules, modules imported from a zip archive or a zipapp,
# and notebook cells (/tmp/ipykernel_PID/HASH.py). OWN_FILE_PATTERNS and a Profiler's own
# ignore_frames patterns come on top of these.
DEFAULT_IGNORE_FRAMES = (
    "<",
    "memory:0x",
    ".zip/",
    ".pyz/",
    "/ipykernel_",
)

# Whether a recorded frame whose file the system cannot resolve (deleted since it was imported, inside a
# zip archive, a notebook cell, a name like "<stdin>") is recorded all the same, under the nearest
# directory that resolves and the rest of its name. Off (the default), the core fails such an event as it
# fails any other: the error (FileNotFoundError for a file that is not there, OSError by error number
# otherwise) is raised in the traced code at that call or return. On, the call goes on as untraced. Set
# by $ORVO_LENIENT_FRAME_PATHS=1 or Profiler(lenient_frame_paths=True); docs/reliability.md has the cases.
LENIENT_FRAME_PATHS_ENV = "ORVO_LENIENT_FRAME_PATHS"
LENIENT_FRAME_PATHS = os.environ.get(LENIENT_FRAME_PATHS_ENV, "").strip().lower() in ("1", "true", "yes", "on")

# The modules of orvo's own that hold a library rule's function (the middleware's get_response, the
# pytest plugin's hooks): a pattern that ignores a file comes before the rules, so these are left to
# the core's default exclusions, which come after them.
LIBRARY_RULE_MODULES = ("middleware.py", "pytest_plugin.py")


def _own_file_patterns():
    # In the form the package's code objects carry their file names: the form of __file__.
    folder = os.path.dirname(__file__)
    try:
        names = sorted(os.listdir(folder))
    except OSError:  # not a folder on disk (a zip): nothing to match
        return ()
    return tuple(
        os.path.join(folder, name) + (os.sep if os.path.isdir(os.path.join(folder, name)) else "")
        for name in names
        if name not in LIBRARY_RULE_MODULES and name != "__pycache__"
    )


# Patterns of orvo's own package, wherever it is installed (a source tree, an editable install,
# site-packages): every file and folder in it but LIBRARY_RULE_MODULES. A Profiler ignores them
# whatever DEFAULT_IGNORE_FRAMES holds, so that orvo never records its own frames.
OWN_FILE_PATTERNS = _own_file_patterns()

# A mapping key, attribute, header, parameter or column whose name matches one of these has its value
# masked in traces (the rule is orvo.masking's). A name is read as its word parts: split at "_", "-",
# ".", spaces and camelCase, lowercased. A pattern matches a run of whole parts ("api_key" matches
# api_key, apiKey, X-Api-Key and apikey, but "auth" does not match author); a "*" stands for any
# letters, so "*token*" matches csrftoken and tokenizer alike; one with "*" at both ends also matches
# the parts run together ("*password*" matches PassWord).
SECRET_KEY_PATTERNS = (
    "*password*",
    "*passwd*",
    "*passphrase*",
    "*secret*",
    "*token*",
    "*credential*",
    "*authorization*",
    "*bearer*",
    "*cookie*",
    "*csrf*",
    "*session*",
    "*apikey*",
    "api_key",
    "access_key",
    "private_key",
    "private",
    "pwd",
    "jwt",
    "dsn",
    "auth",
    "signature",
    "pin",
    "otp",
    "totp",
    "cvv",
    "cvc",
    "card_number",
    "credit_card",
    "ssn",
)

# Patterns added to SECRET_KEY_PATTERNS: from $ORVO_SECRET_PATTERNS (comma-separated), then from
# add_secret_patterns() (Django's ORVO_SECRET_PATTERNS setting, pytest's orvo_secret_patterns ini).
SECRET_PATTERNS_ADDED: Tuple[str, ...] = ()


def _split_patterns(text):
    return tuple(p.strip() for p in text.split(",") if p.strip())


def add_secret_patterns(patterns):
    """Adds patterns to the secret-name rule for the rest of the process; a str is one pattern."""
    global SECRET_PATTERNS_ADDED
    if isinstance(patterns, str):
        patterns = (patterns,)
    new = tuple(p.strip() for p in patterns or () if isinstance(p, str) and p.strip())
    new = tuple(p for p in dict.fromkeys(new) if p not in SECRET_PATTERNS_ADDED)
    if new:
        SECRET_PATTERNS_ADDED = SECRET_PATTERNS_ADDED + new


add_secret_patterns(_split_patterns(os.environ.get("ORVO_SECRET_PATTERNS", "")))

# The text that replaces a masked value.
MASK = "********"

# Bounds for rendering one value: container nesting, items shown per container,
# characters kept of a string, and container items rendered in one value overall.
SERIALIZE_MAX_DEPTH = 4
SERIALIZE_MAX_ITEMS = 50
SERIALIZE_MAX_STRING = 1000
SERIALIZE_MAX_NODES = 2000

# Objects are rendered more shallowly than other values, since a method's self and what hangs off it
# would otherwise be written again, deeply, in every record: an object shows its fields only when it
# lies at most SERIALIZE_OBJECT_DEPTH containers deep in the value and inside no other object;
# elsewhere it is written "<Class object>". Inside an object, a container field shows at most
# SERIALIZE_OBJECT_ITEMS items, and containers within it are written "<list with N items>".
SERIALIZE_OBJECT_DEPTH = 2
SERIALIZE_OBJECT_ITEMS = 10


# What tells the core of the program's calls. "profile" (the default): a C profile function
# (PyEval_SetProfile), on every interpreter; sys.getprofile() shows it. "monitoring": sys.monitoring
# (CPython 3.12 and later) with callbacks in C, which switches off the code that is never recorded
# where it runs, so that excluded code costs next to nothing; it records the same records and leaves
# sys.getprofile() alone. Set by $ORVO_ENGINE, by set_engine() (Django's ORVO_ENGINE setting, pytest's
# --orvo-engine and orvo_engine ini), or by Profiler(engine=...).
ENGINES = ("profile", "monitoring")
ENGINE_ENV = "ORVO_ENGINE"
ENGINE: Optional[str] = None


def _engine(value, source):
    name = value.strip().lower() if isinstance(value, str) else value
    if name not in ENGINES:
        raise ValueError("%s must be one of %s, not %r" % (source, ", ".join(ENGINES), value))
    if name == "monitoring" and sys.version_info < (3, 12):
        raise RuntimeError(
            "orvo: the monitoring engine needs CPython 3.12 or later (sys.monitoring); this is %d.%d"
            % sys.version_info[:2]
        )
    return name


def set_engine(value):
    """Sets ENGINE for the rest of the process; None or "" leaves it as it is. ValueError for a name not in
    ENGINES, RuntimeError for "monitoring" before CPython 3.12."""
    global ENGINE
    if value is not None and value != "":
        ENGINE = _engine(value, "the engine setting")


def engine(value=None):
    """The engine a profiler records with: `value`, else ENGINE, else $ORVO_ENGINE, else "profile"."""
    if value is not None:
        return _engine(value, "engine")
    if ENGINE is not None:
        return _engine(ENGINE, "orvo.settings.ENGINE")
    text = os.environ.get(ENGINE_ENV, "").strip()
    return _engine(text, ENGINE_ENV) if text else "profile"


def db_path_from_env():
    """The store from ORVO_DB_URL (a postgresql:// URL), else ORVO_DB_PATH (a file path or such a URL),
    else the default one."""
    return os.environ.get("ORVO_DB_URL") or os.environ.get("ORVO_DB_PATH") or DEFAULT_DB_PATH


# A save into PostgreSQL that cannot reach the server keeps the trace in this SQLite file (relative to
# the working directory) until `orvo push` sends it.
SPOOL_PATH = ".orvo/spool.sqlite3"

# How long a save into PostgreSQL waits, in seconds: for the connection (libpq's connect_timeout, unless
# the URL or $PGCONNECT_TIMEOUT sets it), and for each statement (the server's statement_timeout, and the
# socket's tcp_user_timeout unless the URL sets it). Past them the trace goes to the spool. Overridden by
# $ORVO_PG_CONNECT_TIMEOUT and $ORVO_PG_STATEMENT_TIMEOUT.
PG_CONNECT_TIMEOUT = 5.0
PG_STATEMENT_TIMEOUT = 10.0


def _seconds(name, default):
    # A value that is not a positive number of seconds leaves the default: a save never fails for it.
    try:
        value = float(os.environ.get(name, "").strip() or default)
    except ValueError:
        return default
    return value if 0 < value < 1e6 else default


def pg_connect_timeout():
    return _seconds("ORVO_PG_CONNECT_TIMEOUT", PG_CONNECT_TIMEOUT)


def pg_statement_timeout():
    return _seconds("ORVO_PG_STATEMENT_TIMEOUT", PG_STATEMENT_TIMEOUT)


# How many traces a test run leaves in its database when it ends, the newest ones; the traces the run
# stored itself are always kept. About four runs of a suite of a thousand tests: the database stays
# bounded, and the previous runs are there to compare with. 0 keeps everything.
DEFAULT_KEEP_TRACES = 5000


# How surely a save is on disk when it returns: SQLite's synchronous setting for the connection that
# saves. "NORMAL": a trace saved survives the process crashing or being killed at any point (in WAL
# mode; in rollback-journal mode the database may be damaged by a power loss); "FULL": it survives the
# machine losing power too, at the cost of a sync of the file on every save. Unset (None), WAL mode
# saves with NORMAL and rollback-journal mode with SQLite's FULL. Set by $ORVO_DB_SYNCHRONOUS, or by
# set_db_synchronous() (Django's ORVO_DB_SYNCHRONOUS setting, pytest's orvo_db_synchronous ini).
DB_SYNCHRONOUS_CHOICES = ("NORMAL", "FULL")
DB_SYNCHRONOUS_ENV = "ORVO_DB_SYNCHRONOUS"
DB_SYNCHRONOUS = None


def _synchronous(value, source):
    if not isinstance(value, str) or value.strip().upper() not in DB_SYNCHRONOUS_CHOICES:
        raise ValueError("%s must be one of %s, not %r" % (source, ", ".join(DB_SYNCHRONOUS_CHOICES), value))
    return value.strip().upper()


def set_db_synchronous(value):
    """Sets DB_SYNCHRONOUS for the rest of the process; None or "" leaves it as it is. ValueError for a
    value that is not one of DB_SYNCHRONOUS_CHOICES."""
    global DB_SYNCHRONOUS
    if value is not None and value != "":
        DB_SYNCHRONOUS = _synchronous(value, "the database's synchronous setting")


def db_synchronous(wal_mode):
    """The synchronous setting a save uses: DB_SYNCHRONOUS, else $ORVO_DB_SYNCHRONOUS, else NORMAL in WAL
    mode and FULL otherwise. ValueError for a value that is not one of DB_SYNCHRONOUS_CHOICES."""
    if DB_SYNCHRONOUS is not None:
        return _synchronous(DB_SYNCHRONOUS, "orvo.settings.DB_SYNCHRONOUS")
    text = os.environ.get(DB_SYNCHRONOUS_ENV, "").strip()
    if text:
        return _synchronous(text, DB_SYNCHRONOUS_ENV)
    return "NORMAL" if wal_mode else "FULL"


# OpenTelemetry export. $ORVO_OTLP_ENDPOINT names a receiver of OTLP over HTTP (a collector, Jaeger,
# Tempo: "http://localhost:4318", to which /v1/traces is added) that every trace saved is also sent to;
# $ORVO_OTLP_HEADERS, "name=value,..." sent with each request (a backend's API key: never printed). A
# send takes OTLP_TIMEOUT seconds at most ($ORVO_OTLP_TIMEOUT). A trace becomes OTLP_MAX_SPANS spans at
# most ($ORVO_OTLP_MAX_SPANS); its root span says how many it dropped. The service's name is
# $OTEL_SERVICE_NAME's, as OpenTelemetry's own exporters have it, else "orvo".
OTLP_ENDPOINT_ENV = "ORVO_OTLP_ENDPOINT"
OTLP_HEADERS_ENV = "ORVO_OTLP_HEADERS"
OTLP_TIMEOUT = 5.0
OTLP_MAX_SPANS = 10000


def _positive(name, default, kind):
    """The number in $name, if it is a positive one, else `default`."""
    try:
        value = kind(os.environ.get(name, "").strip())
    except ValueError:
        return default
    return value if 0 < value < 1e9 else default  # (not NaN, not infinite)


def otlp_timeout():
    return _positive("ORVO_OTLP_TIMEOUT", OTLP_TIMEOUT, float)


def otlp_max_spans():
    return _positive("ORVO_OTLP_MAX_SPANS", OTLP_MAX_SPANS, int)


def otlp_service_name():
    return os.environ.get("OTEL_SERVICE_NAME", "").strip() or "orvo"


# Whether the first save of a process measures orvo's own cost per record and stores it in the document
# ("timing", which show --corrected and diff --corrected read): $ORVO_CALIBRATE=1. Off, no trace holds
# the key, and the save costs nothing more.
CALIBRATE_ENV = "ORVO_CALIBRATE"


def calibrating() -> bool:
    return os.environ.get(CALIBRATE_ENV, "").strip().lower() in ("1", "true", "yes", "on")
