"""Shared set-up for the Django workloads: the sample shop project under tests/django_project."""

import os
import sys

PROJECT = os.path.join(
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests", "django_project"
)
SETTINGS = "sampleproject.settings"


def available():
    if not os.path.isfile(os.path.join(PROJECT, "manage.py")):
        return "no sample project at tests/django_project"
    import importlib.util

    if importlib.util.find_spec("django") is None:
        return "django not installed"
    return None


def start_django(trace_requests, workdir, settings=SETTINGS):
    """django.setup() with the shop's files in workdir; the middleware traces only if asked."""
    os.environ["SHOP_TRACE_REQUESTS"] = "1" if trace_requests else "0"
    os.environ["SHOP_DB_PATH"] = os.path.join(workdir, "shop.sqlite3")
    os.environ["DJANGO_SETTINGS_MODULE"] = settings
    if PROJECT not in sys.path:
        sys.path.insert(0, PROJECT)
    import django

    django.setup()


def test_runner(**kwargs):
    from django.conf import settings
    from django.test.utils import get_runner

    return get_runner(settings)(verbosity=0, interactive=False, **kwargs)
