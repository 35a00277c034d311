// How a host sequence becomes a list of strings or of objects.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "lib/refs.h"

namespace orvo {

// A str is refused, a non-sequence gives the "Sequence" conversion error,
// items are taken by iteration; every item must be a str.
std::vector<std::string> to_string_list(PyObject* value);
// The same, but an item that UTF-8 cannot encode (lone surrogates, as
// undecodable command-line bytes arrive) is shown with U+FFFD instead of failing.
std::vector<std::string> to_lossy_string_list(PyObject* value);
// The same, keeping each item as it is.
std::vector<Ref> to_object_list(PyObject* value);

}  // namespace orvo
