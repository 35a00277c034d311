"""Operating-system errors become exceptions chosen by error number, with one argument."""

import errno
import os

import pytest

from orvo import _orvo_testing as t


@pytest.mark.parametrize(
    "number, exc_type",
    [
        (errno.ENOENT, FileNotFoundError),
        (errno.EACCES, PermissionError),
        (errno.EPERM, PermissionError),
        (errno.ECONNREFUSED, ConnectionRefusedError),
        (errno.ECONNRESET, ConnectionResetError),
        (errno.ECONNABORTED, ConnectionAbortedError),
        (errno.EPIPE, BrokenPipeError),
        (errno.EEXIST, FileExistsError),
        (errno.EAGAIN, BlockingIOError),
        (errno.ETIMEDOUT, TimeoutError),
        (errno.EINTR, InterruptedError),
        # Numbers that Python itself would map to a subclass stay plain OSError.
        (errno.ENOTDIR, OSError),
        (errno.EISDIR, OSError),
        (errno.ELOOP, OSError),
        (errno.ECHILD, OSError),
        (errno.ESRCH, OSError),
        (99999, OSError),
    ],
)
def test_exception_type_and_message(number, exc_type):
    with pytest.raises(OSError) as info:
        t.raise_os_error(number)
    assert type(info.value) is exc_type
    assert info.value.args == ("%s (os error %d)" % (os.strerror(number), number),)
