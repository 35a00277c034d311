// The differences between CPython 3.7 (the oldest we support) and 3.13 that the core touches, in one place.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "lib/refs.h"

#if PY_VERSION_HEX >= 0x030B0000
#include <opcode.h>
#endif
// 3.11 and 3.12 keep a function frame's locals dict in the interpreter's frame, which only the
// interpreter's own header describes (frame_locals below sets it aside).
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#undef Py_BUILD_CORE
#endif

#if PY_VERSION_HEX < 0x03070000
#error "orvo needs CPython 3.7 or newer"
#endif

// 3.8's PyMODINIT_FUNC leaves the entry point's visibility alone, and we build
// with hidden visibility: without this the interpreter cannot find PyInit_*.
#if PY_VERSION_HEX < 0x03090000
#define ORVO_MODINIT_FUNC extern "C" __attribute__((visibility("default"))) PyObject*
#else
#define ORVO_MODINIT_FUNC PyMODINIT_FUNC
#endif

namespace orvo::compat {

inline bool is_frame(PyObject* o) noexcept {
    return Py_TYPE(o) == &PyFrame_Type;
}

// The frame's code object (a new reference). 3.8 has no PyFrame_GetCode.
inline Ref frame_code(PyFrameObject* f) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(as_object(PyFrame_GetCode(f)));
#else
    return Ref::borrow(as_object(f->f_code));
#endif
}

// The calling frame, or an empty Ref for the outermost one.
inline Ref frame_back(PyFrameObject* f) noexcept {
#if PY_VERSION_HEX >= 0x03090000
    return Ref::steal(as_object(PyFrame_GetBack(f)));
#else
    return Ref::borrow(as_object(f->f_back));
#endif
}

// Where the frame struct is open (up to 3.10), its code object read
// borrowed, never null; from 3.11 only PyFrame_GetCode (a new reference)
// reaches it.
constexpr bool frame_code_is_open = PY_VERSION_HEX < 0x030B0000;
inline PyObject* frame_code_borrowed(PyFrameObject* f) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    return as_object(f->f_code);
#else
    (void)f;
    return nullptr;
#endif
}

// The frame's f_lineno as the attribute reads it, with no attribute lookup
// and no int made: the getter is PyFrame_GetLineNumber, which from 3.10
// answers -1 for a frame with no line, read as None (nullopt); before 3.10
// every value is a number.
inline std::optional<int> frame_line(PyFrameObject* f) noexcept {
    const int line = PyFrame_GetLineNumber(f);
#if PY_VERSION_HEX >= 0x030A0000
    if (line < 0) return std::nullopt;
#endif
    return line;
}

// The frame's globals (a new reference). Opaque frames from 3.11.
inline Ref frame_globals(PyFrameObject* f) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    return Ref::steal(PyFrame_GetGlobals(f));
#else
    return Ref::borrow(f->f_globals);
#endif
}

// The frame's locals as f_locals reads them (a new reference, or null with the error set), leaving
// nothing behind on the frame. Up to 3.12, reading f_locals of a function's frame fills a dict that
// the frame keeps, the one locals() returns: kept, it would hold each value after the function has
// dropped it (a `del`'d argument stays alive), and a later read would rewrite the dict a program
// holds from its own locals(). So the frame's dict, if any, is set apart while a fresh one is filled,
// and put back at once; the fresh one is the caller's alone. A module's or a class body's f_locals
// is its namespace itself, and 3.13 answers with a proxy that holds no values: both read as they are.
inline PyObject* frame_locals(PyFrameObject* f, PyObject* code) {
    const bool function = (known_cast<PyCodeObject>(code)->co_flags & CO_OPTIMIZED) != 0;
#if PY_VERSION_HEX < 0x030B0000
    if (!function) {
        if (PyFrame_FastToLocalsWithError(f) < 0) return nullptr;
        return Ref::borrow(f->f_locals).release();
    }
    PyObject* kept = f->f_locals;
    f->f_locals = nullptr;
    const int status = PyFrame_FastToLocalsWithError(f);
    Ref made = Ref::steal(f->f_locals);
    f->f_locals = kept;
    return status < 0 ? nullptr : made.release();
#elif PY_VERSION_HEX < 0x030D0000
    if (!function) return PyFrame_GetLocals(f);
    _PyInterpreterFrame* frame = f->f_frame;
    PyObject* kept = frame->f_locals;
    const char synced = f->f_fast_as_locals;
    frame->f_locals = nullptr;
    PyObject* made = PyFrame_GetLocals(f);
    Ref filled = Ref::steal(frame->f_locals);  // `made` itself, or the dict it is a copy of
    frame->f_locals = kept;
    f->f_fast_as_locals = synced;
    return made;
#else
    (void)function;
    return PyFrame_GetLocals(f);
#endif
}

inline PyObject* code_filename(PyObject* code) noexcept {
    return known_cast<PyCodeObject>(code)->co_filename;
}
inline PyObject* code_name(PyObject* code) noexcept {
    return known_cast<PyCodeObject>(code)->co_name;
}

// co_qualname exists from 3.11; before that the qualified name is rebuilt.
constexpr bool has_co_qualname = PY_VERSION_HEX >= 0x030B0000;

constexpr int suspending_code = CO_GENERATOR | CO_COROUTINE | CO_ASYNC_GENERATOR;

#if PY_VERSION_HEX >= 0x030B0000
// The opcode and oparg of the frame's last instruction, from its code as
// written (specialised and instrumented instructions back to their base);
// false when there is none, or with the error set when `failed`.
inline bool last_instruction(PyFrameObject* f, PyObject* code, unsigned char& op, unsigned char& oparg, bool& failed) {
    failed = false;
    const int lasti = PyFrame_GetLasti(f);
    if (lasti < 0) return false;
    Ref bytes = Ref::steal(PyCode_GetCode(known_cast<PyCodeObject>(code)));
    if (!bytes) return !(failed = true);
    if (!PyBytes_Check(bytes.get()) || PyBytes_GET_SIZE(bytes.get()) < lasti + 2) return false;
    const auto* at = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes.get())) + lasti;
    op = at[0];
    oparg = at[1];
    return true;
}

// A suspension's last instruction: YIELD_VALUE (3.11, 3.12), or the RESUME
// after it (3.13; its oparg says it follows a yield or an await).
constexpr bool suspends_at(unsigned char op, unsigned char oparg) noexcept {
    return op == YIELD_VALUE || (op == RESUME && (oparg & 3) != 0);
}
#endif

// How a frame left at a return event. The interpreter gives no value for an
// unwind (`unwound`), except 3.12, which gives None: there an unwind is told
// by the last instruction, which is then neither a return nor a yield.
enum class FrameExit { Returned, Suspended, Raised, Failed /* error set */ };

inline FrameExit frame_exit(PyFrameObject* f, bool unwound) {
    if (unwound) return FrameExit::Raised;
    // Only a generator, coroutine or async generator suspends. Up to 3.9 a
    // suspended frame keeps its value stack (f_stacktop); 3.10 names the
    // state; from 3.11 the frame's last instruction tells.
#if PY_VERSION_HEX < 0x030A0000
    const bool suspends = (f->f_code->co_flags & suspending_code) && f->f_stacktop != nullptr;
    return suspends ? FrameExit::Suspended : FrameExit::Returned;
#elif PY_VERSION_HEX < 0x030B0000
    const bool suspends = (f->f_code->co_flags & suspending_code) && f->f_state == FRAME_SUSPENDED;
    return suspends ? FrameExit::Suspended : FrameExit::Returned;
#else
    Ref code = frame_code(f);
    const bool generator = known_cast<PyCodeObject>(code.get())->co_flags & suspending_code;
#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
    if (!generator) return FrameExit::Returned;
#endif
    unsigned char op = 0, oparg = 0;
    bool failed = false;
    if (!last_instruction(f, code.get(), op, oparg, failed)) return failed ? FrameExit::Failed : FrameExit::Returned;
    if (generator && suspends_at(op, oparg)) return FrameExit::Suspended;
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    if (op != RETURN_VALUE && op != RETURN_CONST) return FrameExit::Raised;
#endif
    return FrameExit::Returned;
#endif
}

// Whether the frame, at a call event, resumes after a suspension rather than
// starting: 1, 0, or -1 with the error set. Up to 3.10 a frame that has not
// started has run no instruction; from 3.11 the frame sits at the yield (3.11)
// or at the RESUME after it (3.12 on).
inline int frame_resumes(PyFrameObject* f) {
#if PY_VERSION_HEX < 0x030B0000
    return f->f_lasti >= 0;
#else
    Ref code = frame_code(f);
    if (!(known_cast<PyCodeObject>(code.get())->co_flags & suspending_code)) return 0;
    unsigned char op = 0, oparg = 0;
    bool failed = false;
    if (!last_instruction(f, code.get(), op, oparg, failed)) return failed ? -1 : 0;
    return suspends_at(op, oparg) ? 1 : 0;
#endif
}

// Whether a suspension of this code is an await (a coroutine's) rather than a yield.
inline bool code_awaits(PyObject* code) noexcept {
    return (known_cast<PyCodeObject>(code)->co_flags & CO_COROUTINE) != 0;
}

// PEP 523's per-code scratch slot, renamed "unstable" in 3.12.
inline Py_ssize_t request_code_extra_index() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Eval_RequestCodeExtraIndex(nullptr);
#else
    return _PyEval_RequestCodeExtraIndex(nullptr);
#endif
}
// The scratch slot read inline. CPython keeps the slots as
// {Py_ssize_t size; void* extras[]} behind PyCodeObject.co_extra, unchanged
// from 3.6 to 3.13; this saves a call into the interpreter on every event.
// An index of -1 (none granted) reads as null: compared unsigned, it is
// past every size.
struct CodeExtraSlots {
    Py_ssize_t size;
    void* extras[1];
};
inline void* code_extra_inline(PyObject* code, Py_ssize_t index) noexcept {
    auto* slots = static_cast<CodeExtraSlots*>(known_cast<PyCodeObject>(code)->co_extra);
    return slots && static_cast<std::size_t>(index) < static_cast<std::size_t>(slots->size) ? slots->extras[index]
                                                                                            : nullptr;
}

inline int code_set_extra(PyObject* code, Py_ssize_t index, void* extra) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyUnstable_Code_SetExtra(code, index, extra);
#else
    return _PyCode_SetExtra(code, index, extra);
#endif
}

// An instance of a heap type holds a reference to its type, which tp_traverse
// reports from 3.9 on; 3.8's collector does not expect it (bpo-40217).
inline int visit_heap_type(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));
#else
    (void)self, (void)visit, (void)arg;
#endif
    return 0;
}

// sys.modules[name] (a new reference; empty when missing, or with the error
// set). From 3.9 the lookup waits for a module that another thread is still
// importing. 3.8 hands it over half made, attributes missing: there such a
// module counts as missing, so that the full import protocol, which waits,
// takes over. importlib marks the module's spec meanwhile.
inline Ref cached_module(PyObject* name, PyObject* spec_name, PyObject* initializing_name) {
    Ref module = Ref::steal(PyImport_GetModule(name));
#if PY_VERSION_HEX < 0x03090000
    if (!module || !PyModule_Check(module.get())) return module;
    PyObject* spec = PyDict_GetItemWithError(PyModule_GetDict(module.get()), spec_name);
    Ref flag = spec && spec != Py_None ? Ref::steal(PyObject_GetAttr(spec, initializing_name)) : Ref();
    const int initializing = flag ? PyObject_IsTrue(flag.get()) : 0;
    PyErr_Clear();
    if (initializing == 1) return Ref();
#else
    (void)spec_name, (void)initializing_name;
#endif
    return module;
}

// sys.monitoring (PEP 669), where the exception that unwinds a frame is told.
constexpr bool has_monitoring = PY_VERSION_HEX >= 0x030C0000;

// What the interpreter hands the profile function at the return of a frame an
// exception unwinds: None on 3.12 (the frame is then asked how it left), no
// argument at all (null) from 3.13.
inline PyObject* profile_unwind_arg() noexcept {
    return PY_VERSION_HEX < 0x030D0000 ? Py_None : nullptr;
}

// What it hands the profile function at the call event of a generator that
// an exception is thrown into: the exception on 3.12, None from 3.13.
inline PyObject* profile_throw_arg(PyObject* exception) noexcept {
    return PY_VERSION_HEX < 0x030D0000 ? exception : Py_None;
}

// The qualified name of a type, read from the type itself: no metaclass
// attribute runs. A new reference, or null with the error set; before 3.11
// (where it is not needed) the plain name.
inline PyObject* type_qualified_name(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyType_GetQualName(type);
#else
    return PyUnicode_FromString(type->tp_name);
#endif
}

// f(arg), a new reference or null with the error set.
inline PyObject* call_one(PyObject* f, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_CallOneArg(f, arg);
#else
    return PyObject_CallFunctionObjArgs(f, arg, nullptr);
#endif
}

// A number that changes whenever the dict is changed: its version tag,
// which 3.7 to 3.13 keep on every dict (3.12 deprecates reading it, still
// keeping it up to date). Telling a change costs no lookup.
inline std::uint64_t dict_version(PyObject* dict) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return known_cast<PyDictObject>(dict)->ma_version_tag;
#if PY_VERSION_HEX >= 0x030C0000
#pragma GCC diagnostic pop
#endif
}

}  // namespace orvo::compat
