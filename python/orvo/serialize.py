"""Renders any Python value as one JSON text for a trace record: bounded, masked, never lazy."""

from __future__ import annotations

import codecs
import collections
import itertools
import json
import json.encoder
import re
import sys
import types
from typing import Any, Callable, Dict, List

from orvo import masking, request_summary, settings
from orvo.masking import is_secret_name  # noqa: F401  (its earlier home)

# The core reads these texts with a strict reader: no NaN, no lone surrogates.
_INT_MIN = -(2**63)
_INT_END = 2**64
_ADDRESS = re.compile(r" at 0x[0-9A-Fa-f]+")
_FALLBACK = '"<unrepresentable value>"'


def _escape_surrogates(error):
    # "\\udc80" in JSON text is the six characters \udc80, never a surrogate escape.
    bad = error.object[error.start : error.end]
    return "".join("\\\\u%04x" % ord(c) for c in bad), error.end


_SURROGATES = "orvo.json_surrogates"
codecs.register_error(_SURROGATES, _escape_surrogates)


def _make_encoder():
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:
        encoder = json.JSONEncoder(ensure_ascii=False, allow_nan=False, check_circular=False, separators=(",", ":"))
        return encoder.encode
    encoder = make(None, _no_default, json.encoder.encode_basestring, None, ":", ",", False, False, False)
    return lambda value: "".join(encoder(value, 0))


def _no_default(value):
    raise TypeError("not prepared: %s" % type(value).__name__)


_encode = _make_encoder()
_encode_str = json.encoder.encode_basestring


# --- the walk -------------------------------------------------------------------------------------


class _Walk(object):
    """Bounds and bookkeeping of rendering one value."""

    __slots__ = ("budget", "depth", "items", "string", "mask", "active")

    def __init__(self):
        self.budget = settings.SERIALIZE_MAX_NODES
        self.depth = settings.SERIALIZE_MAX_DEPTH
        self.items = settings.SERIALIZE_MAX_ITEMS
        self.string = settings.SERIALIZE_MAX_STRING
        self.mask = settings.MASK
        self.active = set()


def dump_json(value: Any) -> str:
    """One JSON text for any value; never raises for odd objects and never consumes lazy ones."""
    t = type(value)
    if t is str:
        if len(value) <= settings.SERIALIZE_MAX_STRING:
            return _checked(_encode_str(value))
    elif value is None:
        return "null"
    elif t is bool:
        return "true" if value else "false"
    elif t is int:
        if _INT_MIN <= value < _INT_END:
            return int.__repr__(value)
    elif t is float:
        if value - value == 0.0:
            return float.__repr__(value)
    try:
        masking.refresh()
        text = _encode(_prepare(value, 0, _Walk()))
    except KeyboardInterrupt:
        raise
    except BaseException:
        try:
            text = _encode(_unrepresentable(t))
        except BaseException:
            text = _FALLBACK
    return _checked(text)


def _checked(text):
    # A lone surrogate cannot be written as UTF-8; the core needs UTF-8.
    if not text.isascii():
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            text = text.encode("utf-8", _SURROGATES).decode("utf-8")
    return text


def _prepare(v, depth, walk):
    t = type(v)
    if t is str:
        return v if len(v) <= walk.string else _cut(v, walk)
    if t is int:
        return v if _INT_MIN <= v < _INT_END else _big_int(v)
    if v is None or t is bool:
        return v
    if t is float:
        return v if v - v == 0.0 else _non_finite(v)
    if t is dict:
        if "wsgi.input" in v:  # a WSGI environ holds the whole server environment: summarised
            return _prepare(request_summary.environ_summary(v), depth, walk)
        return _mapping(v, dict.__len__(v), dict.items(v), depth, walk)
    if t is list or t is tuple:
        return _sequence(v, depth, walk)
    try:
        handler = _handlers.get(t)
        if handler is None:
            handler = _handler_for(t)
        return handler(v, t, depth, walk)
    except KeyboardInterrupt:
        raise
    except BaseException:
        return _unrepresentable(t)


def _cut(s, walk):
    keep = walk.string
    return "%s... (%d more characters)" % (s[:keep], len(s) - keep)


def _big_int(v):
    # Beyond 64 bits the core would read a lossy double, or fail past the double range.
    try:
        return int.__repr__(v)
    except ValueError:
        return "<int of %d bits>" % v.bit_length()


def _non_finite(v):
    if v != v:
        return "NaN"
    return "Infinity" if v > 0 else "-Infinity"


# Read through type's own descriptors, so that no metaclass code runs.
_type_qualname = type.__dict__["__qualname__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_mro = type.__dict__["__mro__"].__get__


def _type_name(t):
    try:
        name = _type_qualname(t)
        if type(name) is str:
            return name
    except Exception:
        pass
    return "object"


def _unrepresentable(t):
    return "<unrepresentable %s>" % _type_name(t)


def _summary(v, t, size):
    return "<%s with %s>" % (_type_name(t), _items(size))


def _items(n):
    return "1 item" if n == 1 else "%d items" % n


def _more(n):
    return "<1 more item>" if n == 1 else "<%d more items>" % n


def _key(k, walk):
    t = type(k)
    if t is str:
        return k
    if k is None:
        return "null"
    if t is bool:
        return "true" if k else "false"
    if t is int or t is float:
        return repr(k)
    prepared = _prepare(k, walk.depth - 1, walk)
    return prepared if type(prepared) is str else _encode(prepared)


def _enter(v, size, walk, depth):
    """(text standing for the container, 0) when it is too deep or on its own path;
    else (None, how many of its items to render), charged to the budget."""
    if depth >= walk.depth:
        return _summary(v, type(v), size), 0
    if id(v) in walk.active:
        return "<cycle>", 0
    count = walk.items if size > walk.items else size
    if count > walk.budget:
        count = walk.budget if walk.budget > 0 else 0
    walk.budget -= count
    return None, count


def _mapping(v, size, items, depth, walk, first=None):
    instead, count = _enter(v, size, walk, depth)
    if instead is not None:
        return instead
    if count < size:
        items = itertools.islice(items, count)
    marker = id(v)
    active = walk.active
    out = {} if first is None else first
    depth += 1
    limit = walk.string
    secrets = masking.cache
    active.add(marker)
    try:
        for k, item in items:
            if type(k) is not str:
                k = _key(k, walk)
            secret = secrets.get(k)
            if secret is None:
                secret = masking.lookup(k)
            if secret:
                out[k] = walk.mask
                continue
            # Plain values inline: this loop renders every frame's locals.
            t = type(item)
            if t is str:
                out[k] = item if len(item) <= limit else _cut(item, walk)
            elif item is None or t is bool or (t is int and _INT_MIN <= item < _INT_END):
                out[k] = item
            else:
                out[k] = _prepare(item, depth, walk)
    finally:
        active.discard(marker)
    if count < size:
        out["..."] = _more(size - count)
    return out


def _sequence(v, depth, walk, items=None, size=None):
    if size is None:
        size = len(v)
    instead, count = _enter(v, size, walk, depth)
    if instead is not None:
        return instead
    marker = id(v)
    active = walk.active
    if items is None:
        items = v if count == size else v[:count]
    elif count < size:
        items = itertools.islice(items, count)
    depth += 1
    limit = walk.string
    out: List[Any] = []
    append = out.append
    active.add(marker)
    try:
        for item in items:
            t = type(item)
            if t is str:
                append(item if len(item) <= limit else _cut(item, walk))
            elif item is None or t is bool or (t is int and _INT_MIN <= item < _INT_END):
                append(item)
            else:
                append(_prepare(item, depth, walk))
    finally:
        active.discard(marker)
    if count < size:
        append(_more(size - count))
    return out


# --- per-type handlers ----------------------------------------------------------------------------
# Chosen once per type; never isinstance() on the value, since a lazy proxy answers
# isinstance() by evaluating itself (through __class__).

_handlers: Dict[type, Callable[..., Any]] = {}


def _handler_for(t):
    handler = _classify(t)
    try:
        if len(_handlers) > 2048:
            _handlers.clear()
        _handlers[t] = handler
    except TypeError:
        pass
    return handler


def _mro(t):
    try:
        mro = _type_mro(t)
        if type(mro) is tuple:
            return mro
    except Exception:
        pass
    return (t, object)


def _origin(cls):
    try:
        return _type_module(cls), type.__dict__["__name__"].__get__(cls)
    except Exception:
        return None, None


# Classes whose instances stand for work not yet done; rendering them must not do it.
_LAZY = {
    ("django.db.models.query", "QuerySet"): "queryset",
    ("django.db.models.query", "RawQuerySet"): "queryset",
    ("django.db.models.manager", "BaseManager"): "manager",
    ("django.utils.functional", "LazyObject"): "lazy_object",
    ("django.utils.functional", "Promise"): "lazy",
    ("celery.local", "Proxy"): "lazy",
    ("werkzeug.local", "LocalProxy"): "lazy",
    ("werkzeug.local", "_ProxyLookup"): "lazy",
}

_VALUE_TYPES = {
    ("datetime", "datetime"): "isoformat",
    ("datetime", "date"): "isoformat",
    ("datetime", "time"): "isoformat",
    ("datetime", "timedelta"): "str",
    ("decimal", "Decimal"): "str",
    ("uuid", "UUID"): "str",
    ("pathlib", "PurePath"): "str",
    ("pathlib._local", "PurePath"): "str",
    ("enum", "Enum"): "enum",
    ("io", "IOBase"): "repr",
    ("_io", "_IOBase"): "repr",
    ("functools", "partial"): "partial",
}

_CALLABLES = (
    types.FunctionType,
    types.BuiltinFunctionType,
    types.MethodType,
    types.LambdaType,
    type(len.__call__),  # type: ignore[operator]
    type(str.join),
    type(object.__init__),
    type(dict.__dict__["fromkeys"]),
)


def _classify(t):
    if t in _CALLABLES:
        return _render_callable
    mro = _mro(t)
    for cls in mro:
        origin = _origin(cls)
        kind = _LAZY.get(origin)
        if kind is not None:
            return _LAZY_HANDLERS[kind]
        kind = _VALUE_TYPES.get(origin)
        if kind is not None:
            return _VALUE_HANDLERS[kind]
        summary = request_summary.SUMMARIES.get(origin)
        if summary is not None:
            return lambda v, t, depth, walk: _prepare(summary(v), depth, walk)
    for base, handler in _BUILTIN_BASES:
        if base in mro:
            return handler
    return _render_object


def _render_callable(v, t, depth, walk):
    if t is types.MethodType:
        return "<bound method %s>" % _callable_name(v.__func__)
    return "<%s %s>" % ("function" if t is types.FunctionType else "built-in", _callable_name(v))


def _callable_name(f):
    try:
        module = getattr(f, "__module__", None)
        name = getattr(f, "__qualname__", None) or getattr(f, "__name__", None)
        if type(name) is str:
            return "%s.%s" % (module, name) if type(module) is str else name
    except Exception:
        pass
    return _type_name(type(f))


def _render_class(v, t, depth, walk):
    module, _ = _origin(v)
    name = _type_name(v)
    return "<class '%s.%s'>" % (module, name) if module else "<class '%s'>" % name


def _render_module(v, t, depth, walk):
    try:
        name = object.__getattribute__(v, "__dict__").get("__name__")
    except Exception:
        name = None
    return "<module '%s'>" % name if type(name) is str else "<module>"


def _instance_dict(v):
    try:
        d = object.__getattribute__(v, "__dict__")
    except Exception:
        return None
    return d if type(d) is dict else None


def _render_object(v, t, depth, walk):
    d = _instance_dict(v)
    if not d:
        return _render_repr(v, t, depth, walk)
    if depth >= walk.depth:
        return "<%s object>" % _type_name(t)
    return _mapping(v, len(d), d.items(), depth, walk, first={"__class__": qualified_name(t)})


def qualified_name(t: Any) -> str:
    """module.qualname of a class, read through type's own descriptors; builtins without module."""
    module, _ = _origin(t)
    name = _type_name(t)
    return "%s.%s" % (module, name) if module and module != "builtins" else name


def _render_repr(v, t, depth, walk):
    try:
        text = repr(v)
    except Exception:
        return _unrepresentable(t)
    if type(text) is not str:
        return _unrepresentable(t)
    if " at 0x" in text:
        text = _ADDRESS.sub("", text)
    return text if len(text) <= walk.string else _cut(text, walk)


def _render_str(v, t, depth, walk):
    return _prepare(str.__str__(v), depth, walk)


def _render_int(v, t, depth, walk):
    return _prepare(int.__int__(v), depth, walk)


def _render_float(v, t, depth, walk):
    return _prepare(float.__float__(v), depth, walk)


def _render_dict(v, t, depth, walk):
    return _mapping(v, dict.__len__(v), dict.items(v), depth, walk)


def _render_mapping_view(v, t, depth, walk):
    return _mapping(v, len(v), v.items(), depth, walk)


def _render_tuple(v, t, depth, walk):
    fields = getattr(t, "_fields", None)
    size = tuple.__len__(v)
    if type(fields) is tuple and len(fields) == size:
        return _mapping(v, size, zip(fields, tuple.__iter__(v)), depth, walk)
    return _sequence(v, depth, walk, tuple.__iter__(v), size)


def _render_list(v, t, depth, walk):
    return _sequence(v, depth, walk, list.__iter__(v), list.__len__(v))


def _render_set(v, t, depth, walk):
    base = set if set in _mro(t) else frozenset
    size = base.__len__(v)
    items = base.__iter__(v)
    if size <= walk.items:
        # Hash order of str differs between runs; sort plain values for stable traces.
        plain = list(items)
        if all(type(x) in _SORTABLE for x in plain):
            try:
                plain.sort()
            except TypeError:
                pass
        items = iter(plain)
    return _sequence(v, depth, walk, items, size)


_SORTABLE = (str, int, float)


def _render_deque(v, t, depth, walk):
    return _sequence(v, depth, walk, collections.deque.__iter__(v), collections.deque.__len__(v))


def _render_bytes(v, t, depth, walk):
    view = memoryview(v)
    size = view.nbytes
    keep = walk.string // 4
    text = repr(view.tobytes() if size <= keep else view[:keep].tobytes())
    return text if size <= keep else "%s... (%d more bytes)" % (text, size - keep)


def _render_memoryview(v, t, depth, walk):
    return "<memoryview of %d bytes>" % v.nbytes


def _render_queryset(v, t, depth, walk):
    d = _instance_dict(v) or {}
    cache = d.get("_result_cache")
    if type(cache) is list:
        return "<%s (%d results)>" % (_type_name(t), len(cache))
    return "<%s (not evaluated)>" % _type_name(t)


def _render_manager(v, t, depth, walk):
    model = (_instance_dict(v) or {}).get("model")
    if model is not None and type in _mro(type(model)):
        return "<%s for %s>" % (_type_name(t), _type_name(model))
    return "<%s>" % _type_name(t)


def _render_lazy_object(v, t, depth, walk):
    wrapped = (_instance_dict(v) or {}).get("_wrapped")
    functional = sys.modules.get("django.utils.functional")
    empty = getattr(functional, "empty", None) if functional is not None else None
    if wrapped is None or wrapped is empty:
        return "<%s (not evaluated)>" % _type_name(t)
    return _prepare(wrapped, depth, walk)


def _render_lazy(v, t, depth, walk):
    return "<%s (not evaluated)>" % _type_name(t)


def _render_isoformat(v, t, depth, walk):
    return type(v).isoformat(v)


def _render_text(v, t, depth, walk):
    text = str(v)
    return text if type(text) is str else _unrepresentable(t)


def _render_enum(v, t, depth, walk):
    name = (_instance_dict(v) or {}).get("_name_")
    return "%s.%s" % (_type_name(t), name) if type(name) is str else _render_repr(v, t, depth, walk)


def _render_partial(v, t, depth, walk):
    return "<functools.partial of %s>" % _callable_name(v.func)


_LAZY_HANDLERS = {
    "queryset": _render_queryset,
    "manager": _render_manager,
    "lazy_object": _render_lazy_object,
    "lazy": _render_lazy,
}

_VALUE_HANDLERS = {
    "isoformat": _render_isoformat,
    "str": _render_text,
    "enum": _render_enum,
    "repr": _render_repr,
    "partial": _render_partial,
}

_FRAME_LOCALS = type((lambda: sys._getframe().f_locals)())

# Order matters: the first base found in the type's MRO decides.
_BUILTIN_BASES = [
    (type, _render_class),
    (types.ModuleType, _render_module),
    (BaseException, _render_repr),
    (int, _render_int),
    (float, _render_float),
    (str, _render_str),
    (dict, _render_dict),
    (types.MappingProxyType, _render_mapping_view),
    (tuple, _render_tuple),
    (list, _render_list),
    (set, _render_set),
    (frozenset, _render_set),
    (bytes, _render_bytes),
    (bytearray, _render_bytes),
    (memoryview, _render_memoryview),
    (collections.deque, _render_deque),
]
if _FRAME_LOCALS is not dict:
    _BUILTIN_BASES.insert(0, (_FRAME_LOCALS, _render_mapping_view))


def safe_text(value: Any) -> str:
    """A text for any value that runs none of its own code (no __str__, no lazy evaluation)."""
    t = type(value)
    if t is str:
        return value
    if value is None or t is bool or t is int or t is float:
        return repr(value)
    try:
        masking.refresh()
        prepared = _prepare(value, 0, _Walk())
        return prepared if type(prepared) is str else _checked(_encode(prepared))
    except KeyboardInterrupt:
        raise
    except BaseException:
        return _unrepresentable(t)


def wire_text(value: Any) -> str:
    """A str for a header, method or URL: bytes read as Latin-1, anything else as safe_text."""
    if type(value) is bytes:
        return value.decode("latin-1")
    return value if type(value) is str else safe_text(value)
