// Interned attribute names, made once and kept for the life of the process.
#pragma once

#include <Python.h>

namespace orvo {

#define ORVO_INTERNED_NAMES(X)                                                          \
    X(config) X(db_path) X(one_trace_per_test) X(trace_id) X(_default_include_frames)   \
    X(native_profiler) X(filters) X(include_frames) X(ignore_frames) X(wal_mode)        \
    X(f_code) X(f_lineno) X(co_qualname) X(klass) X(Task)                               \
    X(SQLUpdateCompiler) X(execute_sql) X(__code__) X(__name__) X(__qualname__)         \
    X(__module__) X(__all__) X(__version__) X(COMMIT_SHA) X(argv) X(process)            \
    X(dump_json) X(save_invocation_in_sqlite) X(getattr_static) X(property) X(fget)     \
    X(self) X(cls) X(type) X(__spec__) X(_initializing) X(max_trace_bytes)              \
    X(lenient_frame_paths)                                                              \
    X(parent_trace_id) X(__getattr__) X(__getattribute__)                               \
    X(_NATIVE_STOCK) X(mask_text) X(settings) X(masking) X(cache) X(lookup) X(refresh)  \
    X(_patterns) X(SECRET_KEY_PATTERNS) X(SECRET_PATTERNS_ADDED) X(MASK)                \
    X(SERIALIZE_MAX_DEPTH) X(SERIALIZE_MAX_ITEMS) X(SERIALIZE_MAX_STRING)               \
    X(SERIALIZE_MAX_NODES) X(_FRAME_LOCALS) X(_LIBRARY) X(_EXACT_IDS) X(_BUILTIN_BASES) \
    X(_NAME_LIMIT) X(_MASK_MARGIN) X(__dict__) X(__slots__) X(items)                    \
    X(SERIALIZE_OBJECT_DEPTH) X(SERIALIZE_OBJECT_ITEMS) X(_fields)                      \
    X(record) X(end_record) X(start) X(end) X(exit) X(resumptions) X(locals)            \
    X(qualname) X(co_name) X(path) X(duration) X(arg) X(exception)

struct Names {
#define ORVO_DECLARE_NAME(n) PyObject* n;
    ORVO_INTERNED_NAMES(ORVO_DECLARE_NAME)
#undef ORVO_DECLARE_NAME
};

// Interns every name on first use (under the interpreter lock). Throws
// PyErrOccurred if the interpreter cannot make them.
const Names& names();

}  // namespace orvo
