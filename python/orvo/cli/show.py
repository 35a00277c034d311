"""`orvo show`: a stored trace as a call tree on the terminal, with each frame's arguments and result, then
the tree of each thread it started."""

from __future__ import annotations

import argparse
import json
import re
import sys
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, TextIO, Tuple

from orvo import calibration, calltree, db
from orvo.analysis import Tally
from orvo.calltree import Node
from orvo.cli.errors import CliError
from orvo.cli.output import printable_lines
from orvo.cli.progress import Progress
from orvo.cli.store import db_path, with_linked
from orvo.node_fields import arguments_of, frame_name, locals_at_return
from orvo.profile import Profile
from orvo.render.labels import Style, corrected_note, duration, header, outcome
from orvo.render.profile import profile_lines
from orvo.render.summary import summary_lines
from orvo.render.tree import stream_blocks, tree_lines


# Traces of more records than this (with their threads') are printed as they are read: the header's
# first line and a note, the trees, then the rest of the header (the document keeps it after its
# records) and the summary. Smaller ones are read the same way and printed whole, the summary first.
STREAM_FROM = 100000


class _Trace(object):
    """One trace to show: its row, and the heading of its tree when it is a linked thread's."""

    def __init__(self, row: db.TraceSummary, linked: bool) -> None:
        self.row = row
        self.linked = linked
        self.rest: Dict[str, Any] = {}  # the document's keys other than its records, once they are read

    def records(self, path: str, whole: bool = False) -> Iterator[Any]:
        """Its records, read one at a time, or `whole`: parsed at once, quicker for a small trace."""
        if not whole:
            return db.iter_records(path, self.row.trace_id, self.rest)
        document = db.load_trace(path, self.row.trace_id)
        self.rest.update((key, value) for key, value in document.items() if key != "frames_of_interest")
        return iter(calltree.records_of(document))

    def record_cost(self, path: str) -> Optional[float]:
        """orvo's own cost per record that the trace's save measured, or None. The document keeps it after
        its records: where they were not read yet, they are read through for it first."""
        if not self.rest:
            for _ in db.iter_records(path, self.row.trace_id, self.rest):
                pass
        return calibration.record_cost(self.rest)

    def heading(self) -> str:
        name = self.rest.get("thread_name")
        return "thread %s (%s)" % (name if isinstance(name, str) else "?", self.row.trace_id)

    def header(self, corrected: bool = False) -> List[str]:
        lines = header(dict(self.rest, trace_id=self.row.trace_id), self.row.record_count)
        if corrected:
            lines.append("  " + corrected_note(calibration.record_cost(self.rest)))
        return lines


def cmd_show(args: argparse.Namespace) -> int:
    matches: Optional[Callable[[str], object]] = None
    if args.grep is not None:
        try:
            matches = re.compile(args.grep).search
        except re.error as error:
            raise CliError("--grep: %r is not a regular expression: %s" % (args.grep, error))
    if args.depth is not None and args.depth < 0:
        raise CliError("--depth must be 0 or more")
    if not args.profile and (args.sort is not None or args.limit is not None):
        raise CliError("--sort and --limit go with --profile")
    if args.limit is not None and args.limit < 0:
        raise CliError("--limit must be 0 or more")
    path = db_path(args)
    rows = with_linked(path, args.trace)
    traces = [_Trace(row, index > 0) for index, row in enumerate(rows)]
    out = sys.stdout
    style = Style(out)
    if args.frame is not None:
        return _show_frame(out, path, traces, args, style)
    if args.profile:
        return _show_profile(out, path, traces, args)
    tally = Tally()
    if sum(t.row.record_count for t in traces) > STREAM_FROM:
        _show_streaming(out, path, traces, style, args, matches, tally)
        return 0
    progress = Progress("reading trace", sum(t.row.record_count for t in traces))
    try:
        trees = [(trace, list(_tree(trace, path, style, args, matches, tally, progress))) for trace in traces]
    finally:
        progress.done()
    _write(out, traces[0].header(args.corrected))
    summary = summary_lines(tally, style)
    if summary:
        _write(out, [""] + summary)
    for trace, lines in trees:
        _write(out, ["", trace.heading()] if trace.linked else [""])
        _write_blocks(out, lines)
    return 0


def _show_streaming(
    out: TextIO,
    path: str,
    traces: List[_Trace],
    style: Style,
    args: argparse.Namespace,
    matches: Optional[Callable[[str], object]],
    tally: Tally,
) -> None:
    """The trees printed as the records are read; what needs all of them comes after."""
    first = traces[0].row
    top = header({"trace_id": first.trace_id, "command_line_args": [first.command_line]}, 0)[0]
    _write(out, [top, "  %d records: the summary and the rest of this header follow the tree" % first.record_count])
    for trace in traces:
        _write(out, ["", "thread (%s)" % trace.row.trace_id] if trace.linked else [""])
        _write_blocks(out, _tree(trace, path, style, args, matches, tally))
        if trace.linked:
            _write(out, ["  that is " + trace.heading()])
    _write(out, [""] + traces[0].header(args.corrected)[1:])
    summary = summary_lines(tally, style)
    if summary:
        _write(out, [""] + summary)


def _write(out: TextIO, lines: Iterable[str]) -> None:
    out.write(printable_lines(lines))


# Text of the tree written at a time: a write per top-level node would be a system call each where the
# output is not buffered (PYTHONUNBUFFERED, common in containers), 0.8 s of 5 for 1M records in a pipe.
WRITE_SIZE = 1 << 16


def _write_blocks(out: TextIO, blocks: Iterable[List[str]]) -> None:
    """Lines a list at a time, written WRITE_SIZE characters or so at once."""
    pending: List[str] = []
    held = 0
    for lines in blocks:
        pending += lines
        held += sum(map(len, lines))
        if held >= WRITE_SIZE:
            out.write(printable_lines(pending))
            pending = []
            held = 0
    if pending:
        out.write(printable_lines(pending))


def _tree(
    trace: _Trace,
    path: str,
    style: Style,
    args: argparse.Namespace,
    matches: Optional[Callable[[str], object]],
    tally: Tally,
    progress: Optional[Progress] = None,
) -> Iterator[List[str]]:
    """The lines of one trace's tree as its records are read, those of a top-level node together, its
    library calls counted in `tally`. With `progress` (a trace printed whole) the document is parsed at
    once; else read a record at a time, and a node that holds too many to keep is drawn as it runs."""
    tops = [0]
    shown = False
    records = trace.records(path, whole=progress is not None)
    if progress is not None and progress.active:
        records = progress.counted(records)
    events = calltree.stream(records, None if progress is not None else calltree.HOLD_NODES, args.depth)
    if args.corrected:
        events = calibration.corrected_events(events, trace.record_cost(path))
    for lines in stream_blocks(_tallied(events, tally, tops), style, args.depth, args.locals, matches, args.ids):
        shown = True
        yield lines
    if not tops[0]:
        yield ["(no records)"]
    elif not shown:
        yield ["(no line matches %r)" % args.grep]


def _tallied(
    events: Iterable[Tuple[str, Node, int]], tally: Tally, count: List[int]
) -> Iterator[Tuple[str, Node, int]]:
    """calltree.stream()'s events, each node counted in `tally` with everything below it before it is
    drawn (a node drawn as it runs, at its end); `count` counts the top-level nodes."""
    callers: List[Optional[Node]] = [None]  # for each node opened, and the root: the frame nearest above its children
    for event in events:
        what, node, depth = event
        if depth == 0 and what != calltree.END:
            count[0] += 1
        tally.add_streamed(what, node, callers)
        yield event


def _show_profile(out: TextIO, path: str, traces: List[_Trace], args: argparse.Namespace) -> int:
    """The profile of the trace and its threads, summed together: a line per recorded function."""
    summed = Profile()
    progress = Progress("reading trace", sum(t.row.record_count for t in traces))
    try:
        for trace in traces:
            records = progress.counted(trace.records(path)) if progress.active else trace.records(path)
            events = calltree.stream(records)
            if args.corrected:
                events = calibration.corrected_events(events, trace.record_cost(path))
            summed.add(calltree.visits(events))
    finally:
        progress.done()
    _write(out, traces[0].header(args.corrected))
    threads = "  (with its %d threads)" % (len(traces) - 1) if len(traces) > 1 else ""
    _write(
        out,
        [
            "",
            "profile: %d functions, %s in the top-level ones%s"
            % (len(summed.functions), duration(summed.seconds) or "0", threads),
            "",
        ],
    )
    _write(out, profile_lines(summed, args.sort or "self", args.limit or 0))
    return 0


def _show_frame(out: TextIO, path: str, traces: List[_Trace], args: argparse.Namespace, style: Style) -> int:
    """The frame `args.frame` names in full, then its subtree. The records are read through, one
    top-level node held at a time, the frame's own kept."""
    given = args.frame
    exact: Optional[Tuple[_Trace, Node]] = None
    found: List[Tuple[_Trace, Node]] = []
    for trace in traces:
        for top in calltree.top_level(trace.records(path)):
            if exact is not None:
                continue  # read on, for the header's details that follow the records
            for node in [top] + [n for n, _ in calltree.walk(top)]:
                frame_id = node.record.get("frame_id") if node.kind == "frame" else None
                if not isinstance(frame_id, str) or not frame_id.startswith(given):
                    continue
                if frame_id == given:
                    exact = trace, node
                    break
                if len(found) < 2:
                    found.append((trace, node))
    if exact is None and len(found) > 1:
        raise CliError("frame id %r is ambiguous: several frames begin with it" % given)
    if exact is None and not found:
        raise CliError("no frame %r in this trace" % given)
    trace, frame = exact or found[0]
    if args.corrected:
        calibration.correct([frame], trace.record_cost(path))
    _write(out, traces[0].header(args.corrected))
    _write(out, ["", trace.heading()] if trace.linked else [""])
    _write(out, _frame_details(frame, style))
    _write(out, [""])
    _write(out, tree_lines(_root_of(frame), style, args.depth, args.locals, None, args.ids))
    return 0


def _root_of(node: Node) -> Node:
    root = Node("root", None, None, None)
    root.children.append(node)
    return root


def _frame_details(node: Node, style: Style) -> Iterator[str]:
    """The frame's name and place, then every argument and local at full length, one a line."""
    yield "frame %s  %s  %s" % (node.record.get("frame_id"), frame_name(node), node.record.get("path"))
    sections = (("arguments", arguments_of(node)), ("locals at return", locals_at_return(node)))
    for title, values in sections:
        yield "  %s:%s" % (title, "" if values else " none")
        for key, value in values.items():
            yield "    %s = %s" % (key, _full(value))
    ended: Optional[str] = outcome(node, style, limit=sys.maxsize)
    if ended:
        yield "  " + ended


def _full(value: object) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(", ", ": "))
