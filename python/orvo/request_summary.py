"""Django requests, WSGI environs and os.environ as short masked summaries.

A request carries the whole server environment (META) and the raw body; neither is stored. What is kept:
method, path, the masked query, the request's headers masked, the form or JSON fields already in hand
masked by name and by Django's sensitive_post_parameters, and the body's length. Everything is read from the instance's own __dict__, so that no
property computes, no stream is read and no lazy object (request.user) is evaluated.
"""

from __future__ import annotations

import json
from typing import Any, Callable, Dict, Optional, Tuple
from urllib.parse import parse_qsl

from orvo import settings
from orvo.masking import hidden, is_secret_name, mask_query, mask_text, note

# Bodies larger than this are counted, not parsed.
MAX_PARSED_BODY = 64 * 1024

_HEADERS_WITHOUT_PREFIX = {"CONTENT_TYPE": "Content-Type", "CONTENT_LENGTH": "Content-Length"}


def _own_dict(v: Any) -> Dict[str, Any]:
    try:
        d = object.__getattribute__(v, "__dict__")
    except Exception:
        return {}
    return d if type(d) is dict else {}


def _plain(value: Any) -> Any:
    """A str, int, float, bool or None as it is (a str masked); anything else as None."""
    if type(value) is str:
        return mask_text(value)
    return value if value is None or type(value) in (int, float, bool) else None


def _masked(name: str, value: Any, sensitive: Any = ()) -> Any:  # sensitive: "__ALL__" or names
    """The value, masked when its name is secret or the request marks it sensitive (`sensitive`: the
    names Django's sensitive_post_parameters set on the request, or "__ALL__")."""
    if not (is_secret_name(name) or sensitive == "__ALL__" or name in tuple(sensitive)):
        return value
    if type(value) is list:
        for item in value:
            note(item)
        return settings.MASK
    return hidden(value)


def _sensitive(own: Dict[str, Any]) -> Any:
    """The names the request's sensitive_post_parameters marker holds, "__ALL__", or ()."""
    marked: Any = own.get("sensitive_post_parameters")
    if type(marked) is str and marked == "__ALL__":
        return marked
    if type(marked) in (list, tuple):
        return tuple(name for name in marked if type(name) is str)
    return ()


def _headers(environ: Dict[Any, Any]) -> Dict[str, Any]:
    headers = {}
    for key, value in dict.items(environ):
        if type(key) is not str:
            continue
        if key.startswith("HTTP_"):
            name = "-".join(part.capitalize() for part in key[5:].split("_"))
        else:
            known = _HEADERS_WITHOUT_PREFIX.get(key)
            if known is None:
                continue
            name = known
        headers[name] = _masked(name, _plain(value))
    return headers


def _request_line(environ: Dict[Any, Any]) -> Dict[str, Any]:
    query = environ.get("QUERY_STRING")
    return {
        "method": _plain(environ.get("REQUEST_METHOD")),
        "path": _plain(environ.get("PATH_INFO")),
        "query": mask_text(mask_query(query)) if type(query) is str else None,
    }


def environ_summary(environ: Any) -> Dict[str, Any]:
    """A WSGI environ (or os.environ) as its request line and masked headers, never as a whole."""
    if type(environ) is not dict:
        environ = _os_environ_data(environ)
    summary: Dict[str, Any] = {"__class__": "environ", "variables": len(environ)}
    if "REQUEST_METHOD" in environ:
        summary.update(_request_line(environ))
    summary["headers"] = _headers(environ)
    return summary


def _os_environ_data(environ: Any) -> Dict[Any, Any]:
    # os._Environ keeps its variables in _data, encoded; only their number and the HTTP_* ones matter.
    data = _own_dict(environ).get("_data")
    if type(data) is not dict:
        return {}
    out = {}
    for key, value in dict.items(data):
        if type(key) is bytes:
            key = key.decode("utf-8", "replace")
        if type(value) is bytes:
            value = value.decode("utf-8", "replace")
        out[key] = value
    return out


def _fields(pairs: Any, sensitive: Any = ()) -> Dict[str, Any]:
    out: Dict[str, Any] = {}
    for name, value in pairs:
        if type(name) is not str:
            continue
        if type(value) is list:  # a QueryDict's lists of values
            value = [_plain(v) for v in value]
            value = value[0] if len(value) == 1 else value
        else:
            value = _plain(value)
        out[name] = _masked(name, value, sensitive)
    return out


def _json_fields(value: Any, depth: int = 0) -> Any:
    if type(value) is dict:
        if depth >= settings.SERIALIZE_MAX_DEPTH:
            return "<object with %d keys>" % len(value)
        return {k: _masked(k, _json_fields(v, depth + 1)) for k, v in value.items()}
    if type(value) is list:
        if depth >= settings.SERIALIZE_MAX_DEPTH:
            return "<list of %d items>" % len(value)
        return [_json_fields(v, depth + 1) for v in value]
    return _plain(value)


def _body_fields(body: bytes, content_type: str, sensitive: Any) -> Tuple[Optional[str], Any]:
    """("form" or "json", the masked fields) of a body of a known kind and bounded size."""
    if len(body) > MAX_PARSED_BODY:
        return None, None
    kind = content_type.split(";", 1)[0].strip().lower()
    try:
        if kind == "application/x-www-form-urlencoded":
            return "form", _fields(parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True), sensitive)
        if kind == "application/json" or kind.endswith("+json"):
            return "json", _json_fields(json.loads(body.decode("utf-8", "replace")))
    except (ValueError, RecursionError):
        return kind, "<not readable>"
    return None, None


def request_summary(request: Any) -> Dict[str, Any]:
    """A Django request (WSGIRequest, ASGIRequest, any HttpRequest) as a masked summary."""
    own = _own_dict(request)
    meta = own.get("META")
    meta = meta if type(meta) is dict else {}
    from orvo.serialize import qualified_name  # the serializer calls in here; its helper, imported late

    summary: Dict[str, Any] = {"__class__": qualified_name(type(request))}
    summary.update(_request_line(meta))
    for name in ("method", "path"):
        if type(own.get(name)) is str:
            summary[name] = mask_text(own[name])
    summary["headers"] = _headers(meta)
    sensitive = _sensitive(own)
    body = own.get("_body")
    if type(body) is bytes:
        summary["body_length"] = len(body)
        content_type = meta.get("CONTENT_TYPE")
        kind, fields = _body_fields(body, content_type if type(content_type) is str else "", sensitive)
        if kind is not None:
            summary[kind] = fields
    post = own.get("_post")
    if "form" not in summary and post is not None and issubclass(type(post), dict) and len(post):
        summary["form"] = _fields(dict.items(post), sensitive)
    return summary


def matched_route(request: Any) -> Optional[str]:
    """The URL pattern Django resolved the request by ("polls/<int:id>/"), read from the request's own
    resolver match once the URL is resolved; None before that, or for a request no pattern matched."""
    route = _own_dict(_own_dict(request).get("resolver_match")).get("route")
    return mask_text(route) if type(route) is str and route else None


# (module, class name) of a base class -> the summary that stands for its instances in a trace.
SUMMARIES: Dict[Tuple[str, str], Callable[[Any], Dict[str, Any]]] = {
    ("django.http.request", "HttpRequest"): request_summary,
    ("os", "_Environ"): environ_summary,
}
