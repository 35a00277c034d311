"""Django workload (waits for the sample project under tests/django_project)."""

import os

TITLE = "django_suite"
PROJECT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tests", "django_project")


def available():
    if not os.path.isdir(PROJECT):
        return "no sample project at tests/django_project"
    return None
