// Test-only functions: the registry and the fault-injection switches.
#include "testing/hooks.h"

#include <new>
#include <string>
#include <vector>

#include "lib/errors.h"
#include "lib/faults.h"

namespace orvo::testing {

namespace {

// The vector is a static inside the function, so it is built at the first call. Registrations in
// other source files run during static initialization in no fixed order, and a namespace-level
// vector might not exist yet when the first of them runs.
std::vector<PyMethodDef>& registry() {
    static std::vector<PyMethodDef> defs;
    return defs;
}

// The armed fault: where, and what to throw there.
std::string armed_point;
// One fault can be armed at a time; arming another replaces both strings.
std::string armed_kind;
bool clock_is_before_epoch = false;

PyObject* inject_fault(PyObject*, PyObject* args) {
    const char* point = nullptr;
    const char* kind = nullptr;
    // The zz format takes a str or None for each argument, and None leaves the pointer null. Null
    // is stored as an empty string, and an empty point is what fault_point takes as disarmed.
    if (!PyArg_ParseTuple(args, "zz", &point, &kind)) return nullptr;
    armed_point = point ? point : "";
    armed_kind = kind ? kind : "";
    Py_RETURN_NONE;
}

PyObject* set_clock_before_epoch(PyObject*, PyObject* flag) {
    clock_is_before_epoch = PyObject_IsTrue(flag) == 1;
    Py_RETURN_NONE;
}

HookRegistration inject_fault_hook{{"inject_fault", inject_fault, METH_VARARGS,
                                    "inject_fault(point, kind): arm a fault ('bad_alloc', 'internal', "
                                    "'std', 'unknown') at a named point; None disarms."}};
HookRegistration clock_hook{{"set_clock_before_epoch", set_clock_before_epoch, METH_O, nullptr}};

}  // namespace

HookRegistration::HookRegistration(PyMethodDef def) {
    registry().push_back(def);
}

void add_hooks(PyObject* module) {
    // Walks by reference because PyCFunction_NewEx keeps the pointer to the definition and does
    // not copy it. A registration after this loop could move the vector's elements and leave the
    // functions made here with dangling pointers.
    for (PyMethodDef& def : registry()) {
        Ref function = require(PyCFunction_NewEx(&def, module, nullptr));
        require_status(PyObject_SetAttrString(module, def.ml_name, function.get()));
    }
}

void fault_point(const char* point) {
    if (armed_point.empty() || armed_point != point) return;
    std::string kind = armed_kind;
    // Cleared before the throw, so code that passes the same point again while recovering does not
    // fail a second time. A kind that matches none of the four below uses up the fault and returns
    // normally.
    armed_point.clear();  // one shot
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "internal") throw InternalFault(std::string("injected fault at ") + point);
    if (kind == "std") throw std::logic_error(std::string("injected logic error at ") + point);
    // An int does not derive from std::exception, so this exercises handlers that catch
    // everything.
    if (kind == "unknown") throw 42;
}

bool clock_before_epoch() {
    return clock_is_before_epoch;
}

}  // namespace orvo::testing
