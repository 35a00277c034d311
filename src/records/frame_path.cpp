// The frame path: the canonical source file, relative to the canonical working
// directory when inside it, then ":" and the line. Nothing is cached, so a
// change of directory, a moved link or a deleted file shows at the next event.
// A name the system cannot resolve (a file deleted since, one inside a zip
// archive, one that never was on disk) is named as well as it can be, never
// refused: refusing would fail the program's own call.
#include "records/frame_path.h"

#include <atomic>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "lib/compat.h"
#include "lib/errors.h"
#include "records/path_relative.h"

namespace orvo {

namespace {

// realpath into a caller's PATH_MAX buffer: no allocation on the way. It asks
// the system about every component (a readlink each), each walk from the root.
bool canonical(const char* path, char (&buffer)[PATH_MAX]) noexcept {
    return ::realpath(path, buffer) != nullptr;
}

// Whether no component of `path` is a symbolic link, in one walk of it: an
// openat2 that refuses links (Linux 5.6 on). O_PATH opens the name alone (no
// read, no device or FIFO opened) and the descriptor is closed at once; it is
// close-on-exec meanwhile. False when a link is met, on any failure (a
// process out of descriptors included), and where the system lacks the call.
bool has_no_links(const char* path) noexcept {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return false;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return true;
    }
    // Too old a kernel, or a sandbox that refuses the call.
    if (errno == ENOSYS || errno == EPERM) unavailable.store(true, std::memory_order_relaxed);
    return false;
#else
    (void)path;
    return false;
#endif
}

bool is_relative(std::string_view path) noexcept {
    return path.empty() || path.front() != '/';
}

// The canonical name of the file `path` (NUL-terminated) into `file`, as
// realpath gives it; false where realpath fails. A name without links is that
// name made lexically (on `cwd`, the working directory or null, when
// relative): one walk instead of realpath's walk per component. Every other
// name is realpath's to answer.
bool canonical_file(std::string_view path, const char* cwd, char (&file)[PATH_MAX]) noexcept {
    const bool relative = is_relative(path);
    if ((!relative || (cwd && cwd[0] == '/')) && has_no_links(path.data()) &&
        join_lexically(relative ? cwd : "", path, file, sizeof file)) {
        return true;
    }
    return canonical(path.data(), file);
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
    char ancestor[PATH_MAX];
    // `raw` starts with "/", so the walk ends at the root at the latest.
    for (std::size_t cut = raw.rfind('/');; cut = raw.rfind('/', cut - 1)) {
        const std::string prefix = cut == 0 ? std::string("/") : raw.substr(0, cut);
        if (canonical(prefix.c_str(), ancestor)) {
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

void frame_path_into(std::string& out, PyFrameObject* frame) {
    Ref code = compat::frame_code(frame);
    PyObject* name = compat::code_filename(code.get());
    if (!PyUnicode_Check(name)) raise_conversion(name, "PyString");
    Ref holder;
    const std::string_view filename = filename_bytes(name, holder);

    // A working directory that is gone (or out of reach) leaves names as they are.
    char cwd[PATH_MAX];
    const bool cwd_read = ::getcwd(cwd, sizeof cwd) != nullptr;
    char file[PATH_MAX];
    std::string fallback;
    std::string_view resolved = filename;
    // The system cannot be asked about a name with a NUL inside, and cutting
    // it there would name another file: such a name is shown as it is.
    if (filename.find('\0') == std::string_view::npos) {
        if (canonical_file(filename, cwd_read ? cwd : nullptr, file)) {
            resolved = file;
        } else {
            fallback = resolved_in_part(filename, cwd_read ? cwd : nullptr);
            resolved = fallback;
        }
    }
    // Linux's getcwd already gives the resolved path (no links, "." or "..");
    // only a name that does not start at the root needs realpath.
    char cwd_canonical[PATH_MAX];
    const char* cwd_resolved = cwd_read ? cwd : nullptr;
    if (cwd_read && cwd[0] != '/') cwd_resolved = canonical(cwd, cwd_canonical) ? cwd_canonical : nullptr;

    append_utf8_lossy(out, cwd_resolved ? relative_to(resolved, cwd_resolved) : resolved);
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
