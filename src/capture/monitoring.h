// The monitoring engine: the same events as the profile function, told by
// sys.monitoring (3.12 on) through callbacks written in C, with the code that
// is never recorded switched off where it runs.
#pragma once

#include <Python.h>

namespace orvo::monitoring {

// Makes `object` (a filled OrvoProfiler object) the registration that records
// the calling thread, in place of any other of orvo's there, the profile
// function's included. Takes a tool id at the first use. Throws PyErrOccurred:
// RuntimeError before 3.12 or when every tool id is held.
void install(PyObject* object);

// The calling thread is recorded by no registration of this engine any more.
void uninstall();

// The registration of this engine recording the calling thread (borrowed), or null.
PyObject* current() noexcept;

#ifdef ORVO_TESTING
// How many events the interpreter has told the engine's callbacks of so far.
unsigned long long events_told() noexcept;
#endif

}  // namespace orvo::monitoring
