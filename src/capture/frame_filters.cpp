// The library rules that hand events to frame processors, and the default exclusions.
#include <array>

#include "capture/stages.h"
#include "host/host.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/text.h"

namespace orvo {

namespace {

// Each table is a function-local static: built on first use, once per
// process even when threads get there together, and never freed.
#define ORVO_FINDER(NAME, PATTERN)                \
    const Finder& NAME() {                        \
        static const Finder finder{PATTERN};      \
        return finder;                            \
    }

ORVO_FINDER(MIDDLEWARE_FINDER, "/orvo/middleware.py")
ORVO_FINDER(TEMPLATE_FINDER, "django/template/backends/django.py")
ORVO_FINDER(CELERY_FINDER, "celery")
ORVO_FINDER(SENTRY_FINDER, "sentry_sdk")
ORVO_FINDER(HUEY_FINDER, "/huey/api.py")
ORVO_FINDER(REQUESTS_FINDER, "requests/sessions")
ORVO_FINDER(URLLIB_FINDER, "urllib/request")
ORVO_FINDER(URLLIB3_FINDER, "urllib3/connectionpool")
ORVO_FINDER(DJANGO_FINDER, "django")
ORVO_FINDER(LOGGING_FINDER, "/logging/")
ORVO_FINDER(SQL_FINDER, "/django/db/models/sql/compiler.py")
ORVO_FINDER(UNITTEST_FINDER, "unittest/result.py")
ORVO_FINDER(PYTEST_FINDER, "orvo/pytest_plugin.py")
ORVO_FINDER(FROZEN_FINDER, "<frozen ")
ORVO_FINDER(EXEC_FINDER, "<string>")

#undef ORVO_FINDER

const std::array<Finder, 2>& LIBRARY_FINDERS() {
    static const std::array<Finder, 2> finders{Finder{"lib/python"}, Finder{"/site-packages/"}};
    return finders;
}

const std::array<Finder, 3>& ORVO_FINDERS() {
    static const std::array<Finder, 3> finders{Finder{"/orvo/middleware"}, Finder{"/orvo/profiler"},
                                               Finder{"/orvo/serialize"}};
    return finders;
}

template <std::size_t N>
bool any_matches(const std::array<Finder, N>& finders, std::string_view text) noexcept {
    for (const Finder& f : finders) {
        if (f.matches(text)) return true;
    }
    return false;
}

constexpr LibraryRule to_processor(bool matched, std::uint8_t position) noexcept {
    return matched ? LibraryRule{LibraryRule::Processor, position} : LibraryRule{};
}

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

LibraryRule library_rule(std::string_view code_name, Event event, std::string_view file_name) {
    // The length picks at most three names to compare; a finder runs only
    // once the name (and the event, where the row names one) has matched.
    const bool call = event == Event::Call;
    switch (code_name.size()) {
        case 4:
            if (code_name == "send") return to_processor(REQUESTS_FINDER().matches(file_name), 4);
            if (code_name == "_log") return to_processor(!call && LOGGING_FINDER().matches(file_name), 8);
            break;
        case 6:
            if (code_name == "render") return to_processor(TEMPLATE_FINDER().matches(file_name), 1);
            break;
        case 7:
            if (code_name == "execute") {
                return HUEY_FINDER().matches(file_name) ? LibraryRule{LibraryRule::Huey, 3} : LibraryRule{};
            }
            if (code_name == "do_open") return to_processor(URLLIB_FINDER().matches(file_name), 5);
            if (code_name == "urlopen") return to_processor(URLLIB3_FINDER().matches(file_name), 6);
            break;
        case 8:
            if (code_name == "stopTest") return to_processor(call && UNITTEST_FINDER().matches(file_name), 10);
            break;
        case 9:
            if (code_name == "startTest") return to_processor(call && UNITTEST_FINDER().matches(file_name), 10);
            break;
        case 11:
            if (code_name == "apply_async") {
                return to_processor(CELERY_FINDER().matches(file_name) && !SENTRY_FINDER().matches(file_name), 2);
            }
            if (code_name == "execute_sql") {
                return SQL_FINDER().matches(file_name) ? LibraryRule{LibraryRule::Sql, 9} : LibraryRule{};
            }
            break;
        case 12:
            if (code_name == "get_response") return to_processor(MIDDLEWARE_FINDER().matches(file_name), 0);
            break;
        case 23:
            if (code_name == "pytest_runtest_logstart") {
                return to_processor(call && PYTEST_FINDER().matches(file_name), 11);
            }
            break;
        case 24:
            if (code_name == "pytest_runtest_logfinish") {
                return to_processor(call && PYTEST_FINDER().matches(file_name), 11);
            }
            break;
        case 25:
            if (code_name == "handle_uncaught_exception") {
                return to_processor(call && DJANGO_FINDER().matches(file_name), 7);
            }
            break;
        default:
            break;
    }
    return {};
}

bool is_excluded_by_default_statically(std::string_view code_name, std::string_view file_name) {
    if (any_matches(LIBRARY_FINDERS(), file_name)) return true;
    if (FROZEN_FINDER().matches(file_name)) return true;
    if (any_matches(ORVO_FINDERS(), file_name)) return true;
    if (code_name == "<module>") return true;
    if (EXEC_FINDER().matches(file_name)) return true;
    return file_name.substr(0, 16) == "<attrs generated";
}

bool use_huey_filter(PyFrameObject* frame, PyObject* processor) {
    const Names& n = names();
    // The class is imported on the first "execute" met in huey's api module
    // and cached on the processor; once set it is never reset.
    if (require(PyObject_GetAttr(processor, n.klass)).is(Py_None)) {
        Ref module = host::import("huey.api");
        Ref task = require(PyObject_GetAttr(module.get(), n.Task));
        require_status(PyObject_SetAttr(processor, n.klass, task.get()));
    }
    Ref klass = require(PyObject_GetAttr(processor, n.klass));
    Ref locals = require(PyObject_GetAttr(reinterpret_cast<PyObject*>(frame), n.f_locals));
    Ref self = require(PyObject_GetItem(locals.get(), n.self));
    return require_status(PyObject_IsInstance(self.get(), klass.get())) == 1;
}

bool use_sql_filter(PyFrameObject* frame, PyObject* processor) {
    const Names& n = names();
    // Cached on the processor's type, not on the processor.
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(processor));
    if (require(PyObject_GetAttr(type, n.klass)).is(Py_None)) {
        Ref module = host::import("django.db.models.sql.compiler");
        Ref compiler = require(PyObject_GetAttr(module.get(), n.SQLUpdateCompiler));
        require_status(PyObject_SetAttr(type, n.klass, compiler.get()));
    }
    Ref code = require(PyObject_GetAttr(reinterpret_cast<PyObject*>(frame), n.f_code));
    Ref klass = require(PyObject_GetAttr(type, n.klass));
    Ref method = require(PyObject_GetAttr(klass.get(), n.execute_sql));
    Ref own_code = require(PyObject_GetAttr(method.get(), n.__code__));
    // SQLUpdateCompiler.execute_sql hands the work to SQLCompiler.execute_sql,
    // whose events are the ones wanted; its own would record the query twice.
    return !code.is(own_code.get());
}

bool attrs_filter(PyFrameObject* frame) {
    // Runs for every event about to be recorded: C accessors, not attribute
    // reads, and nothing allocated.
    Ref caller = compat::frame_back(frame);
    if (!caller) return false;
    Ref code = compat::frame_code(reinterpret_cast<PyFrameObject*>(caller.get()));
    std::string_view file_name = utf8_of_str(compat::code_filename(code.get()));
    if (file_name.empty()) {
        // A caller without a file name tells nothing: its own caller decides.
        Ref outer = compat::frame_back(reinterpret_cast<PyFrameObject*>(caller.get()));
        if (!outer) return false;
        code = compat::frame_code(reinterpret_cast<PyFrameObject*>(outer.get()));
        file_name = utf8_of_str(compat::code_filename(code.get()));
    }
    return ends_with(file_name, "attr/_make.py");
}

}  // namespace orvo
