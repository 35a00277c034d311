// The native value writer: walks a value by the rules of orvo/serialize.py and
// writes the canonical text of its result at once, without the host's Python
// walk and without reading a host text back. What the writer is not sure to
// write exactly as the host does (a class it does not know, a library class
// it has no handler for here, an odd layout, a string with lone surrogates, a
// huge int, keys whose texts collide) sends the whole value to the host
// serializer instead. The walk is here, its sections named as serialize.py's;
// how each class is rendered is found once per class in the class-layout
// table (class_layout.cpp), what the host's settings say in its state
// (host_state.cpp).
#include "render/value_writer.h"

#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>  // an int's digits, which Python.h shows from 3.11
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/refs.h"
#include "render/class_layout.h"
#include "render/host_state.h"
#include "render/safe_reads.h"
#include "render/stdlib_texts.h"

namespace orvo::writer {

namespace {

bool writer_enabled = [] {
    const char* setting = std::getenv("ORVO_NATIVE_SERIALIZER");
    return !(setting && std::strcmp(setting, "0") == 0);
}();

// --- the walk ----------------------------------------------------------------

// The walk of one value: the host's state and the bounds in force (its _Walk).
struct Walk {
    Walk(std::string& text, HostStateRef state) noexcept
        : out(text),
          held(std::move(state)),
          host(*held),
          depth_limit(host.depth_limit),
          items(host.items),
          budget(host.budget) {}
    std::string& out;
    // Held: another thread, while the host's code runs, may find the host
    // changed and read a new state.
    HostStateRef held;
    HostState& host;
    Py_ssize_t depth_limit, items, budget;  // an object's fields are written with lower ones
    bool in_object = false;
    bool floats = false;  // whether a float was written: its text may not be the host's json.dumps text
    // The containers on the path being written (the host's `active`), each
    // held, and taken and dropped through Ref.
    PyObject* active[deepest + 2];
    int active_count = 0;
    // The values masked under a secret name that masking.note may keep, held
    // until the walk has finished and hands them to it (see note_later).
    std::vector<Ref> noted;

    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;
    ~Walk() {
        // Dropped with Ref's check: a thread that the interpreter ends unwinds
        // a walk without the lock, through the host's code it called.
        while (active_count > 0) Ref dropped = Ref::steal(active[--active_count]);
    }

    void push_active(PyObject* v) noexcept { active[active_count++] = Ref::borrow(v).release(); }
    // The walk goes on: the lock is held.
    void pop_active() noexcept { Ref::steal(active[--active_count]).drop_held(); }

    PyObject* mask_text() const noexcept { return PyTuple_GET_ITEM(host.functions.get(), 1); }
    PyObject* lookup() const noexcept { return PyTuple_GET_ITEM(host.functions.get(), 2); }
};

void write_text(Walk& w, std::string_view text) {
    json::write_string(w.out, text);
}

// The test masking.mask_text makes before it looks for secrets: false means
// it returns the text unchanged. Its marks are ASCII, so the UTF-8 bytes tell.
bool may_carry_secret(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=' || c == '@' || c == ':') return true;
        if (c == 'e' && text.compare(i, 5, "earer") == 0) return true;
        if (c == 'E' && text.compare(i, 5, "EARER") == 0) return true;
    }
    if (text.size() < 6 || text[5] != ' ') return false;  // no scheme below can begin it
    for (const char* scheme : {"Basic ", "Token ", "basic ", "token ", "BASIC ", "TOKEN "}) {
        if (text.compare(0, 6, scheme) == 0) return true;
    }
    return false;
}

// mask_text(text) as the host calls it: `masked` holds the result unless it
// is `text` itself.
bool masked_text(Walk& w, PyObject* text, std::string_view utf8, Ref& masked) {
    if (!may_carry_secret(utf8)) return true;
    masked = Ref::steal(compat::call_one(w.mask_text(), text));
    if (!masked) return failed();
    return PyUnicode_CheckExact(masked.get());
}

void write_more(Walk& w, Py_ssize_t n) {
    std::string text("<");
    text += std::to_string(n);
    text += n == 1 ? " more item>" : " more items>";
    write_text(w, text);
}

void write_summary(Walk& w, std::string_view type_name, Py_ssize_t size) {
    std::string text("<");
    text += type_name;
    text += " with ";
    text += std::to_string(size);
    text += size == 1 ? " item>" : " items>";
    write_text(w, text);
}

// The host's _cut of a str past the string bound, up to the marker of what
// it leaves out: masked with a margin past the cut, then cut.
ORVO_RARE bool cut_head(Walk& w, PyObject* s, Ref& kept) {
    if (w.host.mask_margin < 0) return false;
    Ref head = Ref::steal(PyUnicode_Substring(s, 0, w.host.string_limit + w.host.mask_margin));
    std::string_view head_utf8;
    if (!head || !utf8_of(head.get(), head_utf8)) return failed();
    Ref masked;
    if (!masked_text(w, head.get(), head_utf8, masked)) return false;
    kept = Ref::steal(PyUnicode_Substring(masked ? masked.get() : head.get(), 0, w.host.string_limit));
    return kept ? true : failed();
}

// Inlined where a str is met among the common values: kept out of line for the rarer callers.
[[gnu::always_inline]] inline bool write_str_inline(Walk& w, PyObject* s) {
    std::string_view utf8;
    if (!utf8_of(s, utf8)) return false;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    if (length <= w.host.string_limit) {
        Ref masked;
        if (!masked_text(w, s, utf8, masked)) return false;
        if (masked && !masked.is(s) && !utf8_of(masked.get(), utf8)) return false;
        write_text(w, utf8);
        return true;
    }
    Ref kept;
    std::string_view kept_utf8;
    if (!cut_head(w, s, kept) || !utf8_of(kept.get(), kept_utf8)) return false;
    std::string text(kept_utf8);
    text += "... (" + std::to_string(length - w.host.string_limit) + " more characters)";
    write_text(w, text);
    return true;
}

bool write_str(Walk& w, PyObject* s) {
    return write_str_inline(w, s);
}

// An exact int of one digit at most (every int below 2**30 in size), read
// from its digits in place; false for a larger one.
inline bool small_int(PyObject* v, long long& n) noexcept {
    PyLongObject* number = known_cast<PyLongObject>(v);
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Long_IsCompact(number)) return false;
    n = PyUnstable_Long_CompactValue(number);
#else
    const Py_ssize_t size = Py_SIZE(v);
    if (size < -1 || size > 1) return false;
    n = size * static_cast<long long>(number->ob_digit[0]);
#endif
    return true;
}

bool write_int(Walk& w, PyObject* v) {
    long long small = 0;
    if (small_int(v, small)) {
        if (small >= 0 && small <= 9) {
            w.out.push_back(static_cast<char>('0' + small));  // the common counters and flags
        } else {
            json::write_i64(w.out, small);
        }
        return true;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow == 0) {
        if (n == -1 && PyErr_Occurred()) return failed();
        if (n >= 0 && n <= 9) {
            w.out.push_back(static_cast<char>('0' + n));  // the common counters and flags
            return true;
        }
        json::write_i64(w.out, n);
        return true;
    }
    if (overflow < 0) return false;  // past 64 bits the host writes a text
    unsigned long long u = PyLong_AsUnsignedLongLong(v);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return failed();
    json::write_u64(w.out, u);
    return true;
}

void write_float(Walk& w, double v) {
    w.floats = true;
    if (v - v == 0.0) {
        json::write_double(w.out, v);
    } else {
        write_text(w, v != v ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
    }
}

// masking.lookup(name) through the cache it keeps, as the host's _mapping
// reads it. The lookup runs the host's code, which may let other threads run:
// `value`, read from where the name was, is held meanwhile in `held`.
bool is_secret(Walk& w, PyObject* name, bool& secret, PyObject* value, Ref& held) {
    if (const SecretNames::Slot* kept = w.host.secret_names.find(name)) {
        secret = kept->secret;
        return true;
    }
    PyObject* known = item(w.host.cache.get(), name);
    Ref answer;
    if (!known) {
        held = Ref::borrow(value);
        answer = Ref::steal(compat::call_one(w.lookup(), name));
        if (!answer) return failed();
        known = answer.get();
    }
    if (known != Py_True && known != Py_False) return false;
    secret = known == Py_True;
    w.host.secret_names.keep(name, secret);
    return true;
}

// The value of a secret name, as the host's masking.hidden stands for it: a
// bool or None written as it is (no secret), anything else as the mask. A str
// of masking.VALUE_MIN_LENGTH characters or more, or an int of four digits or
// more, is kept for masking.note (which applies its other rules), so that it
// is masked wherever else it turns up in the trace.
void write_hidden(Walk& w, PyObject* value) {
    if (value == Py_None || value == Py_True || value == Py_False) {
        w.out += value == Py_None ? "null" : value == Py_True ? "true" : "false";
        return;
    }
    write_text(w, w.host.mask_utf8);
    PyTypeObject* t = Py_TYPE(value);
    if (t == &PyUnicode_Type) {
        if (PyUnicode_GET_LENGTH(value) < 4) return;
    } else if (t == &PyLong_Type) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && n > -1000 && n < 1000) return;  // n == -1 with an error: never for an exact int
    } else {
        return;
    }
    w.noted.push_back(Ref::borrow(value));
}

// Hands the values kept by write_hidden to masking.note, once the walk has
// written its text; false when the host's code failed, which then writes the
// value itself and notes what it masks.
bool note_hidden(Walk& w) {
    PyObject* note = w.host.note.get();
    if (!note) return false;
    for (const Ref& value : w.noted) {
        Ref done = Ref::steal(compat::call_one(note, value.get()));
        if (!done) return failed();
    }
    return true;
}

bool on_path(const Walk& w, PyObject* v) noexcept {
    for (int i = 0; i < w.active_count; ++i) {
        if (w.active[i] == v) return true;
    }
    return false;
}

// The host's _enter once the depth is checked: false when the container is
// written as "<cycle>"; else how many items to write, charged to the budget.
// The container is held while it is written: the host's code that masking
// calls lets other threads run, which may drop it from where it was found.
// Its items are read only between such calls, but for the value of a name
// looked up (see write_member).
bool open(Walk& w, PyObject* v, Py_ssize_t size, Py_ssize_t& count) {
    if (on_path(w, v)) {
        write_text(w, "<cycle>");
        return false;
    }
    count = size > w.items ? w.items : size;
    if (count > w.budget) count = w.budget > 0 ? w.budget : 0;
    w.budget -= count;
    w.push_active(v);
    return true;
}

void close(Walk& w) noexcept {
    w.pop_active();
}

// The host's _enter: false when the container is written as its summary, too
// deep, or as "<cycle>"; else as open.
bool enter(Walk& w, PyObject* v, std::string_view type_name, Py_ssize_t size, Py_ssize_t depth, Py_ssize_t& count) {
    if (depth >= w.depth_limit) {
        write_summary(w, type_name, size);
        return false;
    }
    return open(w, v, size, count);
}

// Closes a sequence: the marker of the items left out, then "]".
[[gnu::always_inline]] inline void close_items(Walk& w, Py_ssize_t count, Py_ssize_t size) {
    if (count < size) {
        if (count) w.out.push_back(',');
        write_more(w, size - count);
    }
    close(w);
    w.out.push_back(']');
}

bool write_value(Walk& w, PyObject* v, Py_ssize_t depth);
// The handlers of the kinds of class, in the sections below.
ORVO_RARE bool write_by_kind(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth);
bool write_object(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth);
bool write_object_text(Walk& w, PyTypeObject* t);
bool type_qualname(PyTypeObject* t, std::string_view& name);
bool is_opaque_builtin(PyTypeObject* t) noexcept;
void write_opaque_builtin(Walk& w, PyTypeObject* t);
bool write_callable(Walk& w, PyObject* f, const char* before);
bool write_class(Walk& w, PyTypeObject* cls);
bool write_module(Walk& w, PyObject* v);
bool write_frame_locals(Walk& w, PyObject* v, Py_ssize_t depth);
bool write_tuple_like(Walk& w, PyObject* v, PyTypeObject* t, Py_ssize_t depth);
bool write_set(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth);
bool write_deque(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth);
bool write_bytes(Walk& w, PyObject* v, const Layout& layout);
ORVO_RARE bool write_library(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth);
bool write_stdlib_value(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout);
bool write_exception(Walk& w, PyObject* v, PyTypeObject* t, Py_ssize_t depth);

// The members of one mapping being written, and the keys made only of dots
// among them, which the marker of the items left out must not take.
struct Members {
    bool first = true;
    std::uint64_t dot_keys = 0;  // bit n: a key of n dots
};

bool write_member(Walk& w, Members& m, PyObject* key, PyObject* item, Py_ssize_t depth) {
    if (!PyUnicode_CheckExact(key)) return false;
    if (!m.first) w.out.push_back(',');
    m.first = false;
    bool secret = false;
    Ref held;  // `item` while the name is looked up, and until it is written
    const SecretNames::Slot* kept = w.host.secret_names.find(key);
    if (kept && !kept->member.empty()) {  // a name met before: its text and answer at once
        m.dot_keys |= kept->dots;
        w.out += kept->member;
        secret = kept->secret;
    } else {
        std::string_view name;
        if (!utf8_of(key, name)) return false;
        std::uint64_t dots = 0;
        if (!name.empty() && name.front() == '.' && name.find_first_not_of('.') == std::string_view::npos) {
            if (name.size() >= 64) return false;
            dots = std::uint64_t{1} << name.size();
        }
        m.dot_keys |= dots;
        const std::size_t start = w.out.size();
        write_text(w, name);
        w.out.push_back(':');
        if (!is_secret(w, key, secret, item, held)) return false;
        w.host.secret_names.keep_member(key, std::string_view(w.out).substr(start), dots);
    }
    if (secret) {
        write_hidden(w, item);
        return true;
    }
    return write_value(w, item, depth);
}

// Closes a mapping: the marker of the items left out, under the first key of
// three or more dots not taken.
bool close_members(Walk& w, Members& m, Py_ssize_t count, Py_ssize_t size) {
    if (count < size) {
        std::size_t dots = 3;
        while (dots < 64 && (m.dot_keys >> dots & 1)) ++dots;
        if (dots == 64) return false;
        if (!m.first) w.out.push_back(',');
        write_text(w, std::string(dots, '.'));
        w.out.push_back(':');
        write_more(w, size - count);
    }
    w.out.push_back('}');
    return true;
}

// The host's _key: the text of a key that is not a str. None, a bool, an int
// of 64 bits and a float as Python writes them; anything else written as a
// value one level above the depth bound, taken as it is when it is a str and
// as its JSON text otherwise, when that is the host's (no float in it). The
// text is written at the end of the walk's output and taken back.
bool key_text(Walk& w, PyObject* key, std::string& text) {
    PyTypeObject* t = Py_TYPE(key);
    if (key == Py_None || t == &PyBool_Type) {
        text = key == Py_None ? "null" : key == Py_True ? "true" : "false";
        return true;
    }
    if (t == &PyLong_Type) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow != 0) return false;
        if (n == -1 && PyErr_Occurred()) return failed();
        text = std::to_string(n);
        return true;
    }
    if (t == &PyFloat_Type) {
        Ref repr = Ref::steal(PyFloat_Type.tp_repr(key));
        std::string_view utf8;
        if (!repr || !utf8_of(repr.get(), utf8)) return failed();
        text = utf8;
        return true;
    }
    const std::size_t start = w.out.size();
    const bool floats = std::exchange(w.floats, false);
    if (!write_value(w, key, w.depth_limit - 1) || w.floats) return false;
    w.floats = floats;
    std::string_view written(w.out);
    written.remove_prefix(start);
    if (!written.empty() && written.front() == '"') {
        if (written.find('\\') != std::string_view::npos) return false;  // a str with escapes: left to the host
        written = written.substr(1, written.size() - 2);
    }
    text.assign(written);
    w.out.resize(start);
    return true;
}

// The host's _mapping when a key is not a str: each named by its text, while
// no two names are the same (the host would add the key's type to one).
ORVO_RARE bool write_keyed_mapping(Walk& w, PyObject* v, Py_ssize_t depth, Py_ssize_t size) {
    Py_ssize_t count = 0;
    if (!open(w, v, size, count)) return true;
    w.out.push_back('{');
    Members m;
    std::vector<Ref> taken;  // the names written, held
    Py_ssize_t position = 0, written = 0;
    PyObject *key, *item;
    std::string text;
    while (written < count && PyDict_Next(v, &position, &key, &item)) {
        // Held: writing a key's text may run the host's code, which lets other threads run.
        Ref held_key = Ref::borrow(key), held_item = Ref::borrow(item);
        Ref name = held_key;
        if (!PyUnicode_CheckExact(key)) {
            if (!key_text(w, key, text)) return false;
            name = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
            if (!name) return failed();
        }
        for (const Ref& earlier : taken) {
            const int order = PyUnicode_Compare(name.get(), earlier.get());
            if (order == -1 && PyErr_Occurred()) return failed();
            if (order == 0) return false;
        }
        if (!write_member(w, m, name.get(), item, depth + 1)) return false;
        if (PyDict_GET_SIZE(v) != size) return false;  // changed meanwhile, by another thread
        taken.push_back(std::move(name));
        ++written;
    }
    close(w);
    return close_members(w, m, count, size);
}

// The host's _mapping over a dict's own items; `type_name` is what a summary calls it.
[[gnu::always_inline]] inline bool write_mapping(Walk& w, PyObject* v, Py_ssize_t depth, std::string_view type_name) {
    const Py_ssize_t size = PyDict_GET_SIZE(v);
    const std::size_t start = w.out.size();
    const Py_ssize_t budget = w.budget;
    Py_ssize_t count = 0;
    if (!enter(w, v, type_name, size, depth, count)) return true;
    w.out.push_back('{');
    Members m;
    Py_ssize_t position = 0, written = 0;
    PyObject *key, *item;
    while (written < count && PyDict_Next(v, &position, &key, &item)) {
        if (!PyUnicode_CheckExact(key)) {
            // Written again, under the host's rules for such keys.
            close(w);
            w.out.resize(start);
            w.budget = budget;
            return write_keyed_mapping(w, v, depth, size);
        }
        if (!write_member(w, m, key, item, depth + 1)) return false;
        if (PyDict_GET_SIZE(v) != size) return false;  // changed meanwhile, by another thread
        ++written;
    }
    close(w);
    return close_members(w, m, count, size);
}

bool write_dict(Walk& w, PyObject* v, Py_ssize_t depth) {
    // A WSGI environ stands for its summary, which the host makes.
    int environ = PyDict_Contains(v, names().wsgi_input);
    if (environ == 0) return write_mapping(w, v, depth, "dict");
    if (environ < 0) return failed();
    PyObject* summaries = item(w.host.serialize, names().request_summary);
    PyObject* make = summaries && PyModule_CheckExact(summaries)
                         ? item(PyModule_GetDict(summaries), names().environ_summary)
                         : nullptr;
    if (!make) return false;
    Ref summary = Ref::steal(compat::call_one(make, v));
    if (!summary) return failed();
    return write_value(w, summary.get(), depth);
}

// The host's _is_name, for the first item of a pair.
bool is_name(Walk& w, PyObject* first, bool& name, Ref& held) {
    name = false;
    if (!PyUnicode_CheckExact(first)) return true;
    if (w.host.name_limit < 0) return false;
    if (PyUnicode_GET_LENGTH(first) > w.host.name_limit) return true;
    return is_secret(w, first, name, first, held);
}

// `type_name` is what a summary calls it: "list", "tuple", or a subclass's qualified name.
bool write_sequence(Walk& w, PyObject* v, Py_ssize_t depth, std::string_view type_name) {
    const bool list = PyList_Check(v);
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(v);
    if (size == 2) {
        PyObject* first = PySequence_Fast_GET_ITEM(v, 0);
        bool name = false;
        Ref held, held_pair = Ref::borrow(v);
        if (!is_name(w, first, name, held)) return false;
        if (name) {  // a (name, value) pair whose name is secret
            std::string_view text;
            if (list && PyList_GET_SIZE(v) != size) return false;  // changed while the name was looked up
            if (!utf8_of(first, text)) return false;
            w.out.push_back('[');
            write_text(w, text);
            w.out.push_back(',');
            write_hidden(w, PySequence_Fast_GET_ITEM(v, 1));
            w.out.push_back(']');
            return true;
        }
        if (list && PyList_GET_SIZE(v) != size) return false;
    }
    Py_ssize_t count = 0;
    if (!enter(w, v, type_name, size, depth, count)) return true;
    w.out.push_back('[');
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (list && PyList_GET_SIZE(v) != size) return false;
        if (i) w.out.push_back(',');
        if (!write_value(w, PySequence_Fast_GET_ITEM(v, i), depth + 1)) return false;
    }
    close_items(w, count, size);
    return true;
}

// The host's _prepare: the common values at once, the others by the handler
// of their class.
bool write_value(Walk& w, PyObject* v, Py_ssize_t depth) {
    PyTypeObject* t = Py_TYPE(v);
    if (t == &PyUnicode_Type) return write_str_inline(w, v);
    if (t == &PyLong_Type) return write_int(w, v);
    if (v == Py_None) {
        w.out += "null";
        return true;
    }
    if (t == &PyBool_Type) {
        w.out += v == Py_True ? "true" : "false";
        return true;
    }
    if (t == &PyFloat_Type) {
        write_float(w, PyFloat_AS_DOUBLE(v));
        return true;
    }
    if (t == &PyDict_Type) return write_dict(w, v, depth);
    if (t == &PyList_Type) return write_sequence(w, v, depth, "list");
    if (t == &PyTuple_Type) return write_sequence(w, v, depth, "tuple");
    if (t == &PyFunction_Type) return write_callable(w, v, "<function ");
    if (t == &PyMethod_Type) {
        PyObject* function = PyMethod_GET_FUNCTION(v);
        return Py_TYPE(function) == &PyFunction_Type && write_callable(w, function, "<bound method ");
    }
    if (t == &PyType_Type) return write_class(w, checked_cast<PyTypeObject>(v));
    if (is_opaque_builtin(t)) {
        write_opaque_builtin(w, t);
        return true;
    }
    if (w.host.frame_locals == t && !is_heap(t)) return write_frame_locals(w, v, depth);
    Shared<Layout> layout = layout_of(w.host.serialize, t);
    if (layout->kind == Kind::object) return write_object(w, v, t, *layout, depth);
    if (layout->kind == Kind::tuple_like) return write_tuple_like(w, v, t, depth);  // a parser's token types
    return write_by_kind(w, v, t, *layout, depth);
}

// Drops what a walk wrote unless it finished.
class Rollback {
public:
    explicit Rollback(std::string& out) noexcept : out_(out), size_(out.size()) {}
    Rollback(const Rollback&) = delete;
    Rollback& operator=(const Rollback&) = delete;
    ~Rollback() {
        if (!kept_) out_.resize(size_);
    }
    void keep() noexcept { kept_ = true; }

private:
    std::string& out_;
    std::size_t size_;
    bool kept_ = false;
};

// --- per-type handlers -------------------------------------------------------

// The value as the host's handler of its class writes it.
ORVO_RARE bool write_by_kind(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth) {
    std::string_view type_name;
    switch (layout.kind) {
        case Kind::host: return false;
        case Kind::object: return write_object(w, v, t, layout, depth);
        case Kind::opaque: return write_object_text(w, t);
        case Kind::tuple_like: return write_tuple_like(w, v, t, depth);
        case Kind::list_like: return type_qualname(t, type_name) && write_sequence(w, v, depth, type_name);
        case Kind::dict_like: return type_qualname(t, type_name) && write_mapping(w, v, depth, type_name);
        case Kind::str_like: {
            Ref exact = Ref::steal(PyUnicode_Type.tp_str(v));  // str.__str__: an exact copy
            if (!exact) return failed();
            return PyUnicode_CheckExact(exact.get()) && write_str(w, exact.get());
        }
        case Kind::set_like: return write_set(w, v, t, layout, depth);
        case Kind::deque: return write_deque(w, v, t, layout, depth);
        case Kind::bytes_like: return write_bytes(w, v, layout);
        case Kind::class_: return write_class(w, checked_cast<PyTypeObject>(v));
        case Kind::module: return write_module(w, v);
        case Kind::safe_repr: {
            Ref text = Ref::steal(t->tp_repr(v));  // C code of the class, which reads only builtin values
            if (!text) return failed();
            return PyUnicode_CheckExact(text.get()) && write_str(w, text.get());
        }
        case Kind::builtin: return write_callable(w, v, "<built-in ");
        default: return write_library(w, v, t, layout, depth);
    }
}

// The host's qualified_name(t), "module.qualname" or the bare qualname.
// Writes `before`, then "module." when a module is given, the name and
// `after`, as one string.
void write_named(Walk& w, std::string_view before, std::optional<std::string_view> module, std::string_view name,
                 std::string_view after) {
    // Made in one buffer kept for the process: written under the interpreter lock, calling no Python code.
    static std::string* const text = new std::string();
    text->assign(before);
    if (module) {
        *text += *module;
        *text += '.';
    }
    *text += name;
    *text += after;
    write_text(w, *text);
}

// A module shown before a class's name in an object's text: none for builtins.
std::optional<std::string_view> shown_module(std::string_view module) {
    if (module.empty() || module == "builtins") return std::nullopt;
    return module;
}

bool write_class_name(Walk& w, PyTypeObject* t, bool with_module, const char* before, const char* after) {
    PyObject* qualname = heap_qualname(t);
    if (!PyUnicode_CheckExact(qualname)) return false;
    std::string_view name, module;
    if (!utf8_of(qualname, name)) return false;
    PyObject* module_name = with_module ? module_of(t) : nullptr;
    if (module_name && !utf8_of(module_name, module)) return false;
    write_named(w, before, shown_module(module), name, after);
    return true;
}

// `before`, the qualified name of a heap class with its module, `after`,
// as one string: the name's text kept in the class's layout while its
// __qualname__ and __module__ are the objects it was made of. `before` and
// `after` need no escape.
bool write_layout_name(Walk& w, PyTypeObject* t, const Layout& layout, std::string_view before,
                       std::string_view after) {
    PyObject* qualname = heap_qualname(t);
    PyObject* module_name = module_of(t);
    Layout::QualifiedName& kept = layout.qualified;
    if (!kept.qualname.is(qualname) || !kept.module.is(module_name)) {
        std::string_view name, module;
        if (!PyUnicode_CheckExact(qualname) || !utf8_of(qualname, name)) return false;
        if (module_name && !utf8_of(module_name, module)) return false;
        std::string text;
        if (const auto shown = shown_module(module)) {
            text += *shown;
            text += '.';
        }
        text += name;
        kept.escaped.clear();
        json::write_string(kept.escaped, text);
        kept.escaped = kept.escaped.substr(1, kept.escaped.size() - 2);
        kept.qualname = Ref::borrow(qualname);
        kept.module = Ref::borrow(module_name);
    }
    w.out.push_back('"');
    w.out += before;
    w.out += kept.escaped;
    w.out += after;
    w.out.push_back('"');
    return true;
}

// The host's _type_name: a class's qualified name, read through type's own descriptor.
bool type_qualname(PyTypeObject* t, std::string_view& name) {
    if (!is_heap(t)) {
        name = static_type_name(t).second;
        return true;
    }
    PyObject* qualname = heap_qualname(t);
    return PyUnicode_CheckExact(qualname) && utf8_of(qualname, name);
}

// `before`, the host's qualified_name(t), `after`.
bool write_qualified(Walk& w, PyTypeObject* t, const char* before, const char* after) {
    if (is_heap(t)) return write_class_name(w, t, true, before, after);
    const auto [module, name] = static_type_name(t);
    write_named(w, before, shown_module(module), name, after);
    return true;
}

// `before`, the host's _type_name(t), `after`.
bool write_type_name(Walk& w, PyTypeObject* t, const char* before, const char* after) {
    std::string_view name;
    if (!type_qualname(t, name)) return false;
    write_named(w, before, std::nullopt, name, after);
    return true;
}

// "<module.name object>", the host's _object_text.
bool write_object_text(Walk& w, PyTypeObject* t) {
    return write_qualified(w, t, "<", " object>");
}

// --- fields of an object, read through the type's descriptors ----------------

// The host's _render_object: the set slots, then the instance __dict__, under
// "__class__" first. Inside it no other object shows its fields, containers
// are written one level deep with fewer items.
bool write_object(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth) {
    PyObject* type = as_object(t);
    std::vector<std::pair<PyObject*, Ref>> slots;
    for (const auto& [name, member] : layout.slots) {
        Ref value = Ref::steal(Py_TYPE(member.get())->tp_descr_get(member.get(), v, type));
        if (value) {
            slots.emplace_back(name.get(), std::move(value));
        } else {
            PyErr_Clear();  // a slot not set
        }
    }
    Ref dict = instance_dict(layout, v, t);
    const Py_ssize_t dict_size = dict ? PyDict_GET_SIZE(dict.get()) : 0;
    const Py_ssize_t size = static_cast<Py_ssize_t>(slots.size()) + dict_size;
    if (size == 0) return write_layout_name(w, t, layout, "<", " object>");
    if (depth >= w.depth_limit || depth > w.host.object_depth || w.in_object) {
        return write_class_name(w, t, false, "<", " object>");
    }
    Py_ssize_t count = 0;
    if (!open(w, v, size, count)) return true;
    const Py_ssize_t outer_depth = w.depth_limit, outer_items = w.items;
    w.depth_limit = std::min(w.depth_limit, depth + 2);
    w.items = std::min(w.items, w.host.object_items);
    w.in_object = true;
    w.out += "{\"__class__\":";
    if (!write_layout_name(w, t, layout, "", "")) return false;
    Members m;
    m.first = false;
    Py_ssize_t written = 0;
    for (; written < count && written < static_cast<Py_ssize_t>(slots.size()); ++written) {
        if (!write_member(w, m, slots[written].first, slots[written].second.get(), depth + 1)) return false;
    }
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (written < count && PyDict_Next(dict.get(), &position, &key, &item)) {
        if (!PyUnicode_CheckExact(key)) return false;
        // A field of the same name as a slot, or "__class__", would replace a value in place.
        if (PyUnicode_CompareWithASCIIString(key, "__class__") == 0) return false;
        for (const auto& slot : layout.slots) {
            if (PyUnicode_Compare(key, slot.first.get()) == 0) return false;
        }
        if (!write_member(w, m, key, item, depth + 1)) return false;
        if (PyDict_GET_SIZE(dict.get()) != dict_size) return false;
        ++written;
    }
    w.depth_limit = outer_depth;
    w.items = outer_items;
    w.in_object = false;
    close(w);
    return close_members(w, m, count, size);
}

// --- callables, classes, modules ---------------------------------------------

// The host's _callable_name: "module.qualname" of a function, "module.name"
// of a builtin function, "Class.name" of a method of a builtin class, read
// from the C object itself, as `owner` (when there is one) and `name`; the
// class's name for another callable. False for what is left to the host.
bool callable_name(PyObject* f, std::optional<std::string_view>& owner, std::string_view& name) {
    PyTypeObject* t = Py_TYPE(f);
    std::string_view owner_name;
    owner.reset();
    if (t == &PyFunction_Type) {
        PyFunctionObject* function = checked_cast<PyFunctionObject>(f);
        PyObject* module = function->func_module;
        PyObject* qualname = function->func_qualname;
        if (!qualname || !PyUnicode_CheckExact(qualname) || !utf8_of(qualname, name)) return false;
        if (module && PyUnicode_CheckExact(module)) {
            if (!utf8_of(module, owner_name)) return false;
            owner = owner_name;
        }
        return true;
    }
    if (t == &PyCFunction_Type) {
        PyCFunctionObject* function = checked_cast<PyCFunctionObject>(f);
        name = function->m_ml->ml_name;
        // Made into a str by the host: UTF-8 that is not ASCII is left to it.
        if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
            return false;
        }
        PyObject* module = function->m_module;
        PyObject* self = PyCFunction_GET_SELF(f);
        if (module && PyUnicode_CheckExact(module)) {
            if (!utf8_of(module, owner_name)) return false;
            owner = owner_name;
        } else if (self && self != Py_None && Py_TYPE(self) != &PyModule_Type) {
            PyTypeObject* cls = checked_cast<PyTypeObject>(self);
            if (!cls) cls = Py_TYPE(self);
            if (!type_qualname(cls, owner_name)) return false;
            owner = owner_name;
        }
        return true;
    }
    if (t == &PyMethodDescr_Type || t == &PyWrapperDescr_Type || t == &PyClassMethodDescr_Type) {
        auto* descriptor = known_cast<PyDescrObject>(f);
        if (!descriptor->d_name || !PyUnicode_CheckExact(descriptor->d_name)) return type_qualname(t, name);
        if (!utf8_of(descriptor->d_name, name) || !type_qualname(descriptor->d_type, owner_name)) return false;
        owner = owner_name;
        return true;
    }
    if (!is_heap(t) && std::strcmp(t->tp_name, "method-wrapper") == 0) return false;
    return type_qualname(t, name);
}

// `before`, the host's _callable_name of `f`, ">": its _render_function
// ("<function "), _render_method of a Python function ("<bound method "),
// _render_builtin ("<built-in "), _partial ("<functools.partial of ").
bool write_callable(Walk& w, PyObject* f, const char* before) {
    std::optional<std::string_view> owner;
    std::string_view name;
    if (!callable_name(f, owner, name)) return false;
    write_named(w, before, owner, name, ">");
    return true;
}

// Generators, coroutines and the builtin iterators: the host writes them as
// "<name object>" (_object_text), reading nothing of them.
bool is_opaque_builtin(PyTypeObject* t) noexcept {
    static PyTypeObject* const opaque[] = {
        &PyGen_Type,         &PyCoro_Type,        &PyAsyncGen_Type,      &PyTupleIter_Type,    &PyListIter_Type,
        &PyListRevIter_Type, &PyEnum_Type,        &PyReversed_Type,      &PyZip_Type,          &PyMap_Type,
        &PyFilter_Type,      &PyDictIterKey_Type, &PyDictIterValue_Type, &PyDictIterItem_Type, &PySetIter_Type,
        &PyRangeIter_Type,   &PySeqIter_Type,     &PyCallIter_Type,
    };
    return std::find(std::begin(opaque), std::end(opaque), t) != std::end(opaque);
}

void write_opaque_builtin(Walk& w, PyTypeObject* t) {
    const auto [module, name] = static_type_name(t);
    write_named(w, "<", shown_module(module), name, " object>");
}

// The host's _render_class: "<class 'module.qualname'>", or "<class
// 'qualname'>" without a str module; false when its names cannot be read here.
bool class_names(PyTypeObject* cls, std::optional<std::string_view>& module, std::string_view& name) {
    module.reset();
    if (is_heap(cls)) {
        PyObject* own_module = own(cls, names().__module__);
        std::string_view text;
        if (own_module && PyUnicode_CheckExact(own_module)) {
            if (!utf8_of(own_module, text)) return false;
            if (!text.empty()) module = text;
        }
        PyObject* qualname = heap_qualname(cls);
        return PyUnicode_CheckExact(qualname) && utf8_of(qualname, name);
    }
    std::string_view text;
    std::tie(text, name) = static_type_name(cls);
    if (!text.empty()) module = text;
    return true;
}

bool write_class(Walk& w, PyTypeObject* cls) {
    std::optional<std::string_view> module;
    std::string_view name;
    if (!class_names(cls, module, name)) return false;
    write_named(w, "<class '", module, name, "'>");
    return true;
}

// The host's _render_module: "<module 'name'>" from the module's own dict.
bool write_module(Walk& w, PyObject* v) {
    PyObject* dict = PyModule_GetDict(v);
    PyObject* name = dict && PyDict_CheckExact(dict) ? item(dict, names().__name__) : nullptr;
    std::string_view text;
    if (!name || !PyUnicode_CheckExact(name)) {
        write_text(w, "<module>");
        return true;
    }
    if (!utf8_of(name, text)) return false;
    write_named(w, "<module '", std::nullopt, text, "'>");
    return true;
}

// --- subclasses of builtins, through the builtin's own methods ---------------

// The host's _render_frame_locals: the proxy's own length and items.
bool write_frame_locals(Walk& w, PyObject* v, Py_ssize_t depth) {
    const Py_ssize_t size = PyObject_Size(v);
    if (size < 0) return failed();
    if (depth >= w.depth_limit) {
        const char* type_name = Py_TYPE(v)->tp_name;
        const char* dot = std::strrchr(type_name, '.');
        write_summary(w, dot ? dot + 1 : type_name, size);
        return true;
    }
    if (!w.host.frame_locals_items) return false;
    Ref items = Ref::steal(compat::call_one(w.host.frame_locals_items.get(), v));
    if (!items) return failed();
    if (!PyList_CheckExact(items.get())) return false;
    Py_ssize_t count = 0;
    if (!open(w, v, size, count)) return true;
    w.out.push_back('{');
    Members m;
    for (Py_ssize_t i = 0; i < count && i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
        if (!write_member(w, m, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), depth + 1)) return false;
    }
    close(w);
    return close_members(w, m, count, size);
}

// A named tuple's field names, as the host's _tuple_fields reads them from
// its classes; null when it has none of a kind used.
PyObject* tuple_fields(PyTypeObject* t) {
    PyObject* mro = t->tp_mro;
    if (!mro || !PyTuple_CheckExact(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        const auto cls = Borrowed<PyTypeObject>::checked(PyTuple_GET_ITEM(mro, i));
        PyObject* fields = cls ? own(cls, names()._fields) : nullptr;
        if (!fields) continue;
        if (!PyTuple_CheckExact(fields)) return nullptr;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(fields); ++j) {
            if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(fields, j))) return nullptr;
        }
        return fields;
    }
    return nullptr;
}

// The host's _render_tuple: a named tuple's fields as a mapping, else its items.
bool write_tuple_like(Walk& w, PyObject* v, PyTypeObject* t, Py_ssize_t depth) {
    std::string_view type_name;
    if (!type_qualname(t, type_name)) return false;
    Ref fields = Ref::borrow(tuple_fields(t));
    const Py_ssize_t size = PyTuple_GET_SIZE(v);
    if (!fields || PyTuple_GET_SIZE(fields.get()) != size) return write_sequence(w, v, depth, type_name);
    // A repeated field name would replace a value in place: left to the host.
    for (Py_ssize_t i = 0; i < size; ++i) {
        for (Py_ssize_t j = 0; j < i; ++j) {
            if (PyUnicode_Compare(PyTuple_GET_ITEM(fields.get(), i), PyTuple_GET_ITEM(fields.get(), j)) == 0) {
                return false;
            }
        }
    }
    Py_ssize_t count = 0;
    if (!enter(w, v, type_name, size, depth, count)) return true;
    w.out.push_back('{');
    Members m;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!write_member(w, m, PyTuple_GET_ITEM(fields.get(), i), PyTuple_GET_ITEM(v, i), depth + 1)) return false;
    }
    close(w);
    return close_members(w, m, count, size);
}

// The host's _sequence over items read apart from the container, through its
// builtin base's own iterator (a set's, a deque's): no (name, value) pair.
// `gather(count, items)` reads the first `count` items.
template <class Gather>
bool write_gathered(Walk& w, PyObject* v, Py_ssize_t depth, std::string_view type_name, Py_ssize_t size,
                    Gather gather) {
    Py_ssize_t count = 0;
    if (!enter(w, v, type_name, size, depth, count)) return true;
    std::vector<Ref> items;
    if (!gather(count, items) || static_cast<Py_ssize_t>(items.size()) != count) return false;
    w.out.push_back('[');
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i) w.out.push_back(',');
        if (!write_value(w, items[static_cast<std::size_t>(i)].get(), depth + 1)) return false;
    }
    close_items(w, count, size);
    return true;
}

// Up to `count` items of `v` through the builtin iterator of `base`.
bool iterate(PyTypeObject* base, PyObject* v, Py_ssize_t count, std::vector<Ref>& items) {
    if (!base->tp_iter) return false;
    Ref iterator = Ref::steal(base->tp_iter(v));
    if (!iterator) return failed();
    iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    if (!next) return false;
    while (static_cast<Py_ssize_t>(items.size()) < count) {
        PyObject* found = next(iterator.get());
        if (!found) return PyErr_Occurred() ? failed() : true;
        items.push_back(Ref::steal(found));
    }
    return true;
}

// The host's _render_set: the items sorted when they are few enough and all
// str, int or float, as list.sort orders them.
bool write_set(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth) {
    std::string_view type_name;
    if (!type_qualname(t, type_name)) return false;
    const Py_ssize_t size = PySet_GET_SIZE(v);
    const bool sorted = size <= w.items;
    return write_gathered(w, v, depth, type_name, size, [&](Py_ssize_t count, std::vector<Ref>& items) {
        if (!sorted) return iterate(layout.base, v, count, items);
        std::vector<Ref> all;
        if (!iterate(layout.base, v, size, all) || static_cast<Py_ssize_t>(all.size()) != size) return false;
        Ref list = Ref::steal(PyList_New(size));
        if (!list) return failed();
        bool sortable = true;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject* x = all[static_cast<std::size_t>(i)].get();
            PyTypeObject* kind = Py_TYPE(x);
            sortable = sortable && (kind == &PyUnicode_Type || kind == &PyLong_Type || kind == &PyFloat_Type);
            Py_INCREF(x);
            PyList_SET_ITEM(list.get(), i, x);
        }
        if (sortable && PyList_Sort(list.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return failed();
            PyErr_Clear();  // the order list.sort left, as the host keeps it
        }
        for (Py_ssize_t i = 0; i < count; ++i) items.push_back(Ref::borrow(PyList_GET_ITEM(list.get(), i)));
        return true;
    });
}

// The host's _render_deque: its items through deque's own iterator.
bool write_deque(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth) {
    std::string_view type_name;
    PySequenceMethods* sequence = layout.base->tp_as_sequence;
    if (!type_qualname(t, type_name) || !sequence || !sequence->sq_length) return false;
    const Py_ssize_t size = sequence->sq_length(v);
    if (size < 0) return failed();
    return write_gathered(w, v, depth, type_name, size, [&](Py_ssize_t count, std::vector<Ref>& items) {
        return iterate(layout.base, v, count, items);
    });
}

// The host's _bytes_renderer: bytes' repr of the first quarter of the string
// bound, masked, and how many bytes it leaves out.
bool write_bytes(Walk& w, PyObject* v, const Layout& layout) {
    const bool array = layout.base == &PyByteArray_Type;
    const Py_ssize_t size = array ? PyByteArray_GET_SIZE(v) : PyBytes_GET_SIZE(v);
    const Py_ssize_t keep = w.host.string_limit / 4;
    Ref head = Ref::steal(
        PyBytes_FromStringAndSize(array ? PyByteArray_AS_STRING(v) : PyBytes_AS_STRING(v), std::min(size, keep)));
    if (!head) return failed();
    Ref text = Ref::steal(PyBytes_Type.tp_repr(head.get()));
    std::string_view utf8;
    if (!text || !PyUnicode_CheckExact(text.get()) || !utf8_of(text.get(), utf8)) return failed();
    Ref masked;
    if (!masked_text(w, text.get(), utf8, masked)) return false;
    if (masked && !masked.is(text.get()) && !utf8_of(masked.get(), utf8)) return false;
    if (size <= keep) {
        write_text(w, utf8);
        return true;
    }
    std::string shown(utf8);
    shown += "... (" + std::to_string(size - keep) + " more bytes)";
    write_text(w, shown);
    return true;
}

// --- library classes, found by module and name in the MRO --------------------

// The host's handlers of the standard library's values: the text of an
// instance of exactly the library class, made from its C layout; a subclass
// is left to the host.
bool write_stdlib_value(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout) {
    if (t != layout.library_class.get()) return false;
    // Made in one buffer kept for the process: written under the interpreter lock.
    static std::string* const text = new std::string();
    bool made = false;
    switch (layout.kind) {
        case Kind::datetime: made = datetime_text(v, *text); break;
        case Kind::date: made = date_text(v, *text); break;
        case Kind::time: made = time_text(v, *text); break;
        case Kind::timedelta: made = timedelta_text(v, *text); break;
        case Kind::decimal: made = decimal_text(v, *text); break;
        case Kind::uuid: {
            Ref number;
            if (PyObject* member = layout.field.get()) {
                number = Ref::steal(Py_TYPE(member)->tp_descr_get(member, v, as_object(t)));
                if (!number) return failed();  // not set: the host writes it as unrepresentable
            } else {
                Ref dict = instance_dict(layout, v, t);
                number = Ref::borrow(dict ? item(dict.get(), names().int_) : nullptr);
                if (!number) return false;
            }
            if (!PyLong_CheckExact(number.get())) return write_object_text(w, t);
            made = uuid_text(number.get(), *text);
            break;
        }
        default: return false;
    }
    if (made) write_text(w, *text);
    return made;
}

// The host's _render_exception: "Type(arg, ...)", the args as the host's
// _sequence prepares them, a str then shown by its repr, a bool, None or an
// int by its JSON text. Args of other kinds are left to the host.
bool write_exception(Walk& w, PyObject* v, PyTypeObject* t, Py_ssize_t depth) {
    std::string_view type_name;
    if (!type_qualname(t, type_name)) return false;
    PyObject* args = known_cast<PyBaseExceptionObject>(v)->args;
    if (!args || !PyTuple_CheckExact(args) || on_path(w, args)) return false;
    const Py_ssize_t size = PyTuple_GET_SIZE(args);
    std::string text(type_name);
    text.push_back('(');
    if (depth >= w.depth_limit) {
        text += "<tuple with " + std::to_string(size) + (size == 1 ? " item>)" : " items>)");
        write_text(w, text);
        return true;
    }
    Py_ssize_t count = 0;
    open(w, args, size, count);  // held: masking runs the host's code, which lets other threads run
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i) text += ", ";
        PyObject* arg = PyTuple_GET_ITEM(args, i);
        PyTypeObject* kind = Py_TYPE(arg);
        if (arg == Py_None || kind == &PyBool_Type) {
            text += arg == Py_None ? "null" : arg == Py_True ? "true" : "false";
        } else if (kind == &PyLong_Type) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(arg, &overflow);
            if (overflow != 0) return false;
            if (n == -1 && PyErr_Occurred()) return failed();
            text += std::to_string(n);
        } else if (kind == &PyUnicode_Type) {
            Ref shown;
            if (PyUnicode_GET_LENGTH(arg) <= w.host.string_limit) {
                std::string_view utf8;
                if (!utf8_of(arg, utf8) || !masked_text(w, arg, utf8, shown)) return false;
                if (!shown) shown = Ref::borrow(arg);
            } else {
                Ref kept;
                if (!cut_head(w, arg, kept)) return false;
                shown = Ref::steal(PyUnicode_FromFormat("%U... (%zd more characters)", kept.get(),
                                                        PyUnicode_GET_LENGTH(arg) - w.host.string_limit));
                if (!shown) return failed();
            }
            Ref repr = Ref::steal(PyUnicode_Type.tp_repr(shown.get()));
            std::string_view utf8;
            if (!repr) return failed();
            if (!PyUnicode_CheckExact(repr.get()) || !utf8_of(repr.get(), utf8)) return false;
            text += utf8;
        } else {
            return false;
        }
    }
    close(w);
    if (count < size) {  // the marker of the args left out, a str, shown by its repr
        if (count) text += ", ";
        text += "'<" + std::to_string(size - count) + (size - count == 1 ? " more item>'" : " more items>'");
    }
    text.push_back(')');
    write_text(w, text);
    return true;
}

// The host's handlers of library classes: what stands for a lazy value or a
// resource, read from the instance __dict__, never evaluated.
ORVO_RARE bool write_library(Walk& w, PyObject* v, PyTypeObject* t, const Layout& layout, Py_ssize_t depth) {
    Ref dict = instance_dict(layout, v, t);
    switch (layout.kind) {
        case Kind::enum_member: {
            PyObject* name = dict ? item(dict.get(), names()._name_) : nullptr;
            std::string_view type_name, text;
            if (!name || !PyUnicode_CheckExact(name)) return write_object_text(w, t);
            if (!type_qualname(t, type_name) || !utf8_of(name, text)) return false;
            write_named(w, "", type_name, text, "");
            return true;
        }
        case Kind::promise: return write_type_name(w, layout.library_class.get(), "<", " (not evaluated)>");
        case Kind::queryset: {
            PyObject* cache = dict ? item(dict.get(), names()._result_cache) : nullptr;
            if (!cache || !PyList_CheckExact(cache)) return write_type_name(w, t, "<", " (not evaluated)>");
            const std::string after = " (" + std::to_string(PyList_GET_SIZE(cache)) + " results)>";
            return write_type_name(w, t, "<", after.c_str());
        }
        case Kind::manager: {
            PyTypeObject* model = checked_cast<PyTypeObject>(dict ? item(dict.get(), names().model) : nullptr);
            std::string_view model_name;
            if (!model) return write_type_name(w, t, "<", ">");
            if (!type_qualname(model, model_name)) return false;
            const std::string after = " for " + std::string(model_name) + ">";
            return write_type_name(w, t, "<", after.c_str());
        }
        case Kind::lazy_object: {
            Ref wrapped = Ref::borrow(dict ? item(dict.get(), names()._wrapped) : nullptr);
            PyObject* functional = item(PyImport_GetModuleDict(), names().django_functional);
            PyObject* empty = functional && PyModule_CheckExact(functional)
                                  ? item(PyModule_GetDict(functional), names().empty)
                                  : nullptr;
            if (!empty) empty = Py_None;
            if (!wrapped || wrapped.is(Py_None) || wrapped.is(empty)) {
                return write_type_name(w, t, "<", " (not evaluated)>");
            }
            return write_value(w, wrapped.get(), depth);
        }
        case Kind::path: {
            PyObject* member = layout.field.get();
            Ref text = Ref::steal(Py_TYPE(member)->tp_descr_get(member, v, as_object(t)));
            if (!text) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return failed();
                PyErr_Clear();
                // Not made yet: the host has the standard library make it for its own classes.
                PyObject* module = is_heap(t) ? module_of(t) : nullptr;
                if (!module || (PyUnicode_CompareWithASCIIString(module, "pathlib") != 0 &&
                                PyUnicode_CompareWithASCIIString(module, "pathlib._local") != 0)) {
                    return write_object_text(w, t);
                }
                if (!layout.make_text) return false;
                text = Ref::steal(compat::call_one(layout.make_text.get(), v));
                if (!text) return failed();
            }
            return PyUnicode_CheckExact(text.get()) ? write_str(w, text.get()) : write_object_text(w, t);
        }
        case Kind::io: return write_qualified(w, t, "<", ">");
        case Kind::partial: {
            PyObject* member = layout.field.get();
            Ref function = Ref::steal(Py_TYPE(member)->tp_descr_get(member, v, as_object(t)));
            if (!function) return failed();
            return write_callable(w, function.get(), "<functools.partial of ");
        }
        case Kind::datetime:
        case Kind::date:
        case Kind::time:
        case Kind::timedelta:
        case Kind::decimal:
        case Kind::uuid: return write_stdlib_value(w, v, t, layout);
        case Kind::exception: return write_exception(w, v, t, depth);
        case Kind::summary: {
            Ref summary = Ref::steal(compat::call_one(layout.make_text.get(), v));
            if (!summary) return failed();
            return write_value(w, summary.get(), depth);
        }
        default: return false;
    }
}

}  // namespace

}  // namespace orvo::writer

namespace orvo {

bool write_value_natively(std::string& out, PyObject* value) {
    using namespace writer;
    if (!writer_enabled) return false;
    HostStateRef host = host_state();
    if (!host->stock) return false;
    // The host writes these at once, reading no setting.
    PyTypeObject* t = Py_TYPE(value);
    const bool plain = value == Py_None || t == &PyBool_Type || t == &PyLong_Type || t == &PyFloat_Type;
    if (!plain && !host->valid) return false;
    Walk w(out, std::move(host));
    Rollback rollback(out);
    if (!write_value(w, value, 0)) return false;
    if (!w.noted.empty() && !note_hidden(w)) return false;
    rollback.keep();
    return true;
}

bool native_writer_enabled() noexcept {
    return writer::writer_enabled;
}
void set_native_writer_enabled(bool enabled) noexcept {
    writer::writer_enabled = enabled;
}

}  // namespace orvo
