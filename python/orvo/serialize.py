"""Renders any Python value as one JSON text for a trace record: bounded, masked, never lazy.

The walk runs none of the program's code. It reads values through their type only: exact builtin
types by identity, subclasses of builtins through the builtin's own C methods (str.__str__,
int.__int__, dict.items, ...), an object's fields through the instance __dict__ descriptor and the
slot member descriptors of its classes (never getattr, never a property, __getattr__, __repr__,
__len__ or __iter__ the program defines), and names of classes through type's own descriptors. What
cannot be read that way is written as "<module.Class object>". Lazy library values (QuerySets,
Django's lazy objects and strings, context-local proxies) are described, never evaluated.

Masking: a field or key with a secret-looking name has its value replaced by settings.MASK, as has the
second item of a pair whose first item is such a name (("Authorization", "Bearer ..."), as in header
lists); the value is noted for masking by value (masking.hidden). Every str stored passes through masking.mask_text, which masks secrets inside the text.

Keys of a mapping come out as text. A str key is written as it is. A key of another type is written
as its text ("1", "null", "2.5", "[1,2]"); when that text is a key of the same mapping already, or a
str key of it comes later, the non-str key gets its type name added, "1 (int)", and, were that taken
too, a count, "1 (int) #2". An int key too long to write in decimal is written "<int of N bits>".
"""

from __future__ import annotations

import codecs
import collections
import datetime
import gc
import itertools
import json
import json.encoder
import re
import sys
import types
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple, Type, Union

from orvo import masking, request_summary, settings
from orvo.interrupts import is_programs
from orvo.json_encoders import compact_encoder

mask_text: Callable[[str], str] = masking.mask_text
hidden = masking.hidden

# The core reads these texts with a strict reader: no NaN, no lone surrogates.
_INT_MIN = -(2**63)
_INT_END = 2**64
_FALLBACK = '"<unrepresentable value>"'
# Text read past a cut before it is masked, so that a secret across the cut is still recognised.
_MASK_MARGIN = 256
# Longer first items of a pair are not taken for a name.
_NAME_LIMIT = 200


def _escape_surrogates(error: UnicodeEncodeError) -> Tuple[str, int]:
    # "\\udc80" in JSON text is the six characters \udc80, never a surrogate escape.
    bad = error.object[error.start : error.end]
    return "".join("\\\\u%04x" % ord(c) for c in bad), error.end


_SURROGATES = "orvo.json_surrogates"
codecs.register_error(_SURROGATES, _escape_surrogates)  # type: ignore[arg-type]  # used for encoding only


def _no_default(value: Any) -> Any:
    raise TypeError("not prepared: %s" % type(value).__name__)


_encode = compact_encoder(default=_no_default, allow_nan=False)
_encode_str = json.encoder.encode_basestring


# --- the walk -------------------------------------------------------------------------------------


class _Walk(object):
    """Bounds and bookkeeping of rendering one value."""

    __slots__ = ("budget", "depth", "items", "string", "mask", "active", "object_depth", "object_items", "in_object")

    def __init__(self) -> None:
        self.budget = settings.SERIALIZE_MAX_NODES
        self.depth = settings.SERIALIZE_MAX_DEPTH
        self.items = settings.SERIALIZE_MAX_ITEMS
        self.string = settings.SERIALIZE_MAX_STRING
        self.mask = settings.MASK
        self.active: Set[int] = set()
        self.object_depth = settings.SERIALIZE_OBJECT_DEPTH
        self.object_items = settings.SERIALIZE_OBJECT_ITEMS
        # Whether an object's fields are being rendered: depth and items are then the object's.
        self.in_object = False


# What renders a value of one type: (value, its type, depth, walk) -> what JSON is made of.
Handler = Callable[[Any, type, int, _Walk], Any]


def dump_json(value: Any) -> str:
    """One JSON text for any value; never raises for odd objects and never consumes lazy ones."""
    t = type(value)
    if t is str:
        if len(value) <= settings.SERIALIZE_MAX_STRING:
            return _checked(_encode_str(mask_text(value)))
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
    except BaseException as error:
        if is_programs(error):
            raise
        try:
            text = _encode(_unrepresentable(t))
        except BaseException:
            text = _FALLBACK
    return _checked(text)


def _checked(text: str) -> str:
    # A lone surrogate cannot be written as UTF-8; the core needs UTF-8.
    if not text.isascii():
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            text = text.encode("utf-8", _SURROGATES).decode("utf-8")
    return text


def _prepare(v: Any, depth: int, walk: _Walk) -> Any:
    t = type(v)
    if t is str:
        return mask_text(v) if len(v) <= walk.string else _cut(v, walk)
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
        if len(v) == 2 and _is_name(v[0]):
            return _pair(v[0], v[1])
        return _sequence(v, depth, walk)
    try:
        entry = _handlers.get(id(t))
        handler = entry[1] if entry is not None and entry[0] is t else _handler_for(t)
        return handler(v, t, depth, walk)
    except BaseException as error:
        if is_programs(error):
            raise
        return _unrepresentable(t)


def _cut(s: str, walk: _Walk) -> str:
    keep = walk.string
    head = mask_text(s[: keep + _MASK_MARGIN])
    return "%s... (%d more characters)" % (head[:keep], len(s) - keep)


def _is_name(first: Any) -> bool:
    return type(first) is str and len(first) <= _NAME_LIMIT and masking.lookup(first)


def _pair(name: str, value: Any) -> List[Any]:
    """A (name, value) pair whose name is secret, as a header list holds them."""
    return [name, hidden(value)]


def _big_int(v: int) -> str:
    # Beyond 64 bits the core would read a lossy double, or fail past the double range. Past about
    # 4,000 digits the decimal text costs quadratic time, and 3.11 refuses to make it.
    bits = int.bit_length(v)
    if bits <= _INT_TEXT_BITS:
        try:
            return int.__repr__(v)
        except ValueError:  # a lower sys.set_int_max_str_digits()
            pass
    return "<int of %d bits>" % bits


_INT_TEXT_BITS = 13000


def _non_finite(v: float) -> str:
    if v != v:
        return "NaN"
    return "Infinity" if v > 0 else "-Infinity"


# Read through type's own descriptors, so that no metaclass code runs.
_type_qualname = type.__dict__["__qualname__"].__get__
_type_module = type.__dict__["__module__"].__get__
_type_name_of = type.__dict__["__name__"].__get__
_type_mro = type.__dict__["__mro__"].__get__
_type_dict = type.__dict__["__dict__"].__get__


def _type_name(t: Any) -> str:
    try:
        name = _type_qualname(t)
        if type(name) is str:
            return name
    except Exception:
        pass
    return "object"


def _unrepresentable(t: Any) -> str:
    return "<unrepresentable %s>" % _type_name(t)


def _summary(v: Any, t: type, size: int) -> str:
    return "<%s with %s>" % (_type_name(t), _items(size))


def _items(n: int) -> str:
    return "1 item" if n == 1 else "%d items" % n


def _more(n: int) -> str:
    return "<1 more item>" if n == 1 else "<%d more items>" % n


def _key(k: Any, walk: _Walk) -> str:
    t = type(k)
    if k is None:
        return "null"
    if t is bool:
        return "true" if k else "false"
    if t is int:
        return _big_int(k)
    if t is float:
        return float.__repr__(k)
    prepared = _prepare(k, walk.depth - 1, walk)
    return prepared if type(prepared) is str else _encode(prepared)


def _free_name(out: Dict[str, Any], name: str) -> str:
    """`name`, or `name #2`, `name #3`... whichever is not a key of `out` yet."""
    free, n = name, 1
    while free in out:
        n += 1
        free = "%s #%d" % (name, n)
    return free


def _place_key(out: Dict[str, Any], derived: Dict[str, str], k: Any, walk: _Walk) -> str:
    """Puts a non-str key's name into `derived` (name -> its name with the type) and returns the name."""
    text = _key(k, walk)
    tagged = "%s (%s)" % (text, _type_name(type(k)))
    name = text if text not in out else _free_name(out, tagged)
    derived[name] = tagged
    return name


def _retag(out: Dict[str, Any], derived: Dict[str, str], k: str) -> None:
    """A str key `k` arrives where a non-str key's text stands: that one moves to its name with the type."""
    tagged = derived.pop(k)
    name = _free_name(out, tagged)
    out[name] = out.pop(k)
    derived[name] = tagged


def _enter(v: Any, size: int, walk: _Walk, depth: int) -> Tuple[Optional[str], int]:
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


def _mapping(
    v: Any,
    size: int,
    items: Iterable[Tuple[Any, Any]],
    depth: int,
    walk: _Walk,
    first: Optional[Dict[str, Any]] = None,
    inner_items: Optional[int] = None,
) -> Any:
    """The items as a dict; `inner_items`, when given, bounds the containers inside it (an object's)."""
    instead, count = _enter(v, size, walk, depth)
    if instead is not None:
        return instead
    if inner_items is not None:
        walk.items = inner_items
    if count < size:
        items = itertools.islice(items, count)
    marker = id(v)
    active = walk.active
    out = {} if first is None else first
    depth += 1
    limit = walk.string
    secrets = masking.cache
    mask = mask_text
    # Names written for non-str keys -> that name with the key's type; made at the first such key.
    derived: Optional[Dict[str, str]] = None
    active.add(marker)
    try:
        for k, item in items:
            if type(k) is not str:
                if derived is None:
                    derived = {}
                k = _place_key(out, derived, k, walk)
            elif derived is not None and k in derived:
                _retag(out, derived, k)
            secret = secrets.get(k)
            if secret is None:
                secret = masking.lookup(k)
            if secret:
                out[k] = hidden(item)
                continue
            # Plain values inline: this loop renders every frame's locals.
            t = type(item)
            if t is str:
                out[k] = mask(item) if len(item) <= limit else _cut(item, walk)
            elif item is None or t is bool or (t is int and _INT_MIN <= item < _INT_END):
                out[k] = item
            else:
                out[k] = _prepare(item, depth, walk)
    finally:
        active.discard(marker)
    if count < size:
        rest = "..."
        while rest in out:
            rest += "."
        out[rest] = _more(size - count)
    return out


def _sequence(
    v: Any, depth: int, walk: _Walk, items: Optional[Iterable[Any]] = None, size: Optional[int] = None
) -> Any:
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
    mask = mask_text
    out: List[Any] = []
    append = out.append
    active.add(marker)
    try:
        for item in items:
            t = type(item)
            if t is str:
                append(mask(item) if len(item) <= limit else _cut(item, walk))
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
# Chosen once per type and kept by the type's id (hashing or comparing a class could run its
# metaclass's __hash__ or __eq__). Never isinstance() on the value, since a lazy proxy answers
# isinstance() by evaluating itself (through __class__).

_handlers: Dict[int, Tuple[type, Handler]] = {}
_CACHE_LIMIT = 2048


def _handler_for(t: type) -> Handler:
    handler = _classify(t)
    if len(_handlers) > _CACHE_LIMIT:
        _handlers.clear()
    _handlers[id(t)] = (t, handler)
    return handler


def _mro(t: Any) -> Tuple[type, ...]:
    try:
        mro = _type_mro(t)
        if type(mro) is tuple:
            return mro
    except Exception:
        pass
    return (t, object)


def _has_base(t: type, base: type) -> bool:
    for cls in _mro(t):
        if cls is base:
            return True
    return False


def _module_of(cls: Any) -> Optional[str]:
    try:
        module = _type_module(cls)
    except Exception:
        return None
    return module if type(module) is str else None


def _origin(cls: type) -> Tuple[Optional[str], Any]:
    try:
        return _module_of(cls), _type_name_of(cls)
    except Exception:
        return None, None


def qualified_name(t: Any) -> str:
    """module.qualname of a class, read through type's own descriptors; builtins without module."""
    module = _module_of(t)
    name = _type_name(t)
    return "%s.%s" % (module, name) if module and module != "builtins" else name


def _object_text(t: type) -> str:
    return "<%s object>" % qualified_name(t)


# --- fields of an object, read through the type's descriptors --------------------------------------

_FIELD_DESCRIPTORS = (types.GetSetDescriptorType, types.MemberDescriptorType)


def _own(cls: type, name: str, default: Any = None) -> Any:
    """What the class itself holds under `name` (its own __dict__, not inherited), without lookups."""
    try:
        return _type_dict(cls).get(name, default)
    except Exception:
        return default


def inherited(t: type, name: str) -> Any:
    """What `t` gets under `name` from the first class of its MRO that holds it, read without lookups."""
    for cls in _mro(t):
        found = _own(cls, name)
        if found is not None:
            return found
    return None


class _Layout(object):
    """Where an instance keeps its fields: the __dict__ descriptor and the slot descriptors."""

    __slots__ = ("dict", "slots")

    def __init__(self, t: type) -> None:
        mro = _mro(t)
        self.dict = None
        for cls in mro:
            found = _own(cls, "__dict__")
            if found is not None:
                # A __dict__ the program defines (a property, say) is never called.
                if type(found) is types.GetSetDescriptorType or type(found) is types.MemberDescriptorType:
                    self.dict = found.__get__
                break
        slots: List[Tuple[str, Any]] = []
        for cls in reversed(mro):
            slots.extend(_slot_members(cls))
        self.slots = tuple(slots)

    def instance_dict(self, v: Any, t: type) -> Optional[Dict[str, Any]]:
        if self.dict is None:
            return None
        try:
            d = self.dict(v, t)
        except Exception:
            return None
        return d if type(d) is dict else None

    def fields(self, v: Any, t: type) -> List[Tuple[str, Any]]:
        """The instance's slot fields that are set, then its __dict__ items, as (name, value) pairs."""
        pairs = []
        for name, get in self.slots:
            try:
                pairs.append((name, get(v, t)))
            except Exception:  # a slot not set
                pass
        d = self.instance_dict(v, t)
        if d:
            pairs.extend(dict.items(d))
        return pairs


def _slot_members(cls: type) -> List[Tuple[str, Any]]:
    """(name, getter) of the slots the class declares, in their declared order where it can be read."""
    declared = _own(cls, "__slots__")
    if declared is None:
        return []
    kind = type(declared)
    if kind is str:
        names = [declared]
    elif kind is tuple or kind is list:
        names = [n for n in declared if type(n) is str]
    elif kind is dict:
        names = [n for n in dict.__iter__(declared) if type(n) is str]
    else:  # an iterable consumed when the class was made: take its members as they stand
        try:
            names = [n for n, d in dict.items(dict(_type_dict(cls))) if type(d) is types.MemberDescriptorType]
        except Exception:
            return []
    owner = _type_name_of(cls).lstrip("_")
    members = []
    for name in names:
        if name.startswith("__") and not name.endswith("__") and owner:
            name = "_%s%s" % (owner, name)
        found = _own(cls, name)
        if type(found) is types.MemberDescriptorType:
            members.append((name, found.__get__))
    return members


_layouts: Dict[int, Tuple[type, _Layout]] = {}


def _layout(t: type) -> _Layout:
    entry = _layouts.get(id(t))
    if entry is not None and entry[0] is t:
        return entry[1]
    layout = _Layout(t)
    if len(_layouts) > _CACHE_LIMIT:
        _layouts.clear()
    _layouts[id(t)] = (t, layout)
    return layout


def _instance_dict(v: Any, t: type) -> Optional[Dict[str, Any]]:
    return _layout(t).instance_dict(v, t)


def _render_object(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    fields = _layout(t).fields(v, t)
    if not fields:
        return _object_text(t)
    if depth >= walk.depth or depth > walk.object_depth or walk.in_object:
        return "<%s object>" % _type_name(t)
    # Inside the object: no other object's fields, one level of containers, fewer items.
    outer = walk.depth, walk.items
    walk.depth = min(walk.depth, depth + 2)
    walk.in_object = True
    try:
        inner_items = min(walk.items, walk.object_items)
        return _mapping(v, len(fields), fields, depth, walk, {"__class__": qualified_name(t)}, inner_items)
    finally:
        walk.depth, walk.items = outer
        walk.in_object = False


# --- callables, classes, modules ------------------------------------------------------------------


def _reader(cls: type, name: str) -> Callable[[Any], Any]:
    """The C getter of a builtin type's attribute."""
    for base in cls.__mro__:
        if name in base.__dict__:
            return base.__dict__[name].__get__
    raise LookupError(name)


_function_qualname = _reader(types.FunctionType, "__qualname__")
_function_module = _reader(types.FunctionType, "__module__")
_method_function = _reader(types.MethodType, "__func__")
_builtin_name = _reader(types.BuiltinFunctionType, "__name__")
_builtin_module = _reader(types.BuiltinFunctionType, "__module__")
_builtin_self = _reader(types.BuiltinFunctionType, "__self__")
_module_dict = _reader(types.ModuleType, "__dict__")

_WRAPPER = type(len.__call__)  # type: ignore[operator]
_DESCRIPTORS = (type(str.join), type(object.__init__), type(dict.__dict__["fromkeys"]))
_descriptor_readers = {d: (_reader(d, "__objclass__"), _reader(d, "__name__")) for d in _DESCRIPTORS}
_wrapper_readers = (_reader(_WRAPPER, "__self__"), _reader(_WRAPPER, "__name__"))


def _callable_name(f: Any) -> str:
    """module.qualname of a function, Class.name of a builtin method; read through C getters only."""
    t = type(f)
    try:
        if t is types.FunctionType:
            module, name = _function_module(f), _function_qualname(f)
        elif t is types.BuiltinFunctionType:
            module, name = _builtin_module(f), _builtin_name(f)
            owner = _builtin_self(f)
            if type(module) is not str and owner is not None and type(owner) is not types.ModuleType:
                module = _type_name(owner if _has_base(type(owner), type) else type(owner))
        elif t is _WRAPPER:
            owner, name = _wrapper_readers[0](f), _wrapper_readers[1](f)
            module = _type_name(type(owner))
        else:
            objclass, name = (read(f) for read in _descriptor_readers[t])
            module = _type_name(objclass)
        if type(name) is str:
            return "%s.%s" % (module, name) if type(module) is str else name
    except Exception:
        pass
    return _type_name(t)


def _render_function(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return "<function %s>" % _callable_name(v)


def _render_method(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return "<bound method %s>" % _callable_name(_method_function(v))


def _render_builtin(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return "<built-in %s>" % _callable_name(v)


def _render_class(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    module = _module_of(v)
    name = _type_name(v)
    return "<class '%s.%s'>" % (module, name) if module else "<class '%s'>" % name


def _render_module(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    try:
        d = _module_dict(v)
        name = dict.get(d, "__name__") if type(d) is dict else None
    except Exception:
        name = None
    return "<module '%s'>" % name if type(name) is str else "<module>"


# --- subclasses of builtins, through the builtin's own methods -------------------------------------


def _render_exception(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    args = _exception_args(v)
    if type(args) is not tuple:
        return "%s(...)" % _type_name(t)
    prepared = _sequence(args, depth, walk)
    if type(prepared) is str:  # too deep, or on its own path
        return "%s(%s)" % (_type_name(t), prepared)
    shown = []
    for arg in prepared:
        shown.append(str.__repr__(arg) if type(arg) is str else _encode(arg))
    return "%s(%s)" % (_type_name(t), ", ".join(shown))


_exception_args = _reader(BaseException, "args")


def _render_str(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return _prepare(str.__str__(v), depth, walk)


def _render_int(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return _prepare(int.__int__(v), depth, walk)


def _render_float(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return _prepare(float.__float__(v), depth, walk)


def _render_dict(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return _mapping(v, dict.__len__(v), dict.items(v), depth, walk)


def _render_mappingproxy(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    # The proxy's own methods would call the wrapped mapping's; its one referent is that mapping.
    inside = gc.get_referents(v)
    if len(inside) == 1 and type(inside[0]) is dict:
        d = inside[0]
        return _mapping(v, dict.__len__(d), dict.items(d), depth, walk)
    return "<mappingproxy of %s>" % (_type_name(type(inside[0])) if len(inside) == 1 else "a mapping")


def _render_tuple(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    size = tuple.__len__(v)
    fields = _tuple_fields(t)
    if fields is not None and len(fields) == size:
        return _mapping(v, size, zip(fields, tuple.__iter__(v)), depth, walk)
    if size == 2 and _is_name(tuple.__getitem__(v, 0)):
        return _pair(tuple.__getitem__(v, 0), tuple.__getitem__(v, 1))
    return _sequence(v, depth, walk, tuple.__iter__(v), size)


def _tuple_fields(t: type) -> Optional[Tuple[str, ...]]:
    # A named tuple's field names, as its class holds them: never through a descriptor.
    for cls in _mro(t):
        fields = _own(cls, "_fields")
        if fields is not None:
            if type(fields) is tuple and all(type(f) is str for f in fields):
                return fields
            return None
    return None


def _render_list(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    size = list.__len__(v)
    if size == 2 and _is_name(list.__getitem__(v, 0)):
        return _pair(list.__getitem__(v, 0), list.__getitem__(v, 1))
    return _sequence(v, depth, walk, list.__iter__(v), size)


def _render_set(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    base = set if _has_base(t, set) else frozenset
    size = base.__len__(v)
    items = base.__iter__(v)
    if size <= walk.items:
        # Hash order of str differs between runs; sort plain values for stable traces.
        plain = list(items)
        if all(_sortable(x) for x in plain):
            try:
                plain.sort()
            except TypeError:
                pass
        items = iter(plain)
    return _sequence(v, depth, walk, items, size)


def _sortable(x: Any) -> bool:
    t = type(x)
    return t is str or t is int or t is float


def _render_deque(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return _sequence(v, depth, walk, collections.deque.__iter__(v), collections.deque.__len__(v))


def _bytes_renderer(base: Union[Type[bytes], Type[bytearray]]) -> Handler:
    def render(v: Any, t: type, depth: int, walk: _Walk) -> str:
        size = base.__len__(v)
        keep = walk.string // 4
        head = bytes(base.__getitem__(v, slice(0, keep)))
        text = mask_text(bytes.__repr__(head))
        return text if size <= keep else "%s... (%d more bytes)" % (text, size - keep)

    return render


def _render_memoryview(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return "<memoryview of %d bytes>" % v.nbytes


def _render_frame_locals(v: Any, t: Any, depth: int, walk: _Walk) -> Any:
    return _mapping(v, t.__len__(v), t.items(v), depth, walk)


# Exact C types whose own repr reads nothing of the program's.
_SAFE_REPR = {complex, range, type(Ellipsis), type(NotImplemented), type(re.compile(""))}


def _render_safe_repr(v: Any, t: Any, depth: int, walk: _Walk) -> Any:
    text = t.__repr__(v)
    return mask_text(text) if len(text) <= walk.string else _cut(text, walk)


# --- library classes, found by module and name in the MRO ------------------------------------------
# Each entry makes the handler from the library class found (cls); a handler reads only through
# that class's descriptors.


def _render_queryset(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    d = _instance_dict(v, t) or {}
    cache = d.get("_result_cache")
    if type(cache) is list:
        return "<%s (%d results)>" % (_type_name(t), len(cache))
    return "<%s (not evaluated)>" % _type_name(t)


def _render_manager(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    model = (_instance_dict(v, t) or {}).get("model")
    if model is not None and _has_base(type(model), type):
        return "<%s for %s>" % (_type_name(t), _type_name(model))
    return "<%s>" % _type_name(t)


def _render_lazy_object(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    wrapped = (_instance_dict(v, t) or {}).get("_wrapped")
    functional = sys.modules.get("django.utils.functional")
    empty = None
    if type(functional) is types.ModuleType:
        empty = dict.get(_module_dict(functional), "empty")
    if wrapped is None or wrapped is empty:
        return "<%s (not evaluated)>" % _type_name(t)
    return _prepare(wrapped, depth, walk)


def _render_lazy(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return "<%s (not evaluated)>" % _type_name(t)


def _fixed(handler: Handler) -> Callable[[type], Handler]:
    return lambda cls: handler


def _promise(cls: type) -> Handler:
    # Django's lazy values are all of one class made inside lazy() ("lazy.<locals>.__proxy__"): named by the library's.
    text = "<%s (not evaluated)>" % _type_name(cls)
    return lambda v, t, depth, walk: text


def _naive_time(v: datetime.time) -> datetime.time:
    # A time with its tzinfo left out, made anew as an exact time: no utcoffset() is called.
    return datetime.time(*(read(v) for read in _TIME_PARTS))


_TIME_PARTS = tuple(_reader(datetime.time, n) for n in ("hour", "minute", "second", "microsecond"))
_datetime_tz = _reader(datetime.datetime, "tzinfo")
_time_tz = _reader(datetime.time, "tzinfo")


def _known_tz(tz: Any) -> bool:
    """Whether the tzinfo's utcoffset() is C code of the standard library."""
    if tz is None or type(tz) is datetime.timezone:
        return True
    zoneinfo = sys.modules.get("zoneinfo")
    if type(zoneinfo) is not types.ModuleType:
        return False
    zone = dict.get(_module_dict(zoneinfo), "ZoneInfo")
    return type(tz) is zone and type(_own(zone, "utcoffset")) is type(str.join)


def _render_datetime(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    tz = _datetime_tz(v)
    if _known_tz(tz):
        return datetime.datetime.isoformat(v)
    day = datetime.date.isoformat(datetime.datetime.date(v))
    return "%sT%s (%s)" % (day, datetime.time.isoformat(datetime.datetime.time(v)), qualified_name(type(tz)))


def _render_date(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return datetime.date.isoformat(v)


def _render_time(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    tz = _time_tz(v)
    if _known_tz(tz):
        return datetime.time.isoformat(v)
    return "%s (%s)" % (datetime.time.isoformat(_naive_time(v)), qualified_name(type(tz)))


def _render_timedelta(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    return datetime.timedelta.__str__(v)


def _decimal(cls: type) -> Handler:
    text = cls.__dict__["__str__"]
    return lambda v, t, depth, walk: text(v)


def _field_reader(cls: type, name: str) -> Callable[[Any], Any]:
    """A getter of one field of the library class: its slot, or else the instance __dict__ entry."""
    member = _own(cls, name)
    if type(member) is types.MemberDescriptorType:
        return member.__get__

    def read(v: Any) -> Any:
        d = _instance_dict(v, type(v))
        if d is None or name not in d:
            raise AttributeError(name)
        return d[name]

    return read


def _uuid(cls: type) -> Handler:
    read = _field_reader(cls, "int")

    def render(v: Any, t: type, depth: int, walk: _Walk) -> str:
        number = read(v)
        if type(number) is not int:
            return _object_text(t)
        h = "%032x" % number
        return "%s-%s-%s-%s-%s" % (h[:8], h[8:12], h[12:16], h[16:20], h[20:])

    return render


def _path(cls: type) -> Handler:
    cached = _field_reader(cls, "_str")
    text = cls.__dict__["__str__"]

    def render(v: Any, t: type, depth: int, walk: _Walk) -> Any:
        try:
            s = cached(v)
        except AttributeError:
            # Not yet made: the standard library makes it for its own classes, not for subclasses.
            if _module_of(t) not in _PATH_MODULES:
                return _object_text(t)
            s = text(v)
        return _prepare(s, depth, walk) if type(s) is str else _object_text(t)

    return render


_PATH_MODULES = ("pathlib", "pathlib._local")


def _render_enum(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    name = (_instance_dict(v, t) or {}).get("_name_")
    return "%s.%s" % (_type_name(t), name) if type(name) is str else _object_text(t)


def _render_io(v: Any, t: type, depth: int, walk: _Walk) -> Any:
    # A file's repr asks its name, mode and buffer: what the program may have overridden.
    return "<%s>" % qualified_name(t)


def _partial(cls: type) -> Handler:
    func = _field_reader(cls, "func")
    return lambda v, t, depth, walk: "<functools.partial of %s>" % _callable_name(func(v))


_LIBRARY: Dict[Tuple[str, str], Callable[[type], Handler]] = {
    # Instances that stand for work not yet done; rendering them must not do it.
    ("django.db.models.query", "QuerySet"): _fixed(_render_queryset),
    ("django.db.models.query", "RawQuerySet"): _fixed(_render_queryset),
    ("django.db.models.manager", "BaseManager"): _fixed(_render_manager),
    ("django.utils.functional", "LazyObject"): _fixed(_render_lazy_object),
    ("django.utils.functional", "Promise"): _promise,
    ("celery.local", "Proxy"): _fixed(_render_lazy),
    ("werkzeug.local", "LocalProxy"): _fixed(_render_lazy),
    ("werkzeug.local", "_ProxyLookup"): _fixed(_render_lazy),
    # Values with a text of their own, made by the library class's C or standard library code.
    ("datetime", "datetime"): _fixed(_render_datetime),
    ("datetime", "date"): _fixed(_render_date),
    ("datetime", "time"): _fixed(_render_time),
    ("datetime", "timedelta"): _fixed(_render_timedelta),
    ("decimal", "Decimal"): _decimal,
    ("uuid", "UUID"): _uuid,
    ("pathlib", "PurePath"): _path,
    ("pathlib._local", "PurePath"): _path,
    ("enum", "Enum"): _fixed(_render_enum),
    ("io", "IOBase"): _fixed(_render_io),
    ("_io", "_IOBase"): _fixed(_render_io),
    ("functools", "partial"): _partial,
}


def _summarised(summary: Callable[[Any], Any]) -> Callable[[type], Handler]:
    return lambda cls: lambda v, t, depth, walk: _prepare(summary(v), depth, walk)


# Requests and environments: a summary of what a reader needs, never the whole server environment.
_LIBRARY.update((origin, _summarised(make)) for origin, make in request_summary.SUMMARIES.items())

_EXACT = {
    types.FunctionType: _render_function,
    types.MethodType: _render_method,
    types.BuiltinFunctionType: _render_builtin,
    _WRAPPER: _render_builtin,
    types.MappingProxyType: _render_mappingproxy,
    memoryview: _render_memoryview,
}
for _descriptor in _DESCRIPTORS:
    _EXACT[_descriptor] = _render_builtin
for _type in _SAFE_REPR:
    _EXACT[_type] = _render_safe_repr

_FRAME_LOCALS = type((lambda: sys._getframe().f_locals)())
if _FRAME_LOCALS is not dict:
    _EXACT[_FRAME_LOCALS] = _render_frame_locals

# Order matters: the first base found in the type's MRO decides.
_BUILTIN_BASES = [
    (type, _render_class),
    (types.ModuleType, _render_module),
    (BaseException, _render_exception),
    (int, _render_int),
    (float, _render_float),
    (str, _render_str),
    (dict, _render_dict),
    (tuple, _render_tuple),
    (list, _render_list),
    (set, _render_set),
    (frozenset, _render_set),
    (bytes, _bytes_renderer(bytes)),
    (bytearray, _bytes_renderer(bytearray)),
    (collections.deque, _render_deque),
]
# Builtin classes by id: a program's class is never hashed or compared.
_EXACT_IDS = {id(t): handler for t, handler in _EXACT.items()}


def _classify(t: type) -> Handler:
    handler = _EXACT_IDS.get(id(t))
    if handler is not None:
        return handler
    mro = _mro(t)
    for cls in mro:
        module, name = _origin(cls)
        if module is not None:
            make = _LIBRARY.get((module, name))
            if make is not None:
                return make(cls)
    for base, by_base in _BUILTIN_BASES:
        for cls in mro:
            if cls is base:
                return by_base
    return _render_object


def safe_text(value: Any) -> str:
    """A text for any value that runs none of its own code (no __str__, no lazy evaluation)."""
    t = type(value)
    if t is str:
        return value
    if value is None or t is bool or t is float:
        return repr(value)
    if t is int:
        return _big_int(value)
    try:
        masking.refresh()
        prepared = _prepare(value, 0, _Walk())
        return prepared if type(prepared) is str else _checked(_encode(prepared))
    except BaseException as error:
        if is_programs(error):
            raise
        return _unrepresentable(t)


def wire_text(value: Any) -> str:
    """A str for a header, method or URL: bytes read as Latin-1, anything else as safe_text."""
    if type(value) is bytes:
        return value.decode("latin-1")
    return value if type(value) is str else safe_text(value)


# The core writes the text of common values itself, the same text as dump_json gives, while these are
# the functions defined here (src/render/host_state.cpp); with one replaced, every value comes here.
_NATIVE_STOCK = (dump_json, mask_text, masking.lookup)
