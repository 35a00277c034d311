// Every call from the core into the host package and the standard modules.
#include "host/host.h"

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/text.h"
#include "profiler/list_conversion.h"

namespace orvo::host {

Ref import(const char* name) {
    return require(PyImport_ImportModule(name));
}

Ref dump_json(PyObject* value) {
    Ref module = import("orvo.serialize");
    Ref function = require(PyObject_GetAttr(module.get(), names().dump_json));
    return require(compat::call_one(function.get(), value));
}

std::string version() {
    Ref module = import("orvo.version");
    Ref value = require(PyObject_GetAttr(module.get(), names().__version__));
    return std::string(utf8_of_str(value.get()));
}

std::optional<std::string> commit_sha() {
    Ref module = import("orvo.git");
    Ref value = require(PyObject_GetAttr(module.get(), names().COMMIT_SHA));
    if (value.is(Py_None)) return std::nullopt;
    return std::string(utf8_of_str(value.get()));
}

std::vector<std::string> argv() {
    Ref module = import("sys");
    Ref value = require(PyObject_GetAttr(module.get(), names().argv));
    return to_string_list(value.get());
}

Ref storage_function() {
    Ref module = import("orvo.db");
    return require(PyObject_GetAttr(module.get(), names().save_invocation_in_sqlite));
}

void call_storage(PyObject* function, std::string_view db_path, std::string_view trace_id, std::string_view text,
                  PyObject* wal_mode) {
    Ref path = new_str(db_path);
    Ref id = new_str(trace_id);
    Ref document = new_str(text);
    Ref result = require(PyObject_CallFunctionObjArgs(function, path.get(), id.get(), document.get(), wal_mode, nullptr));
}

Ref getattr_static() {
    Ref module = import("inspect");
    return require(PyObject_GetAttr(module.get(), names().getattr_static));
}

Ref property_type() {
    Ref module = import("builtins");
    return require(PyObject_GetAttr(module.get(), names().property));
}

}  // namespace orvo::host
