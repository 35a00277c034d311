// A precompiled substring searcher for one byte pattern.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

namespace orvo {

class Finder {
public:
    explicit Finder(std::string_view pattern) : pattern_(pattern) {}
    // True when the pattern occurs anywhere in `text`; the empty pattern
    // matches every text.
    bool matches(std::string_view text) const noexcept {
        if (pattern_.empty()) return true;
        if (text.size() < pattern_.size()) return false;
        return memmem(text.data(), text.size(), pattern_.data(), pattern_.size()) != nullptr;
    }
    const std::string& pattern() const noexcept { return pattern_; }

private:
    std::string pattern_;
};

}  // namespace orvo
