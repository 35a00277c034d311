// The frame path: the canonical source file, relative to the canonical working
// directory when inside it, then ":" and the line. Nothing is cached, so a
// change of directory, a moved link or a deleted file shows at the next event.
#include "records/frame_path.h"

#include <atomic>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "lib/compat.h"
#include "lib/errors.h"
#include "lib/os_error.h"
#include "lib/text.h"
#include "records/path_relative.h"

namespace orvo {

namespace {

// realpath into a caller's PATH_MAX buffer: no allocation on the way. It asks
// the system about every component (a readlink each), each walk from the root.
void canonical(const char* path, char (&buffer)[PATH_MAX]) {
    if (!::realpath(path, buffer)) raise_os_error(errno);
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

// The canonical name of the file `path` into `file`, as realpath gives it.
// A name without links is that name made lexically (on `cwd`, the working
// directory or null, when relative): one walk instead of realpath's walk per
// component. Every other name, and every failure, is realpath's to answer.
void canonical_file(std::string_view path, const char* cwd, char (&file)[PATH_MAX]) {
    const bool relative = path.empty() || path.front() != '/';
    if ((!relative || (cwd && cwd[0] == '/')) && has_no_links(path.data()) &&
        join_lexically(relative ? cwd : "", path, file, sizeof file)) {
        return;
    }
    canonical(path.data(), file);
}

}  // namespace

void frame_path_into(std::string& out, PyFrameObject* frame) {
    Ref code = compat::frame_code(frame);
    std::string_view filename = utf8_of_str(compat::code_filename(code.get()));
    // The system cannot be asked about a name with a NUL inside; cutting it
    // there would name another file.
    if (filename.find('\0') != std::string_view::npos) raise_os_error(EINVAL);

    // The file's failure, if any, is raised before the directory's.
    char cwd[PATH_MAX];
    const bool cwd_read = ::getcwd(cwd, sizeof cwd) != nullptr;
    const int cwd_error = errno;
    char file[PATH_MAX];
    canonical_file(filename, cwd_read ? cwd : nullptr, file);
    if (!cwd_read) raise(PyExc_RuntimeError, "Current directory is invalid: " + os_error_text(cwd_error));
    // Linux's getcwd already gives the resolved path (no links, "." or "..");
    // only a name that does not start at the root needs realpath.
    char cwd_canonical[PATH_MAX];
    const char* cwd_resolved = cwd;
    if (cwd[0] != '/') {
        canonical(cwd, cwd_canonical);
        cwd_resolved = cwd_canonical;
    }

    append_utf8_lossy(out, relative_to(file, cwd_resolved));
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
