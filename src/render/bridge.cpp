// The host JSON bridge: the host serializer's text, read into canonical JSON.
#include "render/bridge.h"

#include "host/host.h"
#include "json/json_reader.h"
#include "lib/errors.h"
#include "lib/faults.h"
#include "lib/text.h"
#include "render/value_counts.h"
#include "render/value_writer.h"

namespace orvo {

// Turns a Python value into JSON text: the native writer's result stands when it accepts the
// value, otherwise the host serializer's string is read back into `out`, and a reader fault
// becomes a ValueError.
void load_host_json_into(std::string& out, std::string_view text) {
    json::JsonFault fault;
    if (json::read_json_value(text, out, fault)) return;
    raise(PyExc_ValueError, "the JSON value dumped by the host serializer could not be loaded: " + fault.describe());
}

void dump_json_into(std::string& out, PyObject* value) {
    const bool native = write_value_natively(out, value);
    // Counted before the host route starts, so a value whose dump or reading then throws still
    // counts as not native.
    count_value(native);
    if (native) return;
    Ref text = host::dump_json(value);
    ORVO_FAULT_POINT("dump_json.read");
    load_host_json_into(out, utf8_of_str(text.get()));
}

}  // namespace orvo
