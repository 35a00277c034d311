// Owned references to Python objects.
#pragma once

#include <Python.h>

#include <utility>

namespace orvo {

// A reference we hold and must release. Made only through the named verbs, so
// that every place that takes ownership says how.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_) drop(p_);
    }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to an object someone else owns (may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    // Gives up ownership: the caller now owns the reference.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject* other) const noexcept { return p_ == other; }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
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
    PyObject* p_ = nullptr;
};

}  // namespace orvo
