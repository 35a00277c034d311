// Reading UTF-8 one sequence at a time, by the Unicode rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvo::utf8 {

// Whether every byte of `text` is ASCII (below 0x80).
inline bool is_ascii(std::string_view text) noexcept {
    // Eight bytes at a time: a whole document is checked before it is stored.
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

// The sequence that starts at `p` (`p < end`). When it is valid UTF-8 (no
// overlong form, no surrogate, nothing past U+10FFFF), sets `valid` and
// returns its length. Otherwise clears `valid` and returns the length of its
// maximal invalid start, at least 1: the unit that one U+FFFD stands for.
inline std::size_t sequence_at(const unsigned char* p, const unsigned char* end, bool& valid) noexcept {
    const unsigned char lead = p[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
        valid = true;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        valid = false;
        return 1;
    }
    const std::size_t left = static_cast<std::size_t>(end - p);
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= left) {
            valid = false;
            return k;
        }
        const unsigned char b = p[k];
        const bool in_range = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
        if (!in_range) {
            valid = false;
            return k;
        }
    }
    valid = true;
    return length;
}

}  // namespace orvo::utf8
