// The records of a profiler, in chunks of compact JSON text.
#include "records/record_list.h"

#include "lib/utf8.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace orvo {

namespace {

// The spare chunks of the process, by size: chunks of the sizes a list grows
// through (first_chunk_size doubled up to max_chunk_size), of lists that went.
class SpareChunks {
public:
    static constexpr std::size_t sizes = 9;  // 4 KiB ... 1 MiB
    static_assert(RecordList::first_chunk_size << (sizes - 1) == RecordList::max_chunk_size);

    // A spare chunk of `size` bytes, or null.
    char* take(std::size_t size) noexcept {
        const std::size_t kind = kind_of(size);
        if (kind == sizes) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<char*>& spare = spare_[kind];
        if (spare.empty()) return nullptr;
        char* chunk = spare.back();
        spare.pop_back();
        kept_bytes_ -= size;
        return chunk;
    }
    // Keeps `chunk` of `size` bytes while the bound allows, else frees it.
    void give(char* chunk, std::size_t size) noexcept {
        const std::size_t kind = kind_of(size);
        if (kind != sizes) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (kept_bytes_ + size <= RecordList::max_kept_bytes) {
                try {
                    spare_[kind].push_back(chunk);
                    kept_bytes_ += size;
                    return;
                } catch (const std::bad_alloc&) {
                }
            }
        }
        std::free(chunk);
    }

private:
    static std::size_t kind_of(std::size_t size) noexcept {
        std::size_t kind = 0;
        while (kind < sizes && RecordList::first_chunk_size << kind != size) ++kind;
        return kind;
    }
    std::mutex mutex_;
    std::vector<char*> spare_[sizes];
    std::size_t kept_bytes_ = 0;
};

// Never destroyed: lists may go while the process exits.
SpareChunks& spare_chunks() {
    static SpareChunks* const spare = new SpareChunks();
    return *spare;
}

}  // namespace

RecordList& RecordList::operator=(RecordList&& other) noexcept {
    if (this != &other) {
        release();
        chunks_ = std::move(other.chunks_);
        next_chunk_size_ = std::exchange(other.next_chunk_size_, first_chunk_size);
        ends_ = std::move(other.ends_);
    }
    return *this;
}

RecordList::~RecordList() {
    release();
}

void RecordList::release() noexcept {
    for (Chunk& chunk : chunks_) spare_chunks().give(chunk.data.release(), chunk.capacity);
    chunks_.clear();
    ends_.clear();
    next_chunk_size_ = first_chunk_size;
}

void RecordList::open_chunk(std::size_t at_least) {
    if (!chunks_.empty() && chunks_.back().used == 0) chunks_.pop_back();  // left empty by a failed append
    // Small lists stay small; large ones grow a MiB at a time.
    std::size_t size = std::max(next_chunk_size_, at_least);
    std::unique_ptr<char, Free> data(spare_chunks().take(size));
    if (!data) data.reset(static_cast<char*>(std::malloc(size)));
    if (!data) throw std::bad_alloc();
    chunks_.push_back(Chunk{std::move(data), size, 0, ends_.size()});
    next_chunk_size_ = std::min(next_chunk_size_ * 2, max_chunk_size);
}

void RecordList::give_back_room(Chunk& chunk) noexcept {
    // Much room left (a large record came next): return it. Shrinking keeps
    // the block in place in practice; views may not survive an append anyway.
    if (chunk.used == 0 || chunk.capacity - chunk.used <= chunk.capacity / 8) return;
    if (char* shrunk = static_cast<char*>(std::realloc(chunk.data.get(), chunk.used))) {
        (void)chunk.data.release();
        chunk.data.reset(shrunk);
        chunk.capacity = chunk.used;
    }
}

void RecordList::append(std::string_view text) {
    std::size_t need = text.size() + 1;  // and its comma
    if (need > UINT32_MAX) throw std::length_error("a record of 4 GiB or more");
    bool opened = chunks_.empty() || chunks_.back().capacity - chunks_.back().used < need;
    if (opened) open_chunk(need);
    // Should this throw, the list keeps an empty last chunk, which is harmless.
    Chunk& chunk = chunks_.back();
    ends_.push_back(static_cast<std::uint32_t>(chunk.used + text.size()));
    char* at = chunk.data.get() + chunk.used;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = ',';
    chunk.used += need;
    // Only now, so that `text` may be one of our own records.
    if (opened && chunks_.size() > 1) give_back_room(chunks_[chunks_.size() - 2]);
}

std::size_t RecordList::chunk_of(std::size_t record) const noexcept {
    auto it = std::upper_bound(chunks_.begin(), chunks_.end(), record,
                               [](std::size_t r, const Chunk& c) { return r < c.first_record; });
    return static_cast<std::size_t>(it - chunks_.begin()) - 1;
}

std::string_view RecordList::at(std::size_t i) const noexcept {
    const Chunk& chunk = chunks_[chunk_of(i)];
    std::size_t begin = begin_of(chunk, i);
    return {chunk.data.get() + begin, ends_[i] - begin};
}

// Calls `piece(data, size)` for each run of joined text, commas included, in order.
template <typename Piece>
void RecordList::each_joined(std::size_t first, const Piece& piece) const noexcept {
    if (first >= size()) return;
    const std::size_t from = chunk_of(first);
    // Inside a chunk the records are already comma-separated: one run each.
    for (std::size_t c = from; c < chunks_.size(); ++c) {
        const Chunk& chunk = chunks_[c];
        if (chunk.used == 0) break;  // the empty chunk a failed append may leave
        const std::size_t begin = c == from ? begin_of(chunk, first) : 0;
        const std::size_t last = c + 1 < chunks_.size() ? chunks_[c + 1].first_record - 1 : size() - 1;
        if (c != from) piece(",", 1);
        piece(chunk.data.get() + begin, ends_[last] - begin);
    }
}

std::size_t RecordList::joined_size(std::size_t first) const noexcept {
    std::size_t total = 0;
    each_joined(first, [&](const char*, std::size_t n) { total += n; });
    return total;
}

bool RecordList::joined_is_ascii(std::size_t first) const noexcept {
    bool ascii = true;
    each_joined(first, [&](const char* data, std::size_t n) { ascii = ascii && utf8::is_ascii({data, n}); });
    return ascii;
}

void RecordList::join_to(char* out, std::size_t first) const noexcept {
    each_joined(first, [&](const char* data, std::size_t n) {
        std::memcpy(out, data, n);
        out += n;
    });
}

void RecordList::join_into(std::string& out, std::size_t first) const {
    const std::size_t at = out.size();
    const std::size_t size = joined_size(first);
    out.reserve(at + size + 512);  // and room for what follows the records
    out.resize(at + size);
    join_to(out.data() + at, first);
}

std::size_t RecordList::bytes_held() const noexcept {
    std::size_t held = chunks_.capacity() * sizeof(Chunk) + ends_.capacity() * sizeof(std::uint32_t);
    for (const Chunk& chunk : chunks_) held += chunk.capacity;
    return held;
}

}  // namespace orvo
