// Test and benchmark hooks for the JSON reader, writer, record list and bridge.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "lib/errors.h"
#include "lib/text.h"
#include "records/record_list.h"
#include "render/bridge.h"
#include "testing/hooks.h"

namespace orvo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not go backwards, so an interval cannot come out negative when the system
// time is changed.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// canonical_json(text) -> str: the bridge's reading of host text.
PyObject* canonical_json(PyObject*, PyObject* text) {
    return guard([&]() -> PyObject* {
        std::string out;
        load_host_json_into(out, utf8_of_str(text));
        return new_str(out).release();
    });
}

// bridge_dump_json(value) -> str: the whole bridge, host serializer included.
PyObject* bridge_dump_json(PyObject*, PyObject* value) {
    return guard([&]() -> PyObject* {
        std::string out;
        dump_json_into(out, value);
        return new_str(out).release();
    });
}

// write_json_double(x) -> str: the writer's form of a float.
PyObject* write_json_double(PyObject*, PyObject* value) {
    return guard([&]() -> PyObject* {
        double v = PyFloat_AsDouble(value);
        // -1.0 is both the error mark of PyFloat_AsDouble and an ordinary value, so only a pending
        // exception tells the two apart.
        if (v == -1.0 && PyErr_Occurred()) throw_pending();
        std::string out;
        json::write_double(out, v);
        return new_str(out).release();
    });
}

// write_json_string(s) -> str: the writer's form of a string.
PyObject* write_json_string(PyObject*, PyObject* value) {
    return guard([&]() -> PyObject* {
        std::string out;
        json::write_string(out, utf8_of_str(value));
        return new_str(out).release();
    });
}

// A frame record of the usual shape and size, varied by a cheap generator.
void typical_record(std::string& out, std::uint64_t& seed) {
    // A linear congruential step that wraps modulo 2 to the 64th. The low bits of such a generator
    // repeat after short periods, so the shift keeps the upper 31. The seed is the caller's, so
    // each record continues the sequence where the last one stopped.
    auto next = [&seed]() {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return seed >> 33;
    };
    static const char* const names[] = {"get",   "dispatch", "render",     "get_context_data", "save",
                                        "clean", "execute",  "_fetch_all", "as_sql",           "process_request"};
    // Each draw advances the seed, so adding, removing or reordering a draw anywhere in this
    // function changes the records that follow and makes earlier measurements hard to compare.
    const char* name = names[next() % 10];
    out += "{\"path\":";
    // The line number runs from 10 to 909.
    json::write_string(out, "app/views/orders.py:" + std::to_string(10 + next() % 900));
    out += ",\"co_name\":";
    json::write_string(out, name);
    out += ",\"qualname\":";
    json::write_string(out, std::string("app.views.orders.OrderListView.") + name);
    out += next() % 2 ? ",\"event\":\"call\"" : ",\"event\":\"return\"";
    out += ",\"frame_id\":\"frm_01HZX3K9Q8";
    // Sixteen characters from an alphabet of 32, after ten fixed ones, give 26 behind the frm_
    // prefix. That is the same length as the fixed call_frame_id further down.
    for (int i = 0; i < 16; ++i) out.push_back("0123456789ABCDEFGHJKMNPQRSTVWXYZ"[next() % 32]);
    out += "\",\"arg\":";
    // About one record in three has a null argument and the others a small object, so record sizes
    // vary.
    if (next() % 3 == 0) {
        out += "null";
    } else {
        out += "{\"id\":";
        json::write_u64(out, next() % 100000);
        out += ",\"status\":\"shipped\"}";
    }
    out += ",\"locals\":{\"request\":\"<WSGIRequest: GET '/orders/";
    out += std::to_string(next() % 50);
    out += "'>\",\"kwargs\":{\"pk\":";
    json::write_u64(out, next() % 10000);
    out += "}";
    // Adds no, one or two extra locals. The count is drawn once in the loop's initializer; a draw
    // in the condition would pick a new limit on every pass.
    for (std::uint64_t i = 0, n = next() % 3; i < n; ++i) {
        out += ",\"item_" + std::to_string(i) + "\":";
        // Hundredths from 0 to 999.99, so the double writer gets values with fractions.
        json::write_double(out, static_cast<double>(next() % 100000) / 100);
    }
    out += "},\"timestamp\":";
    // Adds a fraction in millionths to a fixed second, which gives the writer numbers with many
    // digits.
    json::write_double(out, 1717171717.0 + static_cast<double>(next() % 1000000) / 1e6);
    out += ",\"type\":\"frame\",\"user_code_call_site\":";
    if (next() % 4 == 0) {
        out += "null";
    } else {
        out += "{\"call_frame_id\":\"frm_01HZX3K9Q8ABCDEFGHJKMNPQRS\",\"line_number\":";
        json::write_u64(out, next() % 500);
        out += "}";
    }
    out += "}";
}

// _bench_records(n, repeats) -> dict: memory held by n typical records
// against their text, and the time to write a trace document of them
// against a plain copy of the same bytes (best of `repeats`).
PyObject* bench_records(PyObject*, PyObject* args) {
    // The format's bar makes repeats optional, and it keeps the 5 set here when the caller leaves
    // it out.
    Py_ssize_t n = 0, repeats = 5;
    if (!PyArg_ParseTuple(args, "n|n", &n, &repeats)) return nullptr;
    return guard([&]() -> PyObject* {
        RecordList list;
        std::string record;
        // The fixed seed gives the same records for the same n on every run, so sizes and times
        // can be compared between builds.
        std::uint64_t seed = 42, text_bytes = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // typical_record appends, so the buffer has to be emptied first; otherwise each record
            // would contain all those before it.
            record.clear();
            typical_record(record, seed);
            text_bytes += record.size();
            list.append(record);
        }
        // Starts far above any real timing, so the first pass always replaces both values.
        double write = 1e300, copy = 1e300;
        std::size_t document_bytes = 0;
        // Runs at least once, so a repeats of zero or less still returns measured times and a
        // document size.
        for (Py_ssize_t r = 0; r < std::max<Py_ssize_t>(repeats, 1); ++r) {
            // The timed part covers the opening text, the joined records and the closing fields,
            // with whatever growth the string needs on the way.
            Clock::time_point start = Clock::now();
            std::string text =
                "{\"command_line_args\":[\"manage.py\",\"runserver\"],\"current_commit_sha\":null,"
                "\"frames_of_interest\":[";
            list.join_into(text, 0);
            text += "],\"meta\":{\"version\":\"0.1.0\",\"use_frame_boundaries\":true},\"timestamp\":";
            json::write_double(text, 1717171717.25);
            text += ",\"trace_id\":\"trc_01HZX3K9Q8ABCDEFGHJKMNPQRS\"}";
            write = std::min(write, seconds_since(start));
            document_bytes = text.size();

            start = Clock::now();
            // The baseline includes allocating and zero-filling the new string as well as the
            // memcpy, so it is a little more than the bare copy.
            std::string same(text.size(), '\0');
            std::memcpy(same.data(), text.data(), text.size());
            copy = std::min(copy, seconds_since(start));
            // The document ends in a closing brace, so the copy must too. The check reads the
            // copied bytes and stands outside the timed part.
            if (same.back() != '}') raise(PyExc_AssertionError, "copy went wrong");
        }
        // Each cast matches its format letter, n for Py_ssize_t and K for unsigned long long,
        // since variable arguments are not converted.
        return Py_BuildValue("{s:n,s:K,s:n,s:n,s:d,s:d}", "records", n, "text_bytes",
                             static_cast<unsigned long long>(text_bytes), "bytes_held",
                             static_cast<Py_ssize_t>(list.bytes_held()), "document_bytes",
                             static_cast<Py_ssize_t>(document_bytes), "write_seconds", write, "copy_seconds", copy);
    });
}

// _bench_read(text, n) -> float: seconds per reading of `text`, best of
// batches, without the cost of a Python call.
PyObject* bench_read(PyObject*, PyObject* args) {
    PyObject* text = nullptr;
    Py_ssize_t n = 0;
    if (!PyArg_ParseTuple(args, "On", &text, &n)) return nullptr;
    return guard([&]() -> PyObject* {
        // The view is taken once, before the clock starts, so the timings cover the reader and not
        // the access to the Python string. The argument tuple keeps the str alive for the whole
        // call.
        std::string_view utf8 = utf8_of_str(text);
        std::string out;
        json::JsonFault fault;
        double best = 1e300;
        // The fastest of five batches is kept, because other load on the machine can only make a
        // batch slower.
        for (int batch = 0; batch < 5; ++batch) {
            Clock::time_point start = Clock::now();
            for (Py_ssize_t i = 0; i < n; ++i) {
                // The reader appends, so without this each reading would pile its text onto the
                // last.
                out.clear();
                // The first fault ends the benchmark with a ValueError that carries the fault's
                // description, so text that cannot be read never yields a time.
                if (!json::read_json_value(utf8, out, fault)) raise(PyExc_ValueError, fault.describe());
            }
            // With n of zero or less the loop does nothing, and the division by 1 keeps the result
            // finite.
            best = std::min(best, seconds_since(start) / static_cast<double>(std::max<Py_ssize_t>(n, 1)));
        }
        return PyFloat_FromDouble(best);
    });
}

HookRegistration canonical_json_hook{{"canonical_json", canonical_json, METH_O,
                                      "canonical_json(text) -> str: host JSON text read as the bridge reads it."}};
HookRegistration bridge_dump_json_hook{
    {"bridge_dump_json", bridge_dump_json, METH_O, "bridge_dump_json(value) -> str: the host JSON bridge."}};
HookRegistration write_json_double_hook{{"write_json_double", write_json_double, METH_O, nullptr}};
HookRegistration write_json_string_hook{{"write_json_string", write_json_string, METH_O, nullptr}};
HookRegistration bench_records_hook{{"_bench_records", bench_records, METH_VARARGS, nullptr}};
HookRegistration bench_read_hook{{"_bench_read", bench_read, METH_VARARGS, nullptr}};

}  // namespace

}  // namespace orvo::testing
