// The per-code decision cache in front of the pattern tests.
#include "capture/decision.h"

#include <bit>

#include "capture/frame_filters.h"
#include "capture/unwinding.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/text.h"

namespace orvo {

namespace {

using route_word::kSerialShift;
using route_word::skip_bit;
using route_word::unpack;

// Kind 2 with processor 5 and the exclusion gives 2 | 40 | 128 = 0xAA, which unpack splits back
// into the same three values.
std::uint8_t pack(const Route& r) noexcept {
    return static_cast<std::uint8_t>(r.kind | (r.processor << 3) | (r.excluded ? 0x80 : 0));
}

// The initializer also sets code_extra_index, which route_word::of reads, so this has to run
// before the first cache lookup can hit.
Py_ssize_t extra_index() noexcept {
    // Requested once per process, under the interpreter lock; -1 if refused,
    // in which case every event computes its routes afresh.
    static const Py_ssize_t index = code_extra_index = compat::request_code_extra_index();
    return index;
}

// The exclusion is kept even when a rule matches, because the Huey and Sql kinds fall back on it
// when their frame test says no.
Route route_for_event(std::string_view file_name, std::string_view code_name, bool excluded, Event event) {
    Route r;
    r.excluded = excluded;
    const LibraryRule* rule = library_rule_for(code_name, event, file_name);
    if (!rule) return r;
    r.processor = static_cast<std::uint8_t>(rule->position);
    switch (rule->check) {
        case RuleCheck::None: r.kind = Route::Processor; break;
        case RuleCheck::HueySelf: r.kind = Route::Huey; break;
        case RuleCheck::SqlCode: r.kind = Route::Sql; break;
    }
    return r;
}

CodeRoutes compute_routes(const OrvoProfiler& record, PyObject* code) {
    std::string_view file_name = utf8_of_str(compat::code_filename(code));
    // Include patterns are tried first, so a file matching both lists is recorded. Either match
    // settles both events before the code name is read.
    for (const Finder& f : record.include_frames) {
        if (f.matches(file_name)) return {{Route::Include}, {Route::Include}};
    }
    for (const Finder& f : record.ignore_frames) {
        if (f.matches(file_name)) return {{Route::Ignore}, {Route::Ignore}};
    }
    std::string_view code_name = utf8_of_str(compat::code_name(code));
    bool excluded = is_excluded_by_default_statically(code_name, file_name);
    return {route_for_event(file_name, code_name, excluded, Event::Call),
            route_for_event(file_name, code_name, excluded, Event::Return)};
}

}  // namespace

Py_ssize_t code_extra_index = -1;

CodeRoutes routes_for(OrvoProfiler& record, PyObject* code) {
    Py_ssize_t index = extra_index();
    if (index >= 0) {
        // The same reader as the callback's fast path.
        const std::uintptr_t word = route_word::of(code);
        // A code object has one slot, so a word left by a registration with other filters fails
        // this test and is overwritten below. An empty slot reads as serial 0, which no
        // registration has.
        if ((word >> kSerialShift) == record.serial) {
            return {unpack(static_cast<std::uint8_t>(word)), unpack(static_cast<std::uint8_t>(word >> 8))};
        }
    }
    CodeRoutes routes = compute_routes(record, code);
    // Only returns that may reach the frame record builder by these two kinds ask for the watch;
    // rule kinds do not.
    if (!record.monitored &&
        (routes.ret.kind == Route::Include || (routes.ret.kind == Route::Default && !routes.ret.excluded))) {
        watch_unwinds();
    }
    if (index >= 0) {
        // With serial 1 and both events ignored, the word is 0x40000 | 0x10000 | 0x20000 | 0x100 |
        // 0x1 = 0x70101. A failed store only means computing again next time.
        std::uintptr_t word = (static_cast<std::uintptr_t>(record.serial) << kSerialShift) |
                              (routes.call.skips() ? skip_bit(Event::Call) : 0) |
                              (routes.ret.skips() ? skip_bit(Event::Return) : 0) |
                              (static_cast<std::uintptr_t>(pack(routes.ret)) << 8) | pack(routes.call);
        // The slot holds the word itself, never an address: its bits, as a
        // pointer that nothing follows.
        if (compat::code_set_extra(code, index, std::bit_cast<void*>(word)) != 0) PyErr_Clear();
    }
    return routes;
}

}  // namespace orvo
