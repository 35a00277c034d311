"""`orvo run`: a script or module run traced, its trace saved, its exit status passed on."""

from __future__ import annotations

import argparse
import builtins
import importlib.machinery
import os
import runpy
import sys
import threading
import traceback
import types
import zipfile
from typing import Any, Callable, List, NoReturn, Optional, Set, Tuple

from orvo.cli.errors import CliError
from orvo.cli.output import warn
from orvo.cli.progress import Pending
from orvo.cli.signals import SaveOnSignals
from orvo.db.location import displayed

_OPTIONS_WITH_VALUE = ("--db", "--include")


def split_run(tokens: List[str]) -> Tuple[List[str], List[str]]:
    """orvo's own options and the target, apart from the arguments that belong to the program."""
    head: List[str] = []
    i = 0
    while i < len(tokens):
        token = tokens[i]
        if token in _OPTIONS_WITH_VALUE:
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


def cmd_run(args: argparse.Namespace) -> int:
    if args.module is None and args.script is None:
        raise CliError("run: give a script, or -m MODULE")
    if args.module is not None:
        target = args.module
        sys_path_0 = os.getcwd()
        _check_module(target, sys_path_0)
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
    per_test = bool(getattr(args, "per_test", False))
    profiler = Profiler(args.db or None, include_frames=args.include or (), one_trace_per_test=per_test)
    stored_before = _stored_ids(profiler.db_path) if per_test else set()
    save = lambda: _save(profiler, argv, stored_before if per_test else None)  # noqa: E731
    signals = SaveOnSignals(profiler.stop, save)
    saved_argv, saved_path = sys.argv[:], sys.path[:]
    sys.argv = argv
    sys.path[0:1] = [sys_path_0]
    outcome = None
    signals.install()
    if not per_test:  # with one trace per test, the tests store their own
        _EXIT.follow((profiler, signals, save))
    profiler.start()
    try:
        if args.module is not None:
            runpy.run_module(target, run_name="__main__", alter_sys=True)
        else:
            _run_script(target)
    except BaseException as error:
        outcome = error
    finally:
        # Nothing of orvo's own runs between start and stop, so none of it is recorded.
        profiler.stop()
        sys.path[:] = saved_path
    # A SIGTERM or SIGHUP from here on waits for the save, then ends the process.
    signals.hold()
    status, failure = _outcome_status(outcome)
    if failure is not None:
        _print_program_error(failure)
    if profiler.profile_function_replaced:
        from orvo.render.labels import PROFILE_FUNCTION_REPLACED

        warn(PROFILE_FUNCTION_REPLACED)
    try:
        save()
    except Exception as error:
        # The status stays the program's: only the trace failed.
        warn("the trace was not saved to %s: %s" % (displayed(profiler.db_path), error))
    finally:
        _EXIT.follow(None)
        sys.argv = saved_argv
        signals.release()
    return status


class _SavedOnExit(object):
    """While the program runs, its trace is saved however the process ends: as the program ends
    (cmd_run), by SIGTERM or SIGHUP (SaveOnSignals), or by os._exit, which skips both: os._exit is
    wrapped while the program runs, to save first and then exit with the same status. A child the
    program forks records on and saves the same way, under an id of its own linked to the parent's
    (multiprocessing's workers end by os._exit, or by SIGTERM when their pool is closed)."""

    def __init__(self) -> None:
        self.run: Optional[Tuple[Any, SaveOnSignals, Callable[[], None]]] = None
        self.registered = False
        self.real_exit = os._exit
        self.pid = os.getpid()

        def exit_saving(status: int) -> NoReturn:
            self._save_before_exit()
            self.real_exit(status)

        self.exit_saving = exit_saving

    def follow(self, run: Optional[Tuple[Any, SaveOnSignals, Callable[[], None]]]) -> None:
        """From now on the program's profiler is saved with `save`, under `signals`, at an os._exit
        (None: no more)."""
        self.run = run
        if run is None:
            if os._exit is self.exit_saving:
                os._exit = self.real_exit
            return
        self.pid = os.getpid()
        if os._exit is not self.exit_saving:
            self.real_exit = os._exit
            os._exit = self.exit_saving
        if not self.registered and hasattr(os, "register_at_fork"):
            os.register_at_fork(after_in_child=self._in_child)
            self.registered = True

    def _in_child(self) -> None:
        if self.run is not None:
            self.run[1].forked()  # its signals save the child's trace

    def _save_before_exit(self) -> None:
        run, self.run = self.run, None
        if run is None:
            return
        profiler, signals, save = run
        if os.getpid() == self.pid and profiler._thread not in (None, threading.get_ident()):
            # Another thread than the one recording: saving would meet that thread's events.
            warn("os._exit from thread %s: the trace is not saved" % threading.current_thread().name)
            return
        signals.hold()
        try:
            profiler.stop()
            save()
        except Exception as error:
            warn("could not save the trace to %s: %s" % (displayed(profiler.db_path), error))
        signals.release()  # a signal that came meanwhile ends the process, as it would untraced


_EXIT = _SavedOnExit()


def _stored_ids(db_path: str) -> Set[str]:
    from orvo import db

    if not db.exists(db_path):
        return set()
    try:
        return {row.trace_id for row in db.list_traces(db_path)}
    except (FileNotFoundError, db.TraceReadError):  # a PostgreSQL store empty, or out of reach
        return set()


def _save(profiler: Any, argv: List[str], stored_before: Optional[Set[str]]) -> None:
    """Stores the trace, with the command line as the program saw it, and says where; the program's
    threads that have ended are stored with it, those still running when they end. With one trace
    per test (`stored_before`: the ids stored before the run), the tests' traces are stored already:
    only a run that met no test is stored whole."""
    from orvo import threads

    if stored_before is not None:
        threads.collect(profiler)
        stored = len(_stored_ids(profiler.db_path) - stored_before)
        if stored:
            warn("%d traces stored in %s, one per test" % (stored, displayed(profiler.db_path)))
            return
    program_argv = sys.argv
    sys.argv = list(argv)
    try:
        with Pending("saving trace %s" % profiler.trace_id):
            profiler.save()
    finally:
        sys.argv = program_argv
    warn("trace %s saved to %s" % (profiler.trace_id, displayed(profiler.db_path)))


def _run_script(path: str) -> None:
    """Runs a script as `python path` does: as __main__, under its absolute file name (a change of
    directory does not lose its code's file), with sys.argv[0] as the user gave it."""
    absolute = os.path.abspath(path)
    if zipfile.is_zipfile(absolute):
        runpy.run_path(absolute, run_name="__main__")
        return
    with open(absolute, "rb") as f:
        source = f.read()
    main = types.ModuleType("__main__")
    main.__dict__.update(
        __file__=absolute,
        __cached__=None,
        __loader__=importlib.machinery.SourceFileLoader("__main__", absolute),
        __builtins__=builtins,
    )
    saved = sys.modules.get("__main__")
    sys.modules["__main__"] = main
    try:
        exec(compile(source, absolute, "exec", dont_inherit=True), main.__dict__)
    finally:
        if saved is not None:
            sys.modules["__main__"] = saved


def _check_module(name: str, path_0: str) -> None:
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


def _outcome_status(outcome: Optional[BaseException]) -> Tuple[int, Optional[BaseException]]:
    """The exit status for how the program ended, and the exception to report, if any."""
    if outcome is None:
        return 0, None
    if isinstance(outcome, SystemExit):
        return _exit_status(outcome.code), None
    if isinstance(outcome, KeyboardInterrupt):
        return 130, None
    return 1, outcome


def _exit_status(code: object) -> int:
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    sys.stderr.write("%s\n" % (code,))
    return 1


def _print_program_error(error: BaseException) -> None:
    tb = error.__traceback__
    # Leave out orvo's and runpy's frames: show the program's traceback only.
    while tb is not None and tb.tb_frame.f_globals.get("__name__") in ("runpy", __name__):
        tb = tb.tb_next
    traceback.print_exception(type(error), error, tb)
