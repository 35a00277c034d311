// What happens to the events of one code object under one registration.
#pragma once

#include <Python.h>

#include <cstdint>

#include "capture/event.h"
#include "capture/library_rules.h"
#include "lib/compat.h"
#include "profiler/orvo_profiler.h"

namespace orvo {

// Everything about an event that follows from the code object's file name,
// code name and the event alone, under one registration's frame filters.
// Computed once per code object and set of filters (registrations with the
// same filters share a serial) and kept in the code object's PEP 523 scratch
// slot.
struct Route {
    enum Kind : std::uint8_t {
        Include,    // an include pattern matched: record, nothing else runs
        Ignore,     // an ignore pattern matched
        Processor,  // a library rule hands the event to `processor`
        Huey,       // the huey rule: its "self" test decides, else `excluded`
        Sql,        // the SQL rule: its code test decides, else `excluded`
        Default,    // no rule: the name-decided default exclusions in
                    // `excluded`, then the attrs one (docs/library-rules.md)
    } kind = Default;
    std::uint8_t processor = 0;  // a ProcessorPosition
    bool excluded = false;

    // The event records nothing and runs nothing: what the callback's fast
    // path settles without reading the route.
    bool skips() const noexcept { return kind == Ignore || (kind == Default && excluded); }
};

struct CodeRoutes {
    Route call;
    Route ret;
    const Route& of(Event e) const noexcept { return e == Event::Call ? call : ret; }
};

// The code-extra index, once requested (-1 while not, or when refused).
extern Py_ssize_t code_extra_index;

// The route of `event` when the cache holds this registration's routes for
// `code`. Never fails and touches no reference count.
inline bool cached_route(const OrvoProfiler& record, PyObject* code, Event event, Route& out) noexcept;

// Whether the cache holds routes of the registration `serial` for `code` that
// skip `event` (Route::skips): the callback's fast path, a few loads.
template <Event event>
inline bool cached_skip(std::uint64_t serial, PyObject* code) noexcept;

// The routes of `code` for `record`, from the cache when it holds them.
// Throws PyErrOccurred when a name cannot be read.
CodeRoutes routes_for(OrvoProfiler& record, PyObject* code);

namespace route_word {
// One word per code object: the registration's serial (the same for
// registrations with the same filters) in the high 46 bits,
// then one bit per event for Route::skips, then one byte per event. A word of
// 0 means "nothing cached": serials start at 1. A code-extra index of -1
// (refused) reads as a word of 0.
static_assert(sizeof(std::uintptr_t) == 8, "a route word holds a 46-bit serial");
constexpr int kSkipShift = 16;
constexpr int kSerialShift = 18;
constexpr std::uintptr_t skip_bit(Event e) noexcept {
    return std::uintptr_t{1} << (kSkipShift + static_cast<int>(e));
}
// Each byte: the kind in bits 0-2, the processor position in bits 3-6, the
// exclusion in bit 7.
constexpr int kProcessorBits = 4;
static_assert(Route::Default < 8, "a route byte holds the kind in three bits");
static_assert(processor_count <= (1u << kProcessorBits), "a route byte holds every processor position");

inline Route unpack(std::uint8_t b) noexcept {
    Route r;
    r.kind = static_cast<Route::Kind>(b & 7);
    r.processor = static_cast<std::uint8_t>((b >> 3) & ((1u << kProcessorBits) - 1));
    r.excluded = (b & 0x80) != 0;
    return r;
}

inline std::uintptr_t of(PyObject* code) noexcept {
    return reinterpret_cast<std::uintptr_t>(compat::code_extra_inline(code, code_extra_index));
}
}  // namespace route_word

inline bool cached_route(const OrvoProfiler& record, PyObject* code, Event event, Route& out) noexcept {
    const std::uintptr_t word = route_word::of(code);
    if ((word >> route_word::kSerialShift) != record.serial) return false;
    out = route_word::unpack(static_cast<std::uint8_t>(event == Event::Call ? word : word >> 8));
    return true;
}

template <Event event>
inline bool cached_skip(std::uint64_t serial, PyObject* code) noexcept {
    const std::uintptr_t word = route_word::of(code);
    return (word & route_word::skip_bit(event)) != 0 && (word >> route_word::kSerialShift) == serial;
}

}  // namespace orvo
