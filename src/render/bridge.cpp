// The host JSON bridge (placeholder: passes the host's text through unread).
#include "render/bridge.h"

#include "host/host.h"
#include "lib/text.h"

namespace orvo {

void dump_json_into(std::string& out, PyObject* value) {
    Ref text = host::dump_json(value);
    out.append(utf8_of_str(text.get()));
}

}  // namespace orvo
