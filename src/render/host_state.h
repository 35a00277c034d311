// The host serializer's state as the native value writer reads it: what a
// walk takes of orvo.serialize, orvo.masking and orvo.settings (the host's
// _Walk and the masking.refresh() of its dump_json), read again only when one
// of those modules has changed.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "lib/refs.h"
#include "lib/shared.h"

namespace orvo::writer {

// Deeper nesting settings are left to the host serializer: its text is read
// under the reader's nesting bound, which the writer does not repeat.
constexpr Py_ssize_t deepest = 64;

// What is known of the str names met lately, found by the name object itself:
// one slot per hash of its address, the name held. masking.lookup's answer
// stays the host's while the state that keeps it is current, since the
// patterns it follows are part of that state.
class SecretNames {
public:
    struct Slot {
        Ref name;  // held
        bool secret = false;
        std::string member;      // `"name":` as a mapping's member starts, once written
        std::uint64_t dots = 0;  // the name's bit of Members::dot_keys
    };

    SecretNames() = default;
    ~SecretNames() = default;
    SecretNames(const SecretNames&) = delete;
    SecretNames& operator=(const SecretNames&) = delete;
    // The slot of `name`, or null when it is not kept here.
    const Slot* find(PyObject* name) const noexcept {
        const Slot& slot = slots_[index(name)];
        return slot.name.is(name) ? &slot : nullptr;
    }
    // `name` is an exact str, whose release runs no code of the program's.
    void keep(PyObject* name, bool secret) {
        Slot& slot = slots_[index(name)];
        Ref old = std::exchange(slot.name, Ref::borrow(name));
        slot.secret = secret;
        slot.member.clear();
        slot.dots = 0;
    }
    void keep_member(PyObject* name, std::string_view member, std::uint64_t dots) {
        Slot& slot = slots_[index(name)];
        if (!slot.name.is(name)) return;
        slot.member.assign(member);
        slot.dots = dots;
    }

private:
    static constexpr std::size_t size = 512;
    static std::size_t index(PyObject* name) noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(name);
        return ((address >> 4) ^ (address >> 13)) & (size - 1);
    }
    Slot slots_[size];
};

// What a walk reads of orvo.serialize, orvo.masking and orvo.settings: the
// host's functions, the masking cache, the mask and the bounds. Read again
// only when one of the three modules' dicts has changed (a setting or a
// function reassigned, the patterns taken up anew), which costs no lookup.
struct HostState {
    Ref module;             // orvo.serialize when it was read, held with the modules below
    Ref masking, settings;  // the modules it renders with
    Ref masking_settings;   // the settings module masking reads its patterns from
    // The dicts whose versions tell that the state is still what was read,
    // each borrowed from its module (held above), which keeps it for life.
    PyObject* watched[4] = {};
    std::uint64_t versions[4] = {};
    PyObject* modules = nullptr;        // sys.modules when `module` was last found in it
    std::uint64_t modules_version = 0;  // its version then: while unchanged, `module` is what it holds
    bool read = false;                  // the fields below were read for `module` at `versions`
    bool stock = false;                 // dump_json, mask_text and masking.lookup the host's own functions
    bool valid = false;                 // every setting of a kind written here
    Borrowed<PyObject> serialize;       // module's __dict__
    Ref functions;                      // serialize._NATIVE_STOCK: (dump_json, mask_text, masking.lookup)
    Ref cache;                          // masking.cache: name -> whether it is secret
    Ref note;                           // masking.note: notes a masked value for masking by value
    Ref mask;
    std::string_view mask_utf8;
    Borrowed<PyTypeObject> frame_locals;  // serialize._FRAME_LOCALS when a class, borrowed from its dict
    Ref frame_locals_items;               // its type's own items(), when it is a builtin type
    Py_ssize_t depth_limit = 0, items = 0, string_limit = 0, budget = 0, object_depth = 0, object_items = 0;
    // Constants of the host serializer: -1 when they are not of a kind written here.
    Py_ssize_t name_limit = -1, mask_margin = -1;
    SecretNames secret_names;
    int uses = 0;
};

using HostStateRef = Shared<HostState>;

// The host's state for the next value: the last one read while the modules
// are unchanged.
HostStateRef host_state();

}  // namespace orvo::writer
