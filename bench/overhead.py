"""What orvo's capture costs the traced program, side by side with the no-op profile function,
cProfile and a pure-Python twin, on the interpreter that runs this script. Prints; never asserts.

    python bench/overhead.py [--quick]

Needs the orvo package built and installed (both orvo._orvo and orvo._orvo_testing). The host
modules are replaced by stand-ins whose serializer returns "null", so that what is measured is
the native core and not the host's serializer."""

import copy
import cProfile
import dataclasses
import gc
import importlib.machinery
import json
import os
import re
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import reference  # noqa: E402
from reference import ReferenceProfiler  # noqa: E402

from orvo import _orvo, _orvo_testing  # noqa: E402

QUICK = "--quick" in sys.argv
REPEATS = 3 if QUICK else 7
MEMORY_EVENTS = 100_000


# --- a host that costs nothing -------------------------------------------------------------


def install_stand_in_host():
    modules = {
        "orvo.serialize": {"dump_json": lambda value: "null"},
        "orvo.db": {"save_invocation_in_sqlite": lambda *args: None},
        "orvo.version": {"__version__": "bench"},
        "orvo.git": {"COMMIT_SHA": None},
    }
    for name, attributes in modules.items():
        module = types.ModuleType(name)
        module.__dict__.update(attributes)
        # A finished import leaves this flag; without it every import by name
        # of the module takes the interpreter's slow, locking path.
        module.__spec__ = importlib.machinery.ModuleSpec(name, None)
        module.__spec__._initializing = False
        sys.modules[name] = module


class Processor:
    klass = None

    def process(self, frame, event, arg, call_frames):
        return None


class HostProfiler:
    def __init__(self, ignore=()):
        self.config = {"filters": {"include_frames": [], "ignore_frames": list(ignore)}}
        self.db_path = "/dev/null"
        self.one_trace_per_test = False
        self.trace_id = "trc_bench"
        self._default_include_frames = [Processor() for _ in range(12)]

    def __call__(self, *args):
        return None


# --- workloads -----------------------------------------------------------------------------


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def call_heavy():
    return fib(15 if QUICK else 22)


@dataclasses.dataclass
class Item:
    name: str
    tags: list
    price: float


ITEMS = [Item("item%d" % i, ["a", "b", str(i)], i * 1.5) for i in range(40)]
WORD = re.compile(r"\w+")


def library_heavy():
    # Every frame below runs in the standard library: excluded by default.
    total = 0
    for _ in range(4 if QUICK else 30):
        data = [dataclasses.asdict(item) for item in ITEMS]
        text = json.dumps(data)
        total += len(json.loads(text))
        total += len(copy.deepcopy(data))
        total += len(re.findall(r"item\d+", text)) + len(WORD.findall(text))
        total += len(re.sub(r"\d", "#", text))
    return total


def tiny(i):
    return i + 1


def small(i):
    return tiny(i) * 2


def recording(n):
    for i in range(n):
        small(i)


def recorded_events(n):
    return 4 * n  # call and return of small and tiny


# --- measuring -----------------------------------------------------------------------------


def timed(run):
    gc.collect()
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def compare(runs):
    """Best time of each run, taken in turns so that a busy moment of the machine hits all alike."""
    for run in runs.values():
        run()  # warm up: caches, instrumentation, lazily built tables
    best = {label: float("inf") for label in runs}
    for _ in range(REPEATS):
        for label, run in runs.items():
            best[label] = min(best[label], timed(run))
    return best


def under_noop(workload):
    def run():
        _orvo.register_noop_profiler()
        try:
            workload()
        finally:
            sys.setprofile(None)

    return run


def under_orvo(workload, module=_orvo, **options):
    def run():
        module.register_profiler(HostProfiler(**options))
        try:
            workload()
        finally:
            module.register_noop_profiler()
            sys.setprofile(None)

    return run


def under_cprofile(workload):
    def run():
        profiler = cProfile.Profile()
        profiler.enable()
        try:
            workload()
        finally:
            profiler.disable()

    return run


def under_reference(workload):
    def run():
        ReferenceProfiler(HostProfiler()).install()
        try:
            workload()
        finally:
            sys.setprofile(None)

    return run


def row(label, seconds, base):
    print("  %-34s %10.2f ms %8.2fx" % (label, seconds * 1e3, seconds / base))


def overhead_section(title, workload, orvo_label, orvo_options, target):
    print(title)
    best = compare(
        {
            "no profiler": workload,
            "register_noop_profiler": under_noop(workload),
            orvo_label: under_orvo(workload, **orvo_options),
            "cProfile": under_cprofile(workload),
        }
    )
    base, noop, orvo = best["no profiler"], best["register_noop_profiler"], best[orvo_label]
    for label, seconds in best.items():
        row(label, seconds, base)
    added_noop = max(noop - base, 1e-9)
    print("  orvo adds %.2fx what the no-op adds%s" % ((orvo - base) / added_noop, target))
    print()


def a_frame():
    return sys._getframe()


def frame_path_cost(frame_path):
    """The frame path of a frame of this file, as each record makes it: the file canonicalised
    and the working directory read (bench/frame_path_bench.py counts their system calls)."""
    frame = a_frame()
    n = 2_000 if QUICK else 20_000
    start = time.perf_counter()
    for _ in range(n):
        frame_path(frame)
    return (time.perf_counter() - start) / n


def recording_section():
    n = 2_000 if QUICK else 10_000
    events = recorded_events(n)
    best = compare(
        {
            "plain": lambda: recording(n),
            "native": under_orvo(lambda: recording(n)),
            "twin": under_reference(lambda: recording(n)),
        }
    )
    base, native, twin = best["plain"], best["native"], best["twin"]
    native_us = (native - base) / events * 1e6
    twin_us = (twin - base) / events * 1e6
    print('recording: %d recorded events per run, serializer returning "null"' % events)
    print("  %-34s %10.2f us" % ("native, per recorded event", native_us))
    print("  %-34s %10.2f us" % ("pure-Python twin, per event", twin_us))
    path_us = frame_path_cost(_orvo_testing.frame_path) * 1e6
    twin_path_us = frame_path_cost(reference.frame_path) * 1e6
    print("  %-34s %10.2f us" % ("of which the native frame path", path_us))
    print("  %-34s %10.2f us" % ("of which the twin's frame path", twin_path_us))
    print("  native is %.1fx faster than the twin (target >= 10x); native target <= 3 us" % (twin_us / native_us))
    print(
        "  without the frame path on both sides: native %.2f us, %.1fx faster than the twin"
        % (native_us - path_us, (twin_us - twin_path_us) / (native_us - path_us))
    )
    print()


def memory_section():
    host_profiler = HostProfiler()
    n = MEMORY_EVENTS // 4
    _orvo_testing.register_profiler(host_profiler)
    try:
        recording(n)
    finally:
        _orvo_testing.register_noop_profiler()
        sys.setprofile(None)
    records, text_bytes, held, _ = _orvo_testing.record_memory(host_profiler.native_profiler)
    print("memory after %d recorded events" % records)
    print("  %-34s %10.1f bytes" % ("held per record", held / records))
    print("  %-34s %10.1f bytes" % ("compact JSON text per record", text_bytes / records))
    print("  held / text = %.2f" % (held / text_bytes))
    print()


def main():
    install_stand_in_host()
    print("orvo capture overhead on CPython %s (%d repeats, best of)" % (sys.version.split()[0], REPEATS))
    print()
    overhead_section(
        "call-heavy application code (fib), every file ignored",
        call_heavy,
        'orvo, ignore pattern ""',
        {"ignore": [""]},
        "",
    )
    overhead_section(
        "library-heavy (json, re, dataclasses, copy): every frame excluded by default",
        library_heavy,
        "orvo, default exclusions",
        {},
        " (target <= 1.3x)",
    )
    recording_section()
    memory_section()


if __name__ == "__main__":
    main()
