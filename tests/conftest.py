"""Fixtures shared by the Python tests; the helpers behind them live in the package `support`."""

from support.code import make_function  # noqa: F401 - fixtures
from support.host import clean_thread, host  # noqa: F401 - fixtures
from support.leak_mode import pytest_addoption, pytest_runtest_protocol  # noqa: F401 - hooks
