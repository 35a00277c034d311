// A check of records read from JSON against rules of the exact types each
// key may hold: one native loop over a run of records where reading them
// costs little more.
#pragma once

#include <Python.h>

namespace orvo {

// all_exactly_typed(records, rules, /): whether every dict among `records`
// (a list or a tuple) holds, at each key of `rules`, a value whose type is exactly one
// of the key's types, an absent key counting as None. `rules` is a tuple of
// (key, types) or (key, types, inner rules) tuples, `types` a tuple of
// types; a value that is a dict is checked against the inner rules too. Other
// records are passed over. No method of any value is called.
PyObject* all_exactly_typed(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

}  // namespace orvo
