"""Leak checks: run a case many times; reference counts, traced Python memory and the C heap must settle."""

import ctypes
import ctypes.util
import gc
import sys
import tracemalloc


class _MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in (
            "arena",
            "ordblks",
            "smblks",
            "hblks",
            "hblkhd",
            "usmblks",
            "fsmblks",
            "uordblks",
            "fordblks",
            "keepcost",
        )
    ]


def _under_address_sanitizer():
    # Its allocator replaces glibc's and keeps freed blocks in quarantine, so
    # glibc's counters say nothing about our heap there.
    try:
        with open("/proc/self/maps") as maps:
            return "libasan" in maps.read()
    except OSError:
        return False


def _c_heap_reader():
    """Bytes in use on the C heap (glibc's mallinfo2), or None where it is not offered."""
    if _under_address_sanitizer():
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6")
        mallinfo2 = libc.mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _MallInfo2

    def read():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    return read


_c_heap = _c_heap_reader()


def _settle():
    for _ in range(3):
        gc.collect()


def _measure(objects):
    _settle()
    return (
        [sys.getrefcount(o) for o in objects],
        tracemalloc.get_traced_memory()[0],
        _c_heap() if _c_heap else 0,
    )


def assert_settles(case, *objects, runs=200, warmup=20, bytes_per_run=24, attempts=5, kept=None):
    """Runs `case` `runs` times after `warmup` runs, up to `attempts` times.

    In one attempt at least, the reference counts of `objects` must end where
    they began, and neither the memory traced by tracemalloc nor the C heap
    may grow by more than `bytes_per_run` per run. A leak of the smallest
    object or record per run is above that in every attempt; caches that fill
    once, and tables that tracemalloc resizes now and then, are not.

    `kept`, when given, returns the bytes that the case keeps on purpose (the
    records of a profiler that lives on): their growth is allowed on the C heap.
    """
    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    seen = []
    try:
        for _ in range(warmup):
            case()
        for _ in range(attempts):
            held = kept() if kept else 0
            counts, traced, heap = _measure(objects)
            for _ in range(runs):
                case()
            counts_after, traced_after, heap_after = _measure(objects)
            held = (kept() if kept else 0) - held
            growth = (traced_after - traced, heap_after - heap - held)
            if counts_after == counts and max(growth) <= runs * bytes_per_run:
                return
            seen.append(growth)
    finally:
        if started:
            tracemalloc.stop()
    assert counts_after == counts, "reference counts grew: %r -> %r" % (counts, counts_after)
    raise AssertionError("memory grew in every attempt of %d runs (traced, C heap bytes): %r" % (runs, seen))


def attempt(call, *args, **kwargs):
    """A case that expects `call` to raise; the error is dropped so that nothing keeps it alive."""

    def case():
        try:
            call(*args, **kwargs)
        except BaseException:  # noqa: B902 - panics derive from BaseException
            pass
        else:
            raise AssertionError("expected %r to raise" % (call,))

    return case
