"""Objects of a hostile host: each fails where the native module reads it, with an error of the host's own."""


class HostError(Exception):
    """Raised by the host's own objects; must come out unchanged."""


def raiser(error, *args):
    """A function that raises at each call: `error` itself when it is an instance, else a new `error(*args)`.

    A class gives a fresh instance every time: one instance raised again would grow its traceback."""

    def call(*ignored):
        if isinstance(error, BaseException):
            raise error
        raise error(*args)

    return call


class Unprintable:
    """An object whose str() raises `error("str")`."""

    def __init__(self, error=HostError):
        self.error = error

    def __str__(self):
        raise self.error("str")


class LyingLength(list):
    """A list whose len() raises."""

    def __len__(self):
        raise HostError("len")
