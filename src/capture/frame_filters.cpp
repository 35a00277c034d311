// Matching the library rules, the default exclusions, and the rules' frame tests.
#include "capture/frame_filters.h"
#include "host/host.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/finder.h"
#include "lib/names.h"
#include "lib/text.h"

namespace orvo {

namespace {

// The default exclusions that the names decide (docs/library-rules.md): the
// standard library and installed packages, frozen modules, the two modules of
// orvo's that hold a library rule's function, and exec'd strings by file name;
// then module bodies and attrs' generated code. The host ignores the rest of
// its package by its own patterns (orvo.settings.OWN_FILE_PATTERNS), which come
// before the rules and so cannot name these two.
constexpr std::string_view excluded_file_patterns[] = {
    "lib/python", "/site-packages/", "<frozen ", "/orvo/middleware", "/orvo/pytest_plugin", "<string>",
};

bool ends_with(std::string_view text, std::string_view suffix) noexcept {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

const LibraryRule* library_rule_for(std::string_view code_name, Event event, std::string_view file_name) noexcept {
    // Runs once per code object and registration (the routes are cached):
    // a short walk, a finder only once the name and the event fit.
    for (const LibraryRule& rule : library_rules) {
        if (rule.code_name != code_name) continue;
        if (!takes(rule.events, event) || !contains(file_name, rule.file_pattern)) return nullptr;
        if (!rule.unless_file.empty() && contains(file_name, rule.unless_file)) return nullptr;
        return &rule;
    }
    return nullptr;
}

bool is_excluded_by_default_statically(std::string_view code_name, std::string_view file_name) noexcept {
    for (std::string_view pattern : excluded_file_patterns) {
        if (contains(file_name, pattern)) return true;
    }
    return code_name == "<module>" || file_name.substr(0, 16) == "<attrs generated";
}

bool use_huey_filter(PyFrameObject* frame, PyObject* processor) {
    const Names& n = names();
    // The class is imported on the first "execute" met in huey's api module
    // and cached on the processor; once set it is never reset.
    if (require(PyObject_GetAttr(processor, n.klass)).is(Py_None)) {
        Ref module = host::import(n.huey_api);
        Ref task = require(PyObject_GetAttr(module.get(), n.Task));
        require_status(PyObject_SetAttr(processor, n.klass, task.get()));
    }
    Ref klass = require(PyObject_GetAttr(processor, n.klass));
    Ref locals = require(compat::frame_locals(frame, compat::frame_code(frame).get()));
    Ref self = require(PyObject_GetItem(locals.get(), n.self));
    return require_status(PyObject_IsInstance(self.get(), klass.get())) == 1;
}

bool use_sql_filter(PyFrameObject* frame, PyObject* processor) {
    const Names& n = names();
    // Cached on the processor's type, not on the processor.
    PyObject* type = as_object(Py_TYPE(processor));
    if (require(PyObject_GetAttr(type, n.klass)).is(Py_None)) {
        Ref module = host::import(n.django_sql_compiler);
        Ref compiler = require(PyObject_GetAttr(module.get(), n.SQLUpdateCompiler));
        require_status(PyObject_SetAttr(type, n.klass, compiler.get()));
    }
    Ref code = require(PyObject_GetAttr(as_object(frame), n.f_code));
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
    Ref code = compat::frame_code(known_cast<PyFrameObject>(caller.get()));
    std::string_view file_name = utf8_of_str(compat::code_filename(code.get()));
    if (file_name.empty()) {
        // A caller without a file name tells nothing: its own caller decides.
        Ref outer = compat::frame_back(known_cast<PyFrameObject>(caller.get()));
        if (!outer) return false;
        code = compat::frame_code(known_cast<PyFrameObject>(outer.get()));
        file_name = utf8_of_str(compat::code_filename(code.get()));
    }
    return ends_with(file_name, "attr/_make.py");
}

}  // namespace orvo
