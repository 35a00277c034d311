// The frame path: the canonical source file, relative to the canonical working
// directory when inside it, then ":" and the line. Nothing is cached, so a
// change of directory or a deleted file shows at the next event.
#include "records/frame_path.h"

#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/names.h"
#include "lib/os_error.h"
#include "lib/text.h"
#include "records/path_relative.h"

namespace orvo {

namespace {

// realpath into a caller's PATH_MAX buffer: no allocation on the way.
void canonical(const char* path, char (&buffer)[PATH_MAX]) {
    if (!::realpath(path, buffer)) raise_os_error(errno);
}

}  // namespace

void frame_path_into(std::string& out, PyFrameObject* frame) {
    Ref code = compat::frame_code(frame);
    std::string_view filename = utf8_of_str(compat::code_filename(code.get()));
    // The system cannot be asked about a name with a NUL inside; cutting it
    // there would name another file.
    if (filename.find('\0') != std::string_view::npos) raise_os_error(EINVAL);

    char file[PATH_MAX];
    canonical(filename.data(), file);

    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
        int err = errno;
        raise(PyExc_RuntimeError, "Current directory is invalid: " + os_error_text(err));
    }
    // Linux's getcwd already gives the resolved path (no links, "." or "..");
    // only a name that does not start at the root needs realpath.
    char cwd_canonical[PATH_MAX];
    const char* cwd_resolved = cwd;
    if (cwd[0] != '/') {
        canonical(cwd, cwd_canonical);
        cwd_resolved = cwd_canonical;
    }

    // On 3.12+ the line may be None; its str() is then "None".
    Ref line = require(PyObject_GetAttr(reinterpret_cast<PyObject*>(frame), names().f_lineno));
    char digits[24];
    std::string_view line_text;
    std::string line_str;
    long long number = PyLong_CheckExact(line.get()) ? PyLong_AsLongLong(line.get()) : -1;
    if (number >= 0) {
        auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        line_text = std::string_view(digits, static_cast<std::size_t>(end - digits));
    } else {
        if (PyErr_Occurred()) PyErr_Clear();  // an int too wide for long long: str() below
        line_str = text_of(line.get());
        line_text = line_str;
    }

    append_utf8_lossy(out, relative_to(file, cwd_resolved));
    out += ':';
    out += line_text;
}

}  // namespace orvo
