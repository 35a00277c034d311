"""What is masked in traces: secret-looking names, and the mappings, headers, URLs, query strings and SQL
parameters that carry their values; secrets by the shape of the value; and, over a whole trace document
as it is saved, every other place a value seen under a secret name turns up. The serializer and the frame
processors both mask through here; the storage hands each document to mask_document."""

from __future__ import annotations

import gc
import json
import re
import string
import sys
import time
import types
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple
from urllib.parse import parse_qsl, urlencode

import ahocorasick

from orvo import _orvo_host, settings

# --- secret names ---------------------------------------------------------------------------------
# One rule: a name is secret when its word parts (see settings.SECRET_KEY_PATTERNS) match one of the
# patterns of settings.SECRET_KEY_PATTERNS or settings.SECRET_PATTERNS_ADDED; a pattern with "*" at both
# ends also matches the parts run together ("PassWord" reads "pass_word", which holds "password"). An
# UPPER_CASE name ending in "_KEY" (STRIPE_KEY, a setting or an environment variable) is secret too. The
# patterns are compiled into one expression, made anew whenever either setting is given another value.

_NEVER = re.compile(r"(?!)")
_patterns: Optional[Tuple[Sequence[str], Sequence[str]]] = None
_compiled: re.Pattern[str] = _NEVER
_run_together: re.Pattern[str] = _NEVER


# Name -> whether it is secret. The serializer's hot loop reads it directly, as does the native value
# writer; it is cleared, never replaced, so that a reference to it stays valid.
cache: Dict[str, bool] = {}
_CACHE_LIMIT = 4096

_CAMEL = re.compile(r"(?<=[a-z0-9])(?=[A-Z])|(?<=[A-Z])(?=[A-Z][a-z])")
_NOT_WORD = re.compile(r"[^a-z0-9*]+")
_UPPER_KEY = re.compile(r"[A-Z0-9_]*[A-Z0-9]_KEY")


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


def _inner_word(pattern: str) -> str:
    """The letters of a "*word*" pattern, matched in a name's parts run together; "" for other patterns."""
    text = words(pattern)
    inner = text[1:-1].replace("_", "")
    return re.escape(inner) if text.startswith("*") and text.endswith("*") and inner.isalnum() else ""


def _any_of(expressions: Sequence[str]) -> "re.Pattern[str]":
    expressions = [e for e in expressions if e]
    return re.compile("|".join(expressions)) if expressions else _NEVER


def refresh() -> None:
    """Takes up changed secret patterns; cheap when they have not changed."""
    global _patterns, _compiled, _run_together
    given, added = settings.SECRET_KEY_PATTERNS, settings.SECRET_PATTERNS_ADDED
    if _patterns is not None and given is _patterns[0] and added is _patterns[1]:
        return
    cache.clear()
    _sql_names.clear()
    every = tuple(given) + tuple(added)
    _compiled = _any_of([_pattern_expression(p) for p in every])
    _run_together = _any_of([_inner_word(p) for p in every])
    _patterns = (given, added)


def _mentions(text: str) -> bool:
    parts = words(text)
    return _compiled.search(parts) is not None or (
        "_" in parts and _run_together.search(parts.replace("_", "")) is not None
    )


def lookup(name: str) -> bool:
    """is_secret_name for a str, once refresh() has run: the serializer's per-key check."""
    found = cache.get(name)
    if found is None:
        found = _mentions(name) or _UPPER_KEY.fullmatch(name) is not None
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


def hidden(value: Any) -> Any:
    """What stands for the value of a secret name: a bool or None as it is (no secret), else the mask;
    the value is noted for masking by value (see note())."""
    if value is None or value is True or value is False:
        return value
    note(value)
    return settings.MASK


def masked(name: Any, value: Any) -> Any:
    """The value, or hidden(value) when `name` is a secret name."""
    return hidden(value) if is_secret_name(name) else value


# --- secrets by their value -----------------------------------------------------------------------
# A value met under a secret name is a secret wherever else it turns up in the process's traces: as
# the positional argument it was passed as, in a message, an SQL parameter or an exception. The values
# are noted as they are masked and masked again everywhere in each document as it is saved
# (mask_document), also where they were recorded before their name. Short values, bools, None and small
# ints would mask everything: they are not noted.

VALUE_MIN_LENGTH = 4
# A value of letters only (and "_", "-", ".") is noted from this length on: shorter, it is mostly a word.
WORD_MIN_LENGTH = 12
_WORDLIKE = re.compile(r"[A-Za-z_.\-]+")
# Noted values kept, the latest ones: each is searched for in the documents saved while it was seen
# (all of them in one pass).
VALUES_KEPT = 256
# Value -> when it was last noted (time.time()). A document is masked with the values noted since its
# first record, less this margin: those of its own trace, and of traces recorded at the same time.
# A document whose first record is older than this module was not recorded by this process (or its
# parent, before a fork): its values were never noted here.
_noted: Dict[str, float] = {}
_SINCE_MARGIN = 1.0
_LOADED = time.time()
_NOT_SECRETS = frozenset(("true", "false", "null", "none"))


def note(value: Any) -> None:
    """Notes a value met under a secret name: a str, or an int of VALUE_MIN_LENGTH digits or more."""
    t = type(value)
    if t is str:
        text = value.strip()
    elif t is int:
        if -1000 < value < 1000 or int.bit_length(value) > 256:
            return
        text = int.__repr__(value)
    else:
        return
    if len(text) < VALUE_MIN_LENGTH or settings.MASK in text or text.lower() in _NOT_SECRETS:
        return
    if _WORDLIKE.fullmatch(text) and (len(text) < WORD_MIN_LENGTH or _mentions(text)):
        return  # a word ("name", "default"), or a name itself ("csrftoken", "sessionid")
    text = text[: settings.SERIALIZE_MAX_STRING]
    try:
        if text in _noted:
            del _noted[text]
        elif len(_noted) >= VALUES_KEPT:
            del _noted[next(iter(_noted))]
    except (KeyError, RuntimeError, StopIteration):  # another thread took it out first
        pass
    _noted[text] = time.time()


def noted_values(since: float = 0.0) -> List[str]:
    """The values noted for masking by value at `since` or later, oldest first."""
    return [value for value, when in list(_noted.items()) if when >= since]


# --- secrets by the shape of the value ------------------------------------------------------------

# A credential after an HTTP authentication scheme: anywhere after "Bearer"; after "Basic" or "Token"
# when the text is just the scheme and one credential, a header value.
_BEARER = re.compile(r"\b(?:[Bb]earer|BEARER)\s+(?P<credential>[A-Za-z0-9\-._~+/]+=*)")
_SCHEME_START = re.compile(r"(?:[Bb]asic|[Tt]oken|BASIC|TOKEN)\s+(?P<credential>[A-Za-z0-9\-._~+/]+=*)\s*$")
_SCHEME_STARTS = ("Basic ", "Token ", "basic ", "token ", "BASIC ", "TOKEN ")
# name=value, name: value, "name": "value": a query, fragment or ;parameter, a header line, an
# assignment, a JSON or Python text. A name is read whole (never from inside a run of its characters, so
# that each run is read once); its value is read only when the name is secret. "::" separates names (a
# pytest node id, a C++ or Rust path), never a name from a value.
_NAME = re.compile(r"(?<![\w.\-\[\]])(?P<quote>[\"']?)(?P<name>[\w\-.\[\]]+)(?P=quote)\s*(?:=|:(?![/:]))\s*")
_VALUE = re.compile(r"\"[^\"]*\"|'[^']*'|(?:(?:[Bb]earer|[Bb]asic|[Tt]oken|[Dd]igest)\s+)?[^\s&;#?,\"'<>(){}\[\]]+")
# Characters after which a name=value is a URL's parameter: there "key" and "*_key" are secret too
# (?key=..., Google's API keys).
_URL_PARAMETER_AFTER = frozenset("?&;#")
# scheme://user:password@ and scheme://token@: the password, or a lone user part, which is mostly a token.
# A scheme is read whole, as a name is.
_USERINFO = re.compile(
    r"(?<![\w+.\-])(?P<scheme>[0-9+.\-]*[A-Za-z][A-Za-z0-9+.\-]*://)(?P<user>[^\s/?#@:]*)(?::(?P<password>[^\s/?#@]*))?@"
)
# A field of a multipart/form-data body, in the body's text or in the repr of its bytes (where the line
# breaks read "\r\n"): its name, its other headers and its value, up to the next boundary or the end.
_NEWLINE = r"(?:\r\n|\\r\\n|\n|\\n)"
_MULTIPART_FIELD = re.compile(
    r"(?i:content-disposition):\s*form-data;\s*name=\"(?P<name>[^\"]*)\"[^\r\n\\]*"
    r"(?:"
    + _NEWLINE
    + r"[A-Za-z\-]+:[^\r\n\\]*)*"
    + _NEWLINE
    + _NEWLINE
    + r"(?P<value>(?:(?!"
    + _NEWLINE
    + r"--|'$)[\s\S])*)"
)


def _masked_value(value: str, mask: str) -> str:
    if value[:1] in ("'", '"'):
        return value[0] + mask + value[0]
    scheme, space, _ = value.partition(" ")
    return "%s %s" % (scheme, mask) if space else mask


def _is_url_key(name: str) -> bool:
    return words(name).rpartition("_")[2] == "key"


def _named_values_masked(text: str) -> str:
    """The text with the values of its secret names masked; the same object when none is."""
    pieces: List[str] = []
    done = at = 0
    while True:
        match = _NAME.search(text, at)
        if match is None:
            break
        at = match.end()  # "failed: password=x": the value of a name that is not secret is read for names
        name, start = match.group("name"), match.start()
        if not (lookup(name) or (start > 0 and text[start - 1] in _URL_PARAMETER_AFTER and _is_url_key(name))):
            continue
        found = _VALUE.match(text, at)
        if found is None:
            continue
        value, at = found.group(0), found.end()
        if value.strip("'\"") in ("", settings.MASK):
            continue
        note(value.strip("'\"").rpartition(" ")[2])
        pieces.extend((text[done : found.start()], _masked_value(value, settings.MASK)))
        done = at
    return "".join(pieces) + text[done:] if pieces else text


def _userinfo(match: "re.Match[str]") -> str:
    scheme, user, password = match.group("scheme", "user", "password")
    if password is not None:
        note(password)
        return "%s%s:%s@" % (scheme, user, settings.MASK if password else "")
    note(user)
    return "%s%s@" % (scheme, settings.MASK if user else "")


def _credential(match: "re.Match[str]") -> str:
    note(match.group("credential"))
    return match.group(0)[: match.start("credential") - match.start()] + settings.MASK


def _multipart_field(match: "re.Match[str]") -> str:
    value = match.group("value")
    if not value or not lookup(match.group("name")) or value == settings.MASK:
        return match.group(0)
    note(value)
    return match.group(0)[: match.start("value") - match.start()] + settings.MASK


def _by_shape(text: str) -> str:
    if "=" in text or ":" in text:
        text = _named_values_masked(text)
        if "form-data" in text:
            text = _MULTIPART_FIELD.sub(_multipart_field, text)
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
            note(arg)
            out.append(mask)
            hide_next = False
            continue
        hide_next = False
        if arg.startswith("--") and len(arg) > 2:
            name, equals, value = arg[2:].partition("=")
            if is_secret_name(name):
                if equals:
                    note(value)
                    out.append("--%s=%s" % (name, mask))
                    continue
                hide_next = True
        out.append(_with_values_masked(mask_shapes(mask_text(arg))))
    return out


# The command line is masked as the trace is saved, with the values noted in this last while.
_ARGV_VALUES_FOR = 24 * 3600.0


def _with_values_masked(text: str) -> str:
    """A plain text with the values noted lately (see note()) masked where they stand as words."""
    for value in noted_values(time.time() - _ARGV_VALUES_FOR):
        if value in text:
            text = re.sub(r"(?<![A-Za-z0-9_])%s(?![A-Za-z0-9_])" % re.escape(value), settings.MASK, text)
    return text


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
        out[name] = masked(name, value)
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
        out[name] = masked(name, _text(value))
    return out


def mask_query(query: str) -> str:
    """A query string with the values of secret-looking parameters masked."""
    if not query:
        return query
    try:
        pairs = parse_qsl(query, keep_blank_values=True)
        if not any(_is_secret_parameter(k) for k, _ in pairs):
            return query
        return urlencode([(k, hidden(v) if _is_secret_parameter(k) else v) for k, v in pairs], safe="*")
    except Exception:
        return query


def _is_secret_parameter(name: str) -> bool:
    return is_secret_name(name) or _is_url_key(name)


def mask_url(url: Any) -> str:
    """The URL as text, with its user info and the values of secret-looking parameters masked."""
    return mask_text(url if type(url) is str else _text(url))


# --- SQL parameters -------------------------------------------------------------------------------

# SQL placeholders (format "%s", qmark "?"), and the column a placeholder stands for in "col = %s",
# "col IN (%s" or, with functions around either side, "lower(col) = lower(%s)".
_PLACEHOLDER = re.compile(r"(?<!%)%s|\?")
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
        hidden(value) if (i < len(columns) and is_secret_column(columns[i])) else value
        for i, value in enumerate(values)
    ]


# --- secrets by their shape, whatever their name --------------------------------------------------
# Where the serializer cut a long text: a credential of a fixed length cut there is masked up to the cut.
_CUT = r"(?=\.\.\. \(\d+ more characters\))"


def _fixed(head: str, chars: str, length: int) -> str:
    """A credential of `head` and `length` of `chars`, standing alone, or cut short by the serializer."""
    return r"%s(?:%s{%d}(?![A-Za-z0-9])|%s{8,%d}%s)" % (head, chars, length, chars, length - 1, _CUT)


# Well-known credential formats: (a character every match holds, a hint: an expression every match starts
# with after `skip` characters, `skip`, the expression of the whole). The character makes the test a
# document passes when it holds none of them (as fast as memchr); then each hint's matches are found in
# one pass (a literal first: an expression that starts with a set or an alternation costs ten times
# more), and the expression is tried only where a match would stand on its own (_stands_alone). A match
# keeps its format's prefix, so that a reader still sees what was there ("ghp_********").
_TOKEN_SHAPES = (
    # A JWT: three base64url parts, the first one '{"' encoded.
    ("J", "eyJ", 0, r"eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]*"),
    # AWS access key ids, Google API keys.
    ("I", r"A(?:KIA|SIA|Iza)", 0, _fixed("(?:AKIA|ASIA)", "[A-Z0-9]", 16) + "|" + _fixed("AIza", "[0-9A-Za-z_-]", 35)),
    # Stripe secret and restricted keys, live and test.
    ("_", r"k_(?:live|test)_", 1, r"(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{10,}"),
    # GitHub: personal, OAuth, user, server and refresh tokens, fine-grained personal tokens.
    ("_", r"gh[pousr]_|github_pat_", 0, r"gh[pousr]_[A-Za-z0-9]{30,}|github_pat_[A-Za-z0-9_]{22,}"),
    ("-", "xox", 0, r"xox[abposr]-[A-Za-z0-9-]{10,}"),  # Slack
    ("-", "sk-", 0, r"sk-(?:proj-|ant-[a-z0-9]+-)?[A-Za-z0-9_-]{32,}"),  # OpenAI, Anthropic
    # GitLab personal access tokens (the newer ones end in dot-separated parts).
    ("-", "glpat-", 0, r"glpat-[A-Za-z0-9_-]{20,}(?:\.[A-Za-z0-9_-]+)*"),
    ("_", "npm_", 0, _fixed("npm_", "[A-Za-z0-9]", 36)),  # npm access tokens
    ("K", r"SK[0-9a-f]{8}", 0, _fixed("SK", "[0-9a-f]", 32)),  # Twilio API keys
    # SendGrid API keys: an id of 22 characters and a secret of 43.
    ("G", r"SG\.", 0, r"SG\.[A-Za-z0-9_-]{22}\." + _fixed("", "[A-Za-z0-9_-]", 43)),
    ("-", "pypi-AgE", 0, r"pypi-AgE[A-Za-z0-9_-]{50,}"),  # PyPI API tokens
)
_TOKENS = tuple((char, re.compile(hint), skip, re.compile(whole)) for char, hint, skip, whole in _TOKEN_SHAPES)
# For each format, texts one of which every match holds. From _NATIVE_HINTS_FROM characters on, they are
# looked for natively, all formats in one pass (_orvo_host.texts_found), and a format none of whose texts
# is there is passed over: over a trace's document the hints' own passes cost more than the rest of its
# save together.
_HINT_TEXTS = (
    ("eyJ",),
    ("AKIA", "ASIA", "AIza"),
    ("k_live_", "k_test_"),
    ("ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"),
    ("xox",),
    ("sk-",),
    ("glpat-",),
    ("npm_",),
    ("SK",),
    ("SG.",),
    ("pypi-AgE",),
)
_NATIVE_HINTS_FROM = 4096
# The texts as expressions: what the native search answers for a text, as tests/test_masking.py holds it.
_TOKEN_HINTS = tuple(
    (char, re.compile("|".join(map(re.escape, texts)))) for (char, _, _, _), texts in zip(_TOKEN_SHAPES, _HINT_TEXTS)
)
# The characters of a credential: one never starts right after one of them, but for a JSON escape's.
_TOKEN_CHARS = frozenset(string.ascii_letters + string.digits + "_-")
_HEX = frozenset(string.hexdigits)
_TOKEN_PREFIXES = (
    "sk_live_",
    "sk_test_",
    "rk_live_",
    "rk_test_",
    "ghp_",
    "gho_",
    "ghu_",
    "ghs_",
    "ghr_",
    "github_pat_",
    "xoxa-",
    "xoxb-",
    "xoxp-",
    "xoxo-",
    "xoxs-",
    "xoxr-",
    "sk-proj-",
    "sk-ant-",
    "sk-",
    "AKIA",
    "ASIA",
    "AIza",
    "glpat-",
    "npm_",
    "SK",
    "SG.",
    "pypi-",
)
# A PEM private key: its base64 body, in plain text or in a JSON text (where line breaks read "\n"), up to
# its END line or, where the text was cut, the end.
_PEM_HINT = "PRIVATE KEY"
_PEM = re.compile(r"(-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY(?: BLOCK)?-----)(?:(?!-----END)[^\"])*")


def _token(match: "re.Match[str]") -> str:
    text = match.group(0)
    for prefix in _TOKEN_PREFIXES:
        if text.startswith(prefix):
            return prefix + settings.MASK
    return settings.MASK


def _pem(match: "re.Match[str]") -> str:
    return match.group(1) + settings.MASK


def _stands_alone(text: str, at: int) -> bool:
    """Whether a credential may start at `at`: not inside a run of its characters, but right after a JSON
    escape ("\\n", "\\u001b")."""
    if at == 0 or text[at - 1] not in _TOKEN_CHARS:
        return True
    if text[at - 2 : at - 1] == "\\":
        return text[at - 1] in "nrtbf"
    return text[at - 6 : at - 4] == "\\u" and all(c in _HEX for c in text[at - 4 : at])


def _replaced(text: str, start: int, expression: "re.Pattern[str]", replace: Callable[..., str]) -> str:
    """text with the matches of `expression` from `start` on replaced; the same object when none is."""
    return _spliced(text, [(m.start(), m.end(), replace(m)) for m in expression.finditer(text, start)])


def mask_shapes(text: str, start: int = 0) -> str:
    """The text with private keys and credentials of well-known formats masked (see _TOKEN_SHAPES), from
    `start` on; the same object when nothing is masked."""
    if text.find(_PEM_HINT, start) >= 0:
        text = _replaced(text, start, _PEM, _pem)
    spans: List[Tuple[int, int, str]] = []
    present = _orvo_host.texts_found(text, start, _HINT_TEXTS) if len(text) - start >= _NATIVE_HINTS_FROM else None
    for index, (char, hint, skip, whole) in enumerate(_TOKENS):
        if not present[index] if present is not None else text.find(char, start) < 0:
            continue
        for found in hint.finditer(text, start + skip):
            at = found.start() - skip
            token = whole.match(text, at) if _stands_alone(text, at) else None
            if token is not None:
                spans.append((at, token.end(), _token(token)))
    return _spliced(text, spans)


# --- the whole document, as it is saved ------------------------------------------------------------
# Values of these record fields name code, records, tests and traces, never hold what a program handled:
# masking by value leaves them as they are. "path" and "location" are kept only as "file:line".
_NAMING_FIELDS = frozenset(
    (
        "type",
        "event",
        "frame_id",
        "call_frame_id",
        "trace_id",
        "parent_trace_id",
        "co_name",
        "qualname",
        "nodeid",
        "test_id",
        "runner",
        "outcome",
        "current_commit_sha",
        "level",
        "logger",
    )
)
_PLACE_FIELDS = frozenset(("path", "location"))
_PLACE = re.compile(r"[^\s\"]+:\d+")
# Numbers of these fields are counts, times and places: never masked by value.
_NUMBER_FIELDS = frozenset(
    (
        "timestamp",
        "first_timestamp",
        "line_number",
        "line",
        "levelno",
        "status",
        "record_count",
        "duration",
        "rows",
        "byte_size",
    )
)
_RECORDS_KEY = ',"frames_of_interest":['
_WORD = re.compile(r"[A-Za-z0-9_]")
_ESCAPES = ("\\n", "\\r", "\\t", "\\b", "\\f")


def _escaped(text: str) -> List[str]:
    """The forms a str takes inside a JSON string: with its non-ASCII characters as they are, and escaped."""
    forms = [json.dumps(text, ensure_ascii=False)[1:-1]]
    ascii_form = json.dumps(text)[1:-1]
    return forms if ascii_form == forms[0] else forms + [ascii_form]


def _first_record_time(text: str, start: int) -> float:
    """When the document's first record was made, scanned from its records (without parsing them); 0.0
    when none says. `start` lies before the records' key, past the command line."""
    at = text.find(_RECORDS_KEY, start)  # no string of the JSON text holds an unescaped quote
    if at < 0:
        return 0.0
    scan = _orvo_host.record_summary(text, at + len(_RECORDS_KEY))
    if scan is None or scan[2] is None:
        return 0.0
    try:
        stamp = json.loads(scan[2])
    except ValueError:
        return 0.0
    return float(stamp) if isinstance(stamp, (int, float)) and abs(stamp) < 1e300 else 0.0


def _is_escaped(text: str, at: int) -> bool:
    """Whether the character at `at` follows an odd number of backslashes."""
    before = at
    while before > 0 and text[before - 1] == "\\":
        before -= 1
    return (at - before) % 2 == 1


def _string_start(text: str, at: int) -> int:
    """Where the JSON string holding position `at` opens: its quote, -1 when none is found."""
    quote = text.rfind('"', 0, at)
    while quote > 0 and _is_escaped(text, quote):
        quote = text.rfind('"', 0, quote)
    return quote


def _string_end(text: str, at: int) -> int:
    """Where the JSON string holding position `at` closes: its quote, -1 when none is found."""
    quote = text.find('"', at)
    while quote > 0 and _is_escaped(text, quote):
        quote = text.find('"', quote + 1)
    return quote


def _key_before(text: str, colon: int) -> Optional[str]:
    """The key a ':' at `colon` ends, when it is a plain one."""
    if colon < 1 or text[colon - 1] != '"':
        return None
    start = text.rfind('"', max(0, colon - 80), colon - 1)
    return text[start + 1 : colon - 1] if start >= 0 else None


def _bounded(text: str, start: int, end: int) -> bool:
    """Whether text[start:end] stands as a word of its own: no letter, digit or "_" right before or after
    it, a JSON escape ("\n") counting as a break."""
    if start > 0 and _WORD.match(text, start - 1) and text[start - 2 : start] not in _ESCAPES:
        return False
    return end >= len(text) or not _WORD.match(text, end)


def _is_number(text: str, start: int, end: int) -> bool:
    """Whether digits at start:end stand as a JSON number of their own."""
    return text[start - 1 : start] in (":", ",", "[") and text[end : end + 1] in (",", "]", "}")


def _number_kept(text: str, start: int) -> bool:
    """Whether the JSON number at `start` is one of orvo's own counts, times and places."""
    return text[start - 1] == ":" and _key_before(text, start - 1) in _NUMBER_FIELDS


def _value_span(text: str, at: int, end: int, digits: bool, short: bool, opening: int) -> Optional[bool]:
    """Whether the document holds a noted value at at:end as the program's data: True in a string (masked
    within it), False as a JSON value of its own, a number (masked by a string), None when not. `opening`
    is the quote of the string holding the place, -1 when it stands outside every string. `digits` and
    `short` tell a number's digits and a value under 8 characters, which count only as words of their own."""
    if digits or short:
        if not _bounded(text, at, end) or (digits and (text[at - 1 : at] in "-." or text[end : end + 1] in ".eE")):
            return None
    if opening < 0:
        # Outside strings only a whole value is the program's, and its mask must stay a JSON value.
        if not _is_number(text, at, end):
            return None
        return None if _number_kept(text, at) else False
    return None if _keeps(text, opening, at) else True


def _escaped_quotes(text: str, start: int, end: int) -> int:
    """How many quotes in start:end a backslash escapes: those after a run of backslashes of odd length,
    counted as those after at least one, less those after at least two, and so on (each a count of the C
    str search, never a loop over characters)."""
    while start > 0 and text[start - 1] == "\\":
        start -= 1
    escaped, run, sign = 0, 1, 1
    while True:
        found = text.count("\\" * run + '"', start, end)
        if not found:
            return escaped
        escaped += sign * found
        run, sign = run + 1, -sign


def _openings(text: str, places: Sequence[Tuple[int, int, bool, bool]]) -> Iterator[int]:
    """For each of the places, in order of their start, the quote of the string that holds it, -1 when it
    stands outside every string: told by the number of quotes before it, escaped ones aside, counted from
    the start of the document once, as far as the last place."""
    counted, inside = 0, False
    for at, _, _, _ in places:
        if at > counted:
            inside ^= bool((text.count('"', counted, at) - _escaped_quotes(text, counted, at)) & 1)
            counted = at
        yield _string_start(text, at) if inside else -1


def _keeps(text: str, opening: int, at: int) -> bool:
    """Whether the string opening at `opening` is one masking by value leaves alone: a value of a field
    that names code or records (_NAMING_FIELDS, _PLACE_FIELDS), or a key that is one of those names."""
    if text[opening - 1 : opening] == ":":
        key = _key_before(text, opening - 1)
        if key in _NAMING_FIELDS:
            return True
        if key in _PLACE_FIELDS:
            closing = _string_end(text, at)
            return closing > 0 and _PLACE.fullmatch(text, opening + 1, closing) is not None
        return False
    closing = _string_end(text, at)
    return (
        closing > 0
        and text[closing + 1 : closing + 2] == ":"
        and (
            text[opening + 1 : closing] in _NAMING_FIELDS
            or text[opening + 1 : closing] in _PLACE_FIELDS
            or text[opening + 1 : closing] in _NUMBER_FIELDS
        )
    )


# The automaton of the forms of the values a document was last masked with, and the length of the
# longest form: the next document, made at about the same time, mostly has the same values. Replaced
# whole, never changed.
_finder: Tuple[Tuple[str, ...], Any, int] = ((), None, 0)
# The automaton reads a str of 4 bytes a character and copies any other: the document is read a piece
# of this many characters at a time, so that what is copied is a piece, never the whole document.
_PIECE = 1 << 20


def _automaton(values: Sequence[str]) -> Tuple[Any, int]:
    """An Aho-Corasick automaton of every form of the values (see _escaped), each form's payload its
    length and whether its value is a number's digits and is short, and the longest form's length;
    None for the automaton when there is no form."""
    global _finder
    key, found = tuple(values), _finder
    if found[0] == key:
        return found[1], found[2]
    automaton, longest = ahocorasick.Automaton(), 0
    for value in values:
        digits, short = value.lstrip("-").isdigit(), len(value) < 8
        for form in _escaped(value):
            automaton.add_word(form, (len(form), digits, short))
            longest = max(longest, len(form))
    automaton.make_automaton()
    if automaton.kind != ahocorasick.AHOCORASICK:
        automaton = None
    _finder = (key, automaton, longest)
    return automaton, longest


def _places(text: str, values: Sequence[str], start: int) -> Iterator[Tuple[int, int, bool, bool]]:
    """(start, end, digits, short) of every place past `start` where a form of one of the values stands,
    overlapping places too, in one pass: each piece of the document is read with the start of the next,
    as far as a form can reach, and gives the places that start in it."""
    automaton, longest = _automaton(values)
    if automaton is None:
        return
    for piece_start in range(start, len(text), _PIECE):
        piece_end = piece_start + _PIECE
        for last, (length, digits, short) in automaton.iter(text[piece_start : piece_end + longest - 1]):
            at = piece_start + last + 1 - length
            if at < piece_end:
                yield at, at + length, digits, short


def _mask_values(text: str, values: Sequence[str], start: int) -> str:
    """The text with every place past `start` that holds one of the values as the program's data masked,
    in one pass whatever the number of values. Where such places overlap (one value inside another, the
    end of one the start of the next), the whole run from the first of them to the farthest end is masked
    as one, so that no part of any of them is left."""
    spans: List[Tuple[int, int, bool]] = []
    places = sorted(_places(text, values, start))
    for (at, end, digits, short), opening in zip(places, _openings(text, places)):
        quoted = _value_span(text, at, end, digits, short, opening)
        if quoted is not None:
            spans.append((at, end, quoted))
    if not spans:
        return text
    spans.sort()
    mask, quoted_mask = settings.MASK, '"%s"' % settings.MASK
    runs: List[Tuple[int, int, str]] = []
    run_start, run_end, run_quoted = spans[0]
    for at, end, quoted in spans[1:]:
        if at < run_end:
            run_end = max(run_end, end)
            continue
        runs.append((run_start, run_end, mask if run_quoted else quoted_mask))
        run_start, run_end, run_quoted = at, end, quoted
    runs.append((run_start, run_end, mask if run_quoted else quoted_mask))
    return _spliced(text, runs)


def _spliced(text: str, spans: List[Tuple[int, int, str]]) -> str:
    """text with each (start, end, replacement) span replaced, a span within an earlier one skipped; the
    same object when there are none."""
    if not spans:
        return text
    pieces: List[str] = []
    done = 0
    for start, end, replacement in sorted(spans):
        if start < done:
            continue
        pieces.extend((text[done:start], replacement))
        done = end
    pieces.append(text[done:])
    return "".join(pieces)


def mask_document(text: str) -> str:
    """A trace document's text as it is stored: the variables Django's sensitive_variables marks masked
    in the frames of the functions it decorates, the values noted under secret names while its records
    were made (see note()) masked wherever else they appear in it, and secrets of well-known shapes
    (mask_shapes) masked wherever they are. The text stays a JSON text of the same layout; the same object
    when nothing is masked."""
    if type(text) is not str:
        return text
    start = _after_command_line(text)
    text = _sensitive_variables_masked(text, start)
    text = _secret_returns_masked(text, start)
    values = _values_for(text, start)
    if values:
        text = _mask_values(text, values, start)
    return mask_shapes(text, start)


def _values_for(text: str, start: int) -> List[str]:
    """The noted values a document is masked with: those noted since its first record, less a margin;
    none for a document recorded before this module was loaded."""
    since = _first_record_time(text, start) - _SINCE_MARGIN if _noted else 0.0
    return noted_values(since) if since >= _LOADED - _SINCE_MARGIN else []


_HEAD = '{"command_line_args":'


def _after_command_line(text: str) -> int:
    """Where the document's records begin: past the command line, which the storage masks argument by
    argument (mask_argv) without a copy of the document. Its secret options' values are noted here."""
    if not text.startswith(_HEAD):
        return 0
    try:
        argv, end = json.JSONDecoder().raw_decode(text, len(_HEAD))
    except ValueError:
        return 0
    if type(argv) is list:
        mask_argv(argv)  # notes the values of its secret options, which the records may hold too
    return end


# --- Django's sensitive_variables -----------------------------------------------------------------
# @sensitive_variables("a", "b") wraps a function in a "sensitive_variables_wrapper" whose closure holds
# the function and the names (none: all of its variables). Django's error reports hide those variables
# of the function's frames; so do traces. The wrappers are found through their code object, shared by
# all of them, and read through their closure cells: no code of theirs runs. Found again when modules
# have been imported since (decorators run as modules load).
_WRAPPER = "sensitive_variables_wrapper"
_sensitive_found: List[Any] = [None, ()]
_RECORD_START = '{"path":'


def _inner_code(code: Any, name: str) -> Any:
    for const in code.co_consts:
        if type(const) is types.CodeType:
            found = const if const.co_name == name else _inner_code(const, name)
            if found is not None:
                return found
    return None


def _closure(function: Any) -> Dict[str, Any]:
    out = {}
    for name, cell in zip(function.__code__.co_freevars, function.__closure__ or ()):
        try:
            out[name] = cell.cell_contents
        except ValueError:  # an empty cell
            pass
    return out


def sensitive_functions() -> Sequence[Tuple[Any, Any]]:
    """(function, its sensitive variables' names or "__ALL__") for every function decorated by Django's
    sensitive_variables in this process."""
    debug = sys.modules.get("django.views.decorators.debug")
    decorator = vars(debug).get("sensitive_variables") if type(debug) is types.ModuleType else None
    if type(decorator) is not types.FunctionType:
        return ()
    if _sensitive_found[0] == len(sys.modules):
        return _sensitive_found[1]
    code = _inner_code(decorator.__code__, _WRAPPER)
    found = []
    for wrapper in gc.get_referrers(code) if code is not None else ():
        if type(wrapper) is not types.FunctionType or wrapper.__code__ is not code:
            continue
        cells = _closure(wrapper)
        function, names = cells.get("func"), cells.get("variables")
        if type(function) is types.FunctionType and type(names) is tuple:
            found.append((function, names or "__ALL__"))
    _sensitive_found[:] = [len(sys.modules), tuple(found)]
    return _sensitive_found[1]


def _compact(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def _record_at(text: str, start: int, at: int) -> Tuple[int, int, Any]:
    """(start, end, record) of the frame record whose "co_name" key is at `at`; the record is None, and
    the end `at`, when it does not read as one."""
    record_start = text.rfind(_RECORD_START, start, at)
    try:
        record, end = json.JSONDecoder().raw_decode(text, record_start) if record_start >= 0 else (None, at)
    except ValueError:
        return record_start, at, None
    return record_start, end, record if type(record) is dict else None


def _sensitive_spans(text: str, start: int, function: Any, names: Any) -> List[Tuple[int, int, str]]:
    """(start, end, new text) of each frame record of the function, its sensitive variables masked."""
    module = function.__module__
    qualname = "%s.%s" % (module, function.__qualname__) if type(module) is str else function.__qualname__
    needle = '"co_name":%s,"qualname":%s' % (_compact(function.__code__.co_name), _compact(qualname))
    spans = []
    at = text.find(needle, start)
    while at >= 0:
        record_start, end, record = _record_at(text, start, at)
        variables = record.get("locals") if record is not None else None
        if type(variables) is dict:
            for name, value in variables.items():
                if names == "__ALL__" or name in names:
                    variables[name] = hidden(value)
            spans.append((record_start, end, _compact(record)))
        at = text.find(needle, max(end, at + len(needle)))
    return spans


def _sensitive_variables_masked(text: str, start: int) -> str:
    spans: List[Tuple[int, int, str]] = []
    for function, names in sensitive_functions():
        spans.extend(_sensitive_spans(text, start, function, names))
    return _spliced(text, spans)


# --- what a function named for a secret returns ---------------------------------------------------
# get_password(), getApiKey(), fetch_token(), load_private_key(), create_access_token(): a verb of getting
# or making, then a secret name. Such a function returns that secret: as a trace is saved, the value its
# return records hold ("arg") is masked and noted, and so masked by value wherever else the trace holds it.
_GETTER_VERBS = frozenset(
    ("get", "fetch", "load", "read", "retrieve", "obtain", "generate", "gen", "make", "create", "new", "issue")
    + ("build", "mint", "decrypt", "refresh")
)
# The "co_name" of a record whose name may be one: a verb (its first letter in either case), then a break.
_GETTER_NAME = re.compile(
    r'"co_name":"_*(?:%s)(?=[A-Z0-9_])' % "|".join("[%s%s]%s" % (v[0], v[0].upper(), v[1:]) for v in _GETTER_VERBS)
)
_CUT_TAIL = re.compile(r"\.\.\. \(\d+ more characters\)$")
# The text the serializer gives bytes: their repr, cut or not. Bytes with escapes are noted as their repr only.
_BYTES_REPR = re.compile(r"b(['\"])([^'\"\\]*)\1(?:\.\.\. \(\d+ more bytes\))?")


def returns_secret(name: object) -> bool:
    """Whether a function's name says it returns a secret: a verb of getting or making (get, fetch, load,
    generate, create, ...), then a secret name."""
    if type(name) is not str:
        return False
    bare = name.lstrip("_")
    verb = words(bare).partition("_")[0]
    rest = bare[len(verb) :].lstrip("_")
    return verb in _GETTER_VERBS and bare[: len(verb)].lower() == verb and is_secret_name(rest)


def _note_returned(value: Any) -> None:
    """Notes a returned text or number, or those of a returned list or tuple (a pair of user and password):
    a text the serializer cut up to its cut, bytes as their repr and their text. An object's or a mapping's
    fields were noted by their names."""
    for item in value if type(value) is list else (value,):
        if type(item) is not str:
            note(item)
            continue
        item = _CUT_TAIL.sub("", item)
        note(item)
        bytes_text = _BYTES_REPR.fullmatch(item)
        if bytes_text is not None:
            note(bytes_text.group(2))


def _secret_returns_masked(text: str, start: int) -> str:
    """The text with the values returned by functions whose name says they return a secret masked, and
    noted."""
    spans: List[Tuple[int, int, str]] = []
    done = start
    for match in _GETTER_NAME.finditer(text, start):
        at = match.start()
        if at < done:
            continue
        try:
            name, _ = json.JSONDecoder().raw_decode(text, at + len('"co_name":'))
        except ValueError:
            continue
        if not returns_secret(name):
            continue
        record_start, done, record = _record_at(text, start, at)
        if record is None or record.get("event") != "return" or record.get("co_name") != name:
            continue
        value = record.get("arg")
        if value is None or value is True or value is False or value == settings.MASK:
            continue
        _note_returned(value)
        record["arg"] = settings.MASK
        spans.append((record_start, done, _compact(record)))
    return _spliced(text, spans)
