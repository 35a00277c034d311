// The host JSON bridge: a host value, through the host serializer, to JSON text.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace orvo {

// Appends to `out` the compact canonical form of "orvo.serialize"
// dump_json(value): written by the native value writer where it can, else
// the host's text read under the reading rules. On failure `out` is left as
// it was and PyErrOccurred is thrown.
void dump_json_into(std::string& out, PyObject* value);

// Reads host JSON text into `out` as dump_json_into does; a fault of the text
// raises ValueError naming the fault and its line and column.
void load_host_json_into(std::string& out, std::string_view text);

}  // namespace orvo
