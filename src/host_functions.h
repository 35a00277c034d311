// What the host package needs of the core beside the recording face of
// `_orvo`: ids, nesting, the viewer's fast paths. They make the module
// `_orvo_host`, which shares the core (and so the registration type and the
// profile function) with `_orvo`.
#pragma once

#include <Python.h>

#include <span>

namespace orvo {

std::span<PyMethodDef> host_functions();

}  // namespace orvo
