// realpath's result for a source file and for the working directory, with as
// few system calls as the file system allows.
#pragma once

#include <climits>
#include <string_view>

namespace orvo {

using PathBuffer = char[PATH_MAX];

// The working directory as getcwd gave it, and whether the walks of the file's
// name have shown that realpath gives that text back unchanged.
struct WorkingDirectory {
    const char* text;  // null when getcwd failed
    bool canonical = false;
};

// realpath(name) into `out`: 0, or the error number realpath fails with. A
// relative name is walked from `cwd.text` as realpath walks it (getcwd's text,
// "/", the name); with no working directory, realpath itself is asked. Where
// a walk shows `cwd.text` to be canonical, `cwd.canonical` is set. `name`
// is followed by a NUL (the text of a str or bytes object), which realpath
// needs.
int canonical_file(std::string_view name, WorkingDirectory& cwd, PathBuffer& out) noexcept;

// realpath(cwd.text) into `out` (`cwd.text` not null): 0 or the error number.
int canonical_directory(const WorkingDirectory& cwd, PathBuffer& out) noexcept;

}  // namespace orvo
