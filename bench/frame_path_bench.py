"""Cost of one frame path (two realpath calls and a getcwd, no cache), in ns per call.

Run: python bench/frame_path_bench.py   (needs orvo._orvo_testing installed)
Compared with a pure-Python twin that does the same system work, and with a
hook call that does none: what is left is the system calls themselves.
"""

import os
import sys
import tempfile
import time

from orvo import _orvo_testing as t


def python_twin(frame):
    path = os.path.realpath(frame.f_code.co_filename)
    cwd = os.path.realpath(os.getcwd())
    if path == cwd or path.startswith(cwd.rstrip("/") + "/"):
        path = path[len(cwd) :].lstrip("/")
    return "%s:%s" % (path, frame.f_lineno)


def per_call_ns(fn, arg, rounds=5, n=20000):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter_ns()
        for _ in range(n):
            fn(arg)
        best = min(best, (time.perf_counter_ns() - start) / n)
    return best


def frame_at(depth_dir):
    filename = os.path.join(depth_dir, "mod.py")
    with open(filename, "w") as f:
        f.write("import sys\ndef frame():\n    return sys._getframe()\n")
    namespace = {"__name__": "mod"}
    exec(compile(open(filename).read(), filename, "exec"), namespace)
    return namespace["frame"]()


def main():
    with tempfile.TemporaryDirectory() as root:
        root = os.path.realpath(root)
        shallow = os.path.join(root, "app")
        deep = os.path.join(shallow, *["d%d" % i for i in range(8)])
        os.makedirs(deep)
        os.chdir(shallow)
        for label, where in (("file 1 level below cwd", shallow), ("file 9 levels below cwd", deep)):
            frame = frame_at(where)
            assert t.frame_path(frame) == python_twin(frame), (t.frame_path(frame), python_twin(frame))
            native = per_call_ns(t.frame_path, frame)
            twin = per_call_ns(python_twin, frame)
            print(
                "%-24s frame_path %8.0f ns/call   python twin %8.0f ns/call   twin/native %.2f"
                % (label, native, twin, twin / native)
            )
        # The same hook machinery with no system call behind it.
        print("%-24s get_qualname %6.0f ns/call" % ("no system work", per_call_ns(t.get_qualname, frame)))
        os.chdir("/")
    print("python", sys.version.split()[0], "cwd depth", len(shallow.split("/")) - 1)


if __name__ == "__main__":
    main()
