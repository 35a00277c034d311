"""The options of a traced test run, one table for the pytest plugin and the Django test runner: each
host's --help gives every one of them, in the same words, naming the host's own setting."""

import re

import pytest

from orvo.per_test import OPTIONS
from support.e2e import TESTS, run_python

HOSTS = {
    "pytest": (["-m", "pytest", "-p", "no:cacheprovider", "-p", "no:django", "--help"], TESTS / "pytest_project"),
    "django": (["manage.py", "test", "--help"], TESTS / "django_project"),
}


@pytest.mark.parametrize("host", sorted(HOSTS))
def test_each_host_offers_every_option_in_the_words_of_the_table(host):
    args, cwd = HOSTS[host]
    # Wide enough that no help is wrapped.
    result = run_python(args, cwd, env={"COLUMNS": "1000", "DJANGO_SETTINGS_MODULE": None})
    assert result.returncode == 0, result.stderr
    text = " ".join(result.stdout.split())  # a help too long for its flag's line begins on the next one
    for option in OPTIONS:
        wording = option.help.format(setting=getattr(option, host))
        assert re.search(r"%s(?:[ =][A-Z]+)? %s" % (re.escape(option.flag), re.escape(wording)), text), option.flag
