// A frame's line in `orvo show`'s call tree. Each rule below is the host's
// (orvo/render/labels.py: label, Style.names, Style.value, Style.cut,
// _one_line, duration), for the values it writes itself; the tests compare
// the two writers line by line.
#include "render/frame_line.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/refs.h"

namespace orvo {

namespace {

// labels.ARGUMENTS_WIDTH, labels.RESULT_WIDTH, and the width of each argument.
constexpr std::size_t arguments_width = 100;
constexpr std::size_t result_width = 60;
constexpr std::size_t argument_width = 40;

// The characters str.split() splits an ASCII text at.
constexpr bool is_space(unsigned char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f);
}

// A mark the style draws: its UTF-8 and its length in characters.
struct Mark {
    std::string_view utf8;
    std::size_t chars = 0;
};

// Each step below clears `plain` where the host's rules must write the line,
// and writes nothing more once it is clear.

// The UTF-8 of an exact str (of any characters); for anything else, and for
// lone surrogates, which have none, `plain` cleared.
std::string_view utf8_of(PyObject* value, bool& plain) {
    if (!PyUnicode_CheckExact(value)) return plain = false, std::string_view();
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_pending();
        PyErr_Clear();
        return plain = false, std::string_view();
    }
    return {text, static_cast<std::size_t>(size)};
}

// The characters of an exact str that is all ASCII; for any other, `plain`
// cleared.
std::string_view ascii_of(PyObject* value, bool& plain) {
    if (!PyUnicode_CheckExact(value) || !PyUnicode_IS_ASCII(value)) return plain = false, std::string_view();
    return {static_cast<const char*>(PyUnicode_DATA(value)), static_cast<std::size_t>(PyUnicode_GET_LENGTH(value))};
}

Mark mark_of(PyObject* value, bool& plain) {
    std::string_view utf8 = utf8_of(value, plain);
    return {utf8, plain ? static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)) : 0};
}

// dict.get(key) of an exact dict: borrowed, null when absent.
PyObject* item(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (!found && PyErr_Occurred()) throw_pending();
    return found;
}

// Text appended to `out` as Style.value and Style.names write it: with `fold`,
// each run of whitespace made one space and none at either end (_one_line);
// then, past `limit` characters, cut to leave room for the style's mark
// (Style.cut). Takes no more text once the cut is certain.
class Shortened {
public:
    Shortened(std::string& out, std::size_t limit, bool fold, bool& plain) noexcept
        : out_(out), start_(out.size()), limit_(limit), fold_(fold), plain_(plain) {}

    // Whether no more text is wanted: the text will be cut whatever comes next
    // (what is written stays, and only a pending space can still be dropped),
    // or the host's rules must write it.
    bool full() const noexcept { return !plain_ || chars() > limit_; }
    void not_plain() noexcept { plain_ = false; }
    std::string_view ascii(PyObject* value) noexcept { return ascii_of(value, plain_); }

    // One ASCII character.
    void put(char c) {
        if (fold_ && is_space(static_cast<unsigned char>(c))) {
            pending_ = out_.size() > start_;
            return;
        }
        if (pending_) {
            out_ += ' ';
            pending_ = false;
        }
        out_ += c;
    }
    void put(std::string_view ascii) {
        for (char c : ascii) {
            if (full()) return;
            put(c);
        }
    }
    // ASCII text in a JSON string's escapes.
    void put_escaped(std::string_view ascii) {
        char escaped[6];
        for (char c : ascii) {
            if (full()) return;
            auto byte = static_cast<unsigned char>(c);
            if (!json::string_escape[byte]) {
                put(c);
                continue;
            }
            char* end = json::write_escape(escaped, byte);
            for (char* at = escaped; at != end; ++at) put(*at);
        }
    }
    // Counts the bytes past one a character of a cut's mark written inside.
    void put_cut(std::size_t wide) noexcept { wide_ += wide; }

    // Cuts the text if it is too long; returns the bytes past one a character
    // that the cut's mark added.
    std::size_t finish(const Mark& more) {
        if (chars() <= limit_) return 0;
        std::size_t keep = limit_ > more.chars ? limit_ - more.chars : 0;
        out_.resize(byte_of(keep));
        out_ += more.utf8;
        return more.utf8.size() - more.chars;
    }

private:
    std::size_t chars() const noexcept { return out_.size() - start_ - wide_; }
    // Where character `index` of the text starts (all ASCII but the marks of
    // cuts inside it).
    std::size_t byte_of(std::size_t index) const noexcept {
        if (!wide_) return start_ + index;
        std::size_t at = start_;
        for (std::size_t seen = 0; at < out_.size(); ++at) {
            if ((static_cast<unsigned char>(out_[at]) & 0xC0) == 0x80) continue;
            if (seen++ == index) break;
        }
        return at;
    }

    std::string& out_;
    std::size_t start_;
    std::size_t limit_;
    bool fold_;
    bool& plain_;
    bool pending_ = false;
    std::size_t wide_ = 0;  // bytes of the marks inside, past one a character
};

void put_int(Shortened& text, PyObject* value) {
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow) return text.not_plain();
    if (number == -1 && PyErr_Occurred()) throw_pending();
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, number);
    text.put(std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
}

// As the json module writes a float: its repr, or NaN, Infinity, -Infinity.
void put_float(Shortened& text, PyObject* value) {
    double number = PyFloat_AS_DOUBLE(value);
    if (std::isnan(number)) return text.put("NaN");
    if (std::isinf(number)) return text.put(number > 0 ? "Infinity" : "-Infinity");
    char* repr = PyOS_double_to_string(number, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!repr) throw_pending();
    text.put(repr);
    PyMem_Free(repr);
}

// The compact JSON of a value read from JSON (json.dumps(value,
// ensure_ascii=False, separators=(",", ":"))), its strings all ASCII. Each
// level writes a character before the next and none is entered once the text
// is full: the nesting is bounded by the text's limit.
void put_json(Shortened& text, PyObject* value) {
    if (text.full()) return;
    if (value == Py_None) return text.put("null");
    if (value == Py_True) return text.put("true");
    if (value == Py_False) return text.put("false");
    if (PyLong_CheckExact(value)) return put_int(text, value);
    if (PyFloat_CheckExact(value)) return put_float(text, value);
    if (PyUnicode_CheckExact(value)) {
        std::string_view ascii = text.ascii(value);
        text.put('"');
        text.put_escaped(ascii);
        return text.put('"');
    }
    if (PyList_CheckExact(value)) {
        text.put('[');
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value) && !text.full(); ++i) {
            if (i) text.put(',');
            put_json(text, PyList_GET_ITEM(value, i));
        }
        return text.put(']');
    }
    if (PyDict_CheckExact(value)) {
        text.put('{');
        Py_ssize_t at = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        bool first = true;
        while (!text.full() && PyDict_Next(value, &at, &key, &item)) {
            if (!first) text.put(',');
            first = false;
            text.put('"');
            text.put_escaped(text.ascii(key));
            text.put("\":");
            put_json(text, item);
        }
        return text.put('}');
    }
    text.not_plain();
}

// Style.value(value, limit): a str in quotes as it stands, an int as its
// digits, any other value as its compact JSON; folded and cut. Returns the
// bytes past one a character that the cut's mark added.
std::size_t put_value(std::string& out, PyObject* value, std::size_t limit, const Mark& more, bool& plain) {
    Shortened text(out, limit, true, plain);
    if (PyUnicode_CheckExact(value)) {
        text.put('"');
        text.put(text.ascii(value));
        text.put('"');
    } else {
        put_json(text, value);
    }
    return plain ? text.finish(more) : 0;
}

// Style.names(values, ARGUMENTS_WIDTH): `a=1, b="x"`.
void put_arguments(std::string& out, PyObject* values, const Mark& more, bool& plain) {
    Shortened all(out, arguments_width, false, plain);
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool first = true;
    while (!all.full() && PyDict_Next(values, &at, &key, &value)) {
        if (!first) all.put(", ");
        first = false;
        all.put(all.ascii(key));
        out += '=';
        all.put_cut(put_value(out, value, argument_width, more, plain));
    }
    if (plain) all.finish(more);
}

// Whether a return's locals are a class body's: "__module__" and
// "__qualname__" first (labels.is_class_body).
bool is_class_body(PyObject* locals, bool& plain) {
    if (!PyDict_CheckExact(locals)) {
        if (PyDict_Check(locals)) plain = false;
        return false;
    }
    if (PyDict_GET_SIZE(locals) < 2) return false;
    Py_ssize_t at = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (const char* expected : {"__module__", "__qualname__"}) {
        PyDict_Next(locals, &at, &key, &value);
        if (PyUnicode_Check(key) && !PyUnicode_CheckExact(key)) return plain = false;
        if (!PyUnicode_CheckExact(key) || PyUnicode_CompareWithASCIIString(key, expected) != 0) return false;
    }
    return true;
}

// A str field that the host tests for truth: its text, or empty for None,
// absent or "".
std::string_view text_field(PyObject* record, PyObject* key, bool& plain) {
    PyObject* value = item(record, key);
    if (!value || value == Py_None) return {};
    return utf8_of(value, plain);
}

// Node.duration: the library's measure, else the node's timestamps; false
// for none.
bool duration_of(PyObject* node, PyObject* end, double& seconds, bool& plain) {
    const Names& n = names();
    PyObject* measured = PyDict_GET_SIZE(end) ? item(end, n.duration) : nullptr;
    if (measured && measured != Py_None) {
        if (PyFloat_CheckExact(measured)) {
            seconds = PyFloat_AS_DOUBLE(measured);
            return true;
        }
        if (PyLong_CheckExact(measured)) {
            seconds = PyLong_AsDouble(measured);
            if (seconds == -1.0 && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_pending();
                PyErr_Clear();
                return plain = false;
            }
            return true;
        }
        if (!PyBool_Check(measured) && !PyUnicode_CheckExact(measured) && !PyList_CheckExact(measured) &&
            !PyDict_CheckExact(measured)) {
            return plain = false;
        }
    }
    Ref start = require(PyObject_GetAttr(node, n.start));
    Ref stop = require(PyObject_GetAttr(node, n.end));
    if (start.is(Py_None) || stop.is(Py_None)) return false;
    if (!PyFloat_CheckExact(start.get()) || !PyFloat_CheckExact(stop.get())) return plain = false;
    double from = PyFloat_AS_DOUBLE(start.get());
    double to = PyFloat_AS_DOUBLE(stop.get());
    seconds = to > from ? to - from : 0.0;
    return true;
}

// labels.duration(seconds).
void put_duration(std::string& out, double seconds) {
    double shown = seconds;
    int digits = 2;
    const char* unit = " s";
    if (seconds < 0.001) {
        shown = seconds * 1000, digits = 3, unit = " ms";
    } else if (seconds < 1) {
        shown = seconds * 1000, digits = 1, unit = " ms";
    }
    char* text = PyOS_double_to_string(shown, 'f', digits, 0, nullptr);
    if (!text) throw_pending();
    out += text;
    PyMem_Free(text);
    out += unit;
}

// The line, or `plain` cleared where the host's rules must write it.
void write_frame_line(std::string& out, PyObject* node, const Mark& more, const Mark& arrow, bool arguments,
                      bool& plain) {
    const Names& n = names();
    Ref record = require(PyObject_GetAttr(node, n.record));
    Ref end = require(PyObject_GetAttr(node, n.end_record));
    if (!PyDict_CheckExact(record.get()) || !PyDict_CheckExact(end.get())) return void(plain = false);
    Ref exit = require(PyObject_GetAttr(node, n.exit));
    PyObject* raised = item(end.get(), n.exception);
    if (!exit.is(Py_None) || (raised && raised != Py_None)) return void(plain = false);
    PyObject* at_return = item(end.get(), n.locals);
    if (at_return && is_class_body(at_return, plain)) plain = false;
    Ref resumptions = require(PyObject_GetAttr(node, n.resumptions));
    int overflow = 1;
    long long times =
        PyLong_CheckExact(resumptions.get()) ? PyLong_AsLongLongAndOverflow(resumptions.get(), &overflow) : 0;
    if (overflow) plain = false;  // not an exact int, or past 64 bits

    std::string_view called = text_field(record.get(), n.qualname, plain);
    std::string_view code_name = text_field(record.get(), n.co_name, plain);
    std::string_view path = text_field(record.get(), n.path, plain);
    if (!plain) return;
    if (called.empty()) called = code_name.empty() ? std::string_view("?") : code_name;
    if (code_name == "<module>") {
        out += "import ";
        out += called;
    } else {
        out += called;
        if (arguments) {
            out += '(';
            PyObject* values = item(record.get(), n.locals);
            if (values && PyDict_CheckExact(values)) {
                put_arguments(out, values, more, plain);
            } else if (values && PyDict_Check(values)) {
                plain = false;
            }
            out += ')';
        }
    }
    if (!path.empty()) {
        out += "  ";
        out += path;
    }
    double seconds = 0;
    if (plain && duration_of(node, end.get(), seconds, plain)) {
        out += "  ";
        put_duration(out, seconds);
    }
    if (times) {
        out += "  (resumed ";
        char digits[24];
        auto written = std::to_chars(digits, digits + sizeof digits, times);
        out.append(digits, written.ptr);
        out += times == 1 ? " time)" : " times)";
    }
    PyObject* returned = item(end.get(), n.arg);
    if (plain && returned && returned != Py_None) {
        out += "  ";
        out += arrow.utf8;
        out += ' ';
        put_value(out, returned, result_width, more, plain);
    }
}

}  // namespace

PyObject* frame_line(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 4) raise(PyExc_TypeError, "frame_line() takes 4 positional arguments");
        bool plain = true;
        Mark more = mark_of(args[1], plain);
        Mark arrow = mark_of(args[2], plain);
        bool arguments = require_status(PyObject_IsTrue(args[3])) != 0;
        std::string line;
        if (plain) {
            line.reserve(160);
            write_frame_line(line, args[0], more, arrow, arguments, plain);
        }
        if (!plain) Py_RETURN_NONE;
        return require(PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr)).release();
    });
}

}  // namespace orvo
