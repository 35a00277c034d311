// Interned attribute names, made once and kept for the life of the process.
#include "lib/names.h"

#include "lib/errors.h"

namespace orvo {

static Names make_names() {
    Names n{};
#define ORVO_INTERN_NAME(name)                          \
    n.name = PyUnicode_InternFromString(#name);          \
    if (!n.name) throw_pending();
    ORVO_INTERNED_NAMES(ORVO_INTERN_NAME)
#undef ORVO_INTERN_NAME
    return n;
}

const Names& names() {
    // A function-local static is initialised once even under concurrent first
    // use; interning runs no Python code, so the lock is never given up inside.
    static const Names table = make_names();
    return table;
}

}  // namespace orvo
