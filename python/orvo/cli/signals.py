"""SIGTERM and SIGHUP during `orvo run`: the trace is saved, then the program ends as that signal
would have ended it untraced."""

from __future__ import annotations

import os
import signal
import threading
import time
from typing import Any, Callable, Dict, Optional

from orvo.cli.output import warn

SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

# How long a save waits for an event in progress to end before the trace is given up.
BUSY_FOR = 5.0
RETRY_AFTER = 0.002


class SaveOnSignals(object):
    """Handlers for SIGTERM and SIGHUP, installed only where the program leaves the default action.

    A handler stops recording, saves (`save`), restores the default action and sends the signal
    again, so that the process dies of it. A Python handler can run in the middle of an event (in
    host code the core calls); the save then meets the event's borrow: the handler sends itself the
    signal again, to run once more when the event is over. While `hold()` is in force a signal
    waits: it is sent again by `release()`."""

    def __init__(self, stop: Callable[[], None], save: Callable[[], None]) -> None:
        self.stop = stop
        self.save = save
        self.pid = os.getpid()
        self.installed: Dict[int, Any] = {}
        self.busy = False
        self.pending: Optional[int] = None
        self.deadline: Optional[float] = None

    def forked(self) -> None:
        """In a child just forked: the handlers save the child's own trace, with `save` in place of the
        parent's (the core gives a forked child's trace an id of its own)."""
        self.pid = os.getpid()
        self.busy = False
        self.pending = None
        self.deadline = None
        for signum in self.installed:
            if signal.getsignal(signum) == self._on_signal:
                _core().watch_signal_delivery(signum)  # the parent's watch is not the child's

    def install(self) -> None:
        for signum in SIGNALS:
            if signal.getsignal(signum) == signal.SIG_DFL:
                signal.signal(signum, self._on_signal)
                self.installed[signum] = self._on_signal
                # Untraced, the signal would end the process whatever it was doing; caught, its handler
                # would wait while the program is blocked (a pool's worker on its queue's lock).
                _core().watch_signal_delivery(signum)

    def hold(self) -> None:
        self.busy = True

    def release(self) -> None:
        """Removes the handlers the program did not replace; a signal that waited ends the process."""
        for signum in self.installed:
            if signal.getsignal(signum) == self._on_signal:
                signal.signal(signum, signal.SIG_DFL)
        self.installed.clear()
        self.busy = False
        if self.pending is not None:
            _die(self.pending)

    def _on_signal(self, signum: int, frame: Any) -> None:
        _core().signal_taken(signum)
        if os.getpid() != self.pid:
            # A forked child that saves nothing of its own: the trace is its parent's. End as untraced.
            _die(signum)
        if self.busy:
            self.pending = signum
            return
        self.busy = True
        if self.deadline is None:
            self.deadline = time.monotonic() + BUSY_FOR
            self.stop()
        try:
            self.save()
        except RuntimeError as error:
            if "borrowed" in str(error) and time.monotonic() < self.deadline:
                # An event is in progress below this handler: come back when it is over.
                self.busy = False
                _again(signum)
                return
            warn("the trace could not be saved: %s" % error)
        except Exception as error:
            warn("the trace could not be saved: %s" % error)
        _die(signum)


def _core() -> Any:
    # The native core, loaded by the time a handler is installed (the CLI loads without it).
    from orvo import _orvo_host

    return _orvo_host


def _again(signum: int) -> None:
    """Sends the signal again a moment later: by then the event has moved on. Sent from here (os.kill,
    _thread.interrupt_main), its handler would run at once, inside this one. The core's timer sends it
    where it can; else a thread does."""
    if _core().deliver_signal_again(signum, RETRY_AFTER):
        return
    timer = threading.Timer(RETRY_AFTER, signal.pthread_kill, (threading.main_thread().ident, signum))
    timer.daemon = True
    timer.start()


def _die(signum: int) -> None:
    """Ends the process by `signum` with its default action, as an untraced program would end."""
    signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    raise_signal = getattr(signal, "raise_signal", None)
    if raise_signal is not None:
        raise_signal(signum)
    else:
        os.kill(os.getpid(), signum)
    time.sleep(1.0)  # delivered by now unless another thread takes it
    os._exit(128 + signum)
