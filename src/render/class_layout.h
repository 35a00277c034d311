// The class-layout table: how the host serializer renders the instances of a
// class, found once per class as its _classify and _Layout find it, and kept.
#pragma once

#include <Python.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/refs.h"
#include "lib/shared.h"

namespace orvo::writer {

// What the host's _classify picks for a class, among what is written here;
// `host` for the rest.
enum class Kind : unsigned char {
    host,
    object,       // _render_object of a plain class: its fields
    opaque,       // _render_object of builtin classes with no field to read: "<module.name object>"
    tuple_like,   // _render_tuple: a named tuple's fields, else its items
    list_like,    // _render_list
    dict_like,    // _render_dict
    str_like,     // _render_str
    set_like,     // _render_set
    deque,        // _render_deque
    bytes_like,   // _bytes_renderer
    class_,       // _render_class, for a class whose metaclass is not type itself
    module,       // _render_module
    safe_repr,    // _render_safe_repr: the C repr of range, complex, re.Pattern...
    builtin,      // _render_builtin: builtin functions and methods, method descriptors
    enum_member,  // _render_enum
    promise,      // _promise: Django's lazy values
    queryset,     // _render_queryset
    manager,      // _render_manager
    lazy_object,  // _render_lazy_object
    path,         // _path
    io,           // _render_io
    partial,      // _partial: the function a functools.partial calls
    summary,      // _summarised: the host's summary of a request or an environment
    datetime,     // _render_datetime
    date,         // _render_date
    time,         // _render_time
    timedelta,    // _render_timedelta
    decimal,      // _decimal
    uuid,         // _uuid: the "int" slot
    exception,    // _render_exception: the exception's args
};

// How the host renders instances of one class, found as its _classify and
// _Layout find it.
struct Layout {
    Owned<PyTypeObject> type;  // held, so that no other class takes its address meanwhile
    Kind kind = Kind::host;
    Ref dict_getter;                         // the instance __dict__ descriptor, if standard
    std::vector<std::pair<Ref, Ref>> slots;  // (name, member descriptor), in the host's order
    Owned<PyTypeObject> library_class;       // the library class found in the MRO (a promise's name)
    Ref field;                               // a path's "_str", a partial's "func", a UUID's "int" member descriptor
    Ref make_text;  // what the host calls to make the text: a path class's own __str__, a summary function
    Borrowed<PyTypeObject> base;  // the builtin base read through (a set's, a deque's, bytes')
    // The class's qualified name ("module.qualname") as an object's text
    // shows it, escaped for a JSON string, made of the __qualname__ and
    // __module__ held beside it: made again when either is another object.
    struct QualifiedName {
        Ref qualname, module;
        std::string escaped;
    };
    mutable QualifiedName qualified;
    int uses = 0;
};

using LayoutTable = std::unordered_map<PyTypeObject*, Shared<Layout>>;

// The table. Never destroyed: it holds references, which must not be dropped
// after the interpreter ends.
inline LayoutTable& layouts() {
    static LayoutTable* const table = new LayoutTable();
    return *table;
}

// The layout of `t` classified through `serialize` (the dict of
// "orvo.serialize"), and kept in the table.
Shared<Layout> add_layout(PyObject* serialize, PyTypeObject* t);

// The layout of the instances of `t`: inline, as a walk asks for it for
// every value of a class of its own.
inline Shared<Layout> layout_of(PyObject* serialize, PyTypeObject* t) {
    LayoutTable& table = layouts();
    auto found = table.find(t);
    if (found != table.end()) return found->second;
    return add_layout(serialize, t);
}

// The instance __dict__ as the host's _Layout.instance_dict reads it: an exact dict, or null.
inline Ref instance_dict(const Layout& layout, PyObject* v, PyTypeObject* t) {
    if (!layout.dict_getter) return Ref();
    PyObject* getter = layout.dict_getter.get();
    Ref dict = Ref::steal(Py_TYPE(getter)->tp_descr_get(getter, v, as_object(t)));
    if (!dict) PyErr_Clear();
    return dict && PyDict_CheckExact(dict.get()) ? dict : Ref();
}

}  // namespace orvo::writer
