"""Exceptions that belong to the traced program, which orvo's own code must let through.

The serializer and the frame processors turn their own failures into a placeholder or an error
record. An exception that the program raises while they run is the program's, though: Ctrl-C,
sys.exit(), a test runner's outcome, or whatever a signal handler of the program raises (Python
runs handlers between any two bytecodes, orvo's included). Swallowing it would change what the
program does, so it goes on to the program.
"""

from __future__ import annotations

import os
import sysconfig

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep
# Code that orvo's own reads may run: the standard library and installed libraries. A failure in
# there is a failure of the read, not the program's.
_PATHS = sysconfig.get_paths()
_LIBRARIES = tuple(
    sorted(
        {os.path.join(_PATHS[k], "") for k in ("stdlib", "platstdlib", "purelib", "platlib") if _PATHS.get(k)}
        | {os.path.join(os.path.dirname(os.__file__), "")}
    )
)


def is_interrupt(error: BaseException) -> bool:
    """Not an Exception: an interrupt, an exit, a test runner's outcome. Always the program's.

    This is all the frame processors can tell: their reads may run a library's or the program's
    own attribute code, whose failure is the read's."""
    return not isinstance(error, Exception)


def is_programs(error: BaseException) -> bool:
    """Whether `error` is the program's, for code that runs none of the program's code (the
    serializer): an interrupt, or anything raised through the program's own code, which can only
    be a signal handler of the program."""
    if is_interrupt(error):
        return True
    tb = error.__traceback__
    while tb is not None:
        filename = tb.tb_frame.f_code.co_filename
        if not (
            filename.startswith(_PACKAGE)
            or filename.startswith(_LIBRARIES)
            or filename.startswith("<")
            or "site-packages" in filename
        ):
            return True
        tb = tb.tb_next
    return False
