// The texts of the standard library's value classes as the host serializer
// writes them (serialize.py's _render_datetime, _render_date, _render_time,
// _render_timedelta, _decimal, _uuid), made from the instances' C layout or
// by the classes' own C code: never code of a subclass or of the program.
// Each gives false for what it leaves to the host (a subclass, a tzinfo of
// the program's), with no Python exception pending; a failed call of C code
// is thrown as PyErrOccurred when it is not an Exception, else cleared.
#pragma once

#include <Python.h>

#include <string>

namespace orvo::writer {

// Each takes an instance of exactly the class it names.
bool datetime_text(PyObject* v, std::string& text);
bool date_text(PyObject* v, std::string& text);
bool time_text(PyObject* v, std::string& text);
bool timedelta_text(PyObject* v, std::string& text);
// `v` of exactly decimal.Decimal, a class made in C.
bool decimal_text(PyObject* v, std::string& text);
// `number`, a UUID's "int" slot: its 32 hex digits as 8-4-4-4-12.
bool uuid_text(PyObject* number, std::string& text);

}  // namespace orvo::writer
