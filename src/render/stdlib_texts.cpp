// The texts of the standard library's value classes, from their C layout.
#include "render/stdlib_texts.h"

#include <datetime.h>

#include <cstdio>
#include <utility>
#include <string_view>

#include "lib/compat.h"
#include "lib/names.h"
#include "render/safe_reads.h"

namespace orvo {

// The datetime module's value classes, as far as their layout is read here:
// told by their C types' names, which needs no import of the module's C API.
static bool derives_from(PyTypeObject* t, std::string_view name) noexcept {
    for (; t; t = t->tp_base) {
        if (name == t->tp_name) return true;
    }
    return false;
}
template <>
struct ObjectKind<PyDateTime_DateTime> {
    static bool is(PyObject* p) noexcept { return derives_from(Py_TYPE(p), "datetime.datetime"); }
};
template <>
struct ObjectKind<PyDateTime_Time> {
    static bool is(PyObject* p) noexcept { return derives_from(Py_TYPE(p), "datetime.time"); }
};

namespace writer {

namespace {

// The datetime module's C API (datetime.h's PyDateTimeAPI), imported when
// the first of its values is met, the module loaded then; null when it
// cannot be.
PyDateTime_CAPI* datetime_api() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) failed();
    }
    return PyDateTimeAPI;
}

template <class... Parts>
void append_format(std::string& text, const char* format, Parts... parts) {
    char buffer[64];
    const int size = std::snprintf(buffer, sizeof buffer, format, parts...);
    if (size > 0) text.append(buffer, static_cast<std::size_t>(size) < sizeof buffer ? size : sizeof buffer - 1);
}

// time.isoformat()'s "HH:MM:SS[.ffffff]".
void append_clock(std::string& text, int hour, int minute, int second, int microsecond) {
    append_format(text, "%02d:%02d:%02d", hour, minute, second);
    if (microsecond) append_format(text, ".%06d", microsecond);
}

// The tzinfo of an aware value: false when it is of a class that is not
// datetime.timezone, whose utcoffset() could be the program's code; else the
// class's own isoformat (C code) makes the text.
bool aware_text(PyObject* v, PyObject* tzinfo, PyTypeObject* cls, std::string& text) {
    PyDateTime_CAPI* api = datetime_api();
    if (!api || Py_TYPE(tzinfo) != Py_TYPE(api->TimeZone_UTC)) return false;
    PyObject* isoformat = own(cls, names().isoformat);
    if (!isoformat || Py_TYPE(isoformat) != &PyMethodDescr_Type) return false;
    Ref made = Ref::steal(compat::call_one(isoformat, v));
    if (!made) return failed();
    std::string_view utf8;
    if (!PyUnicode_CheckExact(made.get()) || !utf8_of(made.get(), utf8)) return false;
    text.assign(utf8);
    return true;
}

}  // namespace

bool date_text(PyObject* v, std::string& text) {
    text.clear();
    append_format(text, "%04d-%02d-%02d", PyDateTime_GET_YEAR(v), PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v));
    return true;
}

bool datetime_text(PyObject* v, std::string& text) {
    const auto* value = known_cast<PyDateTime_DateTime>(v);
    if (value->hastzinfo && value->tzinfo != Py_None) return aware_text(v, value->tzinfo, Py_TYPE(v), text);
    date_text(v, text);
    text.push_back('T');
    append_clock(text, PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v), PyDateTime_DATE_GET_SECOND(v),
                 PyDateTime_DATE_GET_MICROSECOND(v));
    return true;
}

bool time_text(PyObject* v, std::string& text) {
    const auto* value = known_cast<PyDateTime_Time>(v);
    if (value->hastzinfo && value->tzinfo != Py_None) return aware_text(v, value->tzinfo, Py_TYPE(v), text);
    text.clear();
    append_clock(text, PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v), PyDateTime_TIME_GET_SECOND(v),
                 PyDateTime_TIME_GET_MICROSECOND(v));
    return true;
}

// timedelta.__str__: "[D day[s], ]H:MM:SS[.ffffff]".
bool timedelta_text(PyObject* v, std::string& text) {
    text.clear();
    const int days = PyDateTime_DELTA_GET_DAYS(v);
    const int seconds = PyDateTime_DELTA_GET_SECONDS(v);
    if (days) append_format(text, "%d day%s, ", days, days == 1 || days == -1 ? "" : "s");
    append_format(text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    if (PyDateTime_DELTA_GET_MICROSECONDS(v)) append_format(text, ".%06d", PyDateTime_DELTA_GET_MICROSECONDS(v));
    return true;
}

bool decimal_text(PyObject* v, std::string& text) {
    reprfunc str = Py_TYPE(v)->tp_str;
    if (!str) return false;
    Ref made = Ref::steal(str(v));
    if (!made) return failed();
    std::string_view utf8;
    if (!PyUnicode_CheckExact(made.get()) || !utf8_of(made.get(), utf8)) return false;
    text.assign(utf8);
    return true;
}

bool uuid_text(PyObject* number, std::string& text) {
    if (!PyLong_CheckExact(number)) return false;
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow < 0 || (overflow == 0 && small < 0)) return false;  // "%032x" of a negative int: left to the host
    static PyObject* const sixty_four = PyLong_FromLong(64);         // kept for the process
    if (!sixty_four) return false;
    Ref shifted = Ref::steal(PyNumber_Rshift(number, sixty_four));
    if (!shifted) return failed();
    const unsigned long long high = PyLong_AsUnsignedLongLong(shifted.get());
    if (high == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return failed();
        PyErr_Clear();
        return false;  // past 128 bits
    }
    const unsigned long long low = PyLong_AsUnsignedLongLongMask(number);
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", high, low);
    const std::string_view digits(hex, 32);
    text.clear();
    for (const auto& [start, size] : {std::pair{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 12}}) {
        if (start) text.push_back('-');
        text.append(digits.substr(start, size));
    }
    return true;
}

}  // namespace writer

}  // namespace orvo
