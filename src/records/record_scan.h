// Reading a stored document's records without parsing them: how many there
// are, and the first timestamp one of them carries. What the listing needs of
// a trace, where a full parse would cost several times the text in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace orvo {

struct RecordScan {
    std::size_t count = 0;
    // Just past the "]" that closes the records.
    std::size_t end = 0;
    // Where the first record's own numeric "timestamp" value lies, if any does.
    std::size_t stamp_start = 0;
    std::size_t stamp_size = 0;
    bool has_stamp = false;
};

// Scans the records array whose first element (or closing "]") is at `start`
// of `text`, a document as the core writes it: compact JSON, the key
// "timestamp" never escaped. A text that is not laid out so gives nothing.
// CharT is any code unit: the structure is ASCII, so a str's own storage
// (one, two or four bytes a character) is read in place, with no copy.
template <class CharT>
std::optional<RecordScan> scan_records(const CharT* text, std::size_t size, std::size_t start) noexcept;

extern template std::optional<RecordScan> scan_records(const char*, std::size_t, std::size_t) noexcept;
extern template std::optional<RecordScan> scan_records(const std::uint8_t*, std::size_t, std::size_t) noexcept;
extern template std::optional<RecordScan> scan_records(const std::uint16_t*, std::size_t, std::size_t) noexcept;
extern template std::optional<RecordScan> scan_records(const std::uint32_t*, std::size_t, std::size_t) noexcept;

}  // namespace orvo
