"""Code made for the tests: functions whose code names the file and name a test needs."""

import atexit
import os
import shutil
import tempfile
import types

import pytest


def replace_code(code, **changes):
    """code.replace() for every interpreter the suite runs on: CPython 3.7 has no such method."""
    if hasattr(code, "replace"):
        return code.replace(**changes)
    fields = [
        "co_argcount",
        "co_kwonlyargcount",
        "co_nlocals",
        "co_stacksize",
        "co_flags",
        "co_code",
        "co_consts",
        "co_names",
        "co_varnames",
        "co_filename",
        "co_name",
        "co_firstlineno",
        "co_lnotab",
        "co_freevars",
        "co_cellvars",
    ]
    return types.CodeType(*[changes.get(field, getattr(code, field)) for field in fields])


_sources = []


def source_file(file_name):
    """An existing file whose path ends with `file_name`, under a directory made for this run.

    Recorded frames need their file on disk; the directory's own name holds
    nothing that the tests' patterns look for."""
    if not _sources:
        _sources.append(tempfile.mkdtemp(prefix="orvo-src-", suffix="-0"))
        atexit.register(shutil.rmtree, _sources[0], True)
    path = _sources[0] + file_name
    try:
        # Made only when missing: leak checks that make probes in every run
        # would otherwise see the noise of opening files.
        if not os.path.exists(path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "a").close()
    except (OSError, UnicodeEncodeError):
        pass  # a name the file system refuses: only its reading is tested
    return path


def function_from(file_name, name="probe"):
    """A function whose code object carries the co_name given, from a file whose path ends with `file_name`."""

    def probe(*args):
        return args

    probe.__code__ = replace_code(probe.__code__, co_filename=source_file(file_name), co_name=name)
    return probe


# A code name that cannot be taken as UTF-8: reading it fails, so an event
# that reads it shows that no pattern decided the event first.
UNREADABLE_NAME = "unreadable_\udcff"


@pytest.fixture
def make_function(tmp_path_factory):
    """make_function(relpath, name, params, body) -> a function whose code has that file name.

    The file is written under a fresh directory (so that recorded frames have a real path),
    unless `filename` gives the code's file name outright."""
    root = tmp_path_factory.mktemp("src")

    def make(relpath, name, params="*args", body="return 1", filename=None, namespace=None):
        source = "def %s(%s):\n%s\n" % (name, params, "".join("    %s\n" % line for line in body.split("\n")))
        if filename is None:
            path = root / relpath
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(source)
            filename = str(path)
        namespace = {} if namespace is None else namespace
        namespace.setdefault("__name__", "made")
        exec(compile(source, filename, "exec"), namespace)
        return namespace[name]

    make.root = root
    return make
