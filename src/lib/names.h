// The interned names the core looks up (attributes, modules, dict keys), made
// once and kept for the life of the process: the one table of them.
#pragma once

#include <Python.h>

namespace orvo {

// clang-format off: one name a line
#define ORVO_INTERNED_NAMES(X)    \
    X(config)                     \
    X(db_path)                    \
    X(one_trace_per_test)         \
    X(trace_id)                   \
    X(_default_include_frames)    \
    X(native_profiler)            \
    X(filters)                    \
    X(include_frames)             \
    X(ignore_frames)              \
    X(wal_mode)                   \
    X(f_code)                     \
    X(f_lineno)                   \
    X(co_qualname)                \
    X(klass)                      \
    X(Task)                       \
    X(SQLUpdateCompiler)          \
    X(execute_sql)                \
    X(__code__)                   \
    X(__name__)                   \
    X(__qualname__)               \
    X(__module__)                 \
    X(__all__)                    \
    X(__version__)                \
    X(COMMIT_SHA)                 \
    X(argv)                       \
    X(process)                    \
    X(dump_json)                  \
    X(save_invocation_in_sqlite)  \
    X(getattr_static)             \
    X(property)                   \
    X(fget)                       \
    X(self)                       \
    X(cls)                        \
    X(type)                       \
    X(__spec__)                   \
    X(_initializing)              \
    X(max_trace_bytes)            \
    X(lenient_frame_paths)        \
    X(parent_trace_id)            \
    X(__getattr__)                \
    X(__getattribute__)           \
    X(_NATIVE_STOCK)              \
    X(mask_text)                  \
    X(settings)                   \
    X(masking)                    \
    X(cache)                      \
    X(lookup)                     \
    X(refresh)                    \
    X(_patterns)                  \
    X(SECRET_KEY_PATTERNS)        \
    X(SECRET_PATTERNS_ADDED)      \
    X(MASK)                       \
    X(note)                       \
    X(isoformat)                  \
    X(SERIALIZE_MAX_DEPTH)        \
    X(SERIALIZE_MAX_ITEMS)        \
    X(SERIALIZE_MAX_STRING)       \
    X(SERIALIZE_MAX_NODES)        \
    X(_FRAME_LOCALS)              \
    X(_LIBRARY)                   \
    X(_EXACT_IDS)                 \
    X(_BUILTIN_BASES)             \
    X(_NAME_LIMIT)                \
    X(_MASK_MARGIN)               \
    X(__dict__)                   \
    X(__slots__)                  \
    X(items)                      \
    X(SERIALIZE_OBJECT_DEPTH)     \
    X(SERIALIZE_OBJECT_ITEMS)     \
    X(_fields)                    \
    X(record)                     \
    X(end_record)                 \
    X(start)                      \
    X(end)                        \
    X(exit)                       \
    X(resumptions)                \
    X(locals)                     \
    X(qualname)                   \
    X(co_name)                    \
    X(path)                       \
    X(duration)                   \
    X(arg)                        \
    X(exception)                  \
    X(_str)                       \
    X(func)                       \
    X(__str__)                    \
    X(request_summary)            \
    X(SUMMARIES)                  \
    X(environ_summary)            \
    X(_name_)                     \
    X(_result_cache)              \
    X(model)                      \
    X(_wrapped)                   \
    X(empty)                      \
    X(_render_safe_repr)          \
    X(_render_builtin)            \
    X(_render_deque)              \
    X(sys)                        \
    X(inspect)                    \
    X(builtins)                   \
    X(monitoring)                 \
    X(events)                     \
    X(get_tool)                   \
    X(use_tool_id)                \
    X(register_callback)          \
    X(set_events)
// clang-format on

// The names that are no identifiers (module names, dict keys), or whose
// member would meet a macro of CPython's (RERAISE is an opcode), each with
// the member that holds it.
// clang-format off: one name a line
#define ORVO_INTERNED_TEXTS(X)                               \
    X(orvo_serialize, "orvo.serialize")                      \
    X(orvo_version, "orvo.version")                          \
    X(int_, "int")                                           \
    X(orvo_git, "orvo.git")                                  \
    X(orvo_db, "orvo.db")                                    \
    X(orvo_masking, "orvo.masking")                          \
    X(huey_api, "huey.api")                                  \
    X(django_sql_compiler, "django.db.models.sql.compiler")  \
    X(django_functional, "django.utils.functional")          \
    X(wsgi_input, "wsgi.input")                              \
    X(tool_name, "orvo")                                     \
    X(raise_event, "RAISE")                                  \
    X(reraise_event, "RERAISE")                              \
    X(handled_event, "EXCEPTION_HANDLED")                    \
    X(unwind_event, "PY_UNWIND")
// clang-format on

struct Names {
#define ORVO_DECLARE_NAME(n) PyObject* n;
#define ORVO_DECLARE_TEXT(n, text) PyObject* n;
    ORVO_INTERNED_NAMES(ORVO_DECLARE_NAME)
    ORVO_INTERNED_TEXTS(ORVO_DECLARE_TEXT)
#undef ORVO_DECLARE_TEXT
#undef ORVO_DECLARE_NAME
};

// Interns every name. Throws PyErrOccurred if the interpreter cannot make them.
Names make_names();

// The table, made on first use (under the interpreter lock). Inline, so that
// a use costs the check of a flag: the value writer takes names per value. A
// function-local static is initialised once even under concurrent first use;
// interning runs no Python code, so the lock is never given up inside.
inline const Names& names() {
    static const Names table = make_names();
    return table;
}

}  // namespace orvo
