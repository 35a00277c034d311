// Substring search for the file-name patterns.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace orvo {

// True when `pattern` occurs anywhere in `text`; the empty pattern occurs in
// every text.
inline bool contains(std::string_view text, std::string_view pattern) noexcept {
    if (pattern.empty()) return true;
    if (text.size() < pattern.size()) return false;
    return memmem(text.data(), text.size(), pattern.data(), pattern.size()) != nullptr;
}

// A user's pattern, kept for the life of a registration.
class Finder {
public:
    explicit Finder(std::string_view pattern) : pattern_(pattern) {}
    bool matches(std::string_view text) const noexcept { return contains(text, pattern_); }
    const std::string& pattern() const noexcept { return pattern_; }

private:
    std::string pattern_;
};

}  // namespace orvo
