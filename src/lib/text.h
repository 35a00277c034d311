// Text conversions between Python objects and UTF-8.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "lib/refs.h"

namespace orvo {

// The `__qualname__` of the value's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* value);

// The UTF-8 text of a str, valid while `value` lives. Not a str: conversion
// TypeError for "PyString". Not encodable (lone surrogates): the interpreter's
// UnicodeEncodeError.
std::string_view utf8_of_str(PyObject* value);

// The text of a host object: its str() (a str, of a subclass too, is its own
// characters, with no method called), with lone surrogates encoded as they
// stand and every invalid byte sequence then shown as U+FFFD.
std::string text_of(PyObject* value);

// A new str from UTF-8 text.
Ref new_str(std::string_view text);

}  // namespace orvo
