"""The orvo command line: run a program traced, list stored traces, show one, export one."""

import argparse
import json
import os
import runpy
import shutil
import sqlite3
import sys
import time
import traceback

from orvo import calltree, db, settings
from orvo.version import __version__


class CliError(Exception):
    """A failure reported as one line on stderr."""


# --- run ------------------------------------------------------------------------------------------

_RUN_OPTIONS_WITH_VALUE = ("--db", "--include")


def _split_run(tokens):
    """orvo's own options and the target, apart from the arguments that belong to the program."""
    head = []
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token in _RUN_OPTIONS_WITH_VALUE:
            head.extend(tokens[i : i + 2])
            i += 2
        elif token == "-m":
            head.extend(tokens[i : i + 2])
            return head, tokens[i + 2 :]
        elif token.startswith("-m") and not token.startswith("--"):
            head.append(token)
            return head, tokens[i + 1 :]
        elif token == "--":
            head.extend(tokens[i + 1 : i + 2])
            return head, tokens[i + 2 :]
        elif token.startswith("-") and token != "-":
            head.append(token)
            i += 1
        else:
            head.append(token)
            return head, tokens[i + 1 :]
    return head, []


def _cmd_run(args):
    if args.module is None and args.script is None:
        raise CliError("run: give a script, or -m MODULE")
    if args.module is not None:
        target = args.module
        sys_path_0 = os.getcwd()
        _check_module(target, sys_path_0)
        argv = [target] + args.rest
    else:
        target = args.script
        if not os.path.isfile(target):
            raise CliError("can't open file %r: no such file" % target)
        sys_path_0 = os.path.dirname(os.path.abspath(target))
        argv = [target] + args.rest

    try:
        from orvo.profiler import Profiler
    except ImportError as error:
        raise CliError("the native core cannot be loaded: %s" % error)
    profiler = Profiler(args.db or None, include_frames=args.include or ())
    saved_argv, saved_path = sys.argv[:], sys.path[:]
    sys.argv = argv
    sys.path[0:1] = [sys_path_0]
    outcome = None
    profiler.start()
    try:
        if args.module is not None:
            runpy.run_module(target, run_name="__main__", alter_sys=True)
        else:
            runpy.run_path(target, run_name="__main__")
    except BaseException as error:
        outcome = error
    finally:
        # Nothing of orvo's own runs between start and stop, so none of it is recorded.
        profiler.stop()
        sys.path[:] = saved_path
    status, failure = _outcome_status(outcome)
    if failure is not None:
        _print_program_error(failure)
    # The trace keeps the command line as the program saw it.
    sys.argv = list(argv)
    try:
        profiler.save()
    except Exception as error:
        raise CliError("could not save the trace to %s: %s" % (profiler.db_path, error))
    finally:
        sys.argv = saved_argv
    sys.stderr.write("orvo: trace %s saved to %s\n" % (profiler.trace_id, _display_path(profiler.db_path)))
    return status


def _check_module(name, path_0):
    import importlib.util

    sys.path.insert(0, path_0)
    try:
        spec = importlib.util.find_spec(name)
    except (ImportError, ValueError) as error:
        raise CliError("no module named %r (%s)" % (name, error))
    finally:
        sys.path.remove(path_0)
    if spec is None:
        raise CliError("no module named %r" % name)


def _outcome_status(outcome):
    """The exit status for how the program ended, and the exception to report, if any."""
    if outcome is None:
        return 0, None
    if isinstance(outcome, SystemExit):
        return _exit_status(outcome.code), None
    if isinstance(outcome, KeyboardInterrupt):
        return 130, None
    return 1, outcome


def _exit_status(code):
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    sys.stderr.write("%s\n" % (code,))
    return 1


def _print_program_error(error):
    tb = error.__traceback__
    # Leave out orvo's and runpy's frames: show the program's traceback only.
    while tb is not None and tb.tb_frame.f_globals.get("__name__") in ("runpy", __name__):
        tb = tb.tb_next
    traceback.print_exception(type(error), error, tb)


def _display_path(path):
    relative = os.path.relpath(path)
    return relative if not relative.startswith("..") else path


# --- traces ---------------------------------------------------------------------------------------


def _cmd_traces(args):
    path = _db_path(args)
    rows = db.list_traces(path)
    out = sys.stdout
    if not rows:
        out.write("no traces in %s\n" % _display_path(path))
        return 0
    header = ("TRACE ID", "STARTED", "RECORDS", "SIZE", "COMMAND")
    lines = [(r.trace_id, _local_time(r.created_at), str(r.record_count), _size(r.byte_size), r.command_line) for r in rows]
    widths = [max(len(header[i]), max(len(line[i]) for line in lines)) for i in range(4)]
    limit = shutil.get_terminal_size((200, 24)).columns if out.isatty() else None
    for line in [header] + lines:
        text = "%-*s  %-*s  %*s  %*s  %s" % (widths[0], line[0], widths[1], line[1], widths[2], line[2], widths[3], line[3], line[4])
        out.write(_fit(text, limit) + "\n")
    return 0


def _local_time(stamp):
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(stamp))
    except (TypeError, ValueError, OverflowError, OSError):
        return "?"


def _size(count):
    for unit in ("B", "KB", "MB", "GB"):
        if count < 1024 or unit == "GB":
            return "%d %s" % (count, unit) if unit == "B" else "%.1f %s" % (count, unit)
        count /= 1024.0


def _fit(text, limit):
    if limit is None or len(text) <= limit:
        return text
    return text[: max(limit - 3, 0)] + "..."


# --- show -----------------------------------------------------------------------------------------


def _cmd_show(args):
    document = _load(args)
    records = _records(document)
    out = sys.stdout
    style = _Style(out)
    out.write(_header(document, records) + "\n\n")
    root = _build(records)
    if not root.children:
        out.write("(no records)\n")
        return 0
    for line in _tree_lines(root, style, args.depth):
        out.write(line + "\n")
    return 0


def _header(document, records):
    argv = document.get("command_line_args")
    command = " ".join(str(a) for a in argv) if isinstance(argv, list) else ""
    parts = ["started %s" % _local_time(document.get("timestamp")), "%d records" % len(records)]
    commit = document.get("current_commit_sha")
    if isinstance(commit, str):
        parts.append("commit %s" % commit[:12])
    meta = document.get("meta")
    if isinstance(meta, dict) and isinstance(meta.get("version"), str):
        parts.append("orvo %s" % meta["version"])
    return "trace %s  %s\n  %s" % (document.get("trace_id"), command, "  |  ".join(parts))


class _Style(object):
    def __init__(self, out):
        encoding = getattr(out, "encoding", None) or "ascii"
        try:
            "\u251c\u2500\u2502\u2514\u2192\u2026".encode(encoding)
            unicode = True
        except (UnicodeEncodeError, LookupError):
            unicode = False
        if unicode:
            self.tee, self.elbow, self.pipe, self.blank = "\u251c\u2500 ", "\u2514\u2500 ", "\u2502  ", "   "
            self.arrow, self.more = "\u2192", "\u2026"
        else:
            self.tee, self.elbow, self.pipe, self.blank = "|- ", "`- ", "|  ", "   "
            self.arrow, self.more = "->", "..."


def _tree_lines(root, style, max_depth=None):
    pending = [(child, 0, "", False) for child in reversed(root.children)]
    while pending:
        node, depth, prefix, last = pending.pop()
        label = _label(node, style)
        if depth == 0:
            line, inner = label, ""
        else:
            line = prefix + (style.elbow if last else style.tee) + label
            inner = prefix + (style.blank if last else style.pipe)
        children = node.children
        if max_depth is not None and depth >= max_depth and children:
            line += "  (+%d below)" % calltree.count(node)
            children = []
        yield line
        for i in range(len(children) - 1, -1, -1):
            pending.append((children[i], depth + 1, inner, i == len(children) - 1))


def _duration(seconds):
    if seconds is None:
        return None
    if seconds < 0.001:
        return "%.3f ms" % (seconds * 1000)
    if seconds < 1:
        return "%.1f ms" % (seconds * 1000)
    return "%.2f s" % seconds


def _short(value, style, limit=60):
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False, separators=(",", ":"))
    text = " ".join(text.split())
    return text if len(text) <= limit else text[: limit - len(style.more)] + style.more


def _join(*parts):
    return "  ".join(p for p in parts if p)


def _fields(node):
    """The node's record merged with its end record: the end knows status and duration."""
    fields = dict(node.record) if node.record else {}
    if node.end_record and node.kind == "span":
        fields.update((k, v) for k, v in node.end_record.items() if v is not None)
    return fields


def _label(node, style):
    if node.kind == "frame":
        return _frame_label(node, style)
    fields = _fields(node)
    duration = _duration(node.duration) if node.kind == "span" else None
    if node.kind == "span" and not node.closed:
        duration = "(no end)"
    describe = _DESCRIBE.get(node.key)
    text = describe(fields, style) if describe else _join(str(node.key), _short(_rest(fields), style))
    if fields.get("error"):
        text += "  [processor error: %s]" % fields["error"]
    return _join(text, duration)


def _frame_label(node, style):
    record = node.record
    name = record.get("qualname") or record.get("co_name") or "?"
    if not node.closed:
        return _join(name, record.get("path"), "(no return)")
    returned = node.end_record.get("arg")
    shown = "%s %s" % (style.arrow, _short(returned, style)) if returned is not None else None
    return _join(name, record.get("path"), _duration(node.duration), shown)


def _rest(fields):
    return {k: v for k, v in fields.items() if k not in ("type", "event", "timestamp", "duration")}


def _status(fields, style):
    status = fields.get("status")
    return "%s %s" % (style.arrow, status) if status is not None else None


def _describe_request(fields, style):
    query = fields.get("query_string")
    path = "%s%s" % (fields.get("path") or "", "?" + query if query else "")
    return _join("request %s %s" % (fields.get("method"), path), _status(fields, style))


def _describe_http(fields, style):
    return _join("HTTP %s %s" % (fields.get("method"), fields.get("url")), _status(fields, style))


def _describe_sql(fields, style):
    params = fields.get("params")
    return _join("SQL", _short(fields.get("sql") or "?", style, 120), _short(params, style) if params else None)


def _describe_template(fields, style):
    return "template %s" % (fields.get("template"),)


def _describe_task(verb):
    return lambda fields, style: "task %s %s" % (verb, fields.get("task"))


def _describe_test(fields, style):
    name = fields.get("test_id") or fields.get("nodeid")
    return _join("test %s" % (name,), fields.get("outcome"))


def _describe_log(fields, style):
    text = "log %s %s: %s" % (fields.get("level"), fields.get("logger"), _short(fields.get("message") or "", style, 120))
    location = fields.get("location")
    return _join(text, "(%s)" % location if location else None, fields.get("exception"))


def _describe_exception(fields, style):
    return "exception %s: %s" % (fields.get("exception_type"), _short(fields.get("message") or "", style, 120))


_DESCRIBE = {
    "request": _describe_request,
    "http_request": _describe_http,
    "sql": _describe_sql,
    "template": _describe_template,
    "task_enqueue": _describe_task("sent"),
    "task_run": _describe_task("run"),
    "test": _describe_test,
    "log": _describe_log,
    "exception": _describe_exception,
}


# --- export ---------------------------------------------------------------------------------------


def _cmd_export(args):
    document = _load(args)
    trace = chrome_trace(document)
    if args.output and args.output != "-":
        with open(args.output, "w", encoding="utf-8") as f:
            json.dump(trace, f, ensure_ascii=False, separators=(",", ":"))
        sys.stderr.write("orvo: wrote %s\n" % args.output)
    else:
        json.dump(trace, sys.stdout, ensure_ascii=False, separators=(",", ":"))
        sys.stdout.write("\n")
    return 0


def chrome_trace(document):
    """The trace as Chrome trace events: nested complete events ("X") and instants ("i")."""
    records = _records(document)
    root = _build(records)
    order = [node for node, _ in calltree.walk(root)]
    latest = {}
    for node in reversed(order):
        stamps = [s for s in (node.start, node.end) if s is not None]
        stamps.extend(latest[id(c)] for c in node.children if latest.get(id(c)) is not None)
        latest[id(node)] = max(stamps) if stamps else None
    starts = [n.start for n in order if n.start is not None]
    origin = min(starts) if starts else 0.0
    horizon = max(v for v in latest.values() if v is not None) if starts else 0.0
    style = _Style(None)
    name = document.get("trace_id") or "trace"
    events = [
        {"name": "process_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": "orvo %s" % name}},
        {"name": "thread_name", "ph": "M", "pid": 1, "tid": 1, "args": {"name": _header(document, records).split("\n")[0]}},
    ]

    def micros(stamp):
        return round((stamp - origin) * 1e6, 3)

    pending = [(child, origin, horizon) for child in reversed(root.children)]
    while pending:
        node, low, high = pending.pop()
        start = min(max(node.start if node.start is not None else low, low), high)
        event = {"name": _chrome_name(node, style), "cat": node.key or node.kind, "pid": 1, "tid": 1, "ts": micros(start)}
        event["args"] = _chrome_args(node)
        if node.kind == "event":
            event.update(ph="i", s="t")
            events.append(event)
            continue
        end = node.end if node.end is not None else latest.get(id(node))
        end = min(max(end if end is not None else start, start), high)
        event.update(ph="X", dur=round((end - start) * 1e6, 3))
        events.append(event)
        # Children are kept inside their parent, so that the viewer nests them.
        pending.extend((child, start, end) for child in reversed(node.children))
    return {
        "traceEvents": events,
        "displayTimeUnit": "ms",
        "otherData": {"trace_id": document.get("trace_id"), "start_time": origin, "orvo_version": __version__},
    }


def _chrome_name(node, style):
    if node.kind == "frame":
        return node.record.get("qualname") or node.record.get("co_name") or "?"
    describe = _DESCRIBE.get(node.key)
    return describe(_fields(node), style) if describe else str(node.key)


def _chrome_args(node):
    if node.kind == "frame":
        record = node.record
        args = {"path": record.get("path"), "frame_id": record.get("frame_id")}
        if node.end_record is not None:
            args["return"] = node.end_record.get("arg")
        return args
    return _rest(_fields(node))


# --- shared ---------------------------------------------------------------------------------------


def _db_path(args):
    return args.db or settings.db_path_from_env()


def _load(args):
    path = _db_path(args)
    with _Progress.note("loading trace"):
        document = db.load_trace(path, args.trace)
    if not isinstance(document, dict):
        raise CliError("trace %s is not a trace document" % args.trace)
    return document


def _records(document):
    records = document.get("frames_of_interest")
    return records if isinstance(records, list) else []


def _build(records):
    progress = _Progress("building call tree", len(records))
    try:
        return calltree.build(records, progress.step if progress.active else None)
    finally:
        progress.done()


class _Progress(object):
    """A percentage on stderr for long work, only when stderr is a terminal."""

    THRESHOLD = 50000

    def __init__(self, label, total):
        self.label = label
        self.total = total
        self.active = total >= self.THRESHOLD and _stderr_is_tty()
        self.every = max(total // 100, 1)

    def step(self, index):
        if index % self.every == 0:
            sys.stderr.write("\rorvo: %s %3d%%" % (self.label, index * 100 // self.total))
            sys.stderr.flush()

    def done(self):
        if self.active:
            sys.stderr.write("\r" + " " * (len(self.label) + 12) + "\r")
            sys.stderr.flush()

    @classmethod
    def note(cls, label):
        return _Note(label)


class _Note(object):
    def __init__(self, label):
        self.label = label
        self.active = _stderr_is_tty()

    def __enter__(self):
        if self.active:
            sys.stderr.write("orvo: %s..." % self.label)
            sys.stderr.flush()

    def __exit__(self, *exc):
        if self.active:
            sys.stderr.write("\r" + " " * (len(self.label) + 10) + "\r")
            sys.stderr.flush()
        return False


def _stderr_is_tty():
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def _parser():
    parser = argparse.ArgumentParser(prog="orvo", description="Trace Python programs and read their traces.")
    parser.add_argument("--version", action="version", version="orvo %s" % __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")

    def database(sub):
        sub.add_argument("--db", metavar="PATH", help="trace database (default: $ORVO_DB_PATH or %s)" % settings.DEFAULT_DB_PATH)

    run = commands.add_parser("run", help="run a script or module traced", usage="orvo run [--db PATH] [--include PATTERN] (SCRIPT | -m MODULE) [ARGS ...]")
    database(run)
    run.add_argument("--include", action="append", metavar="PATTERN", help="also record files whose name contains PATTERN")
    run.add_argument("-m", dest="module", metavar="MODULE", help="run a library module as a script")
    run.add_argument("script", nargs="?", help="the script to run")
    run.set_defaults(handler=_cmd_run, rest=[])

    traces = commands.add_parser("traces", help="list stored traces")
    database(traces)
    traces.set_defaults(handler=_cmd_traces)

    show = commands.add_parser("show", help="show a trace as a call tree")
    database(show)
    show.add_argument("trace", help="trace id, or a unique beginning of one")
    show.add_argument("--depth", type=int, metavar="N", help="show N levels of calls at most")
    show.set_defaults(handler=_cmd_show)

    export = commands.add_parser("export", help="export a trace for a trace viewer")
    database(export)
    export.add_argument("trace", help="trace id, or a unique beginning of one")
    export.add_argument("--format", choices=("chrome",), required=True, help="chrome: Chrome trace event JSON")
    export.add_argument("-o", "--output", metavar="FILE", help="write to FILE (default: standard output)")
    export.set_defaults(handler=_cmd_export)
    return parser


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    parser = _parser()
    if argv and argv[0] == "run":
        head, rest = _split_run(argv[1:])
        args = parser.parse_args(["run"] + head)
        args.rest = rest
    else:
        args = parser.parse_args(argv)
    if not getattr(args, "handler", None):
        parser.print_help(sys.stderr)
        return 2
    if args.handler is not _cmd_run:
        # Recorded text may hold anything; a terminal that cannot show it gets escapes.
        try:
            sys.stdout.reconfigure(errors="backslashreplace")
        except (AttributeError, ValueError):
            pass
    try:
        return args.handler(args)
    except CliError as error:
        return _fail(error)
    except (db.TraceNotFound, db.SchemaTooNew, FileNotFoundError, sqlite3.Error, ValueError) as error:
        return _fail(error)
    except BrokenPipeError:
        # The reader went away (orvo show | head): not an error of ours.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    except OSError as error:
        return _fail(error)


def _fail(error):
    message = error.args[0] if isinstance(error, LookupError) and error.args else str(error)
    sys.stderr.write("orvo: %s\n" % message)
    return 1


if __name__ == "__main__":
    sys.exit(main())
