// The interpreter-free steps of the frame path: relativising and showing bytes as text.
#include "records/path_relative.h"

namespace orvo {

namespace {

bool is_absolute(std::string_view p) noexcept { return !p.empty() && p.front() == '/'; }

std::size_t skip_separators(std::string_view p, std::size_t i) noexcept {
    while (i < p.size() && p[i] == '/') ++i;
    return i;
}

std::size_t component_end(std::string_view p, std::size_t i) noexcept {
    std::size_t end = p.find('/', i);
    return end == std::string_view::npos ? p.size() : end;
}

// Length of the valid UTF-8 sequence at `s[i]`, or of its maximal invalid
// start (at least 1) with `valid` false: the Unicode rule for U+FFFD.
std::size_t sequence_at(std::string_view s, std::size_t i, bool& valid) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = byte(i);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead < 0x80) {
        valid = true;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            valid = false;
            return k;
        }
        unsigned char b = byte(i + k);
        bool in_range = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!in_range) {
            valid = false;
            return k;
        }
    }
    valid = true;
    return length;
}

}  // namespace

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
        if (dir.substr(d, d_end - d) != path.substr(p, p_end - p)) return path;
        d = d_end;
        p = p_end;
    }
    return path.substr(skip_separators(path, p));
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
    std::size_t run = 0;  // start of the pending valid run
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool valid = false;
        std::size_t n = sequence_at(bytes, i, valid);
        if (!valid) {
            out.append(bytes.substr(run, i - run));
            out.append("\xEF\xBF\xBD");
            run = i + n;
        }
        i += n;
    }
    out.append(bytes.substr(run));
}

}  // namespace orvo
