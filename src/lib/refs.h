// References to Python objects, typed by what the object is: owned ones,
// which release what they hold, and borrowed ones, which do not.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cassert>
#include <concepts>
#include <utility>

namespace orvo {

// How to tell that an object is a T, for the kinds the core reads the
// structure of. PyObject is every object.
template <class T>
struct ObjectKind;
template <>
struct ObjectKind<PyObject> {
    static bool is(PyObject*) noexcept { return true; }
};
// The kinds told by the C API's own check, one a line.
#define ORVO_CHECKED_KINDS(X)               \
    X(PyTypeObject, PyType_Check)           \
    X(PyFunctionObject, PyFunction_Check)   \
    X(PyCFunctionObject, PyCFunction_Check) \
    X(PyCodeObject, PyCode_Check)           \
    X(PyFrameObject, PyFrame_Check)         \
    X(PyDictObject, PyDict_Check)           \
    X(PyLongObject, PyLong_Check)           \
    X(PyBaseExceptionObject, PyExceptionInstance_Check)
#define ORVO_CHECKED_KIND(T, check)            \
    template <>                                \
    struct ObjectKind<T> {                     \
        static bool is(PyObject* p) noexcept { \
            return check(p);                   \
        }                                      \
    };
ORVO_CHECKED_KINDS(ORVO_CHECKED_KIND)
#undef ORVO_CHECKED_KIND
#undef ORVO_CHECKED_KINDS
template <>
struct ObjectKind<PyHeapTypeObject> {
    static bool is(PyObject* p) noexcept {
        return PyType_Check(p) && PyType_HasFeature(reinterpret_cast<PyTypeObject*>(p), Py_TPFLAGS_HEAPTYPE);
    }
};
// The descriptors of a builtin type's methods (PyDescr_COMMON first).
template <>
struct ObjectKind<PyDescrObject> {
    static bool is(PyObject* p) noexcept {
        PyTypeObject* t = Py_TYPE(p);
        return t == &PyMethodDescr_Type || t == &PyWrapperDescr_Type || t == &PyClassMethodDescr_Type ||
               t == &PyMemberDescr_Type || t == &PyGetSetDescr_Type;
    }
};

// The kinds above start with a PyObject header, so that the one address is
// both: the casts up and down are made here, and nowhere else. Another T is
// a compile error (ObjectKind<T> has no definition).
template <class T>
concept ObjectStruct = requires(PyObject* p) {
    { ObjectKind<T>::is(p) } -> std::same_as<bool>;
};

template <ObjectStruct T>
PyObject* as_object(T* p) noexcept {
    return reinterpret_cast<PyObject*>(p);
}

// `p` as a T, or null when it is none: the checked way down from PyObject.
template <ObjectStruct T>
T* checked_cast(PyObject* p) noexcept {
    return p && ObjectKind<T>::is(p) ? reinterpret_cast<T*>(p) : nullptr;
}

// `p` as the T that the caller already knows it to be (a slot of a type
// called with its own instance, an object whose type was just compared):
// the way down that costs nothing, asserted in a debug build.
template <ObjectStruct T>
T* known_cast(PyObject* p) noexcept {
    assert(!p || ObjectKind<T>::is(p));
    return reinterpret_cast<T*>(p);
}

// A T that someone else keeps alive while it is used: no reference taken.
template <class T>
class Borrowed {
public:
    Borrowed() noexcept = default;
    explicit Borrowed(T* p) noexcept : p_(p) {}
    // `p` as a T, or null when it is none (or null).
    static Borrowed checked(PyObject* p) noexcept { return Borrowed(checked_cast<T>(p)); }

    T* get() const noexcept { return p_; }
    T* operator->() const noexcept { return p_; }
    // A T* to hand to the C API, as the pointer it borrows is.
    operator T*() const noexcept { return p_; }
    PyObject* object() const noexcept { return as_object(p_); }

private:
    T* p_ = nullptr;
};

// A reference to a T we hold and must release. Made only through the named
// verbs, so that every place that takes ownership says how.
template <class T>
// One assignment serves copies and moves both, taking its operand by value.
// NOLINTNEXTLINE(cppcoreguidelines-special-member-functions)
class Owned {
public:
    Owned() noexcept = default;
    Owned(const Owned& other) noexcept : p_(other.p_) { Py_XINCREF(as_object(p_)); }
    Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned& operator=(Owned other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Owned() {
        if (p_) drop(as_object(p_));
    }

    // Takes over a new reference (may be null).
    static Owned steal(T* p) noexcept { return Owned(p); }
    // Adds a reference to an object someone else owns (may be null).
    static Owned borrow(T* p) noexcept {
        Py_XINCREF(as_object(p));
        return Owned(p);
    }
    static Owned borrow(Borrowed<T> p) noexcept { return borrow(p.get()); }

    T* get() const noexcept { return p_; }
    PyObject* object() const noexcept { return as_object(p_); }
    // Gives up ownership: the caller now owns the reference.
    T* release() noexcept { return std::exchange(p_, nullptr); }
    // Drops the reference at once, on a path that holds the interpreter lock
    // for sure, without asking: never in a destructor, which the forced
    // unwind below may run without the lock. For where the asking costs, as
    // in a walk that drops a reference per container it has written.
    void drop_held() noexcept { Py_XDECREF(as_object(std::exchange(p_, nullptr))); }
    // As drop_held, for a reference known to be there: no test for null.
    void drop_known() noexcept { Py_DECREF(as_object(std::exchange(p_, nullptr))); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(const PyObject* other) const noexcept { return as_object(p_) == other; }

private:
    explicit Owned(T* p) noexcept : p_(p) {}
    // A thread that the interpreter ends at exit unwinds its stack without
    // the interpreter lock (see guard in lib/errors.h): the references
    // on that stack are left for the process's end, as touching an object
    // needs the lock. That unwinding is no C++ exception, so nothing but the
    // thread state tells it apart; every other path holds the lock.
    static void drop(PyObject* p) noexcept {
        if (attached()) Py_DECREF(p);
    }
    // This thread's state is the one the interpreter runs now. Kept here, not
    // in lib/compat.h, because compat.h builds on Ref. From 3.12 the current
    // state is per thread and null while the thread waits for the lock;
    // before, it is the process's current state, whichever thread owns it,
    // told by its thread id: cheaper than this thread's own state, which a
    // thread-specific key holds, and a walk drops a reference per container.
    static bool attached() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
        return _PyThreadState_UncheckedGet() != nullptr;
#else
        PyThreadState* current = _PyThreadState_UncheckedGet();
        return current && current->thread_id == PyThread_get_thread_ident();
#endif
    }
    T* p_ = nullptr;
};

// The untyped owned reference, which most of the core holds.
using Ref = Owned<PyObject>;

}  // namespace orvo
