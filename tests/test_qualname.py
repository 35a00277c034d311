"""Qualified names: co_qualname on 3.11+, the chain of guesses before it."""

import gc
import importlib
import sys
import textwrap

import pytest

from orvo import _orvo_testing as t
from support.hostile import Unprintable

HAS_CO_QUALNAME = sys.version_info >= (3, 11)

# Every probe asks for the name of its own frame with `name_of`, bound when
# the module is loaded, so that no helper frame stands between.
SHOP = '''
import sys
import types
from orvo import _orvo_testing as _t

name_of = _t.{hook}


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt


class Cart:
    try:
        BODY = name_of(sys._getframe())
    except Exception:  # the chain's hook raises where get_qualname gives no name
        BODY = None

    def total(self):
        return name_of(sys._getframe())

    @property
    def size(self):
        return name_of(sys._getframe())

    @classmethod
    def make(cls):
        return name_of(sys._getframe())

    def nested(self):
        def helper():
            self
            return name_of(sys._getframe())

        return run(helper)


def run(f):
    return f()


def compute():
    return name_of(sys._getframe())


def call_compute():
    return compute()


class Discount(Cart):
    pass


def shadowed_total():
    # The instance's own attribute of the method's name is what the static lookup finds.
    cart = Cart()
    cart.total = compute
    return Cart.total(cart)


def takes_cls(cls):
    return name_of(sys._getframe())


def takes_self(self):
    return name_of(sys._getframe())


def alias_caller():
    total = len
    return Cart().total()


def alias_caller_none_module():
    total = types.SimpleNamespace(__module__=None, __qualname__="alias")
    return Cart().total()


def alias_caller_unprintable():
    total = types.SimpleNamespace(__module__=Unprintable(), __qualname__="alias")
    return Cart().total()


def alias_caller_interrupted():
    total = types.SimpleNamespace(__module__=Interrupting(), __qualname__="alias")
    return Cart().total()


# What the program's own code saw of the tracer's reads: must stay empty.
RAN = []


class Proxy:
    """Answers every attribute it lacks through __getattr__, as lazy objects do."""

    def __getattr__(self, name):
        RAN.append(name)
        return "proxied"


class ModuleProperty:
    @property
    def __module__(self):
        RAN.append("__module__")
        return "odd"


def alias_caller_proxy():
    total = Proxy()
    return Cart().total()


def alias_caller_module_property():
    total = ModuleProperty()
    return Cart().total()


def alias_caller_lazy():
    from django.utils.functional import SimpleLazyObject

    total = SimpleLazyObject(lambda: RAN.append("evaluated") or len)
    return Cart().total()


def in_new_thread():
    import _thread
    import queue

    results = queue.Queue()

    def body():
        try:
            results.put(name_of(sys._getframe()))
        except Exception:
            results.put(None)

    _thread.start_new_thread(body, ())
    return results.get(timeout=30)


class Globals(dict):
    """A globals mapping whose "__qualname__" lookup raises `error`."""

    error = None

    def __getitem__(self, key):
        if key == "__qualname__" and self.error is not None:
            raise self.error
        return dict.__getitem__(self, key)


def exec_function(extra, error=None):
    namespace = Globals(name_of=name_of, sys=sys, __name__="m", **extra)
    namespace.error = error
    exec("def probe():\\n    return name_of(sys._getframe())\\n", namespace)
    return run(namespace["probe"])


try:
    FROM_MODULE_LEVEL = compute()
except Exception:
    FROM_MODULE_LEVEL = None
try:
    MODULE = name_of(sys._getframe())
except Exception:
    MODULE = None
'''


@pytest.fixture
def load_shop(tmp_path, monkeypatch):
    """Imports a fresh module "shop" whose probes call the given hook."""

    def load(hook):
        (tmp_path / "shop.py").write_text(SHOP.format(hook=hook))
        monkeypatch.syspath_prepend(str(tmp_path))
        # Set, then taken out, so that teardown gives "shop" back as it was: the Django sample's app,
        # which a later test imports, or nothing.
        monkeypatch.setitem(sys.modules, "shop", None)
        monkeypatch.delitem(sys.modules, "shop")
        importlib.invalidate_caches()
        return importlib.import_module("shop")

    return load


# (case, call, name from the chain of guesses, name from co_qualname)
CASES = [
    ("method", lambda s: s.Cart().total(), "shop.Cart.total", "shop.Cart.total"),
    # The caller's locals are tried first.
    ("caller holds a local of that name", lambda s: s.alias_caller(), "builtins.len", "shop.Cart.total"),
    ("caller's object has __module__ None", lambda s: s.alias_caller_none_module(), "None.alias", "shop.Cart.total"),
    ("caller's object cannot be shown", lambda s: s.alias_caller_unprintable(), None, "shop.Cart.total"),
    (
        "caller's object's __module__ interrupts when shown",
        lambda s: s.alias_caller_interrupted(),
        None,
        "shop.Cart.total",
    ),
    # Objects whose reads could run the program's code have no name.
    ("caller holds an object with __getattr__", lambda s: s.alias_caller_proxy(), None, "shop.Cart.total"),
    ("caller holds a lazy object", lambda s: s.alias_caller_lazy(), None, "shop.Cart.total"),
    (
        "caller holds an object whose __module__ is a property",
        lambda s: s.alias_caller_module_property(),
        None,
        "shop.Cart.total",
    ),
    ("method of a subclass", lambda s: s.Discount().total(), "shop.Cart.total", "shop.Cart.total"),
    (
        "method shadowed by the instance's own attribute",
        lambda s: s.shadowed_total(),
        "shop.compute",
        "shop.Cart.total",
    ),
    ("property gives its getter", lambda s: s.Cart().size, "shop.Cart.size", "shop.Cart.size"),
    # The static lookup yields the classmethod object, which copies its
    # function's names only from 3.10 on.
    (
        "classmethod",
        lambda s: s.Cart.make(),
        "shop.Cart.make" if sys.version_info >= (3, 10) else None,
        "shop.Cart.make",
    ),
    ("nested function reading self", lambda s: s.Cart().nested(), None, "shop.Cart.nested.<locals>.helper"),
    ("function called from a function", lambda s: s.call_compute(), "shop.compute", "shop.compute"),
    ("function called from module code", lambda s: s.FROM_MODULE_LEVEL, "shop.compute", "shop.compute"),
    ("outermost frame of a thread", lambda s: s.in_new_thread(), None, "shop.in_new_thread.<locals>.body"),
    ("cls that is not a class goes on to the globals", lambda s: s.takes_cls(1), "shop.takes_cls", "shop.takes_cls"),
    ("cls without the attribute", lambda s: s.takes_cls(int), None, "shop.takes_cls"),
    # Once "self" is found the chain never reaches the globals.
    ("self without the attribute", lambda s: s.takes_self(1), None, "shop.takes_self"),
    ("class body", lambda s: s.Cart.BODY, None, "shop.Cart"),
    ("globals that hold __qualname__", lambda s: s.exec_function({"__qualname__": "Q"}), "m.Q", "m.probe"),
    ("globals without __qualname__", lambda s: s.exec_function({}), "m.probe", "m.probe"),
    # A dict subclass is read as a dict: its own __getitem__ is never asked.
    (
        "globals whose __getitem__ raises",
        lambda s: s.exec_function({"__qualname__": "Q"}, ValueError("boom")),
        "m.Q",
        "m.probe",
    ),
]
CASE_PARAMS = [pytest.param(call, chain, direct, id=case) for case, call, chain, direct in CASES]


@pytest.mark.parametrize("call, chain, direct", CASE_PARAMS)
def test_get_qualname(load_shop, call, chain, direct):
    # Where code objects carry co_qualname the name is read from it; before, from the chain.
    assert call(load_shop("get_qualname")) == (direct if HAS_CO_QUALNAME else chain)


# The chain alone on every interpreter: its failures are raised by this hook,
# where get_qualname turns them into no name.
@pytest.mark.parametrize("call, chain, direct", CASE_PARAMS)
def test_fallback_chain(load_shop, call, chain, direct):
    shop = load_shop("get_qualname_inner")
    try:
        found = call(shop)
    except Exception:
        found = None
    assert found == chain


@pytest.mark.parametrize("hook", ["get_qualname", "get_qualname_inner"])
def test_no_code_of_the_program_runs_for_a_name(load_shop, hook):
    shop = load_shop(hook)
    for probe in (shop.alias_caller_proxy, shop.alias_caller_lazy, shop.alias_caller_module_property):
        try:
            probe()
        except Exception:  # the chain's hook raises where get_qualname gives no name
            pass
    # Not one lookup through __getattr__, no lazy object evaluated, no property run.
    assert shop.RAN == []


def test_keyboard_interrupt_inside_the_chain_is_not_swallowed(load_shop, monkeypatch):
    # The chain runs inspect.getattr_static, Python code where a Ctrl-C can land, for a "self" whose
    # attribute a plain lookup cannot tell (here, a self without it).
    shop = load_shop("get_qualname")

    def interrupted(*args):
        raise KeyboardInterrupt

    monkeypatch.setattr("inspect.getattr_static", interrupted)
    if HAS_CO_QUALNAME:
        assert shop.takes_self(1) == "shop.takes_self"
    else:
        with pytest.raises(KeyboardInterrupt):
            shop.takes_self(1)


def test_a_plain_method_is_named_without_python_code(load_shop, monkeypatch):
    # The commonest case, a method found on the class of its self, is read by C calls alone: a recorded
    # method's event before 3.11 would otherwise run getattr_static's Python code.
    shop = load_shop("get_qualname")
    monkeypatch.setattr("inspect.getattr_static", None)  # called, it would fail
    assert shop.Cart().total() == "shop.Cart.total"
    assert shop.Discount().total() == "shop.Cart.total"


def test_module_code(load_shop):
    assert load_shop("get_qualname").MODULE == "shop.<module>"


@pytest.mark.parametrize(
    "globals_, expected",
    [
        ({"__name__": "pkg.mod"}, "pkg.mod.<module>"),
        ({"__name__": None}, "None.<module>"),
        ({"__name__": "bad\udcff"}, "bad\ufffd\ufffd\ufffd.<module>"),
    ],
)
def test_module_code_takes_the_text_of_name(globals_, expected):
    namespace = dict(globals_, t=t, sys=sys)
    exec("result = t.get_qualname(sys._getframe())", namespace)
    assert namespace["result"] == expected


class NamedStr(str):
    def __str__(self):
        raise AssertionError("the program's __str__ ran")


class CountingGlobals(dict):
    """Globals that note every key asked of them through their own methods."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.asked = []

    def __getitem__(self, key):
        self.asked.append(key)
        return dict.__getitem__(self, key)

    def __missing__(self, key):
        self.asked.append(key)
        raise KeyError(key)


# No name, and none of the program's methods run, where the module name is
# missing (exec with a namespace of its own) or only its own methods could
# show it; a str subclass shows its characters. Before co_qualname the chain
# finds a function in the globals, and its __module__ is None there.
@pytest.mark.parametrize(
    "globals_, module_code, function",
    [
        ({}, None, None if HAS_CO_QUALNAME else "None.f"),
        ({"__name__": Unprintable(ValueError)}, None, None),
        ({"__name__": ("a", "b")}, None, None),
        ({"__name__": NamedStr("pkg")}, "pkg.<module>", "pkg.f"),
    ],
)
def test_module_name_that_cannot_be_shown_gives_no_name(globals_, module_code, function):
    namespace = dict(globals_, t=t, sys=sys)
    exec("result = t.get_qualname(sys._getframe())", namespace)
    assert namespace["result"] == module_code
    namespace = dict(globals_, t=t, sys=sys)
    exec(textwrap.dedent("def f():\n    return t.get_qualname(sys._getframe())\n"), namespace)
    assert namespace["f"]() == function


def test_globals_of_a_dict_subclass_are_read_as_a_dict():
    namespace = CountingGlobals(t=t, sys=sys, __name__="m")
    exec(textwrap.dedent("def f():\n    return t.get_qualname(sys._getframe())\n"), namespace)
    f = dict.__getitem__(namespace, "f")
    del namespace.asked[:]
    assert f() == "m.f"
    # The interpreter's own loads of t and sys go through __getitem__; none of ours.
    assert set(namespace.asked) <= {"t", "sys"}


def test_not_a_frame():
    for hook in (t.get_qualname, t.get_qualname_inner):
        with pytest.raises(TypeError, match=r"^'str' object cannot be converted to 'PyFrame'$"):
            hook("frame")


def test_no_reference_is_kept(load_shop):
    shop = load_shop("get_qualname")
    cart = shop.Cart()
    watched = [cart, shop.Cart, shop.Cart.__dict__["total"], shop.Cart.__dict__["size"], shop.compute, shop.__name__]

    def every_path():
        cart.total()
        cart.size
        shop.Cart.make()
        cart.nested()
        shop.call_compute()
        shop.takes_self(cart)
        shop.takes_cls(shop.Cart)
        shop.exec_function({"__qualname__": "Q"}, ValueError("boom"))

    every_path()
    gc.collect()  # the exec'd namespaces are cycles
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        every_path()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
