// The frame path: the canonical source file, relative to the canonical working
// directory when inside it, then ":" and the line. Nothing is cached, so a
// change of directory, a moved link or a deleted file shows at the next event.
// A name the system cannot resolve (a file deleted since, one inside a zip
// archive, one that never was on disk) fails the event, unless the host asked
// for such names to be shown as well as they can be.
#include "records/frame_path.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/os_error.h"
#include "lib/text.h"
#include "records/canonical_path.h"
#include "records/path_relative.h"

namespace orvo {

namespace {

bool is_relative(std::string_view path) noexcept {
    return path.empty() || path.front() != '/';
}

// The name of a file that realpath cannot resolve: its nearest ancestor that
// resolves, with the rest of the name joined to it lexically. A relative name
// with no working directory to start from is kept as given.
std::string resolved_in_part(std::string_view path, const char* cwd) {
    std::string raw;
    if (is_relative(path)) {
        if (!cwd || cwd[0] != '/') return std::string(path);
        raw.assign(cwd).push_back('/');
    }
    raw.append(path);
    PathBuffer ancestor;
    // `raw` starts with "/", so the walk ends at the root at the latest.
    for (std::size_t cut = raw.rfind('/');; cut = raw.rfind('/', cut - 1)) {
        const std::string prefix = cut == 0 ? std::string("/") : raw.substr(0, cut);
        if (::realpath(prefix.c_str(), ancestor)) {
            const std::string_view rest = std::string_view(raw).substr(cut + 1);
            std::string joined(std::strlen(ancestor) + rest.size() + 2, '\0');
            if (!join_lexically(ancestor, rest, joined.data(), joined.size())) break;
            joined.resize(std::strlen(joined.c_str()));
            return joined;
        }
        if (cut == 0) break;
    }
    return raw;
}

// The bytes the system knows the file by: co_filename in the file system's
// encoding, where undecodable bytes came in as lone surrogates. Surrogates
// that no byte gave are kept as UTF-8 would write them (no file has that
// name, and the bytes are shown with replacement characters). `holder` keeps
// the bytes alive.
std::string_view filename_bytes(PyObject* filename, Ref& holder) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(filename, &size)) return {data, static_cast<size_t>(size)};
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_pending();
    PyErr_Clear();
    holder = Ref::steal(PyUnicode_EncodeFSDefault(filename));
    if (!holder) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw_pending();
        PyErr_Clear();
        holder = require(PyUnicode_AsEncodedString(filename, "utf-8", "surrogatepass"));
    }
    return {PyBytes_AS_STRING(holder.get()), static_cast<size_t>(PyBytes_GET_SIZE(holder.get()))};
}

}  // namespace

void frame_path_into(std::string& out, PyFrameObject* frame, UnresolvedPaths unresolved) {
    Ref code = compat::frame_code(frame);
    PyObject* name = compat::code_filename(code.get());
    if (!PyUnicode_Check(name)) raise_conversion(name, "PyString");
    const bool fail = unresolved == UnresolvedPaths::Fail;
    Ref holder;
    const std::string_view filename = fail ? utf8_of_str(name) : filename_bytes(name, holder);

    char cwd_text[PATH_MAX];
    WorkingDirectory cwd{::getcwd(cwd_text, sizeof cwd_text)};
    const int cwd_error = errno;
    // The system cannot be asked about a name with a NUL inside, and cutting
    // it there would name another file.
    const bool has_nul = filename.find('\0') != std::string_view::npos;
    PathBuffer file;
    std::string fallback;
    std::string_view resolved = filename;
    if (const int error = has_nul ? EINVAL : canonical_file(filename, cwd, file)) {
        if (fail) raise_os_error(error);
        if (!has_nul) {
            fallback = resolved_in_part(filename, cwd.text);
            resolved = fallback;
        }
    } else {
        resolved = file;
    }

    if (!cwd.text && fail) raise(PyExc_RuntimeError, "Current directory is invalid: " + os_error_text(cwd_error));
    PathBuffer dir;
    const char* dir_resolved = nullptr;
    if (cwd.text) {
        if (const int error = canonical_directory(cwd, dir)) {
            if (fail) raise_os_error(error);
        } else {
            dir_resolved = dir;
        }
    }
    // Without a working directory (lenient only), names stay unrelativised.
    append_utf8_lossy(out, dir_resolved ? relative_to(resolved, dir_resolved) : resolved);
    out += ':';
    // The text of f_lineno, which from 3.10 may be None.
    if (const std::optional<int> line = compat::frame_line(frame)) {
        char digits[16];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, *line).ptr);
    } else {
        out += "None";
    }
}

}  // namespace orvo
