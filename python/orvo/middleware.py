"""Django middleware: traces each request and stores it as its own trace."""

import logging

from orvo import sql_capture

log = logging.getLogger("orvo")


def _load_profiler():
    # Django makes its middleware once, at start: the profiler, the frame processors, the storage and the
    # core are loaded then, not inside the first request traced. One that fails to load fails again at
    # each request, which says why in its warning (see OrvoMiddleware._start).
    try:
        from orvo import db, git, profiler  # noqa: F401
    except Exception:
        pass


class OrvoMiddleware:
    """Put first in MIDDLEWARE. Settings: ORVO_ENABLED (default True), ORVO_DB_URL (a postgresql:// URL)
    or ORVO_DB_PATH (default: $ORVO_DB_URL, $ORVO_DB_PATH or .orvo/db.sqlite3), ORVO_SECRET_PATTERNS (names
    masked besides the default ones), ORVO_ENGINE ("profile" or "monitoring", as $ORVO_ENGINE)."""

    def __init__(self, get_response):
        from django.conf import settings

        from orvo import settings as orvo_settings

        # Not `self.get_response`: that name is the method the core recognises as the request boundary.
        self._handler = get_response
        orvo_settings.add_secret_patterns(getattr(settings, "ORVO_SECRET_PATTERNS", ()))
        orvo_settings.set_db_synchronous(getattr(settings, "ORVO_DB_SYNCHRONOUS", None))
        if getattr(settings, "ORVO_ENABLED", True):
            from django.core.exceptions import ImproperlyConfigured

            try:
                orvo_settings.set_engine(getattr(settings, "ORVO_ENGINE", None))
            except (ValueError, RuntimeError) as exc:
                raise ImproperlyConfigured(str(exc)) from None
        _load_profiler()

    def get_response(self, request):
        """The request boundary: the core hands this call and its return to the request processor."""
        return self._handler(request)

    def __call__(self, request):
        profiler = self._start()
        if profiler is None:
            return self.get_response(request)
        sql_capture.start()  # statements run past the ORM
        try:
            return self.get_response(request)
        finally:
            sql_capture.stop()
            self._finish(profiler)

    def _start(self):
        from django.conf import settings

        if not getattr(settings, "ORVO_ENABLED", True):
            return None
        from orvo.profiler import thread_is_recorded

        if thread_is_recorded():
            # Something already profiles this thread (the pytest plugin tracing a test, say); registering
            # here would replace it, and stopping afterwards would end its recording.
            return None
        try:
            from orvo.profiler import Profiler

            profiler = Profiler(
                getattr(settings, "ORVO_DB_URL", None) or getattr(settings, "ORVO_DB_PATH", None) or None
            )
            profiler.start()
        except Exception:
            log.warning("orvo: could not start tracing the request", exc_info=True)
            self._stop_quietly()
            return None
        return profiler

    def _finish(self, profiler):
        # The request road: recording stops on this thread before the save.
        try:
            profiler.stop()
            profiler.save()
        except Exception:
            log.warning("orvo: could not store the trace of the request", exc_info=True)
            self._stop_quietly()

    @staticmethod
    def _stop_quietly():
        # Whatever state the failure left, this thread must not go on recording.
        from orvo.profiler import stop_recording_thread

        stop_recording_thread()
