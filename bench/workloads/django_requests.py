"""Requests through Django's test client; under orvo each request is traced by orvo's middleware."""

import os

from workloads import _django

TITLE = "Django requests through the test client"
# orvo's middleware (first in the project's MIDDLEWARE) traces and stores each request.
ORVO = {"driver": "workload"}
available = _django.available

# Listings (query, template, log), updates and one failing view answered with 500.
PATHS = ("/items/", "/restock/1/", "/items/", "/items/", "/restock/1/", "/closed/")


def setup(tool, scale, settings_module=_django.SETTINGS):
    workdir = os.path.dirname(os.environ["ORVO_DB_PATH"])
    _django.start_django(tool.startswith("orvo"), workdir, settings_module)
    from django.conf import settings
    from django.test import Client
    from django.test.utils import setup_test_environment

    if not tool.startswith("orvo"):
        # The baseline and the other tools run the app without orvo's middleware at all.
        settings.MIDDLEWARE = [m for m in settings.MIDDLEWARE if not m.startswith("orvo.")]

    setup_test_environment()
    runner = _django.test_runner()
    databases = runner.setup_databases()
    from shop.models import Item

    for n in range(20):
        Item.objects.create(name="item %02d" % n, price_cents=100 + n, stock=n)
    client = Client(raise_request_exception=False)
    # A first request, not traced: middleware chain, URL resolver, template loading.
    enabled, settings.ORVO_ENABLED = settings.ORVO_ENABLED, False
    client.get("/items/")
    settings.ORVO_ENABLED = enabled
    requests = max(1, int(round(200 * scale)))
    return runner, databases, client, requests


def run(state):
    _, _, client, requests = state
    for n in range(requests):
        client.get(PATHS[n % len(PATHS)])


def teardown(state):
    runner, databases, _, _ = state
    runner.teardown_databases(databases)
