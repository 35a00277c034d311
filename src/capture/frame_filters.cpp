// Library rules and default exclusions (not yet built: nothing matches).
#include "capture/stages.h"

namespace orvo {

LibraryRule library_rule(std::string_view, Event, std::string_view) { return {}; }
bool is_excluded_by_default_statically(std::string_view, std::string_view) { return true; }
bool use_huey_filter(PyFrameObject*, PyObject*) { return false; }
bool use_sql_filter(PyFrameObject*, PyObject*) { return false; }
bool attrs_filter(PyFrameObject*) { return false; }

}  // namespace orvo
