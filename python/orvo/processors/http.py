"""Processors for HTTP clients: requests, urllib and urllib3, one record pair per request sent."""

from __future__ import annotations

from typing import Any, Dict, Tuple

from orvo.masking import mask_headers, mask_url
from orvo.processors.base import LabelParts, TimedProcessor, get, locals_of, status_of
from orvo.serialize import wire_text


class _HttpProcessor(TimedProcessor):
    types = ("http_request_start", "http_request_end")
    library = ""

    def request_of(self, frame: Any) -> Tuple[Any, Any, Any]:
        """(method, URL, headers) of the request the frame sends."""
        raise NotImplementedError

    def on_call(self, frame: Any) -> Dict[str, Any]:
        method, url, headers = self.request_of(frame)
        return {
            "library": self.library,
            "method": wire_text(method) if method is not None else None,
            "url": mask_url(url) if url is not None else None,
            "headers": mask_headers(headers),
        }

    def on_return(self, frame: Any, arg: Any) -> Dict[str, Any]:
        status = get(arg, "status_code")
        if status is None:
            status = get(arg, "status")
        if status is None:
            status = get(arg, "code")
        return {"status": status if type(status) is int else None}

    @staticmethod
    def describe(fields: Dict[str, Any], style: Any) -> LabelParts:
        return "HTTP %s %s" % (fields.get("method"), fields.get("url")), status_of(fields, style)


class RequestsProcessor(_HttpProcessor):
    """4: requests' `Session.send`."""

    library = "requests"

    def request_of(self, frame: Any) -> Tuple[Any, Any, Any]:
        request = locals_of(frame).get("request")
        return get(request, "method"), get(request, "url"), get(request, "headers")


class UrllibProcessor(_HttpProcessor):
    """5: urllib's `AbstractHTTPHandler.do_open`."""

    library = "urllib"

    def request_of(self, frame: Any) -> Tuple[Any, Any, Any]:
        req = locals_of(frame).get("req")
        method = get(req, "get_method")
        headers: Dict[Any, Any] = {}
        for name in ("unredirected_hdrs", "headers"):
            part = get(req, name)
            if type(part) is dict:
                headers.update(part)
        return (method() if callable(method) else None), get(req, "full_url"), headers


class Urllib3Processor(_HttpProcessor):
    """6: urllib3's `HTTPConnectionPool.urlopen`.

    Inside requests' `Session.send` it is the same request seen one layer down: its records say so with
    `"within": "requests"`, and the call tree folds them into the requests span, which has the status.
    """

    library = "urllib3"

    def on_call(self, frame: Any) -> Dict[str, Any]:
        fields = super().on_call(frame)
        if _inside_requests_send(frame):
            fields["within"] = RequestsProcessor.library
        return fields

    def request_of(self, frame: Any) -> Tuple[Any, Any, Any]:
        f_locals = locals_of(frame)
        url = f_locals.get("url")
        if type(url) is str and url.startswith("/"):
            pool = f_locals.get("self")
            scheme, host, port = get(pool, "scheme"), get(pool, "host"), get(pool, "port")
            if host:
                url = "%s://%s%s%s" % (scheme or "http", host, ":%s" % port if port else "", url)
        return f_locals.get("method"), url, f_locals.get("headers")


# How far up from urllib3's urlopen requests' Session.send is looked for (it is two or three frames up).
_SEND_SEARCH_DEPTH = 16


def _inside_requests_send(frame: Any) -> bool:
    caller = get(frame, "f_back")
    for _ in range(_SEND_SEARCH_DEPTH):
        if caller is None:
            return False
        code = caller.f_code
        if code.co_name == "send" and "requests/sessions" in code.co_filename:
            return True
        caller = caller.f_back
    return False
