#!/usr/bin/env python3
"""Real projects' test suites run plainly, under orvo and under cProfile, side by side.

The suites are those of djangorestframework, django-filter and sqlparse, from their pinned
sdists. Each project gets a venv per interpreter with itself installed editable, its test
requirements and orvo from this checkout; a second venv holds it installed into site-packages,
where orvo records only the tests. Every run is a fresh process tree with a fresh database;
rounds are interleaved and the tables show medians. Nothing here asserts a time: it prints.

    python bench/real_suites.py --setup --python 3.11     # fetch, unpack, make the venvs
    python bench/real_suites.py --quick --python 3.11     # one round
    python bench/real_suites.py --suite sqlparse --rounds 5 --save out.json
    python bench/real_suites.py --load out.json --markdown

Each orvo run also counts the values the core wrote natively and those it left to the host
serializer (ORVO_VALUE_COUNTS), and prints the host's share.
"""

import argparse
import contextlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

from compare import (
    ROOT,
    discover_interpreters,
    fmt_bytes,
    fmt_count,
    fmt_time,
    heading,
    install_orvo,
    load_results,
    machine,
    render_table,
    render_targets,
    run_json_child,
    save_results,
)

CACHE = os.path.join(ROOT, ".venv-bench", "real-suites")
# Pins shared by every venv, so that a dependency of one project is the version benchmarked as
# another; Django's last series that all three support on every interpreter they run on.
CONSTRAINTS = (
    "djangorestframework==3.15.2",
    "django-filter==24.3",
    "sqlparse==0.5.3",
    "Django>=4.2,<5.2",
    "pytest>=7.0.1,<8.0",
)


class Suite:
    def __init__(self, name, title, package, version, runner, requirements, test_files):
        self.name = name
        self.title = title
        self.package = package
        self.version = version
        self.runner = runner  # "pytest" or "django" (the project's own runtests.py)
        self.requirements = requirements
        self.test_files = test_files  # what the site-packages run needs beside the installed project


SUITES = {
    suite.name: suite
    for suite in (
        # The sdist ships no requirements files: these are the repository's requirements-testing
        # and requirements-optionals of this release, with pyyaml unpinned (5.3 does not build on
        # 3.12 and later) and psycopg2 left out (its tests need a PostgreSQL server). setuptools
        # for coreapi's pkg_resources, which venvs lack from 3.12 on (coreapi still cannot be
        # imported on 3.13, which has no cgi module: its tests are skipped there).
        Suite(
            "drf",
            "Django REST framework 3.15.2 (pytest + pytest-django)",
            "djangorestframework",
            "3.15.2",
            "pytest",
            [
                "pytest",
                "pytest-django>=4.5.2,<5.0",
                "coreapi>=2.3.1",
                "coreschema>=0.0.4",
                "django-filter",
                "django-guardian>=2.4.0,<2.5",
                "inflection==0.5.1",
                "markdown>=3.3",
                "pygments~=2.17.0",
                "pyyaml",
                "setuptools<81",
            ],
            ("tests", "setup.cfg"),
        ),
        # tox.ini: runtests.py with -r requirements/test-ci.txt, Django and djangorestframework.
        Suite(
            "django-filter",
            "django-filter 24.3 (runtests.py, Django's runner)",
            "django-filter",
            "24.3",
            "django",
            ["-r", "requirements/test.txt"],
            ("tests", "runtests.py"),
        ),
        # pyproject.toml's hatch environment: pytest over tests/.
        Suite(
            "sqlparse",
            "sqlparse 0.5.3 (pytest)",
            "sqlparse",
            "0.5.3",
            "pytest",
            ["pytest"],
            ("tests", "pyproject.toml"),
        ),
    )
}

# mode -> (label, venv kind, what orvo records)
# A mode with "monitoring" in its name runs with ORVO_ENGINE=monitoring (CPython 3.12 on); an
# "excluded" one under bench/excluded_run.py, every frame excluded, nothing stored.
MODES = {
    "plain": ("plain", "editable", "-"),
    "orvo": ("orvo, one trace per test", "editable", "the project's and its tests' frames"),
    "orvo-site": ("orvo, project in site-packages", "site", "the tests' frames only"),
    "cprofile": ("python -m cProfile -o", "editable", "function aggregates"),
    "plain-site": ("plain, project in site-packages", "site", "-"),
    "orvo-site-monitoring": ("orvo on sys.monitoring, project in site-packages", "site", "the tests' frames only"),
    "cprofile-site": ("python -m cProfile -o, project in site-packages", "site", "function aggregates"),
    "excluded-site": ("every frame excluded, profile function", "site", "nothing"),
    "excluded-site-monitoring": ("every frame excluded, sys.monitoring", "site", "nothing"),
}
MONITORING_MODES = tuple(m for m in MODES if "monitoring" in m)
MODE_ORDER = tuple(MODES)


# ---------------------------------------------------------------------------
# Fetching and venvs.
# ---------------------------------------------------------------------------


def sdist_dir(suite):
    return os.path.join(CACHE, "src", "%s-%s" % (suite.name, suite.version))


def fetch(suite):
    """The pinned sdist, downloaded once and unpacked once; returns the project's directory."""
    target = sdist_dir(suite)
    if os.path.isdir(target):
        return target
    downloads = os.path.join(CACHE, "sdists")
    os.makedirs(downloads, exist_ok=True)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "download",
            "-q",
            "--no-binary",
            ":all:",
            "--no-deps",
            "-d",
            downloads,
            "%s==%s" % (suite.package, suite.version),
        ],
        check=True,
    )
    stem = "%s-%s.tar.gz" % (suite.package.replace("-", "_"), suite.version)
    archive = next(
        os.path.join(downloads, f)
        for f in os.listdir(downloads)
        if f.lower() in (stem.lower(), stem.lower().replace("_", "-"))
    )
    unpack = tempfile.mkdtemp(dir=CACHE)
    with tarfile.open(archive) as tar:
        # Python's own check of the members where it has one (3.12, and the later 3.8-3.11 releases).
        tar.extractall(unpack, **({"filter": "data"} if hasattr(tarfile, "data_filter") else {}))
    (top,) = os.listdir(unpack)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    os.replace(os.path.join(unpack, top), target)
    os.rmdir(unpack)
    return target


def site_run_dir(suite):
    """The tests alone, away from the project's sources, so that the installed copy is imported."""
    target = sdist_dir(suite) + "-tests"
    if not os.path.isdir(target):
        os.makedirs(target)
        for name in suite.test_files:
            source = os.path.join(sdist_dir(suite), name)
            (shutil.copytree if os.path.isdir(source) else shutil.copy2)(source, os.path.join(target, name))
    return target


def venv_dir(short, suite, kind):
    return os.path.join(CACHE, short, suite.name + ("" if kind == "editable" else "-site"))


def setup_suite(short, base, suite):
    source = fetch(suite)
    site_run_dir(suite)
    constraints = os.path.join(CACHE, "constraints.txt")
    with open(constraints, "w", encoding="utf-8") as handle:
        handle.write("\n".join(CONSTRAINTS) + "\n")
    for kind in ("editable", "site"):
        venv = venv_dir(short, suite, kind)
        python = os.path.join(venv, "bin", "python")
        if not os.path.exists(python):
            subprocess.run([base, "-m", "venv", venv], check=True)
        pip = [python, "-m", "pip", "install", "-q", "-c", constraints]
        subprocess.run(pip + ["-U", "pip"], check=False)
        subprocess.run(pip + ["scikit-build-core"], check=True)
        project = ["-e", "."] if kind == "editable" else ["."]
        subprocess.run(pip + project + suite.requirements, cwd=source, check=True)
        install_orvo(python)


# ---------------------------------------------------------------------------
# One run: a wrapper process around the command, so that the tree's peak RSS is its own.
# ---------------------------------------------------------------------------


def command(suite, mode, python, db, profile_out):
    if suite.runner == "pytest":
        argv = ["-m", "pytest"]
        orvo = ["--orvo", "--orvo-db=" + db]
    else:
        argv = ["runtests.py"]
        orvo = ["--testrunner", "orvo.django_runner.OrvoTestRunner", "--orvo", "--orvo-db", db]
    if mode.startswith("cprofile"):
        return [python, "-m", "cProfile", "-o", profile_out] + argv
    if mode.startswith("excluded"):
        return [python, os.path.join(os.path.dirname(os.path.abspath(__file__)), "excluded_run.py")] + argv
    return [python] + argv + (orvo if mode.startswith("orvo") else [])


PYTEST_SUMMARY = re.compile(r"^=+ (.*\d+ (?:passed|failed|error|errors|skipped).*) in [\d.]+s")
PYTEST_FAILED = re.compile(r"^(?:FAILED|ERROR) (\S+)")
DJANGO_RAN = re.compile(r"^Ran (\d+) tests? in")
DJANGO_OUTCOME = re.compile(r"^(OK|FAILED)\b(.*)$")
DJANGO_FAILED = re.compile(r"^(?:FAIL|ERROR): (\S+) \(([^)]+)\)")


def outcome(log_text, runner):
    """What the suite said: its summary line and the ids of the failing tests."""
    failing, summary = [], None
    lines = log_text.splitlines()
    for index, line in enumerate(lines):
        if runner == "pytest":
            if PYTEST_SUMMARY.match(line):
                summary = PYTEST_SUMMARY.match(line).group(1)
            match = PYTEST_FAILED.match(line)
            if match:
                failing.append(match.group(1))
        else:
            match = DJANGO_FAILED.match(line)
            if match:
                name, where = match.groups()
                failing.append(where if where.endswith("." + name) else where + "." + name)
            ran = DJANGO_RAN.match(line)
            if ran:
                end = next(
                    (DJANGO_OUTCOME.match(rest) for rest in lines[index + 1 :] if DJANGO_OUTCOME.match(rest)), None
                )
                summary = "%s tests, %s" % (ran.group(1), (end.group(0) if end else "no outcome line"))
    return summary, sorted(set(failing))


def child_main(spec_text, out_path):
    """Runs in the suite's venv: time and peak RSS of the command's tree, then what it stored."""
    import resource

    spec = json.loads(spec_text)
    log_path = spec["log"]
    with open(log_path, "wb") as log:
        started = time.perf_counter()
        proc = subprocess.run(
            spec["argv"], cwd=spec["cwd"], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL
        )
        elapsed = time.perf_counter() - started
    # Of the largest process waited for: the runner runs the tests in its own process.
    rss = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    with open(log_path, encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    summary, failing = outcome(text, spec["runner"])
    result = {
        "time": elapsed,
        "rss": rss,
        "rc": proc.returncode,
        "summary": summary,
        "failing": failing,
        "orvo_lines": sorted({line.strip() for line in text.splitlines() if line.startswith("orvo:")})[:20],
    }
    db = spec["db"]
    if os.path.exists(db):
        from orvo.db import list_traces

        rows = list_traces(db)
        result.update(
            stored=sum(os.path.getsize(p) for p in (db, db + "-wal") if os.path.exists(p)),
            traces=len(rows),
            records=sum(row.record_count for row in rows),
            documents=sum(row.byte_size for row in rows),
        )
    elif spec.get("profile") and os.path.exists(spec["profile"]):
        result["stored"] = os.path.getsize(spec["profile"])
    with open(out_path, "w", encoding="utf-8") as handle:
        json.dump(result, handle)


def log_path(log_dir, short, suite, mode):
    return os.path.join(log_dir, "%s-%s-%s.log" % (short, suite.name, mode))


def run_once(short, suite, mode, timeout, keep_log_dir):
    if mode in MONITORING_MODES and tuple(int(p) for p in short.split(".")) < (3, 12):
        return {"error": "sys.monitoring is CPython 3.12+"}
    kind = MODES[mode][1]
    python = os.path.join(venv_dir(short, suite, kind), "bin", "python")
    cwd = sdist_dir(suite) if kind == "editable" else site_run_dir(suite)
    outdir = tempfile.mkdtemp(prefix="orvo-suite-")
    db = os.path.join(outdir, "db.sqlite3")
    profile = os.path.join(outdir, "cprofile.pstats")
    spec = {
        "argv": command(suite, mode, python, db, profile),
        "cwd": cwd,
        "runner": suite.runner,
        "db": db,
        "profile": profile,
        "log": os.path.join(outdir, "log.txt"),
    }
    out_path = os.path.join(outdir, "result.json")
    # Each process of the suite appends "<values written natively> <values left to the host serializer>".
    counts = os.path.join(outdir, "value-counts.txt")
    env = dict(
        os.environ,
        ORVO_DB_PATH=db,
        ORVO_VALUE_COUNTS=counts,
        ORVO_ENGINE="monitoring" if mode in MONITORING_MODES else "profile",
    )
    env.pop("PYTHONPATH", None)
    try:
        result, _ = run_json_child(
            [python, os.path.abspath(__file__), "--child", json.dumps(spec), out_path], out_path, timeout, env=env
        )
        if os.path.exists(counts):
            with open(counts, encoding="ascii") as handle:
                lines = [[int(n) for n in line.split()] for line in handle if line.strip()]
            result["values_native"], result["values_host"] = (sum(line[i] for line in lines) for i in (0, 1))
        if "error" not in result and (result["failing"] or result["summary"] is None):
            # Kept for the report: the tracebacks of the failing tests.
            os.makedirs(keep_log_dir, exist_ok=True)
            kept = log_path(keep_log_dir, short, suite, mode)
            shutil.copy(spec["log"], kept)
            result["log"] = kept
        return result
    finally:
        shutil.rmtree(outdir, ignore_errors=True)


# ---------------------------------------------------------------------------
# Scheduling, summaries, tables.
# ---------------------------------------------------------------------------


def collect(args, interpreters):
    rounds = args.rounds or (1 if args.quick else 3)
    data = {"rounds": rounds, "machine": machine(), "pythons": {}}
    plans = []
    for short in interpreters:
        entry = data["pythons"].setdefault(short, {"suites": {}})
        for name in args.suites:
            suite = SUITES[name]
            missing = [
                k
                for k in ("editable", "site")
                if not os.path.exists(os.path.join(venv_dir(short, suite, k), "bin", "python"))
            ]
            if missing:
                sys.exit("%s: no venv for %s on %s: run with --setup" % (name, ", ".join(missing), short))
            entry["suites"][name] = {"runs": {mode: [] for mode in args.modes}, "versions": versions(short, suite)}
            plans.append((short, suite))
    tasks = []
    for round_index in range(rounds):
        for short, suite in plans:
            shift = round_index % len(args.modes)
            tasks += [(round_index, short, suite, mode) for mode in args.modes[shift:] + args.modes[:shift]]
    log_dir = os.path.join(CACHE, "logs")
    for short, suite in plans:
        for mode in MODE_ORDER:  # an earlier run's logs of these suites would mislead
            with contextlib.suppress(FileNotFoundError):
                os.remove(log_path(log_dir, short, suite, mode))
        run_once(short, suite, "plain", args.timeout, log_dir)  # bytecode caches and first imports, not measured
    for done, (round_index, short, suite, mode) in enumerate(tasks, 1):
        result = run_once(short, suite, mode, args.timeout, log_dir)
        data["pythons"][short]["suites"][suite.name]["runs"][mode].append(result)
        if args.save:
            save_results(data, args.save)
        shown = result.get("error") or "%.1fs, %s" % (result["time"], result.get("summary"))
        if result.get("values_host") is not None:
            total = result["values_native"] + result["values_host"]
            shown += "; %s of %s values to the host serializer (%.2f%%)" % (
                fmt_count(result["values_host"]),
                fmt_count(total),
                100.0 * result["values_host"] / max(total, 1),
            )
        print(
            "[%d/%d] round %d %s %s %s: %s" % (done, len(tasks), round_index + 1, short, suite.name, mode, shown),
            file=sys.stderr,
            flush=True,
        )
    data["machine"]["load_after"] = os.getloadavg()[0]
    return data


def versions(short, suite):
    python = os.path.join(venv_dir(short, suite, "editable"), "bin", "python")
    probe = (
        "import sys, json\nfrom importlib import metadata\nout = {'python': sys.version.split()[0]}\n"
        "for name in ('orvo', 'Django', 'pytest', 'pytest-django', %r):\n"
        "    try: out[name] = metadata.version(name)\n    except Exception: pass\nprint(json.dumps(out))"
        % suite.package
    )
    proc = subprocess.run([python, "-c", probe], capture_output=True, text=True, check=False)
    return json.loads(proc.stdout) if proc.returncode == 0 else {"python": short}


def summarise(runs):
    good = [r for r in runs if "error" not in r]
    if not good:
        return {"error": runs[0]["error"] if runs else "not run"}
    out = {"n": len(good)}
    for key in ("time", "rss", "stored", "records", "documents", "traces"):
        values = [r[key] for r in good if r.get(key) is not None]
        if values:
            out[key] = statistics.median(values)
    out["summary"] = good[-1].get("summary")
    out["failing"] = sorted({test for r in good for test in r["failing"]})
    return out


def suite_rows(entry):
    base = summarise(entry["runs"].get("plain", []))
    rows = {}
    for mode in MODE_ORDER:
        if mode not in entry["runs"]:
            continue
        row = summarise(entry["runs"][mode])
        if "time" in row and base.get("time"):
            row["ratio"] = row["time"] / base["time"]
        rows[mode] = row
    return rows


HEADERS = ["run", "what orvo records", "time s", "vs plain", "peak RSS", "stored", "records", "B/record", "suite says"]


def row_cells(mode, row):
    label, _, records_what = MODES[mode]
    if "error" in row:
        return [label, records_what, "n/a: " + row["error"][:60]] + [""] * 6
    records = "-"
    per_record = "-"
    if row.get("records") is not None:
        records = "%s in %d traces" % (fmt_count(row["records"]), row["traces"])
        if row["records"]:
            per_record = "%.0f B" % (row["stored"] / row["records"])
    return [
        label,
        records_what,
        fmt_time(row["time"]),
        "%.2fx" % row["ratio"] if "ratio" in row else "-",
        fmt_bytes(row["rss"]),
        fmt_bytes(row.get("stored")) if mode != "plain" else "-",
        records,
        per_record,
        row.get("summary") or "no summary line",
    ]


def failures_report(short, name, rows):
    """Tests failing plainly (the suite's own), and tests failing only under orvo (orvo's bugs)."""
    lines = []
    plain = set(rows.get("plain", {}).get("failing", []))
    if plain:
        lines.append("%s %s: failing plainly too, not orvo's doing: %s" % (short, name, ", ".join(sorted(plain))))
    for mode in ("orvo", "orvo-site", "cprofile") + tuple(
        m for m in MODE_ORDER if m.endswith("site") or m.endswith("monitoring")
    ):
        extra = sorted(set(rows.get(mode, {}).get("failing", [])) - plain)
        if extra:
            lines.append(
                "%s %s: failing only under %s (%d): %s" % (short, name, MODES[mode][0], len(extra), ", ".join(extra))
            )
    return lines


def targets(summary):
    """(target, bound, {python: (shown, met)}) for render_targets."""

    def ratio(name, bound):
        return {
            short: ("%.2fx" % rows["orvo"]["ratio"], rows["orvo"]["ratio"] <= bound)
            for (short, suite), rows in summary.items()
            if suite == name and "ratio" in rows.get("orvo", {})
        }

    def measure(name, key, bound, shown):
        return {
            short: (shown(rows["orvo"][key]), rows["orvo"][key] <= bound)
            for (short, suite), rows in summary.items()
            if suite == name and key in rows.get("orvo", {})
        }

    def site(name, mode, bound, against=None):
        """mode's slowdown in the site layout against plain there; with `against`, over that mode's."""
        cells = {}
        for (short, suite), rows in summary.items():
            base, mine = rows.get("plain-site", {}).get("time"), rows.get(mode, {}).get("time")
            if suite != name or not base or not mine:
                continue
            if against is None:
                cells[short] = ("%.3fx" % (mine / base), mine / base <= bound)
            elif rows.get(against, {}).get("time"):
                theirs = rows[against]["time"] / base
                ratio = (mine / base) / theirs
                added = (mine / base - 1) / (theirs - 1) if theirs > 1 else float("inf")
                cells[short] = (
                    "orvo %.2fx vs cProfile %.2fx = %.2fx (what each adds: %.2fx)"
                    % (mine / base, theirs, ratio, added),
                    ratio <= bound,
                )
        return cells

    return [
        (
            "django-filter (site): every frame excluded, profile function, against plain",
            "(the floor it had)",
            {k: (v[0], None) for k, v in site("django-filter", "excluded-site", 0).items()},
        ),
        (
            "django-filter (site): every frame excluded, sys.monitoring, against plain",
            "<= 1.05x",
            site("django-filter", "excluded-site-monitoring", 1.05),
        ),
        (
            "django-filter (site): orvo on sys.monitoring, its slowdown against cProfile's",
            "<= 0.8x",
            site("django-filter", "orvo-site-monitoring", 0.8, against="cprofile-site"),
        ),
        (
            "django-filter (site): orvo's profile function, its slowdown against cProfile's",
            "-",
            {k: (v[0], None) for k, v in site("django-filter", "orvo-site", 0.8, against="cprofile-site").items()},
        ),
        ("DRF: pytest --orvo against plain pytest", "<= 3x", ratio("drf", 3)),
        ("DRF: stored per run (db + WAL)", "<= 150 MB", measure("drf", "stored", 150e6, fmt_bytes)),
        ("sqlparse: pytest --orvo against plain pytest", "<= 6x", ratio("sqlparse", 6)),
        ("sqlparse: peak RSS under orvo", "<= 1 GB", measure("sqlparse", "rss", 1e9, fmt_bytes)),
    ]


def print_report(data, markdown):
    m = data["machine"]
    head = "%d CPUs, %s; load average %.1f before, %.1f after; %d round(s); medians of fresh process trees" % (
        m["nproc"],
        m["cpu"] or "unknown CPU",
        m["load"],
        m.get("load_after", m["load"]),
        data["rounds"],
    )
    print(("*%s*" % head) if markdown else head)
    print()
    summary, problems = {}, []
    for short, entry in data["pythons"].items():
        for name, sentry in entry["suites"].items():
            rows = suite_rows(sentry)
            summary[(short, name)] = rows
            problems += failures_report(short, name, rows)
            v = sentry["versions"]
            extra = ", ".join("%s %s" % (k, v[k]) for k in ("orvo", "Django", "pytest", "pytest-django") if k in v)
            heading("%s — CPython %s, %s" % (SUITES[name].title, v.get("python", short), extra), markdown)
            print(render_table(HEADERS, [row_cells(mode, row) for mode, row in rows.items()], markdown))
            print()
    heading("Failing tests", markdown)
    for line in problems or ["none: every suite passed in every mode"]:
        print(("- " + line) if markdown else line)
    print()
    heading("Targets", markdown)
    print(render_targets(targets(summary), list(data["pythons"]), markdown))
    print()


def merge_results(data, more):
    """Results of several runs as one: later files add interpreters and suites, and replace a suite's runs."""
    if data is None:
        return more
    for short, entry in more["pythons"].items():
        data["pythons"].setdefault(short, {"suites": {}})["suites"].update(entry["suites"])
    data["rounds"] = min(data["rounds"], more["rounds"])
    return data


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        return child_main(*argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--python",
        action="append",
        default=[],
        help="interpreter version X.Y (repeatable; default: every CPython 3.8-3.13 under pyenv)",
    )
    parser.add_argument(
        "--suite", dest="suites", action="append", choices=tuple(SUITES), help="suite to run (repeatable; default: all)"
    )
    parser.add_argument(
        "--mode",
        dest="modes",
        action="append",
        choices=MODE_ORDER[1:],
        help="run beside the plain one (repeatable; default: all)",
    )
    parser.add_argument("--quick", action="store_true", help="one round")
    parser.add_argument("--rounds", type=int, help="rounds per mode (default 3, quick 1)")
    parser.add_argument("--timeout", type=int, default=3600, help="seconds one run may take")
    parser.add_argument("--setup", action="store_true", help="fetch the sdists and make the venvs, then stop")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown for the README")
    parser.add_argument("--save", metavar="JSON", help="also write the raw results here (after every run)")
    parser.add_argument(
        "--load",
        metavar="JSON",
        action="append",
        help="print the tables of earlier --save files instead of running (repeatable: merged)",
    )
    args = parser.parse_args(argv)
    args.suites = args.suites or list(SUITES)
    args.modes = ["plain"] + (args.modes or list(MODE_ORDER[1:]))
    if args.load:
        data = load_results(args.load, merge_results)
    else:
        interpreters = discover_interpreters([w for item in args.python for w in item.split(",")])
        if args.setup:
            for short, base in interpreters.items():
                for name in args.suites:
                    setup_suite(short, base, SUITES[name])
            return None
        data = collect(args, interpreters)
        if args.save:
            save_results(data, args.save)
    print_report(data, args.markdown)
    return None


if __name__ == "__main__":
    main()
