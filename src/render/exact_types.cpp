/*
 * Turns the rules argument into a vector of borrowed pointers once, then walks the records and
 * stops at the first value whose type fails. Malformed rules raise TypeError before any record is
 * looked at, even when there are no records. The pointers stay valid because the caller's rules
 * tuple holds everything they point to during the call.
 */
#include "render/exact_types.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "lib/errors.h"

namespace orvo {

namespace {

// One rule, read once per call.
struct Rule {
    Borrowed<PyObject> key;    // from the rules given
    Borrowed<PyObject> types;  // a tuple of types, from the rules given
    std::vector<Rule> inner;
};

std::vector<Rule> rules_of(PyObject* given) {
    if (!PyTuple_Check(given)) raise(PyExc_TypeError, "all_exactly_typed(): the rules must be a tuple");
    std::vector<Rule> rules;
    rules.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(given)));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(given); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(given, i);
        // Size 0 for a non-tuple makes the next test fail before PyTuple_GET_ITEM can read it.
        Py_ssize_t size = PyTuple_Check(entry) ? PyTuple_GET_SIZE(entry) : 0;
        if ((size != 2 && size != 3) || !PyUnicode_CheckExact(PyTuple_GET_ITEM(entry, 0)) ||
            !PyTuple_Check(PyTuple_GET_ITEM(entry, 1))) {
            raise(PyExc_TypeError, "all_exactly_typed(): each rule must be (key, types) or (key, types, rules)");
        }
        Rule rule{Borrowed<PyObject>(PyTuple_GET_ITEM(entry, 0)), Borrowed<PyObject>(PyTuple_GET_ITEM(entry, 1)), {}};
        if (size == 3) rule.inner = rules_of(PyTuple_GET_ITEM(entry, 2));
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Compares types by identity, so subclasses fail: True matches (bool,) but not (int,).
bool one_of(PyObject* types, PyObject* value) noexcept {
    PyObject* type = as_object(Py_TYPE(value));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(types); ++i) {
        if (PyTuple_GET_ITEM(types, i) == type) return true;
    }
    return false;
}

bool exactly_typed(PyObject* record, const std::vector<Rule>& rules) {
    for (const Rule& rule : rules) {
        PyObject* value = PyDict_GetItemWithError(record, rule.key);
        // Null means either an absent key or a failed lookup; only the pending error tells them
        // apart.
        if (!value) {
            if (PyErr_Occurred()) throw_pending();
            value = Py_None;
        }
        if (!one_of(rule.types, value)) return false;
        // With types (dict, NoneType), None passes here without the inner rules, while {} goes on
        // to them with its keys absent.
        if (!rule.inner.empty() && PyDict_CheckExact(value) && !exactly_typed(value, rule.inner)) return false;
    }
    return true;
}

}  // namespace

PyObject* all_exactly_typed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 2 || !(PyList_Check(args[0]) || PyTuple_Check(args[0]))) {
            raise(PyExc_TypeError, "all_exactly_typed() takes a list or tuple of records, and rules");
        }
        std::vector<Rule> rules = rules_of(args[1]);
        PyObject* records = args[0];
        // The PySequence_Fast macros need the list or tuple checked above.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(records); ++i) {
            PyObject* record = PySequence_Fast_GET_ITEM(records, i);
            if (PyDict_CheckExact(record) && !exactly_typed(record, rules)) Py_RETURN_FALSE;
        }
        Py_RETURN_TRUE;
    });
}

}  // namespace orvo
