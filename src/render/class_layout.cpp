// The class-layout table: the host's _classify of a class, for the kinds the
// native writer renders, read from the host's own tables of classes
// (_EXACT_IDS, _LIBRARY, _BUILTIN_BASES) once per class; the sections follow
// serialize.py's.
#include "render/class_layout.h"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/names.h"
#include "render/safe_reads.h"

namespace orvo::writer {

namespace {

// Classes whose layout is kept, as the host keeps its handlers.
constexpr std::size_t kept_layouts = 2048;

// Declared here, defined in the sections below, in serialize.py's order.
void find_dict_getter(PyObject* mro, Layout& layout);
Kind object_kind(PyObject* mro, Layout& layout);
Kind library_entry(PyObject* serialize, PyObject* origin, PyTypeObject* cls, Layout& layout);

// --- per-type handlers -------------------------------------------------------

bool has_class(PyObject* mro, PyObject* cls) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (PyTuple_GET_ITEM(mro, i) == cls) return true;
    }
    return false;
}

// The host's tables of classes (_EXACT_IDS, _LIBRARY, _BUILTIN_BASES), when they are as it made them.
struct HostTables {
    Borrowed<PyObject> exact_ids, library, bases;  // from orvo.serialize's dict
};

bool host_tables(PyObject* serialize, HostTables& tables) {
    tables.exact_ids = Borrowed<PyObject>(item(serialize, names()._EXACT_IDS));
    tables.library = Borrowed<PyObject>(item(serialize, names()._LIBRARY));
    tables.bases = Borrowed<PyObject>(item(serialize, names()._BUILTIN_BASES));
    return tables.exact_ids && PyDict_CheckExact(tables.exact_ids) && tables.library &&
           PyDict_CheckExact(tables.library) && tables.bases && PyList_CheckExact(tables.bases);
}

// The host's _origin of a class, (module, name), as a tuple; null when it has no str module.
Ref origin_of(PyTypeObject* cls) {
    if (is_heap(cls)) {
        PyObject* module = module_of(cls);
        if (!module || !PyUnicode_CheckExact(heap_name(cls))) return Ref();
        return Ref::steal(PyTuple_Pack(2, module, heap_name(cls)));
    }
    const auto [module, name] = static_type_name(cls);
    Ref module_text = Ref::steal(PyUnicode_FromStringAndSize(module.data(), static_cast<Py_ssize_t>(module.size())));
    Ref name_text = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!module_text || !name_text) return Ref();
    return Ref::steal(PyTuple_Pack(2, module_text.get(), name_text.get()));
}

bool origin_is(PyObject* origin, const char* module, const char* name) {
    return PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(origin, 0), module) == 0 &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(origin, 1), name) == 0;
}

// The handler of orvo.serialize named `name` is `handler`.
bool handler_is(PyObject* serialize, PyObject* handler, PyObject* name) {
    return item(serialize, name) == handler;
}

// The host's _render_builtin, for the builtin callables written here.
bool builtin_callable(PyTypeObject* t) noexcept {
    return t == &PyCFunction_Type || t == &PyMethodDescr_Type || t == &PyWrapperDescr_Type ||
           t == &PyClassMethodDescr_Type;
}

// The kind of a class of the host's _EXACT table.
Kind exact_kind(PyObject* serialize, PyTypeObject* t, PyObject* handler) {
    if (handler_is(serialize, handler, names()._render_safe_repr)) return Kind::safe_repr;
    if (handler_is(serialize, handler, names()._render_builtin)) {
        return builtin_callable(t) ? Kind::builtin : Kind::host;
    }
    return Kind::host;
}

// A class made in C, whose slots are its C functions: a static class, or
// from 3.10 a heap class made immutable (as the standard modules' are).
bool c_class(PyTypeObject* t) noexcept {
#ifdef Py_TPFLAGS_IMMUTABLETYPE
    if (PyType_HasFeature(t, Py_TPFLAGS_IMMUTABLETYPE)) return true;
#endif
    return !is_heap(t);
}

// The kind of a class whose first builtin base in the host's order is `base`, handled by `handler`.
Kind base_kind(PyObject* serialize, Borrowed<PyTypeObject> base, PyObject* handler, Layout& layout) {
    layout.base = base;
    PyTypeObject* t = base.get();
    if (t == &PyType_Type) return Kind::class_;
    if (t == &PyModule_Type) return Kind::module;
    if (t == &PyUnicode_Type) return Kind::str_like;
    if (t == &PyDict_Type) return Kind::dict_like;
    if (t == &PyTuple_Type) return Kind::tuple_like;
    if (t == &PyList_Type) return Kind::list_like;
    if (t == &PySet_Type || t == &PyFrozenSet_Type) return Kind::set_like;
    if (t == &PyBytes_Type || t == &PyByteArray_Type) return Kind::bytes_like;
    if (as_object(t) == PyExc_BaseException) return Kind::exception;
    if (handler_is(serialize, handler, names()._render_deque) && c_class(t)) return Kind::deque;
    return Kind::host;
}

// The host's _classify of `t`, for what is written here: its exact types by
// id, then the first library class of the MRO, then the first builtin base in
// the host's order, then an object's fields.
ORVO_RARE Kind classify(PyObject* serialize, PyTypeObject* t, Layout& layout) {
    HostTables tables;
    if (!host_tables(serialize, tables)) return Kind::host;
    Ref id = Ref::steal(PyLong_FromVoidPtr(t));
    if (!id) return Kind::host;
    if (PyObject* handler = item(tables.exact_ids, id.get())) return exact_kind(serialize, t, handler);

    if (t == &PyBaseObject_Type) return Kind::opaque;  // "<object object>", a sentinel
    PyObject* mro = t->tp_mro;
    PyObject* object = as_object(&PyBaseObject_Type);
    if (!mro || !PyTuple_CheckExact(mro) || PyTuple_GET_SIZE(mro) < 2 ||
        PyTuple_GET_ITEM(mro, PyTuple_GET_SIZE(mro) - 1) != object) {
        return Kind::host;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        const auto cls = Borrowed<PyTypeObject>::checked(PyTuple_GET_ITEM(mro, i));
        if (!cls) continue;
        Ref origin = origin_of(cls.get());
        if (!origin) {
            if (PyErr_Occurred()) return Kind::host;
            continue;
        }
        if (!item(tables.library, origin.get())) continue;
        layout.library_class = Owned<PyTypeObject>::borrow(cls);
        find_dict_getter(mro, layout);
        return library_entry(serialize, origin.get(), cls.get(), layout);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tables.bases.get()); ++i) {
        PyObject* entry = PyList_GET_ITEM(tables.bases.get(), i);
        if (!PyTuple_CheckExact(entry) || PyTuple_GET_SIZE(entry) != 2) return Kind::host;
        const auto base = Borrowed<PyTypeObject>::checked(PyTuple_GET_ITEM(entry, 0));
        if (!base || !has_class(mro, base.object())) continue;
        return base_kind(serialize, base, PyTuple_GET_ITEM(entry, 1), layout);
    }
    return object_kind(mro, layout);
}

}  // namespace

Shared<Layout> add_layout(PyObject* serialize, PyTypeObject* t) {
    LayoutTable& table = layouts();
    Shared<Layout> layout(new Layout());
    layout->type = Owned<PyTypeObject>::borrow(t);
    layout->kind = classify(serialize, t, *layout);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        layout->kind = Kind::host;
    }
    if (table.size() >= kept_layouts) {
        // Dropping a class may run code that writes a value: into the new table.
        LayoutTable old;
        old.swap(table);
        table.emplace(t, layout);
        return layout;
    }
    return table.emplace(t, layout).first->second;
}

namespace {

// --- fields of an object, read through the type's descriptors ----------------

std::string_view utf8_or_empty(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

// The slot names a class declares (the host's _slot_members) into `layout`;
// false for a __slots__ of a kind the host reads from the class's members.
bool add_slots(PyTypeObject* cls, Layout& layout) {
    PyObject* declared = own(cls, names().__slots__);
    if (!declared) return true;
    std::vector<PyObject*> declared_names;
    if (PyUnicode_CheckExact(declared)) {
        declared_names.push_back(declared);
    } else if (PyTuple_CheckExact(declared) || PyList_CheckExact(declared)) {
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(declared); ++i) {
            PyObject* name = PySequence_Fast_GET_ITEM(declared, i);
            if (PyUnicode_CheckExact(name)) declared_names.push_back(name);
        }
    } else if (PyDict_CheckExact(declared)) {
        Py_ssize_t position = 0;
        PyObject *name, *value;
        while (PyDict_Next(declared, &position, &name, &value)) {
            if (PyUnicode_CheckExact(name)) declared_names.push_back(name);
        }
    } else {
        return false;
    }
    std::string_view owner = utf8_or_empty(heap_name(cls));
    if (owner.empty() && PyUnicode_GET_LENGTH(heap_name(cls)) != 0) return false;
    while (!owner.empty() && owner.front() == '_') owner.remove_prefix(1);
    for (PyObject* declared_name : declared_names) {
        Ref name = Ref::borrow(declared_name);
        std::string_view text = utf8_or_empty(declared_name);
        if (text.empty() && PyUnicode_GET_LENGTH(declared_name) != 0) return false;
        bool mangled = text.size() >= 2 && text.substr(0, 2) == "__" && text.substr(text.size() - 2) != "__";
        if (mangled && !owner.empty()) {
            // `owner` ends where the class name's text ends, so it is terminated.
            name = Ref::steal(PyUnicode_FromFormat("_%s%U",
                                                   owner.data(),  // NOLINT(bugprone-suspicious-stringview-data-usage)
                                                   declared_name));
            if (!name) return false;
        }
        PyObject* found = own(cls, name.get());
        if (found && Py_TYPE(found) == &PyMemberDescr_Type) layout.slots.emplace_back(name, Ref::borrow(found));
    }
    return true;
}

// Whether a class of an instance's MRO is the program's own, with plain names.
bool plain_class(PyTypeObject* cls) {
    return is_heap(cls) && PyUnicode_CheckExact(heap_name(cls)) && PyUnicode_CheckExact(heap_qualname(cls));
}

// The instance __dict__ descriptor, as the host's _Layout finds it: in the
// first class of the MRO that holds a "__dict__", when it is a standard one.
void find_dict_getter(PyObject* mro, Layout& layout) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        const auto cls = Borrowed<PyTypeObject>::checked(PyTuple_GET_ITEM(mro, i));
        if (!cls) continue;
        PyObject* found = own(cls, names().__dict__);
        if (found) {
            // A __dict__ the program defines (a property, say) is never called.
            if (Py_TYPE(found) == &PyGetSetDescr_Type || Py_TYPE(found) == &PyMemberDescr_Type) {
                layout.dict_getter = Ref::borrow(found);
            }
            return;
        }
    }
}

// The kind of an instance of no library class and no builtin base: a plain
// class's fields, or builtin classes' "<module.name object>" when none of them
// has a __dict__ or __slots__ of its own.
Kind object_kind(PyObject* mro, Layout& layout) {
    const Py_ssize_t classes = PyTuple_GET_SIZE(mro) - 1;  // object, last, has no fields, slots or library entry
    bool all_static = true, all_plain = true;
    for (Py_ssize_t i = 0; i < classes; ++i) {
        const auto cls = Borrowed<PyTypeObject>::checked(PyTuple_GET_ITEM(mro, i));
        if (!cls) return Kind::host;
        if (is_heap(cls)) {
            all_static = false;
            all_plain = all_plain && plain_class(cls);
        } else {
            all_plain = false;
            if (own(cls, names().__dict__) || own(cls, names().__slots__)) return Kind::host;
        }
    }
    if (all_static) return Kind::opaque;
    if (!all_plain) return Kind::host;
    find_dict_getter(mro, layout);
    for (Py_ssize_t i = classes - 1; i >= 0; --i) {
        const auto cls = Borrowed<PyTypeObject>::checked(PyTuple_GET_ITEM(mro, i));  // a class: the first loop saw
        if (!cls || !add_slots(cls.get(), layout)) return Kind::host;
    }
    // A repeated field name would replace a value in place: left to the host.
    for (std::size_t i = 0; i < layout.slots.size(); ++i) {
        PyObject* name = layout.slots[i].first.get();
        if (PyUnicode_CompareWithASCIIString(name, "__class__") == 0) return Kind::host;
        for (std::size_t j = 0; j < i; ++j) {
            if (PyUnicode_Compare(name, layout.slots[j].first.get()) == 0) return Kind::host;
        }
    }
    return Kind::object;
}

// --- library classes, found by module and name in the MRO --------------------

// The library classes whose handler is written here, by their origin.
Kind library_kind(PyObject* origin) {
    static const struct {
        const char* module;
        const char* name;
        Kind kind;
    } known[] = {
        {"enum", "Enum", Kind::enum_member},
        {"django.utils.functional", "Promise", Kind::promise},
        {"django.db.models.query", "QuerySet", Kind::queryset},
        {"django.db.models.query", "RawQuerySet", Kind::queryset},
        {"django.db.models.manager", "BaseManager", Kind::manager},
        {"django.utils.functional", "LazyObject", Kind::lazy_object},
        {"pathlib", "PurePath", Kind::path},
        {"pathlib._local", "PurePath", Kind::path},
        {"io", "IOBase", Kind::io},
        {"_io", "_IOBase", Kind::io},
        {"functools", "partial", Kind::partial},
        {"datetime", "datetime", Kind::datetime},
        {"datetime", "date", Kind::date},
        {"datetime", "time", Kind::time},
        {"datetime", "timedelta", Kind::timedelta},
        {"decimal", "Decimal", Kind::decimal},
        {"uuid", "UUID", Kind::uuid},
    };
    for (const auto& entry : known) {
        if (origin_is(origin, entry.module, entry.name)) return entry.kind;
    }
    return Kind::host;
}

// The kind of a library class found first in an MRO, with what its handler reads.
Kind library_entry(PyObject* serialize, PyObject* origin, PyTypeObject* cls, Layout& layout) {
    const Kind kind = library_kind(origin);
    if (kind == Kind::uuid) {
        // Its "int" slot; before 3.8 an entry of its instance __dict__, read through the layout's dict getter.
        PyObject* field = own(cls, names().int_);
        if (field && Py_TYPE(field) == &PyMemberDescr_Type) layout.field = Ref::borrow(field);
        return layout.field || layout.dict_getter ? kind : Kind::host;
    }
    if (kind == Kind::path || kind == Kind::partial) {
        PyObject* field = own(cls, kind == Kind::path ? names()._str : names().func);
        if (!field || Py_TYPE(field) != &PyMemberDescr_Type) return Kind::host;
        layout.field = Ref::borrow(field);
        if (kind == Kind::path) layout.make_text = Ref::borrow(own(cls, names().__str__));
        return kind;
    }
    const bool made_in_c = kind == Kind::datetime || kind == Kind::date || kind == Kind::time ||
                           kind == Kind::timedelta || kind == Kind::decimal;
    if (made_in_c && !c_class(cls)) return Kind::host;  // _pydecimal's, say: its text is Python code
    if (kind != Kind::host) return kind;
    // The host's summaries (request_summary.SUMMARIES), made by its own functions.
    PyObject* summaries_module = item(serialize, names().request_summary);
    PyObject* summaries = summaries_module && PyModule_CheckExact(summaries_module)
                              ? item(PyModule_GetDict(summaries_module), names().SUMMARIES)
                              : nullptr;
    PyObject* summary = summaries && PyDict_CheckExact(summaries) ? item(summaries, origin) : nullptr;
    if (!summary || !PyFunction_Check(summary)) return Kind::host;
    layout.make_text = Ref::borrow(summary);
    return Kind::summary;
}

}  // namespace

}  // namespace orvo::writer
