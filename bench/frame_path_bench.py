"""Cost of one frame path (the canonical source file and the working directory, no cache): time
and system calls per call, for orvo's, for the frame path as it was before its walks took
realpath's own text ("before"), and for other ways of canonicalising, side by side.

Run: python bench/frame_path_bench.py [PYTHON ...]
Each PYTHON (default: this one) needs orvo._orvo_testing installed; giving two builds (before
and after a change) times both in this one run. Needs a C compiler (cc) for the ways that orvo
does not use (bench/frame_path_variants.c), and strace for the system-call counts (else "n/a").

Rows: a file 1 and 9 directories below the working directory (by a relative and an absolute
name), one outside it, one reached through a directory link, and a file link. Columns:
  frame_path        orvo's, per call of _orvo_testing.frame_path (also the line, the text)
  before            the frame path as it was: getcwd + openat2(O_PATH, RESOLVE_NO_SYMLINKS) +
                    close, the name made lexically; realpath once a link is met; the working
                    directory taken as getcwd gives it (not exact under a mount over an ancestor)
  literal           getcwd + realpath(file) + realpath(cwd), the plain way
  realpath          realpath(file) + getcwd: one readlink per component, each a walk from the root
  proc_fd           open(O_PATH) + readlink of /proc/self/fd/N + close + getcwd
  statx             statx + getcwd: what a cache checked by the file's identity would pay. It
                    would not keep the semantics: a link moved onto another name of the same
                    file (a hard link) shows the same identity
  getcwd            getcwd alone
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
VARIANTS = ["before", "literal", "realpath", "proc_fd", "statx", "getcwd"]
CALLS = 20000

# Run in each interpreter: prints ns per call of frame_path for each file given, best of 5.
TIMER = r"""
import os, sys, time
from orvo import _orvo_testing as t
n = int(sys.argv[1])
for filename in sys.argv[2:]:
    namespace = {}
    exec(compile("import sys\ndef frame():\n    return sys._getframe()\n", filename, "exec"), namespace)
    frame = namespace["frame"]()
    t.frame_path(frame)
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter_ns()
        for _ in range(n):
            t.frame_path(frame)
        best = min(best, (time.perf_counter_ns() - start) / n)
    print(best, t.frame_path(frame))
"""

# Run under strace: exactly n calls of frame_path for one file.
COUNTER = r"""
import sys
from orvo import _orvo_testing as t
namespace = {}
exec(compile("import sys\ndef frame():\n    return sys._getframe()\n", sys.argv[2], "exec"), namespace)
frame = namespace["frame"]()
for _ in range(int(sys.argv[1])):
    t.frame_path(frame)
"""


def syscalls(command, cwd):
    """System calls the command makes, by strace -c -f; None without strace."""
    if not shutil.which("strace"):
        return None
    with tempfile.NamedTemporaryFile(suffix=".txt") as out:
        subprocess.run(
            ["strace", "-f", "-c", "-o", out.name] + command,
            cwd=cwd,
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        text = open(out.name).read()
    found = re.search(r"^\s*100\.00\s+\S+\s+(?:\S+\s+)?(\d+)\s+(?:\d+\s+)?total", text, re.M)
    return int(found.group(1)) if found else None


def per_call(command, cwd, n=1000):
    """System calls per call: a run of n calls less a run of none. The count goes in for "N"."""

    def run(calls):
        return syscalls([str(calls) if part == "N" else part for part in command], cwd)

    many, none = run(n), run(0)
    return None if many is None or none is None else (many - none) / n


def build_variants(tmp):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    binary = os.path.join(tmp, "frame_path_variants")
    subprocess.run([compiler, "-O2", "-o", binary, os.path.join(HERE, "frame_path_variants.c")], check=True)
    return binary


def show(value, unit):
    return "n/a" if value is None else ("%.0f %s" % (value, unit) if unit == "ns" else "%.1f" % value)


def main():
    pythons = sys.argv[1:] or [sys.executable]
    with tempfile.TemporaryDirectory() as root:
        root = os.path.realpath(root)
        shallow = os.path.join(root, "app")
        deep = os.path.join(shallow, *["d%d" % i for i in range(8)])
        outside = os.path.join(root, "lib", "pkg")
        os.makedirs(deep)
        os.makedirs(outside)
        for filename in (
            os.path.join(shallow, "mod.py"),
            os.path.join(deep, "mod.py"),
            os.path.join(outside, "mod.py"),
        ):
            open(filename, "w").close()
        os.symlink(deep, os.path.join(shallow, "link"))
        os.symlink(os.path.join(outside, "mod.py"), os.path.join(shallow, "filelink.py"))
        files = {
            "1 level below cwd, relative": "mod.py",
            "1 level below cwd": os.path.join(shallow, "mod.py"),
            "9 levels below cwd": os.path.join(deep, "mod.py"),
            "outside cwd": os.path.join(outside, "mod.py"),
            "9 levels, through a dir link": os.path.join(shallow, "link", "mod.py"),
            "a file link pointing out": os.path.join(shallow, "filelink.py"),
        }
        variants = build_variants(root)

        timings = {}
        for python in pythons:
            out = subprocess.run(
                [python, "-c", TIMER, str(CALLS)] + list(files.values()),
                cwd=shallow,
                check=True,
                capture_output=True,
                text=True,
            ).stdout.split("\n")
            for label, line in zip(files, out):
                ns, path = line.split(" ", 1)
                expected = os.path.realpath(os.path.join(shallow, files[label]))
                if expected.startswith(shallow + "/"):
                    expected = expected[len(shallow) + 1 :]
                assert path.rsplit(":", 1)[0] == expected, (python, path, expected)
                count = per_call([python, "-c", COUNTER, "N", files[label]], shallow)
                timings[(python, label)] = (float(ns), count)

        print(
            "per call: time (best of 5 rounds of %d) / system calls; cwd depth %d"
            % (CALLS, len(shallow.split("/")) - 1)
        )
        header = ["%-30s" % ""] + [
            "%-22s" % ("frame_path %d" % (i + 1) if len(pythons) > 1 else "frame_path") for i in range(len(pythons))
        ]
        header += ["%-18s" % v for v in (VARIANTS if variants else [])]
        print("".join(header))
        for label, filename in files.items():
            cells = ["%-30s" % label]
            for python in pythons:
                ns, count = timings[(python, label)]
                cells.append("%-22s" % ("%s / %s" % (show(ns, "ns"), show(count, "calls"))))
            for variant in VARIANTS if variants else []:
                out = subprocess.run(
                    [variants, variant, filename, str(CALLS)], cwd=shallow, check=True, capture_output=True, text=True
                ).stdout.split(" ", 1)
                made = out[1].strip()
                if made:
                    assert made == os.path.realpath(os.path.join(shallow, filename)), (variant, made)
                count = per_call([variants, variant, filename, "N", "once"], shallow)
                cells.append("%-18s" % ("%s / %s" % (show(float(out[0]), "ns"), show(count, "calls"))))
            print("".join(cells))
        for i, python in enumerate(pythons):
            version = subprocess.run(
                [python, "-c", "import sys; print(sys.version.split()[0])"], capture_output=True, text=True
            ).stdout.strip()
            print(
                "frame_path %d: %s (python %s)" % (i + 1, python, version)
                if len(pythons) > 1
                else "frame_path: python %s" % version
            )


if __name__ == "__main__":
    main()
