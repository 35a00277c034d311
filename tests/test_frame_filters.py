"""Library rules and default exclusions, met by code objects that carry chosen file names."""

import _thread
import functools
import sys
import threading
import time
import types

import pytest

from support.code import replace_code
from support.host import events, frame_records
from orvo import _orvo


class Task:
    """Stands for huey's Task where a test brings its own huey.api."""


C, R = "call", "return"


def processed(position, *evts):
    return [("#%d" % position, e) for e in evts]


def recorded(name, *evts):
    return [(name, e) for e in evts]


# (code name, file under the test's directory, what its call and return become)
ROWS = [
    ("get_response", "orvo/middleware.py", processed(0, C, R)),
    ("get_response", "shop/middleware.py", recorded("get_response", C, R)),
    ("render", "django/template/backends/django.py", processed(1, C, R)),
    ("render", "django/template/backends/jinja2.py", recorded("render", C, R)),
    ("apply_async", "celery/app/task.py", processed(2, C, R)),
    ("apply_async", "sentry_sdk/integrations/celery.py", recorded("apply_async", C, R)),
    ("send", "requests/sessions.py", processed(4, C, R)),
    ("send", "mail/outbox.py", recorded("send", C, R)),
    ("do_open", "urllib/request.py", processed(5, C, R)),
    ("urlopen", "urllib3/connectionpool.py", processed(6, C, R)),
    ("urlopen", "urllib3/poolmanager.py", recorded("urlopen", C, R)),
    ("handle_uncaught_exception", "djangoish/handlers.py", processed(7, C) + recorded("handle_uncaught_exception", R)),
    ("handle_uncaught_exception", "flask/app.py", recorded("handle_uncaught_exception", C, R)),
    ("_log", "logging/__init__.py", recorded("_log", C) + processed(8, R)),
    ("_log", "mylogging/__init__.py", recorded("_log", C, R)),
    ("execute_sql", "django/db/models/sql/compiler.py", processed(9, C, R)),
    ("execute_sql", "django/db/models/sql/query.py", recorded("execute_sql", C, R)),
    ("startTest", "unittest/result.py", processed(10, C) + recorded("startTest", R)),
    ("stopTest", "unittest/result.py", processed(10, C) + recorded("stopTest", R)),
    ("addSkip", "unittest/result.py", processed(10, C) + recorded("addSkip", R)),
    ("stopTest", "unittest/case.py", recorded("stopTest", C, R)),
    # The plugin's module is orvo's own: what its rule does not take is left out.
    ("pytest_runtest_logstart", "orvo/pytest_plugin.py", processed(11, C)),
    ("pytest_runtest_logfinish", "orvo/pytest_plugin.py", processed(11, C)),
    # A name one letter off any row is met by no rule.
    ("sendd", "requests/sessions.py", recorded("sendd", C, R)),
    ("Send", "requests/sessions.py", recorded("Send", C, R)),
]


def fake_modules(monkeypatch, modules):
    # An import by dotted name imports the top package too: fake it as well.
    for name, module in modules.items():
        monkeypatch.setitem(sys.modules, name, module)


def sql_processors(host, update_compiler):
    processors = host.processors()
    type(processors[9]).klass = update_compiler
    return processors


class OtherCompiler:
    def execute_sql(self):
        return None


def own_events(records, name):
    return [e for e in events(records) if e[0] in (name,) or e[0].startswith("#")]


@pytest.mark.parametrize("name, relpath, expected", ROWS, ids=["%s:%s" % (r[0], r[1]) for r in ROWS])
def test_library_rules(host, make_function, name, relpath, expected):
    fn = make_function(relpath, name)
    processors = sql_processors(host, OtherCompiler)
    records = host.record(fn, processors=processors)
    assert own_events(records, name) == expected
    for call in host.calls:
        assert call.co_name == name


@pytest.mark.parametrize("is_task, expected", [(True, processed(3, C, R)), (False, recorded("execute", C, R))])
def test_huey_row_asks_whether_self_is_a_task(host, make_function, is_task, expected):
    execute = make_function("huey/api.py", "execute", "self")
    processors = host.processors()
    processors[3].klass = Task
    records = host.record(execute, Task() if is_task else object(), processors=processors)
    assert own_events(records, "execute") == expected


@pytest.fixture
def fake_huey(monkeypatch):
    """A huey.api whose Task is this file's."""
    api = types.ModuleType("huey.api")
    api.Task = Task
    fake_modules(monkeypatch, {"huey": types.ModuleType("huey"), "huey.api": api})
    return api


def test_huey_row_without_self_fails_with_key_error_and_keeps_klass(host, make_function, fake_huey):
    execute = make_function("huey/api.py", "execute", "task")
    processors = host.processors()
    with pytest.raises(KeyError, match="self"):
        host.run(execute, Task(), processors=processors)
    # Set before the lookup failed, and kept.
    assert processors[3].klass is Task


def test_huey_class_is_imported_once_and_cached_on_the_processor(host, make_function, fake_huey, monkeypatch):
    execute = make_function("huey/api.py", "execute", "self")
    processors = host.processors()
    assert processors[3].klass is None

    def twice():
        execute(Task())
        # A second import would find no Task now.
        monkeypatch.setitem(sys.modules, "huey.api", types.ModuleType("huey.api"))
        execute(Task())

    records = host.record(twice, processors=processors)
    assert processors[3].klass is Task
    assert own_events(records, "execute") == processed(3, C, R, C, R)


def test_processor_without_klass_fails_with_attribute_error(host, make_function):
    execute = make_function("huey/api.py", "execute", "self")
    processors = host.processors()
    del processors[3].klass
    with pytest.raises(AttributeError, match="klass"):
        host.run(execute, Task(), processors=processors)


def test_huey_import_failure_fails_the_event_and_leaves_klass_unset(host, make_function, monkeypatch):
    fake_modules(monkeypatch, {"huey": types.ModuleType("huey"), "huey.api": None})
    execute = make_function("huey/api.py", "execute", "self")
    processors = host.processors()
    with pytest.raises(ImportError):
        host.run(execute, Task(), processors=processors)
    assert processors[3].klass is None


def test_sql_row_skips_exactly_the_update_compilers_own_code(host, make_function, monkeypatch):
    # A stand-in for Django's compiler module, whose update compiler's
    # execute_sql lives in a file the SQL row matches.
    compiler = types.ModuleType("django.db.models.sql.compiler")
    update_execute_sql = make_function("django/db/models/sql/compiler.py", "execute_sql", "self")
    other_execute_sql = make_function("django/db/models/sql/compiler.py", "execute_sql", "self")
    compiler.SQLUpdateCompiler = type("SQLUpdateCompiler", (), {"execute_sql": update_execute_sql})
    fake_modules(monkeypatch, {"django": types.ModuleType("django"), "django.db.models.sql.compiler": compiler})
    processors = host.processors()
    sql_type = type(processors[9])
    assert sql_type.klass is None

    def both():
        compiler.SQLUpdateCompiler().execute_sql()
        monkeypatch.setitem(sys.modules, "django.db.models.sql.compiler", types.ModuleType("gone"))
        other_execute_sql(None)

    records = host.record(both, processors=processors)
    assert sql_type.klass is compiler.SQLUpdateCompiler
    assert "klass" not in vars(processors[9])
    assert own_events(records, "execute_sql") == recorded("execute_sql", C, R) + processed(9, C, R)
    assert [c.frame.f_code for c in host.calls] == [other_execute_sql.__code__] * 2


# (file name, code name, excluded): the default exclusions 1 to 6.
STATIC_EXCLUSIONS = [
    ("mylib/pythonic/app.py", "f", True),  # "lib/python" anywhere
    ("venv/site-packages/pkg/mod.py", "f", True),
    ("venv/site-packages-old/pkg/mod.py", "f", False),
    ("<frozen importlib._bootstrap>", "f", True),
    ("<frozen>", "f", False),
    # orvo's modules that hold a rule's function; the host's own patterns leave out the others.
    ("orvo/middleware.py", "f", True),
    ("orvo/middleware_extra.py", "f", True),
    ("orvo/pytest_plugin.py", "f", True),
    ("orvo/profiler.py", "f", False),
    ("orvo/serialize.py", "f", False),
    ("<string>", "f", True),
    ("<stdin>", "f", False),
    ("<attrs generated init app.Point>", "f", True),
    ("<attrs generate", "f", False),  # 15 bytes: too short for the prefix
    ("app/views.py", "f", False),
    ("app/views.py", "<module>", True),
    ("app/views.py", "<modulex>", False),
]


@pytest.mark.parametrize("relpath, name, excluded", STATIC_EXCLUSIONS)
def test_default_exclusions(host, make_function, monkeypatch, relpath, name, excluded):
    # Pseudo file names ("<...>") are made real files in the working
    # directory, so that a frame that is recorded has a path.
    root = make_function.root
    monkeypatch.chdir(root)
    path = root / relpath
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("\n")
    filename = relpath if relpath.startswith("<") else str(path)
    if name in ("<module>", "<modulex>"):
        code = replace_code(compile("x = 1\n", filename, "exec"), co_name=name)
        fn = lambda: exec(code, {"__name__": "made"})  # noqa: E731
    else:
        fn = make_function(relpath, name, filename=filename)
    records = frame_records(host.record(fn), name)
    assert [r["event"] for r in records] == ([] if excluded else [C, R])


def test_module_bodies_are_never_recorded_without_an_include(host, make_function):
    path = make_function.root / "app" / "module.py"
    path.parent.mkdir(parents=True)
    path.write_text("x = 1\n")
    code = compile(path.read_text(), str(path), "exec")
    assert frame_records(host.record(exec, code, {"__name__": "made"}), "<module>") == []
    included = frame_records(host.record(exec, code, {"__name__": "made"}, include=["app/module"]), "<module>")
    assert [r["event"] for r in included] == [C, R]


@pytest.fixture
def attrs_chain(make_function):
    """An application function called from attrs' _make.py, directly or through a nameless file.

    Each entry starts and stops recording itself, so that no frame without a
    file (which has no path) is ever recorded."""
    app = make_function("app/models.py", "app_function")
    namespace = {"app_function": app}
    recording = "register()\nresult = %s\nstop()\nreturn result"
    make_function("", "nameless", "register, stop", recording % "app_function()", filename="", namespace=namespace)
    for relpath, name, body in [
        ("site/attr/_make.py", "make_direct", recording % "app_function()"),
        ("site/attr/_make.py", "make_nameless", "return nameless(register, stop)"),
        ("site/attr/_make_.py", "make_other", recording % "app_function()"),
        ("elsewhere/tool.py", "tool_nameless", "return nameless(register, stop)"),
    ]:
        make_function(relpath, name, "register, stop", body, namespace=namespace)
    return namespace


@pytest.mark.parametrize(
    "entry, excluded",
    [
        ("make_direct", True),
        ("make_nameless", True),  # the caller has no file name: its caller decides
        ("make_other", False),
        ("tool_nameless", False),
    ],
)
def test_attrs_callers_exclude_their_callees(host, attrs_chain, entry, excluded):
    host_profiler = host.profiler()
    try:
        attrs_chain[entry](functools.partial(_orvo.register_profiler, host_profiler), _orvo.register_noop_profiler)
    finally:
        _orvo.register_noop_profiler()
    records = host.save(host_profiler)
    assert [r["co_name"] for r in records] == ([] if excluded else ["app_function"] * 2)


def test_frame_without_a_caller_is_not_excluded_by_attrs(host):
    # A thread's outermost frame has no caller; it registers itself and its
    # return is the first event.
    host_profiler = host.profiler()
    done = threading.Event()

    def outermost():
        _orvo.register_profiler(host_profiler)
        done.set()
        return "out"

    threads = _thread._count()
    _thread.start_new_thread(outermost, ())
    assert done.wait(10)
    # Saving while that thread is still inside its last event would clash.
    while _thread._count() > threads:
        time.sleep(0.01)
    records = host.save(host_profiler)
    assert [(r["co_name"], r["event"], r["arg"]) for r in records[:1]] == [("outermost", R, "out")]


def test_rules_come_before_exclusions_and_patterns_before_rules(host, make_function):
    send = make_function("venv/site-packages/requests/sessions.py", "send")
    assert own_events(host.record(send), "send") == processed(4, C, R)
    assert own_events(host.record(send, include=["requests/"]), "send") == recorded("send", C, R)
    assert own_events(host.record(send, ignore=["requests/"]), "send") == []
    # Include wins over ignore.
    both = own_events(host.record(send, include=["requests/"], ignore=["requests/"]), "send")
    assert both == recorded("send", C, R)


def test_attrs_test_runs_only_after_the_static_exclusions(host, make_function):
    # A caller whose file name cannot be encoded makes the attrs test fail,
    # so a callee reaches that test only when exclusions 1-6 let it through.
    app = make_function("app/callee.py", "callee")
    library = make_function("venv/site-packages/pkg/callee.py", "library_callee")
    seen = []
    namespace = {"seen": seen, "app": app, "library": library, "register": None}
    make_function(
        "",
        "from_surrogate",
        "register",
        "register()\n"
        "for f in (library, app):\n"
        "    try:\n"
        "        seen.append(f())\n"
        "    except UnicodeEncodeError as e:\n"
        "        seen.append(type(e).__name__)",
        filename="/x/\udcff.py",
        namespace=namespace,
    )
    host_profiler = host.profiler()
    try:
        with pytest.raises(UnicodeEncodeError):
            # Its own return fails too: its file name cannot be read.
            namespace["from_surrogate"](functools.partial(_orvo.register_profiler, host_profiler))
    finally:
        _orvo.register_noop_profiler()
    assert seen == [1, "UnicodeEncodeError"]
