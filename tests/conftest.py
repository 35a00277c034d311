"""Fixtures shared by the Python tests: the fake host package lives in fakehost.py."""

from fakehost import clean_thread, host, records_built  # noqa: F401 - fixtures
from capture_host import fake_host, make_function  # noqa: F401,E402 - fixtures of the capture tests
