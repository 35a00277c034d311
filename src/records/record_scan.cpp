// Reading a stored document's records without parsing them.
#include "records/record_scan.h"

#include <cstring>

namespace orvo {

namespace {

template <class CharT>
class Scanner {
public:
    Scanner(const CharT* text, std::size_t size) noexcept : text_(text), size_(size) {}

    bool is(std::size_t i, char c) const noexcept { return i < size_ && text_[i] == static_cast<CharT>(c); }

    // The end of the string that opens at `i`, past its closing quote; the
    // text's size when it does not close.
    std::size_t string_end(std::size_t i) const noexcept {
        if constexpr (sizeof(CharT) == 1) {
            // Most of a document is strings: the quotes are found with memchr,
            // and one is the end unless an odd run of backslashes precedes it.
            const std::size_t open = i;
            for (++i; i < size_;) {
                const void* found = std::memchr(text_ + i, '"', size_ - i);
                if (!found) return size_;
                const std::size_t quote = static_cast<std::size_t>(static_cast<const CharT*>(found) - text_);
                std::size_t run = 0;
                while (quote - run - 1 > open && text_[quote - run - 1] == '\\') ++run;
                if (run % 2 == 0) return quote + 1;
                i = quote + 1;
            }
            return size_;
        } else {
            for (++i; i < size_; ++i) {
                if (text_[i] == '\\') {
                    ++i;
                } else if (text_[i] == '"') {
                    return i + 1;
                }
            }
            return size_;
        }
    }

    // The end of the value that starts at `i`; the text's size when it does
    // not end.
    std::size_t value_end(std::size_t i) const noexcept {
        if (i >= size_) return size_;
        if (text_[i] == '"') return string_end(i);
        if (text_[i] != '{' && text_[i] != '[') {
            while (i < size_ && text_[i] != ',' && text_[i] != ']' && text_[i] != '}') ++i;
            return i;
        }
        std::size_t depth = 0;
        while (i < size_) {
            const CharT c = text_[i];
            if (c == '"') {
                i = string_end(i);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
            ++i;
        }
        return size_;
    }

    // Where the value of the record's own "timestamp" key lies, when it is a
    // number (an inner object's keys are not the record's).
    bool timestamp_of(std::size_t begin, std::size_t end, RecordScan& scan) const noexcept {
        static constexpr char key[] = "\"timestamp\"";
        constexpr std::size_t key_size = sizeof(key) - 1;
        if (end - begin < 2 || text_[begin] != '{') return false;
        std::size_t i = begin + 1;
        while (i < end && text_[i] == '"') {
            const std::size_t name_end = string_end(i);
            if (name_end >= end || text_[name_end] != ':') return false;
            const std::size_t value = name_end + 1;
            const std::size_t value_stop = value_end(value);
            if (value_stop > end) return false;
            if (name_end - i == key_size && same(i, key, key_size)) {
                const bool number =
                    value < value_stop && (text_[value] == '-' || (text_[value] >= '0' && text_[value] <= '9'));
                if (!number) return false;
                scan.stamp_start = value;
                scan.stamp_size = value_stop - value;
                scan.has_stamp = true;
                return true;
            }
            if (value_stop >= end || text_[value_stop] != ',') return false;
            i = value_stop + 1;
        }
        return false;
    }

private:
    bool same(std::size_t at, const char* ascii, std::size_t n) const noexcept {
        for (std::size_t k = 0; k < n; ++k) {
            if (text_[at + k] != static_cast<CharT>(static_cast<unsigned char>(ascii[k]))) return false;
        }
        return true;
    }

    const CharT* text_;
    std::size_t size_;
};

}  // namespace

template <class CharT>
std::optional<RecordScan> scan_records(const CharT* text, std::size_t size, std::size_t start) noexcept {
    const Scanner<CharT> scanner(text, size);
    RecordScan scan;
    std::size_t i = start;
    if (scanner.is(i, ']')) {
        scan.end = i + 1;
        return scan;
    }
    while (true) {
        if (i >= size || text[i] == ',' || text[i] == ']') return std::nullopt;
        const std::size_t end = scanner.value_end(i);
        if (end >= size) return std::nullopt;
        ++scan.count;
        if (!scan.has_stamp) scanner.timestamp_of(i, end, scan);
        if (text[end] == ']') {
            scan.end = end + 1;
            return scan;
        }
        if (text[end] != ',') return std::nullopt;
        i = end + 1;
    }
}

template std::optional<RecordScan> scan_records(const char*, std::size_t, std::size_t) noexcept;
template std::optional<RecordScan> scan_records(const std::uint8_t*, std::size_t, std::size_t) noexcept;
template std::optional<RecordScan> scan_records(const std::uint16_t*, std::size_t, std::size_t) noexcept;
template std::optional<RecordScan> scan_records(const std::uint32_t*, std::size_t, std::size_t) noexcept;

}  // namespace orvo
