"""Profiler(ignore_frames=...): the caller's patterns are left out on top of the default ones."""

import importlib.machinery
import json
import os
import pkgutil
import threading

import pytest

import orvo
import orvo._orvo_testing as testing
import orvo.threads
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
    assert ignored == list(settings.DEFAULT_IGNORE_FRAMES + settings.OWN_FILE_PATTERNS) + added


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

    calls = [
        define("vendored_call", "vendored/lib.py"),
        define("generated_call", "<string>"),
        define("own_call", "app/views.py"),
    ]
    db_path = str(tmp_path / "traces.sqlite3")
    with Profiler(db_path, ignore_frames=ignore) as profiler:
        for call in calls:
            call()
    assert recorded_names(db_path, profiler.trace_id) == recorded


def own_module_files(path=orvo.__path__, prefix="orvo."):
    """{module name: its file name, as its code carries it}, for every module of orvo's package, found
    by the import system without importing them."""
    files = {}
    for info in pkgutil.iter_modules(path, prefix):
        spec = importlib.machinery.PathFinder.find_spec(info.name, path)
        if spec.origin.endswith(".py"):  # not the native modules
            files[info.name] = spec.origin
        if spec.submodule_search_locations:
            files.update(own_module_files(spec.submodule_search_locations, info.name + "."))
    return files


def test_orvos_own_code_is_ignored_wherever_it_is_installed_but_what_a_rule_takes():
    rule_files = [pattern for _, _, _, pattern, *_ in testing.library_rules() if "orvo/" in pattern]
    files = own_module_files()
    assert files["orvo.threads"] == orvo.threads.__file__ == orvo.threads.recording_started.__code__.co_filename
    assert len(files) > 30 and "orvo.cli.run" in files and "orvo.web.server" in files
    for name, file_name in files.items():
        ignored = any(p in file_name for p in settings.OWN_FILE_PATTERNS)
        # A file a rule names is left to the core's exclusions, which come after the rules.
        assert ignored is not any(p in file_name for p in rule_files), (name, file_name)


def test_orvo_records_none_of_its_own_frames_when_the_default_patterns_are_replaced(tmp_path, monkeypatch):
    monkeypatch.setattr(settings, "DEFAULT_IGNORE_FRAMES", ())

    def work():
        return 1

    db_path = str(tmp_path / "traces.sqlite3")
    with Profiler(db_path) as profiler:
        thread = threading.Thread(target=work)  # orvo.threads records it
        thread.start()
        thread.join()
        work()
    assert set(settings.OWN_FILE_PATTERNS) <= set(profiler.config["filters"]["ignore_frames"])
    own = os.path.realpath(os.path.dirname(orvo.__file__)) + os.sep
    traces = [json.loads(db.document_text(db_path, row[0]))["frames_of_interest"] for row in db.list_traces(db_path)]
    paths = {os.path.realpath(r["path"].rpartition(":")[0]) for t in traces for r in t if r.get("type") == "frame"}
    assert paths == {os.path.realpath(__file__)}
    assert not any(p.startswith(own) for p in paths)
