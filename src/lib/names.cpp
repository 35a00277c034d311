// The interned names, made once and kept for the life of the process.
#include "lib/names.h"

#include "lib/errors.h"

namespace orvo {

Names make_names() {
    Names n{};
#define ORVO_INTERN_TEXT(name, text)           \
    n.name = PyUnicode_InternFromString(text); \
    if (!n.name) throw_pending();
#define ORVO_INTERN_NAME(name) ORVO_INTERN_TEXT(name, #name)
    ORVO_INTERNED_NAMES(ORVO_INTERN_NAME)
    ORVO_INTERNED_TEXTS(ORVO_INTERN_TEXT)
#undef ORVO_INTERN_NAME
#undef ORVO_INTERN_TEXT
    return n;
}

}  // namespace orvo
