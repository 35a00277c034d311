#!/usr/bin/env python3
"""Side-by-side cost of orvo and the usual Python profilers on the same workloads.

Every (interpreter, workload, tool) run is a fresh subprocess, so time, peak RSS and
stored bytes belong to that run alone. Rounds are interleaved and the tool order
rotates from round to round; medians are printed with ratios against the untraced run.
Nothing here asserts a time: it prints.

    python bench/compare.py --setup            # make the bench venvs, install orvo and the peers
    python bench/compare.py                    # full run on every CPython 3.8-3.13 found
    python bench/compare.py --quick --python 3.12
    python bench/compare.py --load out.json --markdown
"""

import argparse
import gc
import glob
import importlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SUPPORTED = ("3.8", "3.9", "3.10", "3.11", "3.12", "3.13")
WORKLOADS = ("call_heavy", "library_heavy", "django_suite", "django_requests", "million_records")
PEERS = ("viztracer", "yappi", "pyinstrument", "django", "django-debug-toolbar")

# name -> (label, what it records, module it needs)
TOOLS = {
    "untraced": ("untraced", "-", None),
    "orvo": ("orvo", "locals + return values", "orvo.profiler"),
    # The same, recorded through sys.monitoring (ORVO_ENGINE=monitoring, CPython 3.12 on).
    "orvo-monitoring": ("orvo on sys.monitoring", "locals + return values", "orvo.profiler"),
    "viztracer": ("VizTracer", "no", "viztracer"),
    "viztracer-args": ("VizTracer args+retval", "args + return values (repr)", "viztracer"),
    "cprofile": ("cProfile", "no", "cProfile"),
    "yappi": ("yappi (wall)", "no", "yappi"),
    "pyinstrument": ("pyinstrument", "no (samples stacks)", "pyinstrument"),
    "noop": ("no-op profile function", "no", "orvo._orvo"),
}
TOOL_ORDER = tuple(TOOLS)


# ---------------------------------------------------------------------------
# Child side: one tool around one workload, in this process only.
# ---------------------------------------------------------------------------


def file_bytes(*paths):
    return sum(os.path.getsize(p) for p in paths if os.path.exists(p))


def compact_len(value):
    return len(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8"))


class Untraced:
    stores = False

    def __init__(self, outdir, options):
        self.outdir = outdir
        self.options = options

    def start(self):
        pass

    def stop(self):
        pass

    def save(self):
        pass

    def measure(self):
        return {}


class Orvo(Untraced):
    """orvo as a user runs it: default filters, the real serializer, SQLite in a temp dir.

    A workload that drives orvo itself (middleware, test runner) sets ORVO["driver"] =
    "workload"; then only the database is measured here.
    """

    stores = True

    def __init__(self, outdir, options):
        super().__init__(outdir, options)
        self.db_path = os.environ["ORVO_DB_PATH"]
        self.profiler = None
        # Imported up front like every other tool's module: once per process, not per trace.
        db = importlib.import_module("orvo.db")
        importlib.import_module("orvo.serialize")
        # The database exists already, as it does for every trace after a project's first.
        db.connect(self.db_path, wal_mode=True).close()
        if options.get("driver", "harness") == "harness":
            from orvo.profiler import Profiler

            self.profiler = Profiler(
                self.db_path,
                one_trace_per_test=options.get("one_trace_per_test", False),
                max_trace_bytes=options.get("max_trace_bytes"),
            )

    def start(self):
        if self.profiler:
            self.profiler.start()

    def stop(self):
        if self.profiler:
            self.profiler.stop()

    def save(self):
        # With one trace per test every test was stored as it ended; a final save would
        # store the whole run a second time.
        if self.profiler and not self.options.get("one_trace_per_test"):
            self.profiler.save()

    def measure(self):
        stored = file_bytes(self.db_path, self.db_path + "-wal")
        from orvo import db

        traces = 0
        records = 0
        document_bytes = 0
        record_bytes = 0
        dropped = 0
        if os.path.exists(self.db_path):
            for row in db.list_traces(self.db_path):
                document = db.load_trace(self.db_path, row_field(row, "trace_id", 0))
                frames = document["frames_of_interest"]
                dropped += (document.get("meta") or {}).get("dropped_records") or 0
                traces += 1
                records += len(frames)
                size = row_field(row, "byte_size", 4)
                document_bytes += size if isinstance(size, int) else compact_len(document)
                record_bytes += sum(compact_len(frame) for frame in frames) + max(len(frames) - 1, 0)
        return {
            "stored": stored,
            "records": records,
            "kind": "records",
            "per_record": document_bytes / records if records else None,
            "per_record_body": record_bytes / records if records else None,
            "traces": traces,
            # Middleware and test runner store each trace as it ends, inside the timed run.
            "saves_in_run": self.profiler is None or bool(self.options.get("one_trace_per_test")),
            "note": "%s records dropped past the trace's size bound" % fmt_count(dropped) if dropped else "",
        }


def row_field(row, name, index):
    if isinstance(row, dict):
        return row[name]
    if hasattr(row, name):
        return getattr(row, name)
    try:
        return row[name]
    except (TypeError, IndexError, KeyError):
        return row[index]


class VizTracerTool(Untraced):
    stores = True
    log_values = False

    def __init__(self, outdir, options):
        super().__init__(outdir, options)
        from viztracer import VizTracer

        self.path = os.path.join(outdir, "viztracer.json")
        kwargs = {"verbose": 0, "output_file": self.path}
        if self.log_values:
            kwargs.update(log_func_args=True, log_func_retval=True)
        self.tracer = VizTracer(**kwargs)
        self.capacity = self.tracer.tracer_entries

    def start(self):
        self.tracer.start()

    def stop(self):
        self.tracer.stop()

    def save(self):
        self.tracer.save(self.path)

    def measure(self):
        stored = file_bytes(self.path)
        with open(self.path, encoding="utf-8") as handle:
            data = json.load(handle)
        events = [event for event in data["traceEvents"] if event.get("ph") != "M"]
        body = sum(compact_len(event) for event in events) + max(len(events) - 1, 0)
        note = "ring buffer full: oldest events dropped" if len(events) >= self.capacity else ""
        return {
            "stored": stored,
            "records": len(events),
            "kind": "events",
            "per_record": stored / len(events) if events else None,
            "per_record_body": body / len(events) if events else None,
            "note": note,
        }


class VizTracerArgs(VizTracerTool):
    log_values = True


class CProfileTool(Untraced):
    stores = True

    def __init__(self, outdir, options):
        super().__init__(outdir, options)
        import cProfile

        self.path = os.path.join(outdir, "cprofile.pstats")
        self.profile = cProfile.Profile()

    def start(self):
        self.profile.enable()

    def stop(self):
        self.profile.disable()

    def save(self):
        self.profile.dump_stats(self.path)

    def measure(self):
        return {"stored": file_bytes(self.path), "records": len(self.profile.stats), "kind": "functions"}


class YappiTool(Untraced):
    stores = True

    def __init__(self, outdir, options):
        super().__init__(outdir, options)
        import yappi

        self.yappi = yappi
        self.path = os.path.join(outdir, "yappi.pstats")
        yappi.set_clock_type("wall")
        self.count = 0

    def start(self):
        self.yappi.start()

    def stop(self):
        self.yappi.stop()

    def save(self):
        stats = self.yappi.get_func_stats()
        self.count = len(stats)
        stats.save(self.path, type="pstat")

    def measure(self):
        return {"stored": file_bytes(self.path), "records": self.count, "kind": "functions"}


class PyinstrumentTool(Untraced):
    stores = True

    def __init__(self, outdir, options):
        super().__init__(outdir, options)
        from pyinstrument import Profiler

        self.path = os.path.join(outdir, "pyinstrument.json")
        self.profiler = Profiler()
        self.session = None

    def start(self):
        self.profiler.start()

    def stop(self):
        self.session = self.profiler.stop()

    def save(self):
        self.session.save(self.path)

    def measure(self):
        return {"stored": file_bytes(self.path), "records": self.session.sample_count, "kind": "samples"}


class Noop(Untraced):
    def __init__(self, outdir, options):
        super().__init__(outdir, options)
        from orvo import _orvo

        self.native = _orvo

    def start(self):
        self.native.register_noop_profiler()

    def stop(self):
        sys.setprofile(None)


CHILD_TOOLS = {
    "untraced": Untraced,
    "orvo": Orvo,
    "orvo-monitoring": Orvo,
    "viztracer": VizTracerTool,
    "viztracer-args": VizTracerArgs,
    "cprofile": CProfileTool,
    "yappi": YappiTool,
    "pyinstrument": PyinstrumentTool,
    "noop": Noop,
}


def load_workload(name):
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    return importlib.import_module("workloads." + name)


def child_run(spec):
    import resource

    workload = load_workload(spec["workload"])
    if spec["tool"] == "orvo-monitoring":
        os.environ["ORVO_ENGINE"] = "monitoring"  # read when each profiler is made
    tool = CHILD_TOOLS[spec["tool"]](spec["outdir"], getattr(workload, "ORVO", {}))
    state = workload.setup(spec["tool"], spec["scale"])
    gc.collect()
    started = time.perf_counter()
    tool.start()
    workload.run(state)
    tool.stop()
    stopped = time.perf_counter()
    tool.save()
    saved = time.perf_counter()
    # Peak RSS before measuring: reading the output back would inflate it.
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    if hasattr(workload, "teardown"):
        workload.teardown(state)
    result = {"time": saved - started, "run": stopped - started, "save": saved - stopped, "rss": rss}
    result.update(tool.measure())
    return result


def child_probe():
    versions = {"python": "%d.%d.%d" % sys.version_info[:3]}
    try:
        import orvo

        versions["orvo"] = orvo.__version__
    except Exception as error:  # noqa: BLE001 - reported, not handled
        versions["orvo"] = None
        versions["orvo_error"] = repr(error)
    for module in ("orvo._orvo", "orvo.profiler"):
        try:
            importlib.import_module(module)
            versions[module] = True
        except Exception as error:  # noqa: BLE001
            versions[module] = repr(error)
    from importlib import metadata

    for peer in PEERS:
        try:
            versions[peer] = metadata.version(peer)
        except Exception:  # noqa: BLE001
            versions[peer] = None
    for name in WORKLOADS:
        workload = load_workload(name)
        check = getattr(workload, "available", None)
        reason = check() if check else None
        versions["workload:" + name] = reason
    return versions


def child_main(argv):
    mode, spec_text, out_path = argv
    spec = json.loads(spec_text)
    try:
        result = child_probe() if mode == "probe" else child_run(spec)
    except BaseException as error:  # noqa: BLE001 - the parent prints the reason
        import traceback

        traceback.print_exc()
        result = {"error": "%s: %s" % (type(error).__name__, error)}
    with open(out_path, "w", encoding="utf-8") as handle:
        json.dump(result, handle)


# ---------------------------------------------------------------------------
# Parent side: venvs, scheduling, medians, tables.
# ---------------------------------------------------------------------------


def pyenv_root():
    root = os.environ.get("PYENV_ROOT")
    if root:
        return root
    try:
        return subprocess.run(["pyenv", "root"], capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.path.expanduser("~/.pyenv")


def discover_interpreters(wanted):
    """Map "X.Y" -> base interpreter path, for the supported versions under pyenv."""
    found = {}
    for path in sorted(glob.glob(os.path.join(pyenv_root(), "versions", "*", "bin", "python"))):
        version = os.path.basename(os.path.dirname(os.path.dirname(path)))
        short = ".".join(version.split(".")[:2])
        if short in SUPPORTED and version.replace(".", "").isdigit():
            found[short] = path
    if wanted:
        missing = [w for w in wanted if w not in found]
        if missing:
            sys.exit("no interpreter for %s under %s" % (", ".join(missing), pyenv_root()))
        found = {w: found[w] for w in wanted}
    return dict(sorted(found.items(), key=lambda item: tuple(int(p) for p in item[0].split("."))))


def venv_python(pattern, short):
    return os.path.join(pattern.format(version=short, root=ROOT), "bin", "python")


def setup_venvs(interpreters, pattern):
    for short, base in interpreters.items():
        venv = pattern.format(version=short, root=ROOT)
        python = os.path.join(venv, "bin", "python")
        if not os.path.exists(python):
            subprocess.run([base, "-m", "venv", venv], check=True)
        pip = [python, "-m", "pip", "install", "-q"]
        subprocess.run(pip + ["-U", "pip"], check=False)
        subprocess.run(pip + ["scikit-build-core", "pytest"], check=True)
        for peer in PEERS:
            if subprocess.run(pip + [peer]).returncode:
                print("%s: %s did not install; its rows will say n/a" % (short, peer), file=sys.stderr)
        install_orvo(python)


def install_orvo(python):
    """orvo from this checkout into a bench venv: a Release build, kept per wheel tag in build/."""
    subprocess.run(
        [
            python,
            "-m",
            "pip",
            "install",
            "-q",
            "--no-build-isolation",
            "-Ccmake.build-type=Release",
            "-Cbuild-dir=build/bench-{wheel_tag}",
            ".",
        ],
        cwd=ROOT,
        check=True,
    )


def run_child(python, mode, spec, timeout):
    outdir = tempfile.mkdtemp(prefix="orvo-compare-")
    spec = dict(spec, outdir=outdir)
    out_path = os.path.join(outdir, "result.json")
    env = dict(os.environ, ORVO_DB_PATH=os.path.join(outdir, "db.sqlite3"))
    env.pop("PYTHONPATH", None)
    try:
        result, output = run_json_child(
            [python, os.path.abspath(__file__), "--child", mode, json.dumps(spec), out_path],
            out_path,
            timeout,
            cwd=ROOT,
            env=env,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        if "error" in result and output:
            result["log"] = "\n".join(output.decode("utf-8", "replace").strip().splitlines()[-12:])
        return result
    finally:
        shutil.rmtree(outdir, ignore_errors=True)


def run_json_child(argv, out_path, timeout, **popen):
    """Runs a child that writes its result as JSON to out_path: (the result or {"error": ...}, its stdout)."""
    try:
        proc = subprocess.run(argv, timeout=timeout, check=False, **popen)
    except subprocess.TimeoutExpired:
        return {"error": "timed out after %ds" % timeout}, None
    if not os.path.exists(out_path):
        return {"error": "child exited %d without a result" % proc.returncode}, proc.stdout
    with open(out_path, encoding="utf-8") as handle:
        return json.load(handle), proc.stdout


def plan_tools(probe, wanted):
    """Tools to run on one venv, and the reasons for the others."""
    runnable, skipped = [], {}
    for name in TOOL_ORDER:
        if name not in wanted:
            continue
        module = TOOLS[name][2]
        if module in ("orvo.profiler", "orvo._orvo") and probe.get(module) is not True:
            skipped[name] = "orvo: %s" % probe.get(module)
        elif name == "orvo-monitoring" and tuple(int(p) for p in probe["python"].split(".")[:2]) < (3, 12):
            skipped[name] = "sys.monitoring is CPython 3.12+"
        elif module in ("viztracer", "yappi", "pyinstrument") and not probe.get(module):
            skipped[name] = "%s not installed" % module
        else:
            runnable.append(name)
    return runnable, skipped


def collect(args, interpreters):
    scale = args.scale if args.scale else (0.25 if args.quick else 1.0)
    rounds = args.rounds if args.rounds else (3 if args.quick else 5)
    data = {"scale": scale, "rounds": rounds, "jobs": args.jobs, "machine": machine(), "pythons": {}}
    plans = {}
    for short in interpreters:
        python = venv_python(args.venv, short)
        if not os.path.exists(python):
            sys.exit("%s missing: run with --setup (or pass --venv)" % python)
        probe = run_child(python, "probe", {}, 300)
        if "error" in probe:
            sys.exit("probe failed on %s: %s\n%s" % (short, probe["error"], probe.get("log", "")))
        entry = {"versions": probe, "workloads": {}}
        data["pythons"][short] = entry
        for workload in args.workloads:
            reason = probe.get("workload:" + workload)
            if reason:
                entry["workloads"][workload] = {"unavailable": reason}
                continue
            runnable, skipped = plan_tools(probe, args.tools)
            entry["workloads"][workload] = {"runs": {t: [] for t in runnable}, "skipped": skipped}
            plans[(short, workload)] = (python, runnable)
    tasks = []
    for round_index in range(rounds):
        for (short, workload), (python, tools) in plans.items():
            shift = round_index % len(tools)
            order = tools[shift:] + tools[:shift]
            # Every ratio divides by the baseline: it is cheap, so it runs more often.
            order = [t for tool in order for t in [tool] * (args.baseline_runs if tool == "untraced" else 1)]
            tasks += [(round_index, short, workload, python, tool) for tool in order]
    for (_short, workload), (python, _) in plans.items():
        for _ in range(args.warmup):  # bytecode caches and first imports, not measured
            run_child(python, "run", {"tool": "untraced", "workload": workload, "scale": scale}, args.timeout)
    done = [0]
    # With --jobs, runs end on several threads: each records and saves under this lock.
    recording = threading.Lock()

    def run_task(task):
        round_index, short, workload, python, tool = task
        result = run_child(python, "run", {"tool": tool, "workload": workload, "scale": scale}, args.timeout)
        with recording:
            data["pythons"][short]["workloads"][workload]["runs"][tool].append(result)
            done[0] += 1
            if args.save:  # after every run, so that a long run stopped early still has its rounds
                data["rounds_done"] = min(
                    len(runs)
                    for entry in data["pythons"].values()
                    for w in entry["workloads"].values()
                    for runs in w.get("runs", {}).values()
                )
                save_results(data, args.save)
        shown = result.get("error") or "%.3fs" % result["time"]
        print(
            "[%d/%d] round %d %s %s %s: %s" % (done[0], len(tasks), round_index + 1, short, workload, tool, shown),
            file=sys.stderr,
            flush=True,
        )
        if "error" in result and args.verbose:
            print(result.get("log", ""), file=sys.stderr)

    if args.jobs > 1:
        # Concurrent runs disturb each other's timings; this trades accuracy for a shorter run.
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(args.jobs) as pool:
            list(pool.map(run_task, tasks))
    else:
        for task in tasks:
            run_task(task)
    data["machine"]["load_after"] = os.getloadavg()[0]
    return data


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as handle:
            for line in handle:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"nproc": os.cpu_count(), "cpu": model, "load": os.getloadavg()[0]}


# ---------------------------------------------------------------------------
# Summaries and printing.
# ---------------------------------------------------------------------------


def summarise(runs):
    good = [r for r in runs if "error" not in r]
    if not good:
        return {"error": runs[0]["error"] if runs else "not run", "log": runs[0].get("log", "") if runs else ""}
    out = {"n": len(good), "failed": len(runs) - len(good)}
    for key in ("time", "run", "save", "rss", "stored", "records", "per_record", "per_record_body", "traces"):
        values = [r[key] for r in good if r.get(key) is not None]
        if values:
            out[key] = statistics.median(values)
    out["kind"] = good[0].get("kind")
    out["saves_in_run"] = good[0].get("saves_in_run", False)
    notes = sorted({r["note"] for r in good if r.get("note")})
    if notes:
        out["note"] = "; ".join(notes)
    return out


def table_rows(workload_entry):
    runs = workload_entry["runs"]
    base = summarise(runs.get("untraced", []))
    rows = []
    for tool in TOOL_ORDER:
        label, values, _ = TOOLS[tool]
        if tool in workload_entry.get("skipped", {}):
            rows.append({"tool": tool, "label": label, "values": values, "na": workload_entry["skipped"][tool]})
            continue
        if tool not in runs:
            continue
        summary = summarise(runs[tool])
        row = {"tool": tool, "label": label, "values": values}
        row.update(summary)
        if "error" in summary:
            row["na"] = summary["error"]
        elif base.get("time"):
            row["ratio"] = summary["time"] / base["time"]
            row["run_ratio"] = summary["run"] / base["run"]
        rows.append(row)
    return rows


def fmt_time(seconds):
    return "%.3f" % seconds if seconds < 10 else "%.1f" % seconds


def fmt_bytes(count):
    if count is None:
        return "-"
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if count >= size:
            return "%.1f %s" % (count / size, unit)
    return "%d B" % count


def fmt_count(count):
    if count is None:
        return "-"
    if count >= 10_000_000:
        return "%.0fM" % (count / 1e6)
    if count >= 1_000_000:
        return "%.1fM" % (count / 1e6)
    if count >= 10_000:
        return "%.0fk" % (count / 1e3)
    return "%d" % count


def row_cells(row):
    if "na" in row:
        return [row["label"], row["values"], "n/a: " + row["na"][:60], "", "", "", "", "", "", ""]
    ratio = run_ratio = "1.00x"
    if row["tool"] != "untraced":
        ratio = "%.2fx" % row["ratio"] if "ratio" in row else "-"
        run_ratio = "%.2fx" % row["run_ratio"] if "run_ratio" in row else "-"
        if row.get("saves_in_run"):
            run_ratio = "(saves inside the run)"
    records = "-"
    if row.get("records") is not None and row.get("kind"):
        records = "%s %s" % (fmt_count(row["records"]), row["kind"])
        if row.get("traces", 0) > 1:
            records += " in %d traces" % row["traces"]
    per_record = "-"
    if row.get("per_record") and row.get("kind") in ("records", "events"):
        per_record = "%.0f B" % row["per_record"]
    stored = fmt_bytes(row.get("stored")) if row["tool"] not in ("untraced", "noop") else "-"
    if row.get("note"):
        records += " (" + row["note"] + ")"
    if row.get("failed"):
        records += " (%d of %d runs failed)" % (row["failed"], row["failed"] + row["n"])
    return [
        row["label"],
        row["values"],
        fmt_time(row["time"]),
        ratio,
        run_ratio,
        fmt_time(row["save"]),
        fmt_bytes(row["rss"]),
        stored,
        records,
        per_record,
    ]


HEADERS = [
    "tool",
    "records values",
    "time s",
    "vs untraced",
    "tracing alone vs untraced",
    "of which save s",
    "peak RSS",
    "stored",
    "what is stored",
    "B/record",
]


def render_table(headers, rows, markdown):
    if markdown:
        lines = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
        lines += ["| " + " | ".join(cells) + " |" for cells in rows]
        return "\n".join(lines)
    widths = [max(len(str(cells[i])) for cells in [headers] + rows) for i in range(len(headers))]
    lines = ["  ".join(str(h).ljust(w) for h, w in zip(headers, widths))]
    lines.append("  ".join("-" * w for w in widths))
    lines += ["  ".join(str(c).ljust(w) for c, w in zip(cells, widths)) for cells in rows]
    return "\n".join(lines)


def workload_title(name):
    return getattr(load_workload(name), "TITLE", name)


def versions_line(versions):
    parts = ["CPython %s" % versions["python"], "orvo %s" % versions.get("orvo")]
    parts += ["%s %s" % (peer, versions[peer]) for peer in PEERS if versions.get(peer)]
    return ", ".join(parts)


def heading(text, markdown):
    print(("#### " + text) if markdown else "== " + text)
    print()


def print_report(data, markdown):
    m = data["machine"]
    head = (
        "%d CPUs, %s; load average %.1f before, %.1f after; %d rounds, scale %s, %d run(s) at once; "
        "medians of fresh subprocess runs"
        % (
            m["nproc"],
            m["cpu"] or "unknown CPU",
            m["load"],
            m.get("load_after", m["load"]),
            data.get("rounds_done", data["rounds"]),
            data["scale"],
            data.get("jobs", 1),
        )
    )
    print(("*%s*" % head) if markdown else head)
    print()
    summary = {}
    details = []
    for short, entry in data["pythons"].items():
        for workload, wentry in entry["workloads"].items():
            if "unavailable" in wentry:
                details.append((short, workload, None, wentry["unavailable"]))
                continue
            rows = table_rows(wentry)
            summary[(short, workload)] = {row["tool"]: row for row in rows}
            details.append((short, workload, rows, None))
    # Markdown is for the README: the slowdown per interpreter, then time, memory and storage
    # in full for the newest interpreter only.
    shown = [d for d in details if not markdown or d[0] == list(data["pythons"])[-1]]
    if markdown:
        print_ratio_matrix(data, summary, markdown)
    for short, workload, rows, unavailable in shown:
        versions = data["pythons"][short]["versions"]
        heading("%s — %s" % (workload_title(workload), versions_line(versions)), markdown)
        if rows is None:
            print("n/a: " + unavailable)
            print()
            continue
        print(render_table(HEADERS, [row_cells(r) for r in rows], markdown))
        print()
    if not markdown:
        print_ratio_matrix(data, summary, markdown)
    heading("Versions", markdown)
    for entry in data["pythons"].values():
        line = versions_line(entry["versions"])
        print(("- " + line) if markdown else line)
    print()
    print_targets(data, summary, markdown)


def print_ratio_matrix(data, summary, markdown):
    pythons = list(data["pythons"])
    workloads = []
    for entry in data["pythons"].values():
        workloads += [w for w in entry["workloads"] if w not in workloads]
    for workload in workloads:
        heading("Slowdown against untraced: " + workload_title(workload), markdown)
        rows = []
        for tool in TOOL_ORDER:
            if not any(tool in summary.get((short, workload), {}) for short in pythons):
                continue
            cells = [TOOLS[tool][0]]
            for short in pythons:
                row = summary.get((short, workload), {}).get(tool)
                if row is None or "na" in row:
                    cells.append("n/a")
                elif tool == "untraced":
                    cells.append("%ss" % fmt_time(row["time"]))
                else:
                    cells.append("%.2fx" % row["ratio"])
            rows.append(cells)
        print(render_table(["tool"] + pythons, rows, markdown))
        print()


def verdict(met):
    return "met" if met else "NOT met"


def cell_text(cell):
    if cell is None:
        return "n/a"
    figure, met = cell
    return figure if met is None else "%s -> %s" % (figure, verdict(met))


def render_targets(targets, pythons, markdown):
    """A table of targets by interpreter: each cell the figure measured in the run and its verdict.

    targets: (what, bound, {python: (figure text, met)}); a missing interpreter shows as n/a.
    """
    rows = []
    for what, bound, cells in targets:
        rows.append([what, bound] + [cell_text(cells.get(short)) for short in pythons])
    return render_table(["target", "bound"] + list(pythons), rows, markdown)


def targets(summary):
    """(target, bound, {python: (figure, met or None)}) for each target, as measured in this run."""

    def each(workload, *tools):
        for (short, name), rows in summary.items():
            found = [rows.get(tool, {}) for tool in tools]
            if name == workload and all(
                "ratio" in row or (tool == "untraced" and "time" in row) for row, tool in zip(found, tools)
            ):
                yield short, found

    def against(workload, peer, met, tool="orvo"):
        return {
            short: ("orvo %.2fx vs %.2fx" % (mine["ratio"], theirs["ratio"]), met(mine["ratio"] / theirs["ratio"]))
            for short, (mine, theirs) in each(workload, tool, peer)
        }

    def per_record_us():
        cells = {}
        for short, (mine, base) in each("call_heavy", "orvo", "untraced"):
            if mine.get("records"):
                us = (mine["time"] - base["time"]) / mine["records"] * 1e6
                cells[short] = (
                    "%.2f µs (%s records)" % (us, fmt_count(mine["records"])),
                    us <= 3 if short == "3.11" else None,
                )
        return cells

    def peak_rss():
        return {
            short: (
                "%.2fx (%s vs %s)" % (mine["rss"] / theirs["rss"], fmt_bytes(mine["rss"]), fmt_bytes(theirs["rss"])),
                mine["rss"] / theirs["rss"] <= 1.3,
            )
            for short, (mine, theirs) in each("million_records", "orvo", "viztracer-args")
        }

    def slowdown(workload, bound):
        return {short: ("%.2fx" % mine["ratio"], mine["ratio"] <= bound) for short, (mine,) in each(workload, "orvo")}

    def per_record_bytes(workload):
        cells = {}
        for short, (mine, theirs) in each(workload, "orvo", "viztracer-args"):
            if mine.get("per_record") and theirs.get("per_record"):
                ratio = mine["per_record"] / theirs["per_record"]
                figure = "%.0f vs %.0f B = %.2fx" % (mine["per_record"], theirs["per_record"], ratio)
                if mine.get("records", 0) < 100:
                    figure += " (only %d orvo records: not representative)" % mine["records"]
                cells[short] = (figure, ratio <= 2)
        return cells

    viz = "VizTracer args+retval"
    rows = [
        (
            "call-heavy: slowdown against %s's" % viz,
            "<= theirs",
            against("call_heavy", "viztracer-args", lambda r: r <= 1),
        ),
        (
            "call-heavy: one record end to end, save included: (orvo - untraced) / records",
            "<= 3 µs on 3.11",
            per_record_us(),
        ),
        (
            "library-heavy: slowdown against cProfile's",
            "< theirs",
            against("library_heavy", "cprofile", lambda r: r < 1),
        ),
        (
            "Django suite: slowdown against cProfile's",
            "<= 1.5x theirs",
            against("django_suite", "cprofile", lambda r: r <= 1.5),
        ),
        (
            "Django suite: orvo on sys.monitoring, slowdown against cProfile's",
            "<= 0.8x theirs",
            against("django_suite", "cprofile", lambda r: r <= 0.8, tool="orvo-monitoring"),
        ),
        (
            "Django suite: slowdown against %s's" % viz,
            "< theirs",
            against("django_suite", "viztracer-args", lambda r: r < 1),
        ),
        ("Django requests: slowdown against untraced", "<= 4x", slowdown("django_requests", 4)),
        ("1M records: peak RSS against %s" % viz, "<= 1.3x", peak_rss()),
    ]
    rows += [
        ("%s: bytes per record against %s's per event" % (w, viz), "<= 2x", per_record_bytes(w)) for w in WORKLOADS
    ]
    return [row for row in rows if row[2]]


def print_targets(data, summary, markdown):
    heading("Targets", markdown)
    found = targets(summary)
    print(render_targets(found, list(data["pythons"]), markdown) if found else "(nothing to compare yet)")
    print()


def save_results(data, path):
    with open(path + ".tmp", "w", encoding="utf-8") as handle:
        json.dump(data, handle, indent=1)
    os.replace(path + ".tmp", path)


def load_results(paths, merge):
    """The results of earlier --save files, joined in order by `merge`."""
    data = None
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            data = merge(data, json.load(handle))
    return data


def merge_results(data, more):
    """Results of several runs as one: later files add interpreters and workloads."""
    if data is None:
        return more
    for short, entry in more["pythons"].items():
        mine = data["pythons"].setdefault(short, {"versions": entry["versions"], "workloads": {}})
        mine["workloads"].update(entry["workloads"])
    return data


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["--child"]:
        return child_main(argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--python",
        action="append",
        default=[],
        help="interpreter version X.Y to run (repeatable; default: every CPython 3.8-3.13 under pyenv)",
    )
    parser.add_argument(
        "--workload",
        dest="workloads",
        action="append",
        choices=WORKLOADS,
        help="workload to run (repeatable; default: all)",
    )
    parser.add_argument(
        "--tool",
        dest="tools",
        action="append",
        choices=TOOL_ORDER[1:],
        help="tool to run beside the untraced baseline (repeatable; default: all)",
    )
    parser.add_argument("--quick", action="store_true", help="short run: 3 rounds at a quarter of the work")
    parser.add_argument("--rounds", type=int, help="rounds per tool (default 5, quick 3)")
    parser.add_argument("--scale", type=float, help="work per run relative to the full run")
    parser.add_argument("--baseline-runs", type=int, default=3, help="untraced runs per round (default 3)")
    parser.add_argument("--warmup", type=int, default=1, help="untimed untraced runs per workload first")
    parser.add_argument(
        "--jobs", type=int, default=1, help="runs at once (default 1; more is faster and disturbs the timings)"
    )
    parser.add_argument("--timeout", type=int, default=900, help="seconds one child may take")
    parser.add_argument(
        "--venv",
        default="{root}/.venv-bench/{version}",
        help="bench venv per interpreter ({version} is X.Y, {root} the repository)",
    )
    parser.add_argument("--setup", action="store_true", help="make the venvs, install orvo and the peers, then stop")
    parser.add_argument("--markdown", action="store_true", help="print the tables as Markdown for the README")
    parser.add_argument("--save", metavar="JSON", help="also write the raw results here")
    parser.add_argument(
        "--load",
        metavar="JSON",
        action="append",
        help="print the tables of earlier --save files instead of running (repeatable: merged)",
    )
    parser.add_argument("--verbose", action="store_true", help="show the log tail of failed runs")
    args = parser.parse_args(argv)
    args.workloads = args.workloads or list(WORKLOADS)
    args.tools = ["untraced"] + (args.tools or list(TOOL_ORDER[1:]))
    if args.load:
        data = load_results(args.load, merge_results)
    else:
        wanted = [w for item in args.python for w in item.split(",")]
        interpreters = discover_interpreters(wanted)
        if args.setup:
            return setup_venvs(interpreters, args.venv)
        data = collect(args, interpreters)
        if args.save:
            save_results(data, args.save)
    print_report(data, args.markdown)
    return None


if __name__ == "__main__":
    main()
