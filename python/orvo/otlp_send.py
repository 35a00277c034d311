"""Sending traces to an OpenTelemetry receiver: OTLP over HTTP (protobuf, POST to /v1/traces), for
`orvo push --otlp URL` and, when $ORVO_OTLP_ENDPOINT names a receiver, after every save."""

from __future__ import annotations

import base64
import os
import sys
import urllib.parse
from typing import Any, Dict, List, Optional, Sequence

from orvo import masking, settings
from orvo.version import __version__

TRACES_PATH = "/v1/traces"


class SendError(Exception):
    """A request the receiver did not take; the message names the receiver with its secrets masked."""


def traces_url(endpoint: str) -> str:
    """The URL traces are posted to: the endpoint's, with /v1/traces added unless it ends so."""
    parts = urllib.parse.urlsplit(endpoint.strip())
    if parts.scheme not in ("http", "https") or not parts.netloc:
        raise SendError("not an http:// or https:// URL: %s" % masking.mask_url(endpoint))
    path = parts.path.rstrip("/")
    if not path.endswith(TRACES_PATH):
        path += TRACES_PATH
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, path, parts.query, ""))


def headers_from_env() -> Dict[str, str]:
    """$ORVO_OTLP_HEADERS, "name=value,...", values percent-decoded, as OpenTelemetry's own variable."""
    found = {}
    for item in os.environ.get(settings.OTLP_HEADERS_ENV, "").split(","):
        name, equals, value = item.partition("=")
        if equals and name.strip():
            found[name.strip()] = urllib.parse.unquote(value.strip())
    return found


def send(url: str, request: Any, headers: Dict[str, str], timeout: float) -> int:
    """Posts an ExportTraceServiceRequest to `url`; the spans the receiver said it rejected (0 when it
    took them all). SendError when it took none, or could not be reached."""
    import urllib.error
    import urllib.request  # (here: the pytest plug-in imports this module in every run)

    body = request.SerializeToString()
    sent = dict(headers)
    parts = urllib.parse.urlsplit(url)
    if parts.username is not None or parts.password is not None:
        # User info in the URL is HTTP's basic authentication: urllib would take it for the host.
        netloc = parts.netloc.rpartition("@")[2]
        url = urllib.parse.urlunsplit(parts._replace(netloc=netloc))
        if not any(name.lower() == "authorization" for name in sent):
            pair = "%s:%s" % (urllib.parse.unquote(parts.username or ""), urllib.parse.unquote(parts.password or ""))
            sent["Authorization"] = "Basic " + base64.b64encode(pair.encode("utf-8")).decode("ascii")
    sent.update({"Content-Type": "application/x-protobuf", "User-Agent": "orvo/%s" % __version__})
    where = masking.mask_url(url)
    try:
        # An opener of its own: not one the program installed, whose handlers are the program's code.
        opener = urllib.request.build_opener()
        with opener.open(urllib.request.Request(url, body, sent, method="POST"), timeout=timeout) as answer:
            kind, reply = answer.headers.get("Content-Type", ""), answer.read()
    except urllib.error.HTTPError as error:
        raise SendError("%s answered HTTP %d %s" % (where, error.code, error.reason)) from None
    except urllib.error.URLError as error:
        raise SendError("cannot reach %s: %s" % (where, error.reason)) from None
    except OSError as error:  # a timeout, a connection reset while reading
        raise SendError("cannot reach %s: %s" % (where, error.strerror or str(error) or type(error).__name__)) from None
    return _rejected(kind, reply)


def _rejected(kind: str, reply: bytes) -> int:
    if not reply or "protobuf" not in kind:
        return 0
    from opentelemetry.proto.collector.trace.v1 import trace_service_pb2

    answer = trace_service_pb2.ExportTraceServiceResponse()
    try:
        answer.ParseFromString(reply)
    except Exception:  # (protobuf's DecodeError) an answer we cannot read says nothing of the spans
        return 0
    return int(answer.partial_success.rejected_spans)


def request_of(traces: Sequence[Any], children: Optional[Dict[str, List[str]]] = None) -> Any:
    from orvo.render.otlp import export_request

    return export_request(traces, settings.otlp_max_spans(), settings.otlp_service_name(), children)


# --- live export after each save -----------------------------------------------------------------

# The receiver that failed in this process, once it has: no more traces are sent to it, so that a
# receiver that is down costs the program one timeout, not one per save.
_failed: Optional[str] = None
# The line that told of it; written on stderr at once unless `deferred`: under a test runner that
# captures stderr, the runner writes it (the pytest plug-in, in its summary).
failure: Optional[str] = None
deferred = False


def export_saved(document_text: str, stored_id: str) -> None:
    """Sends a trace just saved (its masked document) to $ORVO_OTLP_ENDPOINT. Never raises but for the
    program's own interrupts: a failure is one line on stderr, and the traces saved after it are not
    sent (they are in the store, for `orvo push --otlp`)."""
    global _failed, failure
    endpoint = os.environ.get(settings.OTLP_ENDPOINT_ENV, "").strip()
    if not endpoint or endpoint == _failed:
        return
    try:
        import json

        from orvo.render.otlp import from_document

        document = json.loads(document_text)
        if document.get("trace_id") != stored_id:
            # Stored under a new id (another process had this one): the trace it stands beside is its parent.
            document["parent_trace_id"] = document.get("trace_id")
            document["trace_id"] = stored_id
        rejected = send(
            traces_url(endpoint), request_of([from_document(document)]), headers_from_env(), settings.otlp_timeout()
        )
        if rejected:
            _say("orvo: the OpenTelemetry receiver rejected %d spans of trace %s" % (rejected, stored_id))
    except Exception as error:
        _failed = endpoint
        failure = (
            "orvo: cannot send traces to OpenTelemetry (%s=%s): %s; traces saved from now on are not "
            "sent from this process (orvo push --otlp URL sends them)"
            % (settings.OTLP_ENDPOINT_ENV, masking.mask_url(endpoint), error)
        )
        if not deferred:
            _say(failure)


def _say(line: str) -> None:
    try:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()
    except Exception:
        pass  # no stderr to write to: nothing more to do
