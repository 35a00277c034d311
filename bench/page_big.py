"""The trace page on a trace of a million records, side by side in one run with another checkout's code:
`orvo serve` (time to the first rows of the tree, to the whole trace, its peak memory) and the HTML
export (time and peak memory); with --browser, headless Chromium's memory after opening 20,000 rows.

    python bench/page_big.py [--records N] [--one-test] [--keep DIR] [--before DIR] [--browser]

--before DIR serves and exports with the orvo package in DIR too (e.g. the `python` folder of
`git archive REV python | tar -x -C /tmp/old`); its native module is taken from the installed orvo
when DIR has none. The trace is export_big.py's (synthetic, in the core's record format).

The export is measured as `orvo export --format html` runs it; for this checkout, through
orvo.web.page_file.stored_page (the trace read a record at a time, the page written in pieces), which
the command calls once it is switched to it."""

from __future__ import annotations

import argparse
import contextlib
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TRACE = "trc_01BIG"
ROWS = 20000

EXPORT_STORED = """
import sys
from orvo.web.page_file import stored_page
with open(sys.argv[2], "w", encoding="utf-8") as f:
    f.writelines(stored_page(sys.argv[1], "trc_01BIG"))
"""


def _get(url):
    with urllib.request.urlopen(url, timeout=600) as response:
        return json.loads(response.read())


def _peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


@contextlib.contextmanager
def serving(path, env):
    """`orvo serve` on the database: yields (its process, its URL)."""
    child = subprocess.Popen(
        [sys.executable, "-m", "orvo", "serve", "--db", path, "--port", "0"],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        line = child.stderr.readline()
        yield child, line[line.index("http://") :].split()[0]
    finally:
        child.terminate()
        child.wait(30)


def serve(path, env):
    """(seconds to the first rows, seconds to the whole trace, peak RSS in MB) of `orvo serve` on the trace."""
    with serving(path, env) as (child, url):
        base = url + "api/trace/" + TRACE
        started = time.perf_counter()
        first = None
        while True:
            summary = _get(base)
            if first is None and _get(base + "/children?node=-1")["nodes"]:
                first = time.perf_counter() - started
            if not summary.get("loading"):
                break
            time.sleep(0.05)
        whole = time.perf_counter() - started
        # What a user does next: opens the first nodes, selects one, looks at the SQL, searches.
        roots = _get(base + "/children?node=-1")["nodes"]
        for node in roots[:20]:
            _get(base + "/children?node=%d" % node["id"])
            _get(base + "/node/%d" % node["id"])
        _get(base + "/panels")
        _get(base + "/search?q=render")
        return first, whole, _peak_mb(child.pid)


def export(path, out, env, stored):
    """(seconds, peak RSS in MB) of the HTML export."""
    argv = (
        [sys.executable, "-c", EXPORT_STORED, path, out]
        if stored
        else [sys.executable, "-m", "orvo", "export", "--db", path, "--format", "html", "-o", out, TRACE]
    )
    started = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = child.stderr.read()
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status):
        sys.exit("export failed: %s" % err.decode(errors="replace"))
    return time.perf_counter() - started, usage.ru_maxrss / 1024.0


def browser(path, env, rows=ROWS):
    """(rows opened, seconds, Chromium's memory in MB with the page loaded, and after opening `rows` rows
    of it, a page of children at a time: the PSS of its processes)."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests"))
    from support.browser import headless_chromium

    with serving(path, env) as (_, url):
        base = url + "api/trace/" + TRACE
        while _get(base).get("loading"):
            time.sleep(0.2)
        with headless_chromium() as driver:
            started = time.perf_counter()
            driver.get(url + "trace?id=" + TRACE)
            service = driver.service.process.pid
            while not driver.execute_script("return document.querySelectorAll('.node').length"):
                time.sleep(0.2)
            loaded = _settled_pss_mb(driver, service)
            shown = 0
            deadline = time.monotonic() + 600
            while shown < rows and time.monotonic() < deadline:
                # Open every closed node on screen, and press each "show more".
                shown = driver.execute_script(OPEN_ROWS)
                time.sleep(0.2)
            seconds = time.perf_counter() - started
            return shown, seconds, loaded, _settled_pss_mb(driver, service)


# Opens what is closed, presses "show more", and says how many rows the page holds.
OPEN_ROWS = """
for (const pane of document.querySelectorAll('.pane.left, #tree')) pane.scrollTop = pane.scrollHeight;
for (const toggle of document.querySelectorAll('.toggle')) {
  if (toggle.textContent === '\\u25b8') toggle.click();
}
for (const more of document.querySelectorAll('button.more')) more.click();
return window.orvoRows ? window.orvoRows() : document.querySelectorAll('.node').length;
"""


def _settled_pss_mb(driver, pid):
    """_tree_pss_mb once the page's garbage is collected: what it holds, not what it has yet to free."""
    driver.execute_cdp_cmd("HeapProfiler.collectGarbage", {})
    time.sleep(1)
    return _tree_pss_mb(pid)


def _tree_pss_mb(pid):
    """The proportional set size of `pid`'s descendants (the browser's processes under its driver), in
    MB: their pages shared with one another counted once, not once per process, as RSS would."""
    children = {}
    for status in glob.glob("/proc/[0-9]*/status"):
        try:
            with open(status) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        children.setdefault(int(fields["PPid"]), []).append(int(fields["Pid"]))
    total, pending = 0, [pid]
    while pending:
        for child in children.get(pending.pop(), ()):
            try:
                with open("/proc/%d/smaps_rollup" % child) as f:
                    total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
            except OSError:
                pass
            pending.append(child)
    return total / 1024.0


def _with_native(folder):
    """`folder`'s orvo package, with the installed native module where it has none."""
    package = os.path.join(folder, "orvo")
    if not glob.glob(os.path.join(package, "_orvo*.so")):
        import orvo

        for built in glob.glob(os.path.join(os.path.dirname(orvo.__file__), "_orvo*.so")):
            os.symlink(built, os.path.join(package, os.path.basename(built)))
    return dict(os.environ, PYTHONPATH=os.path.abspath(folder))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1000000)
    parser.add_argument("--one-test", action="store_true", help="all the records inside one test")
    parser.add_argument("--keep", metavar="DIR", help="make the database in DIR and keep it")
    parser.add_argument("--before", metavar="DIR", help="also serve and export with the orvo package in DIR")
    parser.add_argument("--browser", action="store_true", help="also open %d rows in headless Chromium" % ROWS)
    parser.add_argument("--browser-only", action="store_true", help="only open the rows in headless Chromium")
    args = parser.parse_args()
    folder = args.keep or tempfile.mkdtemp(prefix="orvo-page-bench-")
    path = os.path.join(folder, "big.sqlite3")
    if not os.path.exists(path):
        subprocess.run(
            [sys.executable, os.path.join(HERE, "export_big.py"), "--make", path, "--records", str(args.records)]
            + ["--one-test"] * args.one_test,
            check=True,
        )
    out = os.path.join(folder, "big.html")
    codes = [("this checkout", None, True)]
    if args.before:
        codes.append(("before", _with_native(args.before), False))
    print("load average before: %.1f %.1f %.1f" % os.getloadavg())
    print("%-16s %-20s %12s %10s %10s" % ("", "", "first rows", "whole", "peak RSS"))
    for title, env, _ in codes if not args.browser_only else ():
        first, whole, peak = serve(path, env)
        print("%-16s %-20s %11.2fs %9.2fs %7.0f MB" % (title, "serve", first, whole, peak))
    for title, env, stored in codes if not args.browser_only else ():
        seconds, peak = export(path, out, env, stored)
        print(
            "%-16s %-20s %12s %9.2fs %7.0f MB   (%.0f MB written)"
            % (title, "export --format html", "-", seconds, peak, os.path.getsize(out) / 1e6)
        )
    if args.browser or args.browser_only:
        for title, env, _ in codes:
            shown, seconds, loaded, opened = browser(path, env)
            print(
                "%-16s %-20s %12s %9.2fs %7.0f MB   (%d rows opened; %.0f MB before; PSS of Chromium's processes)"
                % (title, "chromium", "-", seconds, opened, shown, loaded)
            )
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())
    if not args.keep:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
