"""What is masked in traces: secret-looking names, and the mappings, headers, URLs, query strings and SQL
parameters that carry their values. The serializer and the frame processors both mask through here."""

from __future__ import annotations

import re
from typing import Any, Dict, List, Optional, Sequence, Tuple
from urllib.parse import parse_qsl, urlencode

from orvo import settings

# --- secret names ---------------------------------------------------------------------------------
# One rule: a name is secret when its word parts (see settings.SECRET_KEY_PATTERNS) match one of the
# patterns of settings.SECRET_KEY_PATTERNS or settings.SECRET_PATTERNS_ADDED. The patterns are compiled
# into one expression, made anew whenever either setting is given another value.

_NEVER = re.compile(r"(?!)")
_patterns: Optional[Tuple[Sequence[str], Sequence[str]]] = None
_compiled: re.Pattern[str] = _NEVER

# Name -> whether it is secret. The serializer's hot loop reads it directly; it is cleared, never
# replaced, so that a reference to it stays valid.
cache: Dict[str, bool] = {}
_CACHE_LIMIT = 4096

_CAMEL = re.compile(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])")
_NOT_WORD = re.compile(r"[^a-z0-9*]+")


def words(name: str) -> str:
    """The name's word parts, lowercased and joined by "_": "X-ApiKey" -> "x_api_key"."""
    return _NOT_WORD.sub("_", _CAMEL.sub("_", name).lower()).strip("_")


def _pattern_expression(pattern: str) -> str:
    """A pattern as an expression over words(): whole parts, "*" for any letters or digits."""
    text = words(pattern)
    if not text.strip("*_"):
        return ""
    pieces = [re.escape(piece).replace("_", "_?") for piece in text.split("*")]
    head = "" if text.startswith("*") else "(?:^|(?<=_))"
    tail = "" if text.endswith("*") else "(?=_|$)"
    return head + "[a-z0-9]*".join(pieces) + tail


def refresh() -> None:
    """Takes up changed secret patterns; cheap when they have not changed."""
    global _patterns, _compiled
    given, added = settings.SECRET_KEY_PATTERNS, settings.SECRET_PATTERNS_ADDED
    if _patterns is not None and given is _patterns[0] and added is _patterns[1]:
        return
    cache.clear()
    _sql_names.clear()
    expressions = [e for e in (_pattern_expression(p) for p in tuple(given) + tuple(added)) if e]
    _compiled = re.compile("|".join(expressions)) if expressions else _NEVER
    _patterns = (given, added)


def _mentions(text: str) -> bool:
    return _compiled.search(words(text)) is not None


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


# --- secrets by the shape of the value ------------------------------------------------------------

# A credential after an HTTP authentication scheme: anywhere after "Bearer"; after "Basic" or "Token"
# when the text is just the scheme and one credential, a header value.
_BEARER = re.compile(r"\b(?:[Bb]earer|BEARER)\s+(?P<credential>[A-Za-z0-9\-._~+/]+=*)")
_SCHEME_START = re.compile(r"(?:[Bb]asic|[Tt]oken|BASIC|TOKEN)\s+(?P<credential>[A-Za-z0-9\-._~+/]+=*)\s*$")
_SCHEME_STARTS = ("Basic ", "Token ", "basic ", "token ", "BASIC ", "TOKEN ")
# name=value, name: value, "name": "value": a query, fragment or ;parameter, a header line, an
# assignment, a JSON or Python text. The value is checked against the name afterwards.
_NAMED = re.compile(
    r"(?<![\w.])(?P<quote>[\"']?)(?P<name>[A-Za-z_][\w\-.\[\]]*)(?P=quote)\s*(?:=|:(?!//))\s*"
    r"(?P<value>\"[^\"]*\"|'[^']*'|(?:(?:[Bb]earer|[Bb]asic|[Tt]oken|[Dd]igest)\s+)?[^\s&;#?,\"'<>(){}\[\]]+)"
)
# scheme://user:password@ and scheme://token@: the password, or a lone user part, which is mostly a token.
_USERINFO = re.compile(r"\b(?P<scheme>[A-Za-z][A-Za-z0-9+.\-]*://)(?P<user>[^\s/?#@:]*)(?::(?P<password>[^\s/?#@]*))?@")


def _masked_value(value: str, mask: str) -> str:
    if value[:1] in ("'", '"'):
        return value[0] + mask + value[0]
    scheme, space, _ = value.partition(" ")
    return "%s %s" % (scheme, mask) if space else mask


def _named(match: "re.Match[str]") -> str:
    text = match.group(0)
    head, value = text[: match.start("value") - match.start()], match.group("value")
    if not lookup(match.group("name")):
        # "failed: password=x": the value of a name that is not secret may itself name a secret.
        inner = _NAMED.sub(_named, value) if ("=" in value or ":" in value) else value
        return text if inner is value else head + inner
    if value.strip("'\"") in ("", settings.MASK):
        return text
    return head + _masked_value(value, settings.MASK)


def _userinfo(match: "re.Match[str]") -> str:
    scheme, user, password = match.group("scheme", "user", "password")
    if password is not None:
        return "%s%s:%s@" % (scheme, user, settings.MASK if password else "")
    return "%s%s@" % (scheme, settings.MASK if user else "")


def _credential(match: "re.Match[str]") -> str:
    return match.group(0)[: match.start("credential") - match.start()] + settings.MASK


def _by_shape(text: str) -> str:
    if "=" in text or ":" in text:
        text = _NAMED.sub(_named, text)
    if "@" in text and "://" in text:
        text = _USERINFO.sub(_userinfo, text)
    if "earer" in text or "EARER" in text:
        text = _BEARER.sub(_credential, text)
    if text.startswith(_SCHEME_STARTS):
        text = _SCHEME_START.sub(_credential, text, count=1)
    return text


def mask_text(text: str) -> str:
    """The text with the secrets it carries in recognised shapes masked: URL user info, the values of
    secret-named parameters (query, fragment, ";param", name=value, name: value, JSON) and HTTP
    credentials. The same object when nothing is masked."""
    if "=" not in text and "@" not in text and ":" not in text and "earer" not in text and "EARER" not in text:
        if not text.startswith(_SCHEME_STARTS):
            return text
    refresh()
    masked = _by_shape(text)
    return text if masked == text else masked


def mask_argv(argv: Sequence[str]) -> List[str]:
    """A command line with the values of long secret-named options (--password=x, --password x) and
    of secret-named NAME=value arguments masked, and mask_text applied to every argument."""
    mask = settings.MASK
    out: List[str] = []
    hide_next = False
    for arg in argv:
        if type(arg) is not str:
            arg = _text(arg)
        if hide_next and not arg.startswith("-"):
            out.append(mask)
            hide_next = False
            continue
        hide_next = False
        if arg.startswith("--") and len(arg) > 2:
            name, equals, value = arg[2:].partition("=")
            if is_secret_name(name):
                if equals:
                    out.append("--%s=%s" % (name, mask))
                    continue
                hide_next = True
        out.append(mask_text(arg))
    return out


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
    """The URL as text, with its user info and the values of secret-looking parameters masked."""
    return mask_text(url if type(url) is str else _text(url))


# --- SQL parameters -------------------------------------------------------------------------------

# SQL placeholders, and the column a placeholder stands for in "col = %s", "col IN (%s" or, with
# functions around either side, "lower(col) = lower(%s)".
_PLACEHOLDER = re.compile(r"(?<!%)%s")
_COMPARED_COLUMN = re.compile(
    r"""["`\[]?(\w+)["`\]]?(?:::\w+)?\s*\)*\s*(?:=|<>|!=|<=|>=|<|>|\bI?LIKE\b|\bIN\b\s*\((?:[^()]*,)?)\s*(?:\w*\s*\(\s*)*$""",
    re.I,
)
_INSERT_COLUMNS = re.compile(r"""^\s*INSERT\s+INTO\s+\S+\s*\(([^)]*)\)\s*VALUES""", re.I)
_KEY = re.compile(r"key", re.I)
# Statement -> whether it names a secret or a key anywhere (its columns are then read): an application
# runs the same statements again and again. Cleared with `cache`, and when full.
_sql_names: Dict[str, bool] = {}
_SQL_NAMES_LIMIT = 1024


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


def is_secret_column(name: Optional[str]) -> bool:
    """A secret-looking name, or a column whose last word is "key" (key, license_key): in a table,
    such a column holds the key itself."""
    return bool(name) and (is_secret_name(name) or words(name or "").rpartition("_")[2] == "key")


def _names_secret_or_key(sql: str) -> bool:
    refresh()
    found = _sql_names.get(sql)
    if found is None:
        found = _mentions(sql) or _KEY.search(sql) is not None
        if len(_sql_names) >= _SQL_NAMES_LIMIT:
            _sql_names.clear()
        _sql_names[sql] = found
    return found


def mask_sql_params(sql: Any, params: Any) -> Any:
    """params with the values for secret-looking columns masked."""
    if type(sql) is not str or params is None:
        return params
    try:
        values = list(params)
    except Exception:
        return _render(params)
    if not values or not _names_secret_or_key(sql):
        return values
    columns = _placeholder_columns(sql, len(values))
    return [
        settings.MASK if (i < len(columns) and is_secret_column(columns[i])) else value
        for i, value in enumerate(values)
    ]
