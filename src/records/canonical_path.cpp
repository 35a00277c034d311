// realpath's result, walked with openat2's refusal of links (Linux 5.6 on).
//
// A walk of an absolute text that meets no symbolic link reaches the file that
// realpath reaches by the same text, and realpath's result is then that text
// made lexically (".", ".." and repeated "/" dropped): one openat2 and one
// close instead of realpath's readlink per component. Where a link is met, the
// first one is found by bisection over the text's leading components, read
// once, and put in the text's place as realpath puts it. Every other failure,
// and a system without the call, leaves the answer, result or error, to
// realpath itself, so that the result is realpath's in every case.
//
// realpath takes a relative name on getcwd's text, not on the directory the
// process is in, and takes that text as it stands: it reads no link in it
// (each readlink of a longer text still walks through it). The two differ
// once something is mounted over an ancestor of the working directory after
// the process went there. The walks here take the same text as realpath, and
// where a link lies in getcwd's part of it, realpath answers.
#include "records/canonical_path.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "records/path_relative.h"

namespace orvo {

namespace {

// Links put in place before realpath is left to answer (glibc gives ELOOP
// past 40).
constexpr int max_links = 40;

enum class Walk { Clear, Link, Other };

// One walk of the absolute `text` that refuses every link. O_PATH opens the
// name alone (no read, no device or FIFO opened); the descriptor is
// close-on-exec meanwhile and closed at once. Other: any failure but a link
// (a process out of descriptors included), and a system that lacks the call
// or a sandbox that refuses it, after which the call is not tried again.
Walk walk_without_links(const char* text) noexcept {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    static std::atomic<bool> unavailable{false};
    if (unavailable.load(std::memory_order_relaxed)) return Walk::Other;
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, text, &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return Walk::Clear;
    }
    if (errno == ELOOP) return Walk::Link;
    if (errno == ENOSYS || errno == EPERM) unavailable.store(true, std::memory_order_relaxed);
    return Walk::Other;
#else
    (void)text;
    return Walk::Other;
#endif
}

// The prefix text[0, end) walked alone.
Walk walk_prefix(char* text, std::size_t end) noexcept {
    const char kept = text[end];
    text[end] = '\0';
    const Walk walk = walk_without_links(text);
    text[end] = kept;
    return walk;
}

int system_realpath(const char* text, PathBuffer& out) noexcept {
    return ::realpath(text, out) ? 0 : errno;
}

// A clear walk of `walked` whose leading components are the working
// directory's text went through that text with no link, and so did one whose
// result lies inside it: realpath gives the text back unchanged.
void note_clear_walk(WorkingDirectory& cwd, std::string_view walked, std::string_view result) noexcept {
    if (cwd.text && (is_within(walked, cwd.text) || is_within(result, cwd.text))) cwd.canonical = true;
}

// The end of the first component of text[0, size) after offset `i`, or 0 when none is left.
std::size_t next_component_end(const char* text, std::size_t size, std::size_t i) noexcept {
    while (i < size && text[i] == '/') ++i;
    if (i == size) return 0;
    while (i < size && text[i] != '/') ++i;
    return i;
}

// The end of the `index`th component after text[0, clear).
std::size_t component_end(const char* text, std::size_t size, std::size_t clear, std::ptrdiff_t index) noexcept {
    std::size_t end = clear;
    for (std::ptrdiff_t i = 0; i <= index; ++i) end = next_component_end(text, size, end);
    return end;
}

// The end of the first component of text[0, size) that is a link, given that
// the whole text meets one and text[0, clear) (whole components) does not.
// Bisection over the leading components; the working directory's text, when
// the text starts with it, is tried first. False when a walk fails otherwise.
// (The ends are counted again at each step rather than kept: this runs on the
// traced program's stack, and a scan costs nothing beside a system call.)
bool first_link(char* text, std::size_t size, std::size_t clear, WorkingDirectory& cwd,
                std::size_t& link_end) noexcept {
    std::ptrdiff_t count = 0;
    std::ptrdiff_t hint = -1;
    const std::size_t cwd_length = cwd.text && !cwd.canonical ? std::strlen(cwd.text) : 0;
    const bool starts_with_cwd =
        cwd_length > 0 && cwd_length < size && text[cwd_length] == '/' && std::memcmp(text, cwd.text, cwd_length) == 0;
    for (std::size_t end = next_component_end(text, size, clear); end != 0; end = next_component_end(text, size, end)) {
        if (starts_with_cwd && end == cwd_length) hint = count;
        ++count;
    }
    // Walks through component `low` meet no link (-1: only text[0, clear)); through `high` they meet one.
    std::ptrdiff_t low = -1;
    std::ptrdiff_t high = count - 1;
    if (high < 0) return false;
    while (high - low > 1) {
        const std::ptrdiff_t middle = low < hint && hint < high ? hint : low + (high - low) / 2;
        switch (walk_prefix(text, component_end(text, size, clear, middle))) {
            case Walk::Clear:
                if (middle == hint) cwd.canonical = true;
                low = middle;
                break;
            case Walk::Link: high = middle; break;
            case Walk::Other: return false;
        }
    }
    link_end = component_end(text, size, clear, high);
    return true;
}

// realpath(start) into `out` for an absolute `start` whose walk meets a link:
// each first link read and put in place (its target, then the rest of the
// text; a relative target on the link's canonical directory), until a walk
// meets none. start[0, given) is getcwd's text that realpath takes as given.
// False where realpath must answer.
bool resolve_links(const char* start, std::size_t given, WorkingDirectory& cwd, PathBuffer& out) noexcept {
    PathBuffer text;
    std::size_t size = std::strlen(start);
    if (size >= sizeof text) return false;
    std::memcpy(text, start, size + 1);
    std::size_t clear = 0;  // text[0, clear) is known to meet no link
    for (int links = 0; links < max_links; ++links) {
        std::size_t link_end = 0;
        if (!first_link(text, size, clear, cwd, link_end) || link_end <= given) return false;
        given = 0;
        std::size_t link_start = link_end;
        while (text[link_start - 1] != '/') --link_start;
        PathBuffer target;
        const char kept = text[link_end];
        text[link_end] = '\0';
        const ssize_t length = ::readlink(text, target, sizeof target);
        text[link_end] = kept;
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
        const auto target_size = static_cast<std::size_t>(length);

        PathBuffer next;
        std::size_t next_size = 0;
        clear = 0;
        if (target[0] != '/') {
            // The link's directory, canonical: the clear components before it made lexically.
            if (!join_lexically("", std::string_view(text, link_start), next, sizeof next)) return false;
            next_size = std::strlen(next);
            if (next_size == 1) next_size = 0;  // the root: "/" and the target
            clear = next_size;
            next[next_size++] = '/';
        }
        const std::size_t rest = size - link_end;
        if (next_size + target_size + rest >= sizeof next) return false;
        std::memcpy(next + next_size, target, target_size);
        std::memcpy(next + next_size + target_size, text + link_end, rest);
        next_size += target_size + rest;
        next[next_size] = '\0';

        switch (walk_without_links(next)) {
            case Walk::Clear:
                if (!join_lexically("", std::string_view(next, next_size), out, sizeof out)) return false;
                note_clear_walk(cwd, std::string_view(next, next_size), out);
                return true;
            case Walk::Link:
                std::memcpy(text, next, next_size + 1);
                size = next_size;
                break;
            case Walk::Other: return false;
        }
    }
    return false;
}

// realpath(name) for the absolute `text` that realpath walks for `name`,
// text[0, given) being getcwd's text when `name` is relative.
int canonical(const char* name, const char* text, std::size_t given, WorkingDirectory& cwd, PathBuffer& out) noexcept {
    switch (walk_without_links(text)) {
        case Walk::Clear:
            if (join_lexically("", text, out, sizeof out)) {
                note_clear_walk(cwd, text, out);
                return 0;
            }
            break;
        case Walk::Link:
            if (resolve_links(text, given, cwd, out)) return 0;
            break;
        case Walk::Other: break;
    }
    return system_realpath(name, out);
}

bool is_root(const char* text) noexcept {
    return text[0] == '/' && text[1] == '\0';
}

}  // namespace

// NOLINTBEGIN(bugprone-suspicious-stringview-data-usage): `name` is NUL-terminated (see the header).
int canonical_file(std::string_view name, WorkingDirectory& cwd, PathBuffer& out) noexcept {
    const bool cwd_absolute = cwd.text && cwd.text[0] == '/';
    if (cwd_absolute && is_root(cwd.text)) cwd.canonical = true;
    // The empty name is realpath's to refuse.
    if (name.empty() || (name.front() != '/' && !cwd_absolute)) return system_realpath(name.data(), out);
    PathBuffer scratch;
    if (name.front() != '/') {
        // getcwd's text, "/" and the name, as realpath joins them.
        PathBuffer& text = scratch;
        const std::size_t base = is_root(cwd.text) ? 0 : std::strlen(cwd.text);
        if (base + 1 + name.size() >= sizeof text) return system_realpath(name.data(), out);
        std::memcpy(text, cwd.text, base);
        text[base] = '/';
        std::memcpy(text + base + 1, name.data(), name.size());
        text[base + 1 + name.size()] = '\0';
        return canonical(name.data(), text, base, cwd, out);
    }
    if (cwd_absolute && !cwd.canonical && !is_within(name, cwd.text)) {
        // A file outside: one walk proves both, the working directory's text,
        // ".." once per component of it (back at the root), then the file.
        PathBuffer& both = scratch;
        std::size_t size = std::strlen(cwd.text);
        std::memcpy(both, cwd.text, size);
        bool fits = true;
        for (const char* c = cwd.text; *c && fits; ++c) {
            if (c[0] == '/' && c[1] != '/' && c[1] != '\0') {
                fits = size + 3 < sizeof both;
                if (fits) std::memcpy(both + size, "/..", 3);
                size += 3;
            }
        }
        if (fits && size + name.size() < sizeof both) {
            std::memcpy(both + size, name.data(), name.size());
            both[size + name.size()] = '\0';
            if (walk_without_links(both) == Walk::Clear && join_lexically("", name, out, sizeof out)) {
                cwd.canonical = true;
                return 0;
            }
        }
    }
    return canonical(name.data(), name.data(), 0, cwd, out);
}
// NOLINTEND(bugprone-suspicious-stringview-data-usage)

int canonical_directory(const WorkingDirectory& cwd, PathBuffer& out) noexcept {
    if (cwd.canonical) {
        std::strcpy(out, cwd.text);
        return 0;
    }
    if (cwd.text[0] != '/') return system_realpath(cwd.text, out);
    WorkingDirectory unknown{nullptr};
    return canonical(cwd.text, cwd.text, 0, unknown, out);
}

}  // namespace orvo
