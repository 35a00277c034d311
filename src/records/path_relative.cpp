// The interpreter-free steps of the frame path: joining and relativising names, showing bytes as text.
#include "records/path_relative.h"

#include "lib/utf8.h"

namespace orvo {

namespace {

// Works on path text alone and asks the file system nothing: names are joined into a caller's
// buffer or compared component by component, and bytes are copied out with invalid sequences
// replaced. Joining and comparing share the two scanners below, so repeated slashes count as one.
bool is_absolute(std::string_view p) noexcept {
    return !p.empty() && p.front() == '/';
}

std::size_t skip_separators(std::string_view p, std::size_t i) noexcept {
    while (i < p.size() && p[i] == '/') ++i;
    return i;
}

std::size_t component_end(std::string_view p, std::size_t i) noexcept {
    std::size_t end = p.find('/', i);
    return end == std::string_view::npos ? p.size() : end;
}

}  // namespace

// Both walks write to the same output, so ".." in `path` can remove what `base` wrote: "/a/b" with
// "../c" gives "/a/c". On false, `out` may hold partial text without a final NUL.
bool join_lexically(std::string_view base, std::string_view path, char* out, std::size_t capacity) noexcept {
    std::size_t length = 0;
    // Appends "/" + component; false when it and the final NUL do not fit.
    auto append = [&](std::string_view component) noexcept {
        // `length` stays below `capacity`, so the subtraction cannot wrap.
        if (capacity - length < component.size() + 2) return false;
        out[length++] = '/';
        component.copy(out + length, component.size());
        length += component.size();
        return true;
    };
    auto walk = [&](std::string_view p) noexcept {
        for (std::size_t i = skip_separators(p, 0); i < p.size(); i = skip_separators(p, i)) {
            const std::size_t end = component_end(p, i);
            const std::string_view component = p.substr(i, end - i);
            i = end;
            if (component == ".") continue;
            if (component == "..") {
                while (length > 0 && out[length - 1] != '/') --length;
                // Drops the slash too; at the root nothing is left to drop, so ".." stays there.
                if (length > 0) --length;
                continue;
            }
            if (!append(component)) return false;
        }
        return true;
    };
    if (capacity == 0 || (!is_absolute(path) && !walk(base)) || !walk(path)) return false;
    if (length == 0) {
        if (capacity < 2) return false;
        out[length++] = '/';
    }
    out[length] = '\0';
    return true;
}

// The result is a view into `path`, valid only as long as its bytes.
std::string_view relative_to(std::string_view path, std::string_view dir) noexcept {
    if (is_absolute(path) != is_absolute(dir)) return path;
    std::size_t p = 0;
    std::size_t d = 0;
    for (;;) {
        d = skip_separators(dir, d);
        if (d == dir.size()) break;
        p = skip_separators(path, p);
        std::size_t d_end = component_end(dir, d);
        std::size_t p_end = component_end(path, p);
        // Whole components are compared, so "/a/bc" is not inside "/a/b". A `path` that ends first
        // yields an empty component here and also differs.
        if (dir.substr(d, d_end - d) != path.substr(p, p_end - p)) return path;
        d = d_end;
        p = p_end;
    }
    return path.substr(skip_separators(path, p));
}

// Equal paths count as inside: the empty remainder starts at the end of `path`.
bool is_within(std::string_view path, std::string_view dir) noexcept {
    // relative_to gives `path` itself back, and only then, when it is not inside.
    return !dir.empty() && relative_to(path, dir).data() != path.data();
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t run = 0;  // start of the pending valid run
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool valid = false;
        const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t n = utf8::sequence_at(at + i, at + bytes.size(), valid);
        if (!valid) {
            // Flushes the valid bytes before the bad sequence, which becomes one U+FFFD; the next
            // run starts after it.
            out.append(bytes.substr(run, i - run));
            out.append("\xEF\xBF\xBD");
            run = i + n;
        }
        i += n;
    }
    out.append(bytes.substr(run));
}

}  // namespace orvo
