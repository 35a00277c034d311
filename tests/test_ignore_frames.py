"""Profiler(ignore_frames=...): the caller's patterns are left out on top of the default ones."""

import json

import pytest

from orvo import db, settings
from orvo.profiler import Profiler


def recorded_names(db_path, trace_id):
    text = db.document_text(db_path, trace_id)
    return {r["co_name"] for r in json.loads(text)["frames_of_interest"] if r.get("type") == "frame"}


@pytest.mark.parametrize(
    "given, added",
    [
        (None, []),
        ("vendored/", ["vendored/"]),
        (["vendored/", ".zip/", "gen/"], ["vendored/", "gen/"]),  # a default is not listed twice
    ],
)
def test_patterns_are_added_to_the_defaults(given, added):
    ignored = Profiler(ignore_frames=given).config["filters"]["ignore_frames"]
    assert ignored == list(settings.DEFAULT_IGNORE_FRAMES) + added


@pytest.mark.parametrize(
    "ignore, recorded",
    [(None, {"vendored_call", "own_call"}), (["vendored/"], {"own_call"})],
)
def test_recording_leaves_out_both_the_defaults_and_the_callers_patterns(tmp_path, ignore, recorded):
    def define(name, filename):
        source = "def %s():\n    return 1\n" % name
        if not filename.startswith("<"):
            (tmp_path / filename).parent.mkdir()
            (tmp_path / filename).write_text(source)
            filename = str(tmp_path / filename)
        namespace = {"__name__": name}
        exec(compile(source, filename, "exec"), namespace)
        return namespace[name]

    calls = [define("vendored_call", "vendored/lib.py"), define("generated_call", "<string>"),
             define("own_call", "app/views.py")]
    db_path = str(tmp_path / "traces.sqlite3")
    with Profiler(db_path, ignore_frames=ignore) as profiler:
        for call in calls:
            call()
    assert recorded_names(db_path, profiler.trace_id) == recorded
