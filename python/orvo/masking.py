"""What is masked in traces: secret-looking names, and the mappings, headers, URLs, query strings and SQL
parameters that carry their values. The serializer and the frame processors both mask through here."""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Sequence
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

from orvo import settings

# --- secret names ---------------------------------------------------------------------------------
# One rule: a name is secret when, lowercased and with "-" read as "_", it contains one of
# settings.SECRET_KEY_PATTERNS. The patterns are compiled into one expression, made anew whenever the
# setting is given another value.

_NEVER = re.compile(r"(?!)")
_patterns: Optional[Sequence[str]] = None
_compiled: re.Pattern[str] = _NEVER

# Name -> whether it is secret. The serializer's hot loop reads it directly; it is cleared, never
# replaced, so that a reference to it stays valid.
cache: Dict[str, bool] = {}
_CACHE_LIMIT = 4096


def refresh() -> None:
    """Takes up a changed settings.SECRET_KEY_PATTERNS; cheap when it has not changed."""
    global _patterns, _compiled
    patterns = settings.SECRET_KEY_PATTERNS
    if patterns is _patterns:
        return
    cache.clear()
    names = [re.escape(p.lower()) for p in patterns]
    _compiled = re.compile("|".join(names)) if names else _NEVER
    _patterns = patterns


def _mentions(text: str) -> bool:
    return _compiled.search(text.lower().replace("-", "_")) is not None


def lookup(name: str) -> bool:
    """is_secret_name for a str, once refresh() has run: the serializer's per-key check."""
    found = cache.get(name)
    if found is None:
        found = _mentions(name)
        if len(cache) > _CACHE_LIMIT:
            cache.clear()
        cache[name] = found
    return found


def is_secret_name(name: object) -> bool:
    """Whether a key, attribute, header, parameter or column name looks like it holds a secret."""
    if type(name) is not str:
        return False
    refresh()
    return lookup(name)


def mentions_secret(text: str) -> bool:
    """Whether a longer text (an SQL statement, say) holds a secret-looking name anywhere."""
    refresh()
    return _mentions(text)


# --- values that carry names ----------------------------------------------------------------------


def _render(value: Any) -> str:
    # The serializer masks through this module, so it is imported here at the first odd object only.
    from orvo.serialize import safe_text

    return safe_text(value)


def _text(value: Any) -> str:
    if type(value) is str:
        return value
    from orvo.serialize import wire_text

    return wire_text(value)


def mask_mapping(mapping: Any) -> Any:
    """A plain dict of `mapping` with the values of secret-looking keys masked."""
    if mapping is None:
        return None
    try:
        items = list(mapping.items()) if type(mapping) is not dict else list(dict.items(mapping))
    except Exception:
        return _render(mapping)
    out = {}
    for key, value in items:
        name = key if type(key) is str else _render(key)
        out[name] = settings.MASK if is_secret_name(name) else value
    return out


def mask_headers(headers: Any) -> Any:
    """Header names and values as text, in a dict, with the values of secret-looking headers masked."""
    if headers is None:
        return None
    try:
        items = list(headers.items()) if hasattr(headers, "items") else list(headers)
    except Exception:
        return _render(headers)
    out = {}
    for pair in items:
        try:
            name, value = pair
        except (TypeError, ValueError):
            continue
        name = _text(name)
        out[name] = settings.MASK if is_secret_name(name) else _text(value)
    return out


def mask_query(query: str) -> str:
    """A query string with the values of secret-looking parameters masked."""
    if not query:
        return query
    try:
        pairs = parse_qsl(query, keep_blank_values=True)
        if not any(is_secret_name(k) for k, _ in pairs):
            return query
        return urlencode([(k, settings.MASK if is_secret_name(k) else v) for k, v in pairs], safe="*")
    except Exception:
        return query


def mask_url(url: Any) -> str:
    """The URL with any password and secret-looking query parameters masked."""
    if type(url) is not str:
        url = _text(url)
    try:
        parts = urlsplit(url)
        netloc = parts.netloc
        if "@" in netloc:
            userinfo, _, host = netloc.rpartition("@")
            if ":" in userinfo:
                netloc = "%s:%s@%s" % (userinfo.split(":", 1)[0], settings.MASK, host)
        query = mask_query(parts.query)
        if netloc == parts.netloc and query == parts.query:
            return url
        return urlunsplit((parts.scheme, netloc, parts.path, query, parts.fragment))
    except Exception:
        return url


# --- SQL parameters -------------------------------------------------------------------------------

# SQL placeholders, and the column a placeholder stands for in "col = %s" or "col IN (%s".
_PLACEHOLDER = re.compile(r"(?<!%)%s")
_COMPARED_COLUMN = re.compile(r"""["`\[]?(\w+)["`\]]?\s*(?:=|<>|!=|<=|>=|<|>|\bLIKE\b|\bIN\b\s*\((?:[^()]*,)?)\s*$""", re.I)
_INSERT_COLUMNS = re.compile(r"""^\s*INSERT\s+INTO\s+\S+\s*\(([^)]*)\)\s*VALUES""", re.I)


def _placeholder_columns(sql: str, count: int) -> List[Optional[str]]:
    """For each placeholder of an INSERT or a comparison, the column it fills, where readable."""
    insert = _INSERT_COLUMNS.match(sql)
    if insert:
        columns = [c.strip().strip('"`[]') for c in insert.group(1).split(",")]
        return [columns[i % len(columns)] for i in range(count)] if columns else [None] * count
    names: List[Optional[str]] = []
    for match in _PLACEHOLDER.finditer(sql):
        before = sql[max(0, match.start() - 200) : match.start()]
        found = _COMPARED_COLUMN.search(before)
        names.append(found.group(1) if found else None)
    return names


def mask_sql_params(sql: Any, params: Any) -> Any:
    """params with the values for secret-looking columns masked."""
    if type(sql) is not str or params is None:
        return params
    try:
        values = list(params)
    except Exception:
        return _render(params)
    if not mentions_secret(sql):
        return values
    columns = _placeholder_columns(sql, len(values))
    return [
        settings.MASK if (i < len(columns) and columns[i] and is_secret_name(columns[i])) else value
        for i, value in enumerate(values)
    ]
