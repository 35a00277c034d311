"""The readers are bounded against a hostile or damaged database: a compressed document inflates to the
size its row states and no further, a document stated large is not held whole to be parsed, a long
value is not scanned again for every piece of it, and the listing never inflates a document."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import zstandard

from orvo import db, query
from orvo.db import stored, stream

from test_db import document
from test_db_safety import insert_row

_GIB = 1 << 30
_HEAD = b'{"command_line_args":["app.py"],"current_commit_sha":null,"frames_of_interest":['


def bomb(head, filler, size):
    """One Zstandard frame of `head` and then `filler` up to `size` bytes, made a piece at a time: zeros
    or spaces compress 30,000 times (2 GiB into 65 KB)."""
    compressor = zstandard.ZstdCompressor(write_checksum=True).compressobj(size=size)
    pieces = [compressor.compress(head)]
    chunk = filler * (1 << 22)
    left = size - len(head)
    while left > 0:
        pieces.append(compressor.compress(chunk[:left]))
        left -= len(chunk)
    pieces.append(compressor.flush())
    return b"".join(pieces)


# (name, the frame's text: head, filler, size; the size the row states, what the refusal says)
_BOMBS = [
    (
        "states less than it inflates to",
        (b"", b"\0", 2 * _GIB),
        65536,
        "the compressed document says it holds 2147483648 bytes, its row 65536",
    ),
    ("zeros, as large as its row says", (b"", b"\0", 2 * _GIB), 2 * _GIB, "the document is not valid JSON"),
    ("spaces among the records, as large as its row says", (_HEAD, b" ", _GIB), _GIB, "the document is not valid JSON"),
]

# Runs one orvo command in a process of its own: its exit status and peak resident set (KiB), then its stderr.
_MEASURED = textwrap.dedent(
    """
    import resource, subprocess, sys
    done = subprocess.run([sys.executable, "-m", "orvo"] + sys.argv[1:], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    sys.stdout.write("%d %d\\n" % (done.returncode, peak) + done.stderr.decode("utf-8", "replace"))
    """
)
# Far above what the commands hold for a small trace, far below the gigabytes a document held whole takes.
_PEAK_KIB = 400 * 1024


def measured(*args):
    done = subprocess.run([sys.executable, "-c", _MEASURED] + list(args), capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    first, _, err = done.stdout.partition("\n")
    status, peak = map(int, first.split())
    return status, peak, err


@pytest.fixture(scope="module", params=[case[1:] for case in _BOMBS], ids=[case[0] for case in _BOMBS])
def hostile(request, tmp_path_factory):
    """A database of one sound trace and the hostile row trc_bomb (stating one record, so that show
    reads it whole), and what reading that row must say."""
    (head, filler, size), stated_size, message = request.param
    path = str(tmp_path_factory.mktemp("bomb") / "db.sqlite3")
    db.save_invocation_in_sqlite(path, "trc_good", document("trc_good", [{"type": "log"}]), True)
    insert_row(path, "trc_bomb", bomb(head, filler, size), "zstd", stated_size, record_count=1)
    return path, message


@pytest.mark.parametrize(
    "command",
    [
        ["show"],
        ["diff", "trc_good"],
        ["export", "--format", "chrome", "-o", os.devnull],
        ["export", "--format", "html", "-o", os.devnull],
    ],
    ids=["show", "diff", "export chrome", "export html"],
)
def test_a_hostile_row_is_refused_in_one_line_with_memory_bounded(hostile, command):
    path, message = hostile
    status, peak, err = measured(*(command[:1] + ["--db", path] + command[1:] + ["trc_bomb"]))
    assert status != 0 and err.count("\n") == 1 and "Traceback" not in err, err
    assert err.startswith("orvo: ") and path in err and "trc_bomb" in err and message in err, err
    assert peak < _PEAK_KIB, "peak resident set %d MiB" % (peak // 1024)


def test_the_readers_refuse_a_hostile_row_as_the_commands_do(hostile):
    path, message = hostile
    for read in (lambda: db.load_trace(path, "trc_bomb"), lambda: list(db.iter_records(path, "trc_bomb"))):
        with pytest.raises(db.TraceReadError, match=message):
            read()


def test_the_listing_never_inflates_a_document(hostile, monkeypatch, capsys):
    path, _ = hostile

    def never(*args):
        raise AssertionError("the listing inflated a document")

    monkeypatch.setattr(stored, "_text_pieces", never)
    rows = query.rows(path)  # trc_bomb holds no summary: an older orvo's row would be read for one
    assert [row.trace_id for row in rows] == ["trc_bomb", "trc_good"]
    status, peak, err = measured("traces", "--db", path)
    assert (status, err) == (0, "") and peak < _PEAK_KIB


@pytest.mark.parametrize(
    "head, filler, tail",
    [
        ('{"frames_of_interest":[{"type":"log","message":"', "x", '"}],"trace_id":"trc_S"}'),
        ('{"frames_of_interest":[{"type":"log","n":1.', "7", '}],"trace_id":"trc_S"}'),
        ('{"frames_of_interest":[{"type":"log","message":"', "x", ""),  # cut short: refused at its end
    ],
    ids=["a long string", "a long number", "a long string cut short"],
)
def test_a_long_value_is_scanned_a_few_times_over_not_once_a_piece(tmp_path, monkeypatch, head, filler, tail):
    # 4,000 pieces of 1,000 characters in one value: scanned from its start at every piece, that would be
    # 2,000 times its length.
    text = head + filler * 4_000_000 + tail
    path = str(tmp_path / "db.sqlite3")
    db.save_invocation_in_sqlite(path, "trc_S", text, True)
    monkeypatch.setattr(stored, "_PIECE", 1000)
    scanned = []
    scan = stream._SCAN

    def counted(text, at):
        scanned.append(len(text) - at)
        return scan(text, at)

    monkeypatch.setattr(stream, "_SCAN", counted)
    if tail:
        [record] = db.iter_records(path, "trc_S")
        assert record == json.loads(text)["frames_of_interest"][0]
    else:
        with pytest.raises(db.TraceReadError, match="not valid JSON"):
            list(db.iter_records(path, "trc_S"))
    assert sum(scanned) < 8 * len(text)
