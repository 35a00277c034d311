"""Threads started while a profiler records: each records into a trace of its own, linked to the recording
one's and named by the thread, stored once the thread has ended.

The core records the thread that registers only. While a profiler records, threading's profile hook (the
profile function each new thread installs before its run()) is a hook of ours: on the new thread's first
event it registers a profiler of the thread's own there, in its place. A thread's trace is stored when the
thread has ended, never before, so that no save meets a record in the middle of an event: by the save of
the profiler that recorded when it started, if the thread has ended by then; else by a watcher that waits
for the thread's end; at the latest when the interpreter exits.
"""

from __future__ import annotations

import _thread
import atexit
import logging
import os
import sys
import threading
import time
from typing import Any, Callable, List, Optional

log = logging.getLogger("orvo")

_lock = threading.Lock()
# Signalled each time a save by a watcher ends.
_saved = threading.Condition(_lock)
# The profilers recording now, the one started last at the end. A new thread links to the one that
# records the thread that started it, else to the one started last.
_parents: List[Any] = []
# threading's profile hook before ours; installed while some profiler records.
_previous_hook: Optional[Callable[..., Any]] = None
_installed = False
# Threads recorded, whose traces are not stored yet.
_children: List[_Child] = []
# Saves running on watchers.
_saving = 0
_exit_registered = False


class _Child(object):
    __slots__ = ("parent", "profiler", "thread", "watched")

    def __init__(self, parent: Any, profiler: Any, thread: threading.Thread) -> None:
        self.parent = parent
        self.profiler = profiler
        self.thread = thread
        self.watched = False


def _threading_hook() -> Optional[Callable[..., Any]]:
    return getattr(threading, "_profile_hook", None)


def recording_started(profiler: Any) -> None:
    """`profiler` records from now on: threads started from now on are recorded, linked to it."""
    global _previous_hook, _installed
    with _lock:
        if profiler in _parents:
            _parents.remove(profiler)
        _parents.append(profiler)
        if not _installed:
            _previous_hook = _threading_hook()
            threading.setprofile(_hook)
            _installed = True


def recording_stopped(profiler: Any) -> None:
    """`profiler` records no more; once no profiler records, threading's hook is the one there was before."""
    global _previous_hook, _installed
    with _lock:
        while profiler in _parents:
            _parents.remove(profiler)
        if _parents or not _installed:
            return
        if _threading_hook() is _hook:
            threading.setprofile(_previous_hook)
        _previous_hook, _installed = None, False


def _hook(frame: Any, event: str, arg: Any) -> Any:
    """The first profile event of a thread started while a profiler records."""
    with _lock:
        recording = list(_parents)
        previous = _previous_hook
    if not recording:
        # Recording ended before the thread ran: it goes on as it would have without us.
        sys.setprofile(previous)
        return previous(frame, event, arg) if previous is not None else None
    thread = threading.current_thread()
    parent = _starter_of(thread, recording) if len(recording) > 1 else recording[0]
    try:
        child = parent.record_thread(thread.name)
    except Exception:
        sys.setprofile(None)
        log.warning("orvo: could not record thread %s", thread.name, exc_info=True)
        return None
    if sys.getprofile() is _hook:
        # The monitoring engine records the thread beside the profile function: this hook's work is done.
        sys.setprofile(None)
    global _exit_registered
    with _lock:
        _children.append(_Child(parent, child, thread))
        if not _exit_registered:
            atexit.register(_at_exit)
            _exit_registered = True
    return None


_START = threading.Thread.start.__code__


def _starter_of(thread: threading.Thread, recording: List[Any]) -> Any:
    """Of the profilers recording, the one that records the thread that started `thread`: the thread
    that is still in `thread.start()`, waiting for the new thread to begin, as it is at the new
    thread's first event unless the interpreter switched threads meanwhile. Else the one started last.
    Several requests served at once, each recorded on its own thread, so keep their threads apart."""
    frames = sys._current_frames()
    for profiler in reversed(recording):
        frame = frames.get(profiler._thread)
        while frame is not None:
            if frame.f_code is _START and frame.f_locals.get("self") is thread:
                return profiler
            frame = frame.f_back
    return recording[-1]


def collect(parent: Any) -> None:
    """Stores the traces of the threads started while `parent` recorded that have ended; those still
    running are stored when they end."""
    with _lock:
        mine = [child for child in _children if child.parent is parent]
    for child in mine:
        if child.thread.is_alive():
            _watch(child)
        else:
            _save(child)


def _take(child: _Child) -> bool:
    """Whether the caller is the one to save `child` (each is saved once)."""
    with _lock:
        if child not in _children:
            return False
        _children.remove(child)
        return True


def _save(child: _Child) -> bool:
    if not _take(child):
        return False
    try:
        child.profiler.save_ended_thread()
    except Exception:
        log.warning("orvo: could not store the trace of thread %s", child.thread.name, exc_info=True)
        return False
    return True


def _watch(child: _Child) -> None:
    with _lock:
        if child.watched:
            return
        child.watched = True
    # A bare thread: not one of the program's threads (threading does not list it), and not recorded.
    try:
        _thread.start_new_thread(_save_at_end, (child,))
    except RuntimeError:
        # No new threads (the interpreter is exiting): left to the save at exit.
        child.watched = False


def _save_at_end(child: _Child) -> None:
    global _saving
    # Not join(): it asks threading for the current thread, which would list this bare thread among
    # the program's (as a dummy thread) for the rest of the run.
    pause = 0.01
    while child.thread.is_alive():
        time.sleep(pause)
        pause = min(pause * 2, 0.5)
    with _lock:
        _saving += 1
    try:
        _save(child)
    finally:
        with _lock:
            _saving -= 1
            _saved.notify_all()


def store_ended() -> List[str]:
    """Stores the traces of every recorded thread that has ended, once the watchers' saves under way
    are done; the names of the threads still running, whose traces are not stored."""
    _wait_for_watchers()
    with _lock:
        left = list(_children)
    running = []
    for child in left:
        if child.thread.is_alive():
            running.append(child.thread.name)
        else:
            _save(child)
    # A watcher may have taken an ended thread's trace from under us.
    _wait_for_watchers()
    return running


def _wait_for_watchers() -> None:
    with _lock:
        while _saving:
            _saved.wait()


def _at_exit() -> None:
    # The program's threads are joined, but for daemon threads. Before 3.9 concurrent.futures joins its
    # workers (daemon threads) from an exit handler of its own, registered when it was imported, so
    # after this one: its join is run here first, as it would run a moment later, once it is due.
    futures = sys.modules.get("concurrent.futures.thread") if sys.version_info < (3, 9) else None
    if futures is not None and any(
        child.thread.is_alive() and child.thread in getattr(futures, "_threads_queues", ()) for child in list(_children)
    ):
        futures._python_exit()
    running = store_ended()
    if running:
        log.warning(
            "orvo: %d threads still running at exit, their traces are not stored: %s", len(running), ", ".join(running)
        )


def _forget_after_fork() -> None:
    # The threads recorded are the parent process's: their traces are its to store. Another thread may
    # have held the lock at the fork.
    global _lock, _saved, _saving
    _lock = threading.Lock()
    _saved = threading.Condition(_lock)
    me = threading.current_thread()
    _children[:] = [child for child in _children if child.thread is me]
    _saving = 0


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)
