"""The peak memory of a busy program run for a while, traced by `python -m orvo run` and untraced,
side by side. Prints; never asserts.

    python bench/long_run_memory.py [--seconds N] [--max-trace-bytes B]

The program calls small functions with a few locals in a loop for N seconds (default 600), so that
a trace without a bound would grow all along. The traced run stores its trace in a temporary
SQLite file; its peak includes building and storing the trace at the end. Needs the orvo package
installed in the interpreter that runs this script."""

import argparse
import os
import subprocess
import sys
import tempfile

PROGRAM = """
import sys
import time


def leaf(n, text):
    return len(text) + n


def branch(n):
    text = "item-%d" % n
    return leaf(n, text) + leaf(n + 1, text)


def main(seconds):
    end = time.monotonic() + seconds
    total = calls = 0
    while time.monotonic() < end:
        for n in range(1000):
            total += branch(n)
        calls += 3000
    print("calls", calls)


main(float(sys.argv[1]))
"""


def run_measured(command, env):
    """Runs `command` under a wrapper that reports its one child's peak resident set (KiB);
    returns (peak, calls the program made, the program's stderr)."""
    wrapper = (
        "import os, subprocess, sys, resource\n"
        "p = subprocess.run(sys.argv[1:])\n"
        "print('peak_kib', resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, file=sys.stderr)\n"
        "sys.exit(p.returncode)\n"
    )
    result = subprocess.run([sys.executable, "-c", wrapper] + command, env=env, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("%s failed (%s):\n%s" % (" ".join(command), result.returncode, result.stderr))
    peak = int(result.stderr.rsplit("peak_kib", 1)[1].split()[0])
    calls = int(result.stdout.rsplit("calls", 1)[1].split()[0])
    return peak, calls, result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=600.0, help="how long the program runs (default 600)")
    parser.add_argument(
        "--max-trace-bytes", type=int, default=None, help="the cap on the trace's record text (default: orvo's own)"
    )
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "busy_app.py")
        with open(program, "w") as f:
            f.write(PROGRAM)
        env = dict(os.environ, ORVO_DB_PATH=os.path.join(folder, "traces.sqlite3"))
        if args.max_trace_bytes is not None:
            env["ORVO_MAX_TRACE_BYTES"] = str(args.max_trace_bytes)
        seconds = str(args.seconds)
        plain_peak, plain_calls, _ = run_measured([sys.executable, program, seconds], env)
        traced_peak, traced_calls, log = run_measured([sys.executable, "-m", "orvo", "run", program, seconds], env)
        saved = [line for line in log.splitlines() if line.startswith("orvo: trace")]
        db_size = os.path.getsize(env["ORVO_DB_PATH"])
    print("busy program, %g s on %s" % (args.seconds, sys.version.split()[0]))
    print("%-10s %12s %14s" % ("", "peak RSS", "calls made"))
    print("%-10s %9.1f MiB %14d" % ("untraced", plain_peak / 1024, plain_calls))
    print("%-10s %9.1f MiB %14d" % ("traced", traced_peak / 1024, traced_calls))
    print("ratio      %9.2fx" % (traced_peak / plain_peak))
    print("stored     %9.1f MiB   %s" % (db_size / 2**20, saved[0] if saved else "(no trace saved)"))


if __name__ == "__main__":
    main()
