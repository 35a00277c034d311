// The native value writer: the host serializer's text for the common values, written directly.
#pragma once

#include <Python.h>

#include <string>

namespace orvo {

// Appends to `out` the canonical JSON text of what "orvo.serialize" dump_json
// gives for `value`, when dump_json, its mask_text and masking.lookup are the
// host's own functions and every part of the value is of a kind written here
// exactly as the host writes it: exact dict, list, tuple, str, int, float,
// bool and None, objects of plain classes, the frame-locals proxy, functions,
// classes, builtin callables, sets, deques, bytes, modules, the values its
// _SAFE_REPR names, the subclasses of dict, list, tuple (named tuples too) and
// str, enum members, paths, files, exceptions, the datetime module's values,
// decimals and UUIDs, Django's lazy values, querysets and
// managers, and mappings whose keys are None, bools, ints, floats or classes
// with texts that differ. Otherwise returns false with `out` as it was, and
// the caller asks the host serializer, which then meets whatever stopped the
// writer itself. A
// KeyboardInterrupt raised by the host's masking is thrown as PyErrOccurred.
bool write_value_natively(std::string& out, PyObject* value);

// Whether write_value_natively is tried at all: yes, unless the process
// started with ORVO_NATIVE_SERIALIZER=0. Tests switch it.
bool native_writer_enabled() noexcept;
void set_native_writer_enabled(bool enabled) noexcept;

}  // namespace orvo
