// The host serializer's state as the native value writer reads it, and when
// it is read again.
#include "render/host_state.h"

#include "host/host.h"
#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "render/safe_reads.h"

namespace orvo::writer {

namespace {

// A setting or constant that must be an int from 0 to `most`.
bool read_size(PyObject* dict, PyObject* name, Py_ssize_t most, Py_ssize_t& value) {
    PyObject* setting = item(dict, name);
    if (!setting || !PyLong_CheckExact(setting)) return false;
    value = PyLong_AsSsize_t(setting);
    if (value == -1 && PyErr_Occurred()) return failed();
    return value >= 0 && value <= most;
}

constexpr Py_ssize_t any_size = PY_SSIZE_T_MAX / 4;

// Whether "orvo.serialize" is the host's own: dump_json, mask_text and
// masking.lookup the functions it defined.
bool read_stock(HostState& h) {
    const Names& n = names();
    PyObject* stock = item(h.serialize, n._NATIVE_STOCK);
    if (!stock || !PyTuple_CheckExact(stock) || PyTuple_GET_SIZE(stock) != 3) return false;
    h.functions = Ref::borrow(stock);
    PyObject* masking = module_dict(h.masking.get());
    return masking && item(h.serialize, n.dump_json) == PyTuple_GET_ITEM(stock, 0) &&
           item(h.serialize, n.mask_text) == PyTuple_GET_ITEM(stock, 1) &&
           item(masking, n.lookup) == PyTuple_GET_ITEM(stock, 2);
}

// masking.refresh() unless the secret patterns are the ones it took up last.
bool refresh_masking(PyObject* masking) {
    PyObject* settings = module_dict(item(masking, names().settings));
    PyObject* taken = item(masking, names()._patterns);
    if (!settings) return false;
    if (taken && PyTuple_CheckExact(taken) && PyTuple_GET_SIZE(taken) == 2 &&
        PyTuple_GET_ITEM(taken, 0) == item(settings, names().SECRET_KEY_PATTERNS) &&
        PyTuple_GET_ITEM(taken, 1) == item(settings, names().SECRET_PATTERNS_ADDED)) {
        return true;
    }
    PyObject* refresh = item(masking, names().refresh);
    if (!refresh) return false;
    Ref done = Ref::steal(PyObject_CallObject(refresh, nullptr));
    return done ? true : failed();
}

// The settings a walk takes, as the host's _Walk reads them, after its
// masking.refresh(); false for a setting of a kind left to the host.
bool read_settings(HostState& h) {
    const Names& n = names();
    PyObject* masking = module_dict(h.masking.get());
    PyObject* settings = module_dict(h.settings.get());
    if (!masking || !settings) return false;
    h.cache = Ref::borrow(item(masking, n.cache));
    h.note = Ref::borrow(item(masking, n.note));
    h.mask = Ref::borrow(item(settings, n.MASK));
    if (!h.cache || !PyDict_CheckExact(h.cache.get()) || !h.mask || !PyUnicode_CheckExact(h.mask.get()) ||
        !utf8_of(h.mask.get(), h.mask_utf8)) {
        return false;
    }
    return read_size(settings, n.SERIALIZE_MAX_DEPTH, deepest, h.depth_limit) &&
           read_size(settings, n.SERIALIZE_MAX_ITEMS, any_size, h.items) &&
           read_size(settings, n.SERIALIZE_MAX_STRING, any_size, h.string_limit) &&
           read_size(settings, n.SERIALIZE_MAX_NODES, any_size, h.budget) &&
           read_size(settings, n.SERIALIZE_OBJECT_DEPTH, any_size, h.object_depth) &&
           read_size(settings, n.SERIALIZE_OBJECT_ITEMS, any_size, h.object_items);
}

// The dicts whose versions tell that the state is still what was read.
void watch(HostState& h) {
    h.watched[0] = h.serialize;
    h.watched[1] = module_dict(h.masking.get());
    h.watched[2] = module_dict(h.settings.get());
    h.watched[3] = module_dict(h.masking_settings.get());
    for (int i = 0; i < 4; ++i) h.versions[i] = h.watched[i] ? compat::dict_version(h.watched[i]) : 0;
}

bool unchanged(const HostState& h) noexcept {
    for (int i = 0; i < 4; ++i) {
        if ((h.watched[i] ? compat::dict_version(h.watched[i]) : 0) != h.versions[i]) return false;
    }
    return true;
}

// Whether sys.modules still holds the module the state was read for, told by
// its version while it has not changed since it was last looked in.
bool same_module(HostState& h, PyObject* modules) {
    if (h.modules == modules && compat::dict_version(modules) == h.modules_version) return true;
    Ref module = host::serialize_module();
    if (!h.module.is(module.get())) return false;
    h.modules = modules;
    h.modules_version = compat::dict_version(modules);
    return true;
}

// Reads the state anew: the masking patterns taken up first, as dump_json does.
HostStateRef read_state(Ref module) {
    const Names& n = names();
    HostStateRef state(new HostState());
    HostState& h = *state;
    h.module = std::move(module);
    h.serialize = Borrowed<PyObject>(module_dict(h.module.get()));
    if (!h.serialize) return state;
    h.masking = Ref::borrow(item(h.serialize, n.masking));
    h.settings = Ref::borrow(item(h.serialize, n.settings));
    PyObject* masking = module_dict(h.masking.get());
    if (masking) h.masking_settings = Ref::borrow(item(masking, n.settings));
    h.stock = read_stock(h);
    if (h.stock) {
        if (!masking || !refresh_masking(masking)) return state;  // not kept: read again for the next value
        h.valid = read_settings(h);
        h.frame_locals = Borrowed<PyTypeObject>::checked(item(h.serialize, n._FRAME_LOCALS));
        if (h.frame_locals && !is_heap(h.frame_locals)) {
            h.frame_locals_items = Ref::steal(PyObject_GetAttr(h.frame_locals.object(), n.items));
            if (!h.frame_locals_items) PyErr_Clear();
        }
        if (!read_size(h.serialize, n._NAME_LIMIT, any_size, h.name_limit)) h.name_limit = -1;
        if (!read_size(h.serialize, n._MASK_MARGIN, any_size, h.mask_margin)) h.mask_margin = -1;
    }
    watch(h);
    h.read = true;
    return state;
}

}  // namespace

HostStateRef host_state() {
    // Never destroyed: it holds references, which must not be dropped after
    // the interpreter ends.
    static HostStateRef* const last = new HostStateRef(new HostState());
    // Held by a count of its own while it is checked: looking the module up may
    // give the interpreter lock to another thread, whose own call may put a new
    // state in place and drop this one.
    HostStateRef current = *last;
    HostState& h = *current;
    if (h.read && same_module(h, PyImport_GetModuleDict()) && unchanged(h)) return current;
    HostStateRef state = read_state(host::serialize_module());
    // Dropping the old state may run code that writes a value: after the new one is in place.
    HostStateRef old = std::exchange(*last, state);
    return state;
}

}  // namespace orvo::writer
