"""The Python package's layers depend one way: every import in python/orvo, a function's own included,
names a module of the same layer or of one below it."""

import ast
import pathlib

import pytest

PACKAGE = pathlib.Path(__file__).resolve().parent.parent / "python" / "orvo"

# Lowest first. A module belongs to the layer of the longest name here that is it or a package holding it.
LAYERS = (
    (
        "foundation",
        (
            "orvo._orvo",
            "orvo._orvo_host",
            "orvo._orvo_testing",
            "orvo.settings",
            "orvo.version",
            "orvo.vocabulary",
            "orvo.controls",
            "orvo.interrupts",
            "orvo.json_encoders",
            "orvo.git",
            "orvo.threads",
            "orvo.paths",
        ),
    ),
    ("values: serializing and masking", ("orvo.masking", "orvo.serialize", "orvo.request_summary", "orvo.sql_capture")),
    ("library rules", ("orvo.processors",)),
    (
        "model",
        (
            "orvo.calltree",
            "orvo.node_fields",
            "orvo.analysis",
            "orvo.summary",
            "orvo.profile",
            "orvo.diff",
            "orvo.calibration",
        ),
    ),
    ("renderers", ("orvo.render",)),
    # A save summarises the trace (model) and may send it on as OTLP (a renderer).
    ("storage", ("orvo.db", "orvo.query", "orvo.search", "orvo.otlp_send")),
    ("capture", ("orvo.profiler", "orvo")),
    ("test runners and middleware", ("orvo.per_test", "orvo.pytest_plugin", "orvo.django_runner", "orvo.middleware")),
    ("web", ("orvo.web",)),
    ("command line", ("orvo.cli", "orvo.__main__")),
)


def layer_of(module):
    """The index in LAYERS of a module's layer, or None for a module of no layer."""
    best = None
    for index, (_, names) in enumerate(LAYERS):
        for name in names:
            if (module == name or module.startswith(name + ".")) and (best is None or len(name) > len(best[1])):
                best = index, name
    return best[0] if best else None


def module_name(path):
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def _is_module(name):
    """Whether orvo's `name` is a module or package of its own (a native one included), not a name in one."""
    path = PACKAGE.parent.joinpath(*name.split("."))
    return path.is_dir() or path.with_suffix(".py").exists() or path.with_suffix(".pyi").exists()


def imported(module, source, is_package=False):
    """(line, orvo module) for each import of an orvo module in `source`, the code of `module`; a name
    imported from a package is the package's import unless it is a module of its own."""
    package = module if is_package else module.rpartition(".")[0]
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name == "orvo" or alias.name.startswith("orvo."):
                    yield node.lineno, alias.name
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = package.split(".")[: len(package.split(".")) - node.level + 1]
                origin = ".".join(base + ([node.module] if node.module else []))
            else:
                origin = node.module or ""
            if origin != "orvo" and not origin.startswith("orvo."):
                continue
            for alias in node.names:
                inner = origin + "." + alias.name
                yield node.lineno, inner if _is_module(inner) else origin


def upward(module, source, is_package=False):
    """The imports of `source` (the code of `module`) that reach above its layer, as messages."""
    own = layer_of(module)
    found = []
    for line, target in sorted(set(imported(module, source, is_package))):
        theirs = layer_of(target)
        if theirs is not None and theirs > own:
            found.append(
                "%s:%d imports %s (%s), above its own layer (%s)"
                % (module, line, target, LAYERS[theirs][0], LAYERS[own][0])
            )
    return found


MODULES = sorted(PACKAGE.rglob("*.py"))


def test_every_module_has_a_layer():
    assert [module_name(p) for p in MODULES if layer_of(module_name(p)) is None] == []


def test_no_module_imports_from_a_layer_above_its_own():
    found = []
    for path in MODULES:
        found += upward(module_name(path), path.read_text(encoding="utf-8"), path.name == "__init__.py")
    assert found == []


@pytest.mark.parametrize(
    "module, source, is_package, reaches",
    [
        ("orvo.calltree", "from orvo.render import labels", False, ["orvo.render.labels"]),
        ("orvo.calltree", "from orvo.render.labels import Style", False, ["orvo.render.labels"]),
        ("orvo.calltree", "import orvo.web.view", False, ["orvo.web.view"]),
        ("orvo.calltree", "def f():\n    from orvo.cli import main\n", False, ["orvo.cli"]),
        ("orvo.render.tree", "from ..web import assets", False, ["orvo.web.assets"]),
        ("orvo.render", "from ..cli.export import cmd_export", True, ["orvo.cli.export"]),
        ("orvo.masking", "from orvo import Profiler", False, ["orvo"]),
        ("orvo.render.tree", "from orvo import calltree, db", False, ["orvo.db"]),
        ("orvo.cli.show", "from orvo.render.tree import tree_lines\nfrom orvo import web", False, []),
        ("orvo.web.view", "import json\nfrom orvo.render import labels", False, []),
    ],
    ids=[
        "from a package",
        "a name from a module",
        "import",
        "in a function",
        "relative",
        "relative, from a package's __init__",
        "a name of the package's own",
        "the model below, storage above",
        "downward",
        "downward, and not orvo",
    ],
)
def test_an_import_reaching_above_its_layer_is_found(module, source, is_package, reaches):
    assert [message.split(" imports ")[1].split(" ")[0] for message in upward(module, source, is_package)] == reaches
