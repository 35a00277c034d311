"""The command line on its edges: Ctrl-C, a folder that is not there, a document without its timestamp."""

import json
import subprocess
import sys
import textwrap

import pytest

from orvo import db
from test_cli import request_trace, run_cli


def store(tmp_path, document):
    """The database holding `document` alone, and the document."""
    path = str(tmp_path / "db.sqlite3")
    db.save_invocation_in_sqlite(path, document["trace_id"], json.dumps(document), True)
    return path, document


@pytest.fixture
def saved(tmp_path):
    return store(tmp_path, request_trace())


# Ctrl-C where the commands read the store: the handler raises as SIGINT's would, at that point.
INTERRUPTED = textwrap.dedent("""
    import sys
    from orvo import cli, db

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    db.list_traces = interrupted
    db.linked_traces = interrupted
    db.load_trace = interrupted
    sys.exit(cli.main(sys.argv[1:]))
""")


@pytest.mark.parametrize(
    "argv",
    [
        ["show", "trc_01REQ"],
        ["export", "trc_01REQ", "--format", "chrome"],
        ["export", "trc_01REQ", "--format", "html"],
        ["diff", "trc_01REQ", "trc_01REQ"],
    ],
    ids=lambda argv: " ".join(argv[:1] + argv[2:]),
)
def test_ctrl_c_is_one_line_and_status_130(saved, argv):
    path, _ = saved
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPTED, argv[0], "--db", path] + argv[1:],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert (done.returncode, done.stderr) == (130, "orvo: interrupted\n")


def test_export_into_a_missing_folder_names_the_target(saved, capsys, tmp_path):
    path, _ = saved
    target = str(tmp_path / "no" / "such" / "out.json")
    code, out, err = run_cli(capsys, "export", "--db", path, "trc_01REQ", "--format", "chrome", "-o", target)
    assert code == 1 and out == ""
    assert err == "orvo: cannot write %s: No such file or directory\n" % target


def test_a_document_without_its_timestamp_has_no_start(tmp_path, capsys):
    document = request_trace()
    del document["timestamp"]
    path, _ = store(tmp_path, document)
    code, out, _ = run_cli(capsys, "show", "--db", path, document["trace_id"])
    assert code == 0
    assert out.splitlines()[1].startswith("  %d records  |  commit" % len(document["frames_of_interest"]))


@pytest.mark.parametrize("stream_from", [None, 1], ids=["whole", "streamed"])
def test_show_ids_gives_each_frame_the_id_that_frame_takes(saved, capsys, monkeypatch, stream_from):
    if stream_from is not None:
        monkeypatch.setattr("orvo.cli.show.STREAM_FROM", stream_from)
        monkeypatch.setattr("orvo.calltree.HOLD_NODES", 1)  # the request is drawn as it runs
    path, document = saved
    code, out, _ = run_cli(capsys, "show", "--db", path, "--ids", "trc_01REQ")
    frames = [line for line in out.splitlines() if "  [frm_" in line and "end of " not in line]
    assert code == 0 and len(frames) == 4, out
    ids = [line.rsplit("  [", 1)[1].rstrip("]") for line in frames]
    called = [
        r["frame_id"] for r in document["frames_of_interest"] if r.get("event") == "call" and r["type"] == "frame"
    ]
    assert ids == called
    load = next(line for line in frames if "views.load" in line)
    code, out, _ = run_cli(capsys, "show", "--db", path, "trc_01REQ", "--frame", ids[frames.index(load)])
    assert code == 0 and "frame %s  views.load" % ids[frames.index(load)] in out
