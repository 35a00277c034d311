"""Frame ids and trace ids: prefix + ULID, time field, per-thread and per-process randomness."""

import os
import threading
import time

import pytest

from orvo import _orvo_testing as t

ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"
MAKERS = [pytest.param(t.new_frame_id, "frm_", id="frame"), pytest.param(t.new_trace_id, "trc_", id="trace")]


def time_part(ident):
    return ident[4:14]


def random_part(ident):
    return ident[14:]


def decode_ms(ident):
    value = 0
    for ch in time_part(ident):
        value = value * 32 + ALPHABET.index(ch)
    return value


@pytest.fixture
def clock_before_epoch():
    t.set_clock_before_epoch(True)
    try:
        yield
    finally:
        t.set_clock_before_epoch(False)


@pytest.mark.parametrize("make, prefix", MAKERS)
def test_format(make, prefix):
    for _ in range(200):
        ident = make()
        assert type(ident) is str and len(ident) == 30
        assert ident.startswith(prefix)
        assert set(ident[4:]) <= set(ALPHABET)
        assert "0" <= ident[4] <= "7"


@pytest.mark.parametrize("make, prefix", MAKERS)
def test_time_field_is_the_wall_clock_in_ms(make, prefix):
    before = time.time_ns() // 1_000_000
    ident = make()
    after = time.time_ns() // 1_000_000
    assert before <= decode_ms(ident) <= after


def test_ids_of_one_millisecond_share_the_time_and_differ_in_the_rest():
    ids = [t.new_frame_id() for _ in range(5000)]
    by_ms = {}
    for ident in ids:
        by_ms.setdefault(time_part(ident), []).append(random_part(ident))
    assert max(len(group) for group in by_ms.values()) > 1
    assert len({random_part(i) for i in ids}) == len(ids)
    # Every random character position takes many values: no stuck bits.
    for pos in range(16):
        assert len({random_part(i)[pos] for i in ids}) > 16


@pytest.mark.parametrize("make, prefix", MAKERS)
def test_clock_before_epoch_gives_a_zero_time_field(clock_before_epoch, make, prefix):
    ident = make()
    assert time_part(ident) == "0" * 10
    assert ident.startswith(prefix) and random_part(ident) != "0" * 16


def _ids_from_child(count):
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, "".join(t.new_frame_id() for _ in range(count)).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        data = pipe.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    return [data[i : i + 30] for i in range(0, len(data), 30)]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_children_never_reuse_the_parents_bits():
    t.new_frame_id()  # the parent's pool now holds bits a child would inherit
    first = _ids_from_child(20)
    parent = [t.new_frame_id() for _ in range(20)]
    second = _ids_from_child(20)
    assert len(first) == len(second) == 20
    randoms = [random_part(i) for i in first + second + parent]
    assert len(set(randoms)) == len(randoms)


def test_threads_make_distinct_ids():
    results = {}

    def work(n):
        results[n] = [t.new_frame_id() for _ in range(500)]

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    everything = [random_part(i) for ids in results.values() for i in ids]
    assert len(everything) == 2000 and len(set(everything)) == 2000
