// The records of a profiler, each kept as its compact JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvo {

// Records live back to back in chunks of up to 1 MiB, each followed by a
// comma, so that a trace is a few large copies and the memory held stays
// close to the text itself: one growing string would hold up to twice it.
// Seen by the module that destroys a profiler's record, outside the core
// that holds this code.
class [[gnu::visibility("default")]] RecordList {
public:
    RecordList() = default;
    RecordList(const RecordList&) = delete;
    RecordList& operator=(const RecordList&) = delete;
    RecordList(RecordList&& other) noexcept = default;
    RecordList& operator=(RecordList&& other) noexcept;
    ~RecordList();

    // Appends one record: `text` must be one compact JSON value. Views from
    // at() may not survive an append.
    void append(std::string_view text);
    std::size_t size() const noexcept { return ends_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::string_view at(std::size_t i) const noexcept;
    // Appends records [first, size()) to `out`, separated by commas.
    void join_into(std::string& out, std::size_t first) const;
    // The bytes join_into appends, whether all of them are ASCII, and the
    // same text written at `out` (joined_size(first) bytes, no NUL after).
    std::size_t joined_size(std::size_t first) const noexcept;
    bool joined_is_ascii(std::size_t first) const noexcept;
    void join_to(char* out, std::size_t first) const noexcept;
    // Memory held for the records, for the benchmarks.
    std::size_t bytes_held() const noexcept;

    static constexpr std::size_t first_chunk_size = 4096;
    static constexpr std::size_t max_chunk_size = std::size_t{1} << 20;
    // The chunks of lists that went (a trace saved, a test ended) are kept
    // for the next lists of the process, up to this many bytes, so that a
    // growing trace mostly writes into pages already touched.
    static constexpr std::size_t max_kept_bytes = std::size_t{8} << 20;

private:
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    struct Chunk {
        std::unique_ptr<char, Free> data;
        std::size_t capacity;
        std::size_t used;
        std::size_t first_record;
    };

    std::size_t chunk_of(std::size_t record) const noexcept;
    template <typename Piece>
    void each_joined(std::size_t first, const Piece& piece) const noexcept;
    std::size_t begin_of(const Chunk& chunk, std::size_t record) const noexcept {
        return record == chunk.first_record ? 0 : ends_[record - 1] + 1;
    }
    void open_chunk(std::size_t at_least);
    // Hands the chunks to the process's spare chunks, and frees what is past its bound.
    void release() noexcept;
    static void give_back_room(Chunk& chunk) noexcept;

    std::vector<Chunk> chunks_;
    std::size_t next_chunk_size_ = first_chunk_size;
    // Where each record ends in its chunk (at its comma).
    std::vector<std::uint32_t> ends_;
};

}  // namespace orvo
