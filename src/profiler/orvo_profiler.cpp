// The OrvoProfiler class as Python sees it.
#include "profiler/orvo_profiler.h"

#include <new>
#include <utility>
#include <vector>

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/text.h"
#include "profiler/trace_document.h"

namespace orvo {

// Host objects go in the record's field order, which their finalizers can
// see: the configuration, the frame processors, then the frames in progress.
// Members alone would die the other way round.
static void release_record(OrvoProfiler* record) {
    if (!record) return;
    record->config = Ref();
    record->default_include_frames.clear();
    record->call_frames.clear();
    delete record;
}

static void orvo_profiler_dealloc(PyObject* self) {
    auto* object = known_cast<OrvoProfilerObject>(self);
    PyObject_GC_UnTrack(self);
    // Releasing the record can run arbitrary Python code (frames and host
    // objects die here); keep the exception state of whoever freed us intact.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    release_record(std::exchange(object->record, nullptr));
    PyErr_Restore(type, value, traceback);
    // An instance holds a reference to its heap type, dropped once it is freed.
    auto cls = Owned<PyTypeObject>::steal(Py_TYPE(self));
    cls.get()->tp_free(self);
}

// The collector must see what the record holds. A frame left on the call
// stack (a recorded call whose return came after recording stopped, such as
// a context manager's generator) or a processor that refers back to the host
// profiler closes a cycle through `native_profiler`; untracked, every such
// profiler and its whole trace would live until the process ends.
static int orvo_profiler_traverse(PyObject* self, visitproc visit, void* arg) {
    if (int status = compat::visit_heap_type(self, visit, arg)) return status;
    const OrvoProfiler* record = known_cast<OrvoProfilerObject>(self)->record;
    if (!record) return 0;
    Py_VISIT(record->config.get());
    for (const Ref& processor : record->default_include_frames) Py_VISIT(processor.get());
    for (const CallFrame& entry : record->call_frames) Py_VISIT(entry.frame.get());
    return 0;
}

// Runs only on an unreachable object, so never while a borrow is held: the
// callback and the save each hold a reference the collector cannot see. What
// is left is a record in a valid state (no calls open, no processors, a
// configuration of None), moved out first since releasing it runs host code.
// The locals die in reverse: configuration, processors, frames, as at dealloc.
static int orvo_profiler_clear(PyObject* self) {
    OrvoProfiler* record = known_cast<OrvoProfilerObject>(self)->record;
    if (!record) return 0;
    std::vector<CallFrame> call_frames = std::move(record->call_frames);
    std::vector<Ref> processors = std::move(record->default_include_frames);
    Ref config = std::exchange(record->config, Ref::borrow(Py_None));
    record->call_frames.clear();
    record->default_include_frames.clear();
    return 0;
}

static PyObject* orvo_profiler_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined");
    return nullptr;
}

static PyObject* save_request_in_db(PyObject* self, PyObject*) {
    return guard([&]() -> PyObject* {
        OrvoProfilerObject* object = filled_orvo_profiler(self);
        SharedBorrow hold(object->borrow);
        ORVO_FAULT_POINT("save_request_in_db");
        save_in_db(*object->record);
        Py_RETURN_NONE;
    });
}

static PyMethodDef orvo_profiler_methods[] = {
    {"save_request_in_db", save_request_in_db, METH_NOARGS, "save_request_in_db($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot orvo_profiler_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(orvo_profiler_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(orvo_profiler_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(orvo_profiler_clear)},
    {Py_tp_new, reinterpret_cast<void*>(orvo_profiler_new)},
    {Py_tp_methods, orvo_profiler_methods},
    {0, nullptr},
};

static PyType_Spec orvo_profiler_spec = {
    "orvo._orvo.OrvoProfiler", sizeof(OrvoProfilerObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    orvo_profiler_slots,
};

PyTypeObject* orvo_profiler_type_if_made = nullptr;

PyTypeObject* orvo_profiler_type() {
    // Made under the interpreter lock on first need and kept for the process.
    // Creating it may run a collection, whose finalizers can let another
    // thread in to make its own: the first one stored wins, so that every
    // object shares the type that the type tests compare against.
    static PyTypeObject* type = nullptr;
    if (!type) {
        ORVO_FAULT_POINT("type_object");
        Ref made = Ref::steal(PyType_FromSpec(&orvo_profiler_spec));
        if (!made) {
            PyErr_Print();
            raise_panic("failed to create type object for OrvoProfiler");
        }
        if (!type) type = known_cast<PyTypeObject>(made.release());
        orvo_profiler_type_if_made = type;
    }
    return type;
}

bool is_orvo_profiler(PyObject* o) {
    return PyObject_TypeCheck(o, orvo_profiler_type());
}

OrvoProfilerObject* filled_orvo_profiler(PyObject* o) {
    if (!is_orvo_profiler(o)) raise_conversion(o, "OrvoProfiler");
    auto* object = known_cast<OrvoProfilerObject>(o);
    // The type is mutable: a host that swaps in another `__new__` can make
    // an object that registration never filled.
    if (!object->record) raise_panic("OrvoProfiler object holds no profiler record");
    return object;
}

Ref new_orvo_profiler(OrvoProfiler&& record) {
    PyTypeObject* type = orvo_profiler_type();
    ORVO_FAULT_POINT("new_orvo_profiler");
    PyObject* made = type->tp_alloc(type, 0);
    if (!made) {
        PyErr_Clear();
        raise_panic("failed to allocate an OrvoProfiler object");
    }
    Ref object = Ref::steal(made);
    auto* o = known_cast<OrvoProfilerObject>(made);
    new (&o->borrow) BorrowState();
    o->record = new OrvoProfiler(std::move(record));
    return object;
}

}  // namespace orvo
