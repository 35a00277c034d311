"""Capture overhead counted in instructions (callgrind), where wall time is too noisy to tell.

A skipped event costs a few nanoseconds, less than the noise of a shared machine, so the
wall-clock ratios of overhead.py can swing either way there. Instruction counts do not: the
same binary, input and interpreter give the same count. Each mode runs the workload once in
its own process under `valgrind --tool=callgrind`; the ratio is what orvo adds over the
untraced run against what the do-nothing profile function adds. A third workload records
every event (small application functions, the serializer a stand-in): its row gives orvo's
instructions per recorded event.

Every run has the same hash seed: with a random one the dictionaries and sets of the workload
differ from run to run, and the untraced count with them, by more than a skipped event costs.

Run: python bench/instructions.py [--quick] [PYTHON ...]   (each needs orvo installed; default: this one)
"""

import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))

RUNNER = r"""
import sys
sys.path.insert(0, %(here)r)
sys.argv.extend(%(flags)r)
import overhead as o
o.install_stand_in_host()
workload = getattr(o, %(workload)r)
if %(workload)r == "recording":
    workload = lambda: o.recording(%(recorded_calls)d)
workload()  # warm: imports, caches, the per-code decisions
mode = %(mode)r
if mode == "noop":
    o.under_noop(workload)()
elif mode == "ignore":
    o.under_orvo(workload, ignore=[""])()
elif mode == "orvo":
    o.under_orvo(workload)()
elif mode == "cprofile":
    o.under_cprofile(workload)()
else:
    workload()
"""

# --quick makes the workloads small: fixed costs (registration, the first decision for each
# code object, the few recorded frames) then weigh more than they do in a real run.
FLAGS = [a for a in sys.argv[1:] if a == "--quick"]
MODES = ["base", "noop", "orvo", "ignore", "cprofile"]
WORKLOADS = {"library_heavy": "orvo", "call_heavy": "ignore"}
RECORDED_CALLS = 500 if FLAGS else 2000  # recording(n): 4 recorded events per call


def collected(python, source, argv=(), options=(), what=""):
    """The instructions callgrind collects running `source` as a script under `python`, with the fixed
    hash seed; `options` go to valgrind, `what` names the run in an error."""
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "run.py")
        with open(script, "w") as f:
            f.write(source)
        out = subprocess.run(
            ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(tmp, "cg.out")]
            + list(options)
            + [python, script]
            + list(argv),
            capture_output=True,
            text=True,
            cwd=tmp,
            env=dict(os.environ, PYTHONHASHSEED="0"),
        )
        found = re.search(r"Collected : (\d+)", out.stderr)
        # callgrind counts whatever ran, a run that failed at its first import included.
        if out.returncode != 0 or not found:
            raise RuntimeError("%s %s exited with status %d: %s" % (python, what, out.returncode, out.stderr[-500:]))
        return int(found.group(1))


def count(python, workload, mode):
    source = RUNNER % {
        "here": HERE,
        "workload": workload,
        "mode": mode,
        "flags": FLAGS,
        "recorded_calls": RECORDED_CALLS,
    }
    return collected(python, source, what="%s %s" % (workload, mode))


def version(python):
    return subprocess.run(
        [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"], capture_output=True, text=True
    ).stdout.strip()


def main():
    pythons = [a for a in sys.argv[1:] if a != "--quick"] or [sys.executable]
    jobs = [(p, w, m) for p in pythons for w in WORKLOADS for m in MODES]
    jobs += [(p, "recording", m) for p in pythons for m in ("base", "orvo")]
    with ThreadPoolExecutor(max_workers=max(1, (os.cpu_count() or 2) // 2)) as pool:
        counts = dict(zip(jobs, pool.map(lambda job: count(*job), jobs)))
    print("instructions added over the untraced run, relative to the do-nothing profile function")
    print(
        "%-8s %-14s %12s %12s %12s %10s %10s"
        % ("python", "workload", "no-op", "orvo", "cProfile", "orvo/noop", "cProf/noop")
    )
    for p in pythons:
        for workload, orvo_mode in WORKLOADS.items():
            base = counts[(p, workload, "base")]
            noop = counts[(p, workload, "noop")] - base
            orvo = counts[(p, workload, orvo_mode)] - base
            cprof = counts[(p, workload, "cprofile")] - base
            print(
                "%-8s %-14s %12d %12d %12d %9.2fx %9.2fx"
                % (version(p), workload, noop, orvo, cprof, orvo / noop, cprof / noop)
            )
    print()
    events = 4 * RECORDED_CALLS
    print("recording: %d recorded events, the serializer a stand-in; instructions orvo adds per event" % events)
    for p in pythons:
        added = counts[(p, "recording", "orvo")] - counts[(p, "recording", "base")]
        print("%-8s %12.0f" % (version(p), added / events))


if __name__ == "__main__":
    main()
