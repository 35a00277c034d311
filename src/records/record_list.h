// The records of a profiler, each kept as its compact JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

class RecordList {
public:
    // Appends one record: `text` must be one compact JSON value.
    void append(std::string_view text) {
        buffer_.append(text);
        ends_.push_back(buffer_.size());
    }
    size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::string_view at(size_t i) const noexcept {
        size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(buffer_).substr(begin, ends_[i] - begin);
    }
    // Appends records [first, size()) to `out`, separated by commas.
    void join_into(std::string& out, size_t first) const {
        for (size_t i = first; i < size(); ++i) {
            if (i != first) out.push_back(',');
            out.append(at(i));
        }
    }
    // Memory held for the records, for the benchmarks.
    size_t bytes_held() const noexcept { return buffer_.capacity() + ends_.capacity() * sizeof(size_t); }

private:
    std::string buffer_;
    std::vector<size_t> ends_;
};

}  // namespace orvo
