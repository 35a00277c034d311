// The functions of `_orvo_host`.
#include "host_functions.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "capture/monitoring.h"
#include "capture/profile.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/module_face.h"
#include "lib/names.h"
#include "lib/signal_delivery.h"
#include "lib/text.h"
#include "profiler/orvo_profiler.h"
#include "records/ids.h"
#include "records/record_scan.h"
#include "render/exact_types.h"
#include "render/frame_line.h"

namespace orvo {

namespace {

PyObject* new_trace_id_function(PyObject*, PyObject*) {
    return guard([]() -> PyObject* { return new_str(new_trace_id()).release(); });
}

// Installs an existing registration again on the calling thread, records and
// all: an inner profiler gives the thread back to the one it interrupted.
PyObject* resume_profiler(PyObject*, PyObject* profiler) {
    return guard([&]() -> PyObject* {
        PyObject* object = as_object(filled_orvo_profiler(profiler));
        PyEval_SetProfile(profile, object);
        Py_RETURN_NONE;
    });
}

// Registers `profiler` (the host's Profiler) as register_profiler() does, on
// the monitoring engine: sys.getprofile() stays as it is.
PyObject* register_monitoring(PyObject*, PyObject* profiler) {
    return guard([&]() -> PyObject* {
        if (!PyCallable_Check(profiler)) raise(PyExc_TypeError, "profiler object is not callable");
        if constexpr (!compat::has_monitoring) {
            raise(PyExc_RuntimeError, "orvo: the monitoring engine needs CPython 3.12 or later (sys.monitoring)");
        }
        Ref object = new_orvo_profiler(build_profiler_record(profiler));
        // The host sees the new object before the first event can reach it.
        require_status(PyObject_SetAttr(profiler, names().native_profiler, object.get()));
        monitoring::install(object.get());
        Py_RETURN_NONE;
    });
}

// Installs an existing registration again on the calling thread, on the
// monitoring engine.
PyObject* resume_monitoring(PyObject*, PyObject* profiler) {
    return guard([&]() -> PyObject* {
        monitoring::install(as_object(filled_orvo_profiler(profiler)));
        Py_RETURN_NONE;
    });
}

// The calling thread is recorded by the monitoring engine no more.
PyObject* stop_monitoring(PyObject*, PyObject*) {
    return guard([&]() -> PyObject* {
        monitoring::uninstall();
        Py_RETURN_NONE;
    });
}

// The registration the monitoring engine records the calling thread into, or None.
PyObject* monitoring_profiler(PyObject*, PyObject*) {
    PyObject* current = monitoring::current();
    if (!current) current = Py_None;
    Py_INCREF(current);
    return current;
}

// The id the registration's next save stores under: its own, a test's, or a
// forked child's.
PyObject* trace_id_of(PyObject*, PyObject* profiler) {
    return guard([&]() -> PyObject* { return new_str(filled_orvo_profiler(profiler)->record->trace_id).release(); });
}

template <class CharT>
std::optional<RecordScan> scan_str(PyObject* text, Py_ssize_t start) {
    const auto* data = static_cast<const CharT*>(PyUnicode_DATA(text));
    return scan_records(data, static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)), static_cast<std::size_t>(start));
}

// (count, end, first timestamp's text or None) of the records array that
// starts at `start` of a document's text, or None when the text is not laid
// out as the core writes documents.
PyObject* record_summary(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 2) raise(PyExc_TypeError, "record_summary() takes exactly 2 arguments");
        PyObject* text = args[0];
        if (!PyUnicode_Check(text)) raise_conversion(text, "PyString");
#if PY_VERSION_HEX < 0x030C0000
        // Legacy strings made through the old API hold no canonical form until asked.
        if (PyUnicode_READY(text) == -1) throw_pending();
#endif
        const Py_ssize_t start = PyLong_AsSsize_t(args[1]);
        if (start == -1 && PyErr_Occurred()) throw_pending();
        if (start < 0 || start > PyUnicode_GET_LENGTH(text)) Py_RETURN_NONE;
        std::optional<RecordScan> scan;
        switch (PyUnicode_KIND(text)) {
            case PyUnicode_1BYTE_KIND: scan = scan_str<std::uint8_t>(text, start); break;
            case PyUnicode_2BYTE_KIND: scan = scan_str<std::uint16_t>(text, start); break;
            default: scan = scan_str<std::uint32_t>(text, start); break;
        }
        if (!scan) Py_RETURN_NONE;
        Ref stamp = scan->has_stamp
                        ? require(PyUnicode_Substring(text, static_cast<Py_ssize_t>(scan->stamp_start),
                                                      static_cast<Py_ssize_t>(scan->stamp_start + scan->stamp_size)))
                        : Ref::borrow(Py_None);
        return require(Py_BuildValue("(nnO)", static_cast<Py_ssize_t>(scan->count), static_cast<Py_ssize_t>(scan->end),
                                     stamp.get()))
            .release();
    });
}

// The signal number of a call's one argument.
int signal_number(PyObject* value) {
    const long signum = PyLong_AsLong(value);
    if (signum == -1 && PyErr_Occurred()) throw_pending();
    if (signum <= 0 || signum > 1024) raise(PyExc_ValueError, "signal number out of range");
    return static_cast<int>(signum);
}

// The handler signal.signal just installed for `signum` is made sure to run:
// see lib/signal_delivery.h. Whether it could be.
PyObject* watch_signal_delivery(PyObject*, PyObject* signum) {
    return guard([&]() -> PyObject* { return PyBool_FromLong(signal_delivery::watch(signal_number(signum))); });
}

PyObject* signal_taken(PyObject*, PyObject* signum) {
    return guard([&]() -> PyObject* {
        signal_delivery::taken(signal_number(signum));
        Py_RETURN_NONE;
    });
}

PyObject* deliver_signal_again(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 2) raise(PyExc_TypeError, "deliver_signal_again() takes exactly 2 arguments");
        const int signum = signal_number(args[0]);
        const double delay = PyFloat_AsDouble(args[1]);
        if (delay == -1.0 && PyErr_Occurred()) throw_pending();
        if (!(delay >= 0.0 && delay < 60.0)) raise(PyExc_ValueError, "delay out of range");
        return PyBool_FromLong(signal_delivery::again(signum, static_cast<long>(delay * 1e9)));
    });
}

// For each group of texts (a tuple of ASCII str, each two characters long or
// more), whether one of them occurs in `text` from `start` on: a tuple of
// bools; None where the text is not of one byte a character, or a group not
// of that form, which the caller then searches otherwise. One pass over the
// text whatever the number of groups: the characters and the pairs of
// characters that begin a text are tables, and only a position that begins
// one is compared.
PyObject* texts_found(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&]() -> PyObject* {
        if (nargs != 3) raise(PyExc_TypeError, "texts_found() takes exactly 3 arguments");
        PyObject* text = args[0];
        PyObject* groups = args[2];
        if (!PyUnicode_Check(text)) raise_conversion(text, "PyString");
        if (!PyTuple_Check(groups)) raise_conversion(groups, "PyTuple");
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(text) == -1) throw_pending();
#endif
        Py_ssize_t start = PyLong_AsSsize_t(args[1]);
        if (start == -1 && PyErr_Occurred()) throw_pending();
        if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) Py_RETURN_NONE;
        struct Needle {
            std::string_view text;
            Py_ssize_t group;
        };
        std::vector<Needle> needles;
        bool first[256] = {};
        std::vector<std::uint64_t> begins(65536 / 64, 0);
        const Py_ssize_t count = PyTuple_GET_SIZE(groups);
        for (Py_ssize_t g = 0; g < count; ++g) {
            PyObject* group = PyTuple_GET_ITEM(groups, g);
            if (!PyTuple_Check(group)) Py_RETURN_NONE;
            for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(group); ++k) {
                PyObject* item = PyTuple_GET_ITEM(group, k);
                if (!PyUnicode_Check(item) || !PyUnicode_IS_ASCII(item) || PyUnicode_GET_LENGTH(item) < 2) {
                    Py_RETURN_NONE;
                }
                const std::string_view needle(static_cast<const char*>(PyUnicode_DATA(item)),
                                              static_cast<std::size_t>(PyUnicode_GET_LENGTH(item)));
                const unsigned pair = static_cast<unsigned char>(needle[0]) | static_cast<unsigned char>(needle[1])
                                                                                  << 8;
                begins[pair / 64] |= std::uint64_t{1} << (pair % 64);
                first[static_cast<unsigned char>(needle[0])] = true;
                needles.push_back(Needle{needle, g});
            }
        }
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text));
        const auto size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        std::vector<bool> found(static_cast<std::size_t>(count), false);
        Py_ssize_t left = count;
        for (std::size_t i = start < 0 ? 0 : static_cast<std::size_t>(start); left > 0 && i + 1 < size; ++i) {
            // Most characters begin no text: passed over with one load and test each.
            while (i + 1 < size && !first[data[i]]) ++i;
            if (i + 1 >= size) break;
            const unsigned pair = data[i] | data[i + 1] << 8;
            if (!(begins[pair / 64] >> (pair % 64) & 1)) continue;
            for (const Needle& n : needles) {
                const auto g = static_cast<std::size_t>(n.group);
                if (found[g] || n.text.size() > size - i) continue;
                if (std::memcmp(data + i, n.text.data(), n.text.size()) == 0) {
                    found[g] = true;
                    --left;
                }
            }
        }
        Ref result = require(PyTuple_New(count));
        for (Py_ssize_t g = 0; g < count; ++g) {
            PyObject* value = found[static_cast<std::size_t>(g)] ? Py_True : Py_False;
            Py_INCREF(value);
            PyTuple_SET_ITEM(result.get(), g, value);
        }
        return result.release();
    });
}

PyMethodDef functions[] = {
    {"new_trace_id", new_trace_id_function, METH_NOARGS, "new_trace_id()\n--\n\n"},
    {"resume_profiler", resume_profiler, METH_O, "resume_profiler(profiler, /)\n--\n\n"},
    {"register_monitoring", register_monitoring, METH_O, "register_monitoring(profiler, /)\n--\n\n"},
    {"resume_monitoring", resume_monitoring, METH_O, "resume_monitoring(profiler, /)\n--\n\n"},
    {"stop_monitoring", stop_monitoring, METH_NOARGS, "stop_monitoring()\n--\n\n"},
    {"monitoring_profiler", monitoring_profiler, METH_NOARGS, "monitoring_profiler()\n--\n\n"},
    {"trace_id_of", trace_id_of, METH_O, "trace_id_of(profiler, /)\n--\n\n"},
    {"record_summary", fastcall(record_summary), METH_FASTCALL, "record_summary(text, start, /)\n--\n\n"},
    {"frame_line", fastcall(frame_line), METH_FASTCALL, "frame_line(node, more, arrow, arguments, /)\n--\n\n"},
    {"all_exactly_typed", fastcall(all_exactly_typed), METH_FASTCALL, "all_exactly_typed(records, rules, /)\n--\n\n"},
    {"watch_signal_delivery", watch_signal_delivery, METH_O, "watch_signal_delivery(signum, /)\n--\n\n"},
    {"signal_taken", signal_taken, METH_O, "signal_taken(signum, /)\n--\n\n"},
    {"deliver_signal_again", fastcall(deliver_signal_again), METH_FASTCALL,
     "deliver_signal_again(signum, delay, /)\n--\n\n"},
    {"texts_found", fastcall(texts_found), METH_FASTCALL, "texts_found(text, start, groups, /)\n--\n\n"},
};

}  // namespace

std::span<PyMethodDef> host_functions() {
    return functions;
}

}  // namespace orvo
